/*
 * Drives VstService with a double of the add-on through loading, failing, restarting, switching
 * off and saving state, and judges the result mostly by the gain on the audio path. module()
 * writes a plugin.json that tells the double how to behave; a gain near 0.5 then means that an
 * instance serves, and 1 means that the audio passes dry. The tests share one service and one
 * user.ini, so initTestCase must install and enable the add-on first, and cleanup empties the
 * slots after each test. Files in the temporary folder outlive a single test.
 */
#include "../../addons/addon_fixture.h"
#include "addons/binary_verification.h"
#include "audio_routing/vst_bridge.h"
#include "audio_routing/vst_service.h"
#include "audio_routing/vst_state.h"
#include "common/tavrin_test.h"
#include "vst_fixture.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLockFile>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include <sys/stat.h>

using tavrin::VstService;
using tavrin::VstSlot;

namespace {

// 2048 interleaved samples are 1024 stereo frames. The level stays within 0.02, far from clipping.
std::vector<float> testFrames() {
    std::vector<float> samples(2048);
    for (std::size_t k = 0; k < samples.size(); ++k)
        samples[k] = 0.02f * float(std::sin(double(k) * 0.01));
    return samples;
}

// The gain a slot applies now, measured with one call (1 when it passes dry).
float measuredGain(VstSlot slot) {
    // processVst works in place, so the input is copied first to have something to divide by.
    std::vector<float> samples = testFrames();
    const std::vector<float> before = samples;
    tavrin::processVst(slot, samples.data(), samples.size() / 2);
    // Sample 100 is 0.02 * sin(1), about 0.0168. Sample 0 would not do: it is 0, and the ratio
    // would be 0 / 0.
    return samples[100] / before[100];
}

// -6.02 dB is a factor of 10^(-6.02 / 20), about 0.50003, well inside the tolerance, while a dry
// slot gives 1 and fails.
bool halved(VstSlot slot) {
    return std::fabs(measuredGain(slot) - 0.5f) < 1e-3f;
}

// Limits that a loaded machine never reaches, for the cases that are not about a limit; the
// audio call's deadline likewise.
constexpr VstService::Limits kPatientLimits{60000, 60000, 60000};
constexpr int kPatientCallBudgetMs = 10000;

}  // namespace

class TestVstService : public QObject {
    Q_OBJECT

    QTemporaryDir folder;
    // One uid serves all modules here; a saved state is still separate for each, since its file
    // name is derived from the path as well.
    QString uid = QStringLiteral("0123456789ABCDEF0123456789ABCDEF");

    // Calling it again with the same name keeps the path and replaces the descriptor, which is how
    // a test changes a plug-in's default between two starts. On failure it returns an empty path,
    // the value that the tests use to clear a slot.
    QString module(const QString& name, const QJsonObject& plugin) {
        const QString path = folder.path() + "/" + name + ".vst3";
        QDir().mkpath(path);
        // The file is closed when the function returns, so the descriptor is complete before the
        // add-on can read it.
        QFile descriptor(path + "/plugin.json");
        if (!descriptor.open(QIODevice::WriteOnly))
            return {};
        descriptor.write(QJsonDocument(plugin).toJson());
        return path;
    }

    // Applies a plug-in to the slot and waits until it serves.
    bool applyAndWait(VstSlot slot, const QString& path) {
        // Use it only on a slot that is not serving yet. While a running instance is being
        // replaced the status stays vst.active, so this would return at once; wait for applying()
        // to turn false in that case.
        VstService::instance()->select(slot, path, uid);
        return QTest::qWaitFor(
            [&] { return VstService::instance()->statusKey(slot) == "vst.active"; }, 20000);
    }

private Q_SLOTS:
    void initTestCase();
    void cleanup();
    void appliesThroughLoading();
    void failedCandidateLeavesRunningInstance_data();
    void failedCandidateLeavesRunningInstance();
    void runningInstanceExitFailsDryAndActivateRestarts();
    void reselectingRunningPluginStartsNothing();
    void switchingOffStopsAllSlots();
    void streamingThreadThroughCommits();
    void gainReturnsThroughSavedState();
    void silentAddonAtSaveAll();
    void savedStateSizeLimit_data();
    void savedStateSizeLimit();
};

