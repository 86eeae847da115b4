/*
 * Opens the window of the MASTER slot on an X11 display, clicks its open button and checks both
 * directions of the editor request. The window id and position go out through the shared bridge,
 * and the refusal comes back as slot detail, as label text and as log records. A message handler
 * copies the records that start with VST_EDITOR_ into a list under a mutex, and the test reads
 * that list near its end. initTestCase has to enable the plug-ins, fix the language and install
 * the handler first; cleanupTestCase undoes the handler and clears the slot.
 */
#include "audio_routing/vst_bridge.h"
#include "audio_routing/vst_buttons.h"
#include "audio_routing/vst_service.h"
#include "audio_routing/vst_window.h"
#include "common/tavrin_test.h"
#include "frame/controller_skin.h"
#include "frame/ui_language_manager.h"
#include "vst_fixture.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMutex>
#include <QPushButton>
#include <QTemporaryDir>

#include <memory>

using tavrin::VstService;
using tavrin::VstSlot;

namespace {

// Guards records, because Qt runs a message handler on whichever thread logs.
QMutex recordsMutex;
QStringList records;
// Stays null until initTestCase gets as far as installing recordEditor, so it also tells
// cleanupTestCase whether there is a handler to put back.
QtMessageHandler previousHandler = nullptr;

// Passes every message on, recorded or not, so the normal test output stays complete. The lock
// ends with the if block, so the earlier handler runs without holding the mutex.
void recordEditor(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (message.startsWith(QLatin1String("VST_EDITOR_"))) {
        QMutexLocker lock(&recordsMutex);
        records.append(message);
    }
    previousHandler(type, context, message);
}

// Hands out a copy made under the lock, so the caller can walk through it while other threads go
// on logging.
QStringList editorRecords() {
    QMutexLocker lock(&recordsMutex);
    return records;
}

}  // namespace

// The plug-in window on a real X server: the editor request carries its X11 window and frame.
class TestVstEditor : public QObject {
    Q_OBJECT

    QTemporaryDir folder;
    std::unique_ptr<tavrin::UiLanguageManager> language;

private Q_SLOTS:
    void initTestCase() {
        if (QGuiApplication::platformName() != QLatin1String("xcb"))
            QSKIP("needs the X server of the test run");
        QVERIFY(folder.isValid());
        QString failure;
        QVERIFY2(vsttest::enablePlugins(folder.path(), &failure), qPrintable(failure));
        language = std::make_unique<tavrin::UiLanguageManager>(qApp);
        // The expected detail and label texts are compared as English sentences, so the language
        // must not depend on the machine.
        QVERIFY(language->setLanguage(tavrin::UiLanguage::English));
        previousHandler = qInstallMessageHandler(recordEditor);
    }

    void cleanupTestCase() {
        // Installing a null handler would switch to Qt's default one, so a run that stopped before
        // the installation leaves the current handler alone.
        if (previousHandler)
            qInstallMessageHandler(previousHandler);
        VstService::instance()->select(VstSlot::MASTER, {}, {});
    }

