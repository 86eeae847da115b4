// page_install install PACKAGE | page_install status ID | page_install refusal -
// Copied into an installation's bin/ and run there, so the add-on page works on that
// installation. "install": installs the package through the page's local-install button as an
// operator does (file dialog, agreement ticked and accepted, Yes in the restart prompt), prints
// the restart prompt's default button, "restart requested", then "queued" (or "failed: " and
// the page's message), then stays until its standard input ends: the add-on manager it started
// waits for it, so the test decides when the job may be applied. "status": prints the row's
// status text. "refusal": prints "install 1" or "install 0" (whether the page's install-from-
// package button can be used) and then the reason it shows beside it (empty when none).
#include "settings/addon_management_page.h"

#include "addons/addon_registry.h"
#include "frame/ui_language_manager.h"
#include "frame/ui_text.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDebug>
#include <QDialog>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTimer>

#include <cstdio>

#include <unistd.h>

namespace {

void print(const QString& line) {
    std::printf("%s\n", qPrintable(line));
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() != 3)
        return 64;
    tavrin::UiLanguageManager language(&application);
    language.setLanguage(tavrin::UiLanguage::English);
    tavrin::AddonManagementPage page;

    if (arguments[1] == QLatin1String("status")) {
        const int row = tavrin::addons::ids().indexOf(arguments[2]);
        auto* group = page.findChild<QWidget*>(QStringLiteral("addonRow%1").arg(row));
        for (QLabel* label : group ? group->findChildren<QLabel*>() : QList<QLabel*>()) {
            if (label->property("settingsRole").toString() == QLatin1String("status")
                && label->objectName().isEmpty()) {
                print(label->text());
                return 0;
            }
        }
        return 1;
    }

    if (arguments[1] == QLatin1String("refusal")) {
        auto* local = page.findChild<QPushButton*>(QStringLiteral("addonInstallLocal"));
        auto* reason = page.findChild<QLabel*>(QStringLiteral("addonVerificationRootMissing"));
        if (!local || !reason)
            return 1;
        print(QStringLiteral("install %1").arg(local->isEnabled() ? 1 : 0));
        print(reason->isVisibleTo(&page) ? reason->text() : QString());
        return 0;
    }

    const QString package = arguments[2];
    QObject::connect(&page, &tavrin::AddonManagementPage::restartRequested,
                     [] { print(QStringLiteral("restart requested")); });
    // Answers each modal window as the operator would.
    QTimer operatorHand;
    QObject::connect(&operatorHand, &QTimer::timeout, [&] {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal)
            return;
        if (qEnvironmentVariableIsSet("PAGE_INSTALL_TRACE"))
            qWarning() << "modal" << modal->metaObject()->className() << modal->objectName();
        if (auto* files = qobject_cast<QFileDialog*>(modal)) {
            // Typed as a path: the dialog's folder listing fills in later.
            files->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->setText(package);
            if (qEnvironmentVariableIsSet("PAGE_INSTALL_TRACE"))
                qWarning() << "chosen" << files->selectedFiles();
            static_cast<QDialog*>(files)->done(QDialog::Accepted);
        } else if (modal->objectName() == QLatin1String("addonAgreementDialog")) {
            modal->findChild<QCheckBox*>(QStringLiteral("addonAgreementCheck"))->setChecked(true);
            modal->findChild<QPushButton*>(QStringLiteral("addonAgreementAccept"))->click();
        } else if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            QAbstractButton* fallback = box->defaultButton();
            print(QStringLiteral("restart default: ") + (fallback ? fallback->text() : QString()));
            box->button(QMessageBox::Yes)->click();
        }
    });
    operatorHand.start(50);
    QTimer::singleShot(0, [&] {
        page.findChild<QPushButton*>(QStringLiteral("addonInstallLocal"))->click();
        const QString message =
            page.findChild<QLabel*>(QStringLiteral("addonOperationStatus"))->text();
        print(message == tavrin::uiText("settings.addons.pending")
                  ? QStringLiteral("queued")
                  : QStringLiteral("failed: ") + message);
        operatorHand.stop();
        // Stays until the test closes the standard input.
        auto* input = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, &application);
        QObject::connect(input, &QSocketNotifier::activated, [&] {
            char buffer[256];
            if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0)
                application.quit();
        });
    });
    return application.exec();
}
