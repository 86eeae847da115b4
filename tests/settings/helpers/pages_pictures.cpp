// pages_pictures PICTURE_PREFIX CATALOG_PORT CATALOG_CA
// Copied into an installation's bin/ (or run from the build tree) and run there, so the Virtual
// Camera and Add-ons pages show what that copy of the program can do. It shows each page in a
// window styled as the settings dialog, prints what the page shows, one "page field value" line
// each, and saves the window's picture.
// Virtual Camera, with the camera off as a new operator finds it, its runtime and a camera
// monitor running: PICTURE_PREFIX-virtual-camera.png once the camera frame program is judged;
// where the buttons can be pressed, the folder button (xdg-open is whatever the PATH gives)
// ("camera-folder" lines, -virtual-camera-folder.png), then Start Camera Service
// ("camera-started" lines, -virtual-camera-started.png). The Add-ons page asks the loopback
// catalog server at CATALOG_PORT (certificate authority CATALOG_CA) for the maker's catalog
// (PICTURE_PREFIX-addons.png).
#include "addon_test_server.h"
#include "capture/device_monitors.h"
#include "frame/controller_skin.h"
#include "frame/ui_language_manager.h"
#include "frame/ui_text.h"
#include "outputs/virtual_camera_export.h"
#include "outputs/virtual_camera_runtime.h"
#include "platform/camera/camera_backend.h"
#include "settings/addon_management_page.h"
#include "settings/settings_style_sheet.h"
#include "settings/virtual_camera_settings_page.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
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

// What the Virtual Camera page shows and offers now, under `page` in the printed lines.
void printCamera(QWidget* window, const QString& page) {
    print(page, QStringLiteral("activate"),
          enabled(window, QStringLiteral("virtualCameraActivate")));
    print(page, QStringLiteral("folder"),
          enabled(window, QStringLiteral("virtualCameraSystemSettings")));
    print(page, QStringLiteral("reason"),
          shown(window, QStringLiteral("virtualCameraActivationUnavailable")));
    print(page, QStringLiteral("status"), shown(window, QStringLiteral("virtualCameraStatus")));
    print(page, QStringLiteral("export"), shown(window, QStringLiteral("virtualCameraExport")));
    print(page, QStringLiteral("note"), shown(window, QStringLiteral("virtualCameraFolderNote")));
    // How many lines say something of the camera's state.
    int lines = 0;
    for (QLabel* label : window->findChildren<QLabel*>()) {
        if (label->isVisibleTo(window) && !label->text().isEmpty()
            && label->property("settingsRole").toString() == QLatin1String("status"))
            ++lines;
    }
    print(page, QStringLiteral("lines"), QString::number(lines));
}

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
    if (!tavrin::setVirtualCameraEnabled(false))
        return 3;
    int failed = 0;
    {
        // The controller's camera monitor looks at where other programs would see the camera.
        tavrin::platform::setCameraBackend(
            std::make_shared<tavrin::platform::TestPatternCameraBackend>());
        UvcDeviceMonitor monitor(nullptr);
        QTest::qWaitFor([] { return tavrin::vcam::cameraExport().looked; }, 20000);
        tavrin::VirtualCameraRuntime runtime;
        auto* page = new tavrin::VirtualCameraSettingsPage;
        PageWindow window(page);
        QTest::qWaitFor([] { return tavrin::virtualCameraSenderJudged(); }, 20000);
        page->refreshStatus();
        QCoreApplication::processEvents();
        printCamera(page, QStringLiteral("camera"));
        failed += window.save(prefix + QStringLiteral("-virtual-camera.png")) ? 0 : 1;

        auto* folder = page->findChild<QPushButton*>(QStringLiteral("virtualCameraSystemSettings"));
        auto* note = page->findChild<QLabel*>(QStringLiteral("virtualCameraFolderNote"));
        if (folder->isEnabled()) {
            folder->click();
            QTest::qWaitFor([&] { return note->isVisibleTo(page); },
                            tavrin::platform::kDesktopOpenWaitMs + 5000);
            page->refreshStatus();
            QCoreApplication::processEvents();
            printCamera(page, QStringLiteral("camera-folder"));
            failed += window.save(prefix + QStringLiteral("-virtual-camera-folder.png")) ? 0 : 1;
        }
        auto* activate = page->findChild<QPushButton*>(QStringLiteral("virtualCameraActivate"));
        if (activate->isEnabled()) {
            activate->click();
            QTest::qWaitFor(
                [] {
                    return tavrin::virtualCameraStatus()
                           != tavrin::uiText("virtual_camera.mac.activating");
                },
                15000);
            page->refreshStatus();
            QCoreApplication::processEvents();
            printCamera(page, QStringLiteral("camera-started"));
            failed += window.save(prefix + QStringLiteral("-virtual-camera-started.png")) ? 0 : 1;
        }
        monitor.requestShutdown();
        tavrin::platform::setCameraBackend(nullptr);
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
        // The page's description: the first description label, under the title.
        QString description;
        for (QLabel* label : page->findChildren<QLabel*>(Qt::FindDirectChildrenOnly)) {
            if (label->property("settingsRole").toString() == QLatin1String("description")) {
                description = label->isVisibleTo(page) ? label->text() : QString();
                break;
            }
        }
        print(addons, QStringLiteral("description"), description);
        QCoreApplication::processEvents();
        failed += window.save(prefix + QStringLiteral("-addons.png")) ? 0 : 1;
    }
    return failed;
}