    void openCarriesWindowAndFrame() {
        const QString module = QDir::homePath() + "/.vst3/editorless.vst3";
        QVERIFY(QDir().mkpath(module));
        QFile descriptor(module + "/plugin.json");
        QVERIFY(descriptor.open(QIODevice::WriteOnly));
        // The -1 given here as editorResult is the status that the VST_EDITOR_RESULT record must
        // show at the end.
        descriptor.write(
            QJsonDocument(QJsonObject{{"name", "Editorless"}, {"editorResult", -1}}).toJson());
        descriptor.close();
        const QString uid(32, '0');

        QWidget host;
        host.setGeometry(40, 40, 200, 80);
        // The host owns the button, and the window is found as its child too; both die with the
        // host at the end of the test.
        QPushButton* button = new QPushButton(&host);
        QVERIFY(tavrin::bindVstButton(button, VstSlot::MASTER));
        VstService* service = VstService::instance();
        service->select(VstSlot::MASTER, module, uid);
        // The slot must serve before the click, since the open record is expected to carry the
        // state vst.active.
        QTRY_VERIFY_WITH_TIMEOUT(service->active(VstSlot::MASTER), 20000);

        host.show();
        QVERIFY(tavrin::showVstEditor(button, VstSlot::MASTER));
        auto* window = host.findChild<tavrin::VstWindow*>("vstMASTERWindow");
        QVERIFY(window);
        QVERIFY(QTest::qWaitForWindowExposed(window));
        window->move(123, 87);
        // The window manager carries out a move asynchronously, so the position is polled. It is
        // the frame's corner that counts, not that of the client area inside it: the same 123 and
        // 87 must appear in the bridge.
        QTRY_COMPARE(window->frameGeometry().topLeft(), QPoint(123, 87));
        QTRY_VERIFY_WITH_TIMEOUT(!service->scanning(), 60000);

        QPushButton* open = window->findChild<QPushButton*>("vstOpen");
        QVERIFY(open->isEnabled());
        // On xcb the winId is the X11 window id. It is compared with the owner in the bridge and
        // again with the end of the open record.
        const quint64 id = quint64(window->winId());
        QVERIFY(id != 0);
        const auto bridge = tavrin::vst::loadBridge(VstSlot::MASTER);
        QVERIFY(bridge && bridge->shared);
        open->click();
        // click() runs directly connected slots before it returns, so the request is read without
        // waiting. The answer needs a round trip to the add-on and is polled further down.
        QCOMPARE(quint64(bridge->shared->editorOwner.load()), id);
        QCOMPARE(int(bridge->shared->editorX.load()), 123);
        QCOMPARE(int(bridge->shared->editorY.load()), 87);

        // The double answers that it has no editor for this platform.
        const QString noEditor =
            "This plug-in does not provide a compatible editor for this platform.";
        QTRY_COMPARE_WITH_TIMEOUT(service->detail(VstSlot::MASTER), noEditor, 10000);
        // The label joins the state and the detail with a line break. All label texts are
        // collected so that a failure prints what the window showed instead.
        bool shown = false;
        QStringList texts;
        for (QLabel* label : window->findChildren<QLabel*>()) {
            shown = shown || label->text() == "Active\n" + noEditor;
            texts.append(label->text());
        }
        QVERIFY2(shown, qPrintable(texts.join(" | ")));
        const QStringList logged = editorRecords();
        // One click gives exactly one request and one result. The pid differs from run to run, so
        // the checks compare only the text before it and, for the request, the owner after it.
        QCOMPARE(logged.size(), 2);
        QVERIFY2(logged.at(0).startsWith("VST_EDITOR_OPEN MASTER state= vst.active pid= ")
                     && logged.at(0).endsWith(" owner= " + QString::number(id)),
                 qPrintable(logged.at(0)));
        QVERIFY2(logged.at(1).startsWith("VST_EDITOR_RESULT MASTER status= -1 pid= "),
                 qPrintable(logged.at(1)));

        // One picture of the window per skin, for review.
        const QString shots =
            QDir::cleanPath(tavrin::test::buildRoot() + QStringLiteral("/../screenshots"));
        QVERIFY(QDir().mkpath(shots));
        for (const tavrin::ControllerSkinDefinition& skin : tavrin::availableControllerSkins()) {
            QVERIFY(tavrin::applyControllerSkin(*qApp, skin.key));
            // The new skin has to reach the widgets and pending events have to run before the
            // grab, or the picture could still show the skin before.
            window->refresh();
            QCoreApplication::processEvents();
            const QString path = shots + "/vst_window_" + skin.key + ".png";
            QVERIFY(window->grab().toImage().save(path));
            QVERIFY(QFileInfo(path).size() > 0);
        }
    }
};

TAVRIN_TEST(TestVstEditor)
#include "tst_vst_editor.moc"