void TestVstService::initTestCase() {
    QVERIFY(folder.isValid());
    QString failure;
    const QString addon = vsttest::signedDouble(&failure);
    QVERIFY2(!addon.isEmpty(), qPrintable(failure));
    tavrin::addons::setSigningToolLimits(60000, 60000);
    qApp->setProperty("tavrin.settingsFile", folder.path() + "/user.ini");
    // A refusal is asked again at the next call: the add-on that shows up later is available.
    const QString installed = folder.path() + "/addon/tavrin-vst3-addon";
    // The path is set while nothing exists there, so the first available() must refuse. The copy
    // below then has to turn the answer around without a restart.
    qputenv("TAVRIN_VST3_ADDON_FILE", QFile::encodeName(installed));
    QVERIFY(!VstService::instance()->available());
    QVERIFY(QDir().mkpath(folder.path() + "/addon"));
    QVERIFY(QFile::copy(addon, installed));
    QVERIFY(VstService::instance()->available());
    // Started from the bytes that were checked: replacing the file afterwards changes nothing.
    QVERIFY(QFile::remove(installed));
    // This script would exit with code 9 at once, so if the service started the file from disk, no
    // later test could reach vst.active.
    QVERIFY(addontest::writeFile(installed, "#!/bin/sh\nexit 9\n"));
    // The script is made executable so that it could really be started; otherwise the replacement
    // would prove nothing.
    QFile::setPermissions(installed, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QVERIFY(VstService::instance()->setEnabled(true));
    QVERIFY(tavrin::vstModeEnabled());
    VstService::instance()->setLimits(kPatientLimits);
    tavrin::vst::setCallBudgetMs(kPatientCallBudgetMs);
}

// Runs after each test and each data row, also after a failed one. Empty slots matter because
// applyAndWait relies on them, and the limits are restored because some tests shorten one.
void TestVstService::cleanup() {
    VstService* service = VstService::instance();
    for (VstSlot slot : {VstSlot::EDIT, VstSlot::ITEM, VstSlot::MASTER})
        service->select(slot, {}, {});
    service->setLimits(kPatientLimits);
}

void TestVstService::appliesThroughLoading() {
    VstService* service = VstService::instance();
    const QString half = module("half", {{"gainDb", -6.02}});
    service->select(VstSlot::MASTER, half, uid);
    // select() returns while the add-on is still starting. No event loop runs between the calls,
    // so the loading state can be checked without a race.
    QCOMPARE(service->statusKey(VstSlot::MASTER), QString("vst.loading"));
    QVERIFY(service->applying(VstSlot::MASTER));
    // Until it serves, the audio passes dry.
    QCOMPARE(measuredGain(VstSlot::MASTER), 1.0f);
    QTRY_COMPARE_WITH_TIMEOUT(service->statusKey(VstSlot::MASTER), QString("vst.active"), 20000);
    QVERIFY(service->active(VstSlot::MASTER));
    QVERIFY(!service->applying(VstSlot::MASTER));
    QVERIFY(halved(VstSlot::MASTER));
    // A separate QSettings reads back what the service stored. The keys use the slot's name in
    // lower case.
    QSettings settings(folder.path() + "/user.ini", QSettings::IniFormat);
    QCOMPARE(settings.value("audio/vst/master/path").toString(), half);
    QCOMPARE(settings.value("audio/vst/master/uid").toString(), uid);
}

void TestVstService::failedCandidateLeavesRunningInstance_data() {
    QTest::addColumn<QJsonObject>("plugin");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<qint64>("readyMs");  // how long the candidate may take to become ready
    // QTest requires a row's values to have exactly the column's type, hence the qint64 in place
    // of the limit's own type.
    const qint64 patient = kPatientLimits.readyMs;
    // Each row pairs one way to break the candidate with the sentence that the user is shown for
    // it.
    QTest::newRow("exit 6") << QJsonObject{{"exitCode", 6}}
                            << "This plug-in cannot process stereo 32-bit float audio at 48 kHz."
                            << patient;
    QTest::newRow("exit 5")
        << QJsonObject{{"exitCode", 5}}
        << "The plug-in could not be loaded or initialized. Check its installation and license."
        << patient;
    QTest::newRow("old status version")
        << QJsonObject{{"statusVersion", 0}}
        << "Update the VST3 add-on to a version that supports saved adjustments." << patient;
    // It never becomes ready, so a short limit passes whatever the load.
    QTest::newRow("never ready") << QJsonObject{{"neverReady", true}}
                                 << "The plug-in stopped responding." << qint64(1000);
}

// A good instance serves first, then a broken candidate is applied to the same slot. The candidate
// must fail with the right reason and leave sound, status and stored selection as they were.
void TestVstService::failedCandidateLeavesRunningInstance() {
    QFETCH(QJsonObject, plugin);
    QFETCH(QString, reason);
    QFETCH(qint64, readyMs);
    VstService* service = VstService::instance();
    const QString half = module("half", {{"gainDb", -6.02}});
    QVERIFY(applyAndWait(VstSlot::MASTER, half));

    // The limits change only after the good instance is up, so the short readyMs of one row
    // applies to the candidate alone.
    VstService::Limits limits = kPatientLimits;
    limits.readyMs = readyMs;
    service->setLimits(limits);
    QSignalSpy failed(service, &VstService::applicationFailed);
    service->select(VstSlot::MASTER, module("broken", plugin), uid);
    QVERIFY(service->applying(VstSlot::MASTER));
    // The status describes the instance that serves, while applying() describes the candidate, so
    // both hold at the same time.
    QCOMPARE(service->statusKey(VstSlot::MASTER), QString("vst.active"));
    // The old instance serves all along, until the candidate's failure arrives.
    while (failed.isEmpty()) {
        QVERIFY(halved(VstSlot::MASTER));
        // wait() gives up after 100 ms without a signal. The candidate must then still be
        // applying; if it had ended silently, the loop would never finish.
        QVERIFY(failed.wait(100) || service->applying(VstSlot::MASTER));
    }
    QCOMPARE(failed.size(), 1);
    QCOMPARE(failed.at(0).at(0).toString(), QString("MASTER"));
    QCOMPARE(failed.at(0).at(1).toString(), reason);
    // The reason stays readable through applyError() after the signal, while the status goes on
    // describing the old instance.
    QCOMPARE(service->applyError(VstSlot::MASTER), reason);
    QCOMPARE(service->statusKey(VstSlot::MASTER), QString("vst.active"));
    QVERIFY(halved(VstSlot::MASTER));
    QSettings settings(folder.path() + "/user.ini", QSettings::IniFormat);
    // The failed candidate was not stored, so the settings still name the plug-in that serves.
    QCOMPARE(settings.value("audio/vst/master/path").toString(), half);
}

void TestVstService::runningInstanceExitFailsDryAndActivateRestarts() {
    VstService* service = VstService::instance();
    const QString half = module("exiting", {{"gainDb", -6.02}});
    // The double exits when this file appears, so one left in the folder would end the new
    // instance early. The result is ignored because normally there is none.
    QFile::remove(half + "/exit");
    QVERIFY(applyAndWait(VstSlot::ITEM, half));
    QVERIFY(halved(VstSlot::ITEM));

    QSignalSpy failed(service, &VstService::failure);
    // Whole or not at all: the double reads the file while it runs.
    QSaveFile exitFile(half + "/exit");
    QVERIFY(exitFile.open(QIODevice::WriteOnly));
    exitFile.write("3");
    // commit() renames the finished temporary file to its final name, so the double sees either no
    // file or the whole "3".
    QVERIFY(exitFile.commit());
    QVERIFY(failed.wait(10000));
    QCOMPARE(failed.at(0).at(0).toString(), QString("ITEM"));
    // The 3 in the text is the code from the exit file, so the message carries the real exit code
    // of the process.
    QCOMPARE(failed.at(0).at(1).toString(), QString("The VST add-on exited (code 3)."));
    QCOMPARE(service->statusKey(VstSlot::ITEM), QString("vst.failed"));
    QCOMPARE(service->detail(VstSlot::ITEM), QString("The VST add-on exited (code 3)."));
    // A failed instance must not silence the slot: the audio passes unchanged.
    QCOMPARE(measuredGain(VstSlot::ITEM), 1.0f);

    // The restarted instance watches the same folder and would exit again if the file were still
    // there.
    QVERIFY(QFile::remove(half + "/exit"));
    // activate() takes neither path nor uid: the selection survived the failure and is started
    // again.
    service->activate(VstSlot::ITEM);
    QCOMPARE(service->statusKey(VstSlot::ITEM), QString("vst.loading"));
    QVERIFY(service->applying(VstSlot::ITEM));
    QTRY_COMPARE_WITH_TIMEOUT(service->statusKey(VstSlot::ITEM), QString("vst.active"), 20000);
    QVERIFY(halved(VstSlot::ITEM));
}

void TestVstService::reselectingRunningPluginStartsNothing() {
    VstService* service = VstService::instance();
    const QString half = module("half", {{"gainDb", -6.02}});
    QVERIFY(applyAndWait(VstSlot::EDIT, half));
    // Kept to compare identities: the same bridge later means that no new instance took over.
    const auto serving = tavrin::vst::loadBridge(VstSlot::EDIT);
    // Bypass makes the slot pass dry but does not stop the instance, as the unchanged bridge below
    // shows.
    service->bypass(VstSlot::EDIT, true);
    QCOMPARE(service->statusKey(VstSlot::EDIT), QString("vst.bypassed"));
    QCOMPARE(measuredGain(VstSlot::EDIT), 1.0f);

    // Selecting what already runs lifts the bypass and goes straight to vst.active, with no
    // candidate in between.
    service->select(VstSlot::EDIT, half, uid);
    QVERIFY(!service->applying(VstSlot::EDIT));
    QCOMPARE(service->statusKey(VstSlot::EDIT), QString("vst.active"));
    QCOMPARE(tavrin::vst::loadBridge(VstSlot::EDIT), serving);
    QVERIFY(halved(VstSlot::EDIT));

    // A fresh start of the same plug-in is a new instance.
    service->select(VstSlot::EDIT, half, uid, true);
    QVERIFY(service->applying(VstSlot::EDIT));
    // The old instance serves during the change and the status may read vst.active throughout, so
    // the end of applying() is the sign to wait for.
    QTRY_VERIFY_WITH_TIMEOUT(!service->applying(VstSlot::EDIT), 20000);
    QVERIFY(tavrin::vst::loadBridge(VstSlot::EDIT) != serving);
    QVERIFY(halved(VstSlot::EDIT));
}

void TestVstService::switchingOffStopsAllSlots() {
    VstService* service = VstService::instance();
    const QString half = module("half", {{"gainDb", -6.02}});
    // The same module runs in all three slots at once, so the switch has three instances to stop.
    for (VstSlot slot : {VstSlot::EDIT, VstSlot::ITEM, VstSlot::MASTER})
        QVERIFY(applyAndWait(slot, half));

    QVERIFY(service->setEnabled(false));
    QVERIFY(!tavrin::vstModeEnabled());
    for (VstSlot slot : {VstSlot::EDIT, VstSlot::ITEM, VstSlot::MASTER}) {
        QCOMPARE(service->statusKey(slot), QString("vst.inactive"));
        // A slot without an instance has no bridge; the status alone would not show that the
        // instance has gone.
        QVERIFY(!tavrin::vst::loadBridge(slot));
        // The selection stays for the next switch-on.
        QCOMPARE(service->selectedPath(slot), half);
    }
    // Switching on again starts none until a slot is activated.
    QVERIFY(service->setEnabled(true));
    // Checked right after switching on, before the event loop runs: no slot may have begun to load
    // by itself.
    for (VstSlot slot : {VstSlot::EDIT, VstSlot::ITEM, VstSlot::MASTER}) {
        QCOMPARE(service->statusKey(slot), QString("vst.inactive"));
        QVERIFY(!service->applying(slot));
    }
    // This works without a new select() because the selection outlived the switch.
    service->activate(VstSlot::MASTER);
    QTRY_COMPARE_WITH_TIMEOUT(service->statusKey(VstSlot::MASTER), QString("vst.active"), 20000);
    QVERIFY(halved(VstSlot::MASTER));
}

// The audio thread keeps calling while the GUI thread commits, retires and frees instances.
void TestVstService::streamingThreadThroughCommits() {
    VstService* service = VstService::instance();
    const QString half = module("half", {{"gainDb", -6.02}});
    QVERIFY(applyAndWait(VstSlot::MASTER, half));
    // These three are shared between the two threads, hence atomic. The thread only counts what it
    // finds, and the checks on the counts stay in the main thread.
    std::atomic<bool> running{true};
    std::atomic<int> calls{0};
    std::atomic<int> mixedCalls{0};
    std::thread streaming([&] {
        // A constant input makes each output sample easy to judge: 0.01 when dry, 0.005 when
        // processed.
        std::vector<float> samples(1024 * 2, 0.01f);
        while (running.load()) {
            tavrin::processVst(VstSlot::MASTER, samples.data(), 1024);
            // Every call is whole: all of it through one instance, or all of it dry.
            const bool processed = std::fabs(samples[0] - 0.005f) < 1e-5f;
            // The first sample decides what the rest must be. If it is 0.005 and a later one is
            // 0.01, the difference of 0.005 is far above 1e-5 and the call counts as mixed, once
            // however many samples differ.
            for (float sample : samples) {
                if (std::fabs(sample - (processed ? 0.005f : 0.01f)) >= 1e-5f) {
                    mixedCalls.fetch_add(1);
                    break;
                }
            }
            calls.fetch_add(1);
            // Processing happens in place, so without the refill the next call would turn 0.005
            // into 0.0025, and neither expected value would match.
            std::fill(samples.begin(), samples.end(), 0.01f);
        }
    });
    for (int commit = 0; commit < 20; ++commit) {
        const int before = calls.load();
        // The last argument forces a new instance; without it, selecting the running plug-in would
        // change nothing and no commit would take place.
        service->select(VstSlot::MASTER, half, uid, true);
        QTRY_VERIFY_WITH_TIMEOUT(!service->applying(VstSlot::MASTER), 20000);
        QCOMPARE(service->statusKey(VstSlot::MASTER), QString("vst.active"));
        // The new instance has served the audio thread before the next commit.
        QTRY_VERIFY(calls.load() > before + 2);
    }
    running.store(false);
    // After the join no call is under way, so the count is final and the gain is measured without
    // a second caller on the slot.
    streaming.join();
    QCOMPARE(mixedCalls.load(), 0);
    QVERIFY(halved(VstSlot::MASTER));
}

// The gain is changed in two places, the descriptor's default and the saved state, so that the
// measured value tells which one the new instance used.
void TestVstService::gainReturnsThroughSavedState() {
    VstService* service = VstService::instance();
    const QString path = module("stateful", {{"gainDb", -6.02}});
    QVERIFY(applyAndWait(VstSlot::MASTER, path));
    QVERIFY(service->saveStates());
    // The file follows from the settings file, the slot's lower-case name, the module path and the
    // uid. The test asks the same helper, so it does not depend on the folder layout.
    const QString saved =
        tavrin::vststate::savedFile(folder.path() + "/user.ini", "master", path, uid);
    QVERIFY(QFileInfo::exists(saved));
    struct stat info {};
    QCOMPARE(::stat(QFile::encodeName(QFileInfo(saved).absolutePath()).constData(), &info), 0);
    // The mask drops the file type bits that st_mode also carries. The folder and the file are
    // open to their owner alone.
    QCOMPARE(info.st_mode & 0777, mode_t(0700));
    QCOMPARE(::stat(QFile::encodeName(saved).constData(), &info), 0);
    QCOMPARE(info.st_mode & 0777, mode_t(0600));

    // The plug-in's own default is now 0 dB: only the saved state brings the -6.02 dB back.
    module("stateful", {{"gainDb", 0.0}});
    // The slot is cleared first, or applyAndWait would find the old instance still active and
    // select() would start nothing.
    service->select(VstSlot::MASTER, {}, {});
    QVERIFY(applyAndWait(VstSlot::MASTER, path));
    QVERIFY(halved(VstSlot::MASTER));

    // A fresh start resets it, and the old instance's last checkpoint does not undo the reset.
    service->select(VstSlot::MASTER, path, uid, true);
    QTRY_VERIFY_WITH_TIMEOUT(!service->applying(VstSlot::MASTER), 20000);
    // A gain of 1 is the 0 dB of the rewritten descriptor: the fresh start did not take up the
    // saved -6.02 dB.
    QCOMPARE(measuredGain(VstSlot::MASTER), 1.0f);
    QVERIFY(service->saveStates());
    // An ordinary start reads the saved state again. If the old -6.02 dB were still in the file,
    // the gain would come back as 0.5 here.
    service->select(VstSlot::MASTER, {}, {});
    QVERIFY(applyAndWait(VstSlot::MASTER, path));
    QCOMPARE(measuredGain(VstSlot::MASTER), 1.0f);
}

void TestVstService::silentAddonAtSaveAll() {
    VstService* service = VstService::instance();
    // The add-on never answers, so the shipped limit passes whatever the load.
    VstService::Limits limits = kPatientLimits;
    // A default-constructed Limits holds the shipped values, so only the checkpoint limit returns
    // to normal; the expected warning names it as 1500 ms.
    limits.checkpointMs = VstService::Limits().checkpointMs;
    service->setLimits(limits);
    QVERIFY(
        applyAndWait(VstSlot::EDIT, module("silent", {{"gainDb", -6.02}, {"checkpoints", false}})));
    // Must be announced before the call that logs it. QTest also fails the test when the message
    // does not come, so this checks the wording as well.
    QTest::ignoreMessage(
        QtWarningMsg,
        QRegularExpression("^VST_STATE_SAVE_FAILURE .* Checkpoint exceeded 1500 ms; retaining the "
                           "last saved state\\.$"));
    // saveStates() reports false when a slot does not answer in time.
    QVERIFY(!service->saveStates());
    // A checkpoint that times out costs only the saving: the instance keeps serving.
    QVERIFY(halved(VstSlot::EDIT));
}

void TestVstService::savedStateSizeLimit_data() {
    QTest::addColumn<qint64>("size");
    QTest::addColumn<bool>("applied");
    // 12 * 1024 * 1024 is 12582912. The limit itself is still accepted and one byte more is
    // refused.
    QTest::newRow("12 MiB") << qint64(12582912) << true;
    QTest::newRow("12 MiB and a byte") << qint64(12582913) << false;
}

void TestVstService::savedStateSizeLimit() {
    QFETCH(qint64, size);
    QFETCH(bool, applied);
    VstService* service = VstService::instance();
    // A module per row: the row before retires its instance with a last checkpoint of its own
    // file, which would replace the state written here.
    const QString path = module(QString("large-%1").arg(size), {{"gainDb", -6.02}});
    const QString saved =
        tavrin::vststate::savedFile(folder.path() + "/user.ini", "item", path, uid);
    // The state is written here by hand before the service has saved one for this module, so the
    // folder may not exist yet.
    QDir().mkpath(QFileInfo(saved).absolutePath());
    // A valid state padded to the size.
    const QByteArray component = "-6.02";
    // The component is stored as base64, but the checksum covers the raw bytes "-6.02", not their
    // encoded form. Module key and uid must match the selection made below.
    QJsonObject state{
        {"format", "tavrin-vst3-state"},
        {"version", 1},
        {"module", tavrin::vststate::moduleKey(path)},
        {"uid", uid},
        {"component",
         QJsonObject{
             {"data", QString::fromLatin1(component.toBase64())},
             {"sha256",
              QString::fromLatin1(
                  QCryptographicHash::hash(component, QCryptographicHash::Sha256).toHex())}}},
        {"controller", QJsonValue::Null},
        {"serial", 1},
        {"pad", QString()}};
    // Measured with an empty pad and in the same compact form that is written. Each 'p' adds
    // exactly one byte, as it needs no escaping: with an overhead of 400 bytes, the first row
    // would get 12582512 of them.
    const qint64 overhead = QJsonDocument(state).toJson(QJsonDocument::Compact).size();
    state["pad"] = QString(size - overhead, 'p');
    QVERIFY(addontest::writeFile(saved, QJsonDocument(state).toJson(QJsonDocument::Compact)));
    // Confirms the padding arithmetic, so that the result below really concerns a file at the
    // limit or one byte past it.
    QCOMPARE(QFileInfo(saved).size(), size);

    // Connected before select(), so a refusal that comes early is not missed.
    QSignalSpy failed(service, &VstService::applicationFailed);
    service->select(VstSlot::ITEM, path, uid);
    if (applied) {
        QTRY_COMPARE_WITH_TIMEOUT(service->statusKey(VstSlot::ITEM), QString("vst.active"), 20000);
        QVERIFY(halved(VstSlot::ITEM));
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(failed.size(), 1, 20000);
        QCOMPARE(failed.at(0).at(1).toString(),
                 QString("Could not prepare the saved plug-in state."));
        // The slot was empty before, so a refused candidate leaves it inactive. In
        // failedCandidateLeavesRunningInstance the status stays vst.active because an older
        // instance serves.
        QCOMPARE(service->statusKey(VstSlot::ITEM), QString("vst.inactive"));
    }
    QFile::remove(saved);
}

TAVRIN_TEST(TestVstService)
#include "tst_vst_service.moc"
