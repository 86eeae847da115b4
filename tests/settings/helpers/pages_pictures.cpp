// pages_pictures PICTURE_PREFIX CATALOG_PORT CATALOG_CA
// Copied into an installation's bin/ (or run from the build tree) and run there, so the Virtual
// Camera and Add-ons pages show what that copy of the program can do. With the virtual camera
// switched on and its runtime running, it shows each page in a window styled as the settings
// dialog, prints what the page shows, one "page field value" line each, and saves the window's
// picture as PICTURE_PREFIX-virtual-camera.png and PICTURE_PREFIX-addons.png. The Add-ons page
// asks the loopback catalog server at CATALOG_PORT (certificate authority CATALOG_CA) for the
// maker's catalog. The Virtual Camera page's folder button, where it can be pressed, is pressed
// with the desktop's file handler caught ("opened" prints the folder).
#include "addon_test_server.h"
#include "frame/controller_skin.h"
#include "frame/ui_language_manager.h"
#include "frame/ui_text.h"
#include "outputs/virtual_camera_runtime.h"
#include "settings/addon_management_page.h"
#include "settings/settings_style_sheet.h"
#include "settings/virtual_camera_settings_page.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDesktopServices>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <QUrl>
#include <QVBoxLayout>

#include <cstdio>

namespace {

void print(const QString& page, const QString& field, const QString& value) {
    std::printf("%s %s %s\n", qPrintable(page), qPrintable(field), qPrintable(value));
    std::fflush(stdout);
}

QString shown(QWidget* window, const QString& name) {
    auto* label = window->findChild<QLabel*>(name);
    return label && label->isVisibleTo(window) ? label->text() : QString();
}

QString enabled(QWidget* window, const QString& name) {
    auto* button = window->findChild<QPushButton*>(name);
    return button && button->isEnabled() ? QStringLiteral("1") : QStringLiteral("0");
}

// A window that looks as the settings dialog around one of its pages.
struct PageWindow {
    QDialog dialog;
    explicit PageWindow(QWidget* page) {
        dialog.setObjectName(QStringLiteral("controllerSettingsDialog"));
        tavrin::styleLikeTheSettings(&dialog);
        auto* layout = new QVBoxLayout(&dialog);
        auto* scroll = new QScrollArea(&dialog);
        scroll->setWidgetResizable(true);
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setWidget(page);
        layout->addWidget(scroll);
        // Tall enough for the whole page.
        dialog.resize(760, qMax(620, page->sizeHint().height() + 40));
        dialog.show();
    }
    bool save(const QString& path) { return dialog.grab().save(path); }
};

class FolderCatcher : public QObject {
    Q_OBJECT

public Q_SLOTS:
    void open(const QUrl& link) {
        print(QStringLiteral("camera"), QStringLiteral("opened"), link.toLocalFile());
    }
};

}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() != 4)
        return 64;
    const QString prefix = arguments[1];
    tavrin::UiLanguageManager language(&application);
    language.setLanguage(tavrin::UiLanguage::English);
    if (!tavrin::applyControllerSkin(application, tavrin::defaultControllerSkinKey()))
        return 2;
    FolderCatcher catcher;
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &catcher, "open");

    if (!tavrin::setVirtualCameraEnabled(true))
        return 3;
    int failed = 0;
    {
        tavrin::VirtualCameraRuntime runtime;
        auto* page = new tavrin::VirtualCameraSettingsPage;
        PageWindow window(page);
        // Until the camera frame program is judged: refused, or started and speaking.
        QTest::qWaitFor(
            [] {
                return tavrin::virtualCameraStatus()
                       != tavrin::uiText("virtual_camera.mac.helper_wait");
            },
            20000);
        QTest::qWait(600);
        page->refreshStatus();
        auto* folder = page->findChild<QPushButton*>(QStringLiteral("virtualCameraSystemSettings"));
        if (folder->isEnabled())
            folder->click();
        const QString camera = QStringLiteral("camera");
        print(camera, QStringLiteral("activate"),
              enabled(page, QStringLiteral("virtualCameraActivate")));
        print(camera, QStringLiteral("folder"),
              enabled(page, QStringLiteral("virtualCameraSystemSettings")));
        print(camera, QStringLiteral("reason"),
              shown(page, QStringLiteral("virtualCameraActivationUnavailable")));
        print(camera, QStringLiteral("note"),
              shown(page, QStringLiteral("virtualCameraFolderNote")));
        print(camera, QStringLiteral("status"), shown(page, QStringLiteral("virtualCameraStatus")));
        auto* status = page->findChild<QLabel*>(QStringLiteral("virtualCameraStatus"));
        print(camera, QStringLiteral("fault"),
              status->property("error").toBool() ? QStringLiteral("1") : QStringLiteral("0"));
        QCoreApplication::processEvents();
        failed += window.save(prefix + QStringLiteral("-virtual-camera.png")) ? 0 : 1;
    }

    {
        addontest::LoopbackNetwork network;
        network.port = arguments[2].toInt();
        network.authorities = QSslCertificate::fromPath(arguments[3]);
        auto* page = new tavrin::AddonManagementPage(nullptr, &network);
        PageWindow window(page);
        auto* refresh = page->findChild<QPushButton*>(QStringLiteral("addonCatalogRefresh"));
        auto* catalog = page->findChild<QLabel*>(QStringLiteral("addonCatalogStatus"));
        // The first show asks for the catalog.
        QTest::qWaitFor([&] { return refresh->isEnabled() && !catalog->text().isEmpty(); }, 40000);
        const QString addons = QStringLiteral("addons");
        print(addons, QStringLiteral("local"), enabled(page, QStringLiteral("addonInstallLocal")));
        print(addons, QStringLiteral("refresh"),
              enabled(page, QStringLiteral("addonCatalogRefresh")));
        print(addons, QStringLiteral("reason"),
              shown(page, QStringLiteral("addonVerificationRootMissing")));
        print(addons, QStringLiteral("catalog"), catalog->text());
        QCoreApplication::processEvents();
        failed += window.save(prefix + QStringLiteral("-addons.png")) ? 0 : 1;
    }
    tavrin::setVirtualCameraEnabled(false);
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    return failed;
}

#include "pages_pictures.moc"
