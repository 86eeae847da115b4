#include "audio_routing/vst_bridge.h"
#include "common/tavrin_test.h"
#include "platform/processes/child_start.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QUuid>

#include <cmath>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

using tavrin::VstSlot;
namespace vst = tavrin::vst;

namespace {

QString doublePath() {
    return tavrin::test::buildRoot() + QStringLiteral("/tests/vst3-test-addon/tavrin-vst3-addon");
}

QByteArray newBlockName() {
    return "/tavvst-" + QUuid::createUuid().toString(QUuid::Id128).left(20).toLatin1();
}

// Small samples, so that the double's -6.02 dB (×0.50003) stays within 1e-6 of ×0.5.
std::vector<float> testFrames(std::size_t frames) {
    std::vector<float> samples(frames * 2);
    for (std::size_t k = 0; k < samples.size(); ++k)
        samples[k] = 0.02f * float(std::sin(double(k) * 0.01));
    return samples;
}

// One running instance of the double, serving MASTER through its own Bridge.
struct RunningDouble {
    QTemporaryDir folder;
    QProcess process;
    std::shared_ptr<vst::Bridge> bridge = std::make_shared<vst::Bridge>();

    bool start(const QJsonObject& plugin, QString* why) {
        const QString module = folder.path() + QStringLiteral("/test.vst3");
        QDir().mkpath(module);
        QFile descriptor(module + QStringLiteral("/plugin.json"));
        if (!descriptor.open(QIODevice::WriteOnly)
            || descriptor.write(QJsonDocument(plugin).toJson()) < 0) {
            *why = QStringLiteral("descriptor not written");
            return false;
        }
        descriptor.close();
        if (!bridge->transport.create(newBlockName().constData())) {
            *why = QStringLiteral("transport not created");
            return false;
        }
        bridge->shared = bridge->transport.shared();
        tavrin::platform::prepareChildProcess(
            process, {bridge->transport.memoryDescriptor(), bridge->transport.addonSocket()});
        process.setStandardErrorFile(QProcess::nullDevice());
        process.start(doublePath(),
                      {"--run", "fd:0,1", "--module", module, "--class", "0123", "--parent",
                       QString::number(getpid()), "--state-dir", folder.path()});
        if (!process.waitForStarted()) {
            *why = process.errorString();
            return false;
        }
        return true;
    }

    bool waitReady() const {
        return QTest::qWaitFor([this] { return bridge->shared->ready.load() != 0; }, 10000);
    }

    ~RunningDouble() {
        vst::exchangeBridge(VstSlot::MASTER, {});
        tavrin::setVstModeEnabled(false);
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished();
        }
    }
};

}  // namespace

class TestVstTransport : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void cleanup();
    void createsBlock();
    void processesThroughDouble_data();
    void processesThroughDouble();
    void oneDeadlineForTheWholeCall();
    void passesDryWithoutServing_data();
    void passesDryWithoutServing();
    void lateDatagramOfTimelyAnswer();
    void killedAddonFailsTransport();
};

void TestVstTransport::cleanup() {
    vst::setCallBudgetMs(vst::kCallBudgetMs);
}

void TestVstTransport::createsBlock() {
    vst::LocalTransport transport;
    QVERIFY(transport.create(newBlockName().constData()));
    QCOMPARE(transport.mappingSize(), std::size_t(65632));
    const auto* bytes = reinterpret_cast<const unsigned char*>(transport.shared());
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(bytes + 0x10040), 4), QByteArray("TTSV"));
    QCOMPARE(transport.shared()->version.load(), 2u);
    QCOMPARE(transport.shared()->trailerVersion, 1u);
    QCOMPARE(transport.shared()->magic, vst::kTransportMagic);
    for (int fd :
         {transport.memoryDescriptor(), transport.controllerSocket(), transport.addonSocket()}) {
        QVERIFY(fd >= 0);
        QVERIFY(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    }
    QVERIFY(fcntl(transport.controllerSocket(), F_GETFL) & O_NONBLOCK);
    QVERIFY(fcntl(transport.addonSocket(), F_GETFL) & O_NONBLOCK);
    // The name is gone at once: a second create with it succeeds.
    vst::LocalTransport again;
    const QByteArray name = newBlockName();
    QVERIFY(again.create(name.constData()));
    vst::LocalTransport third;
    QVERIFY(third.create(name.constData()));
}

void TestVstTransport::processesThroughDouble_data() {
    QTest::addColumn<QJsonObject>("plugin");
    QTest::addColumn<int>("frames");
    QTest::addColumn<int>("requests");  // datagrams the double answered
    QTest::addColumn<int>("code");      // 0: processed at ×0.5; else the failure, samples dry

    const QJsonObject half{{"gainDb", -6.02}};
    QTest::newRow("gain -6.02 dB") << half << 1024 << 1 << 0;
    QTest::newRow("zero frames") << half << 0 << 0 << 0;
    QTest::newRow("5000 frames in two requests") << half << 5000 << 2 << 0;
    QTest::newRow("65536 frames in 16 requests") << half << 65536 << 16 << 0;
    QTest::newRow("65537 frames") << half << 65537 << 0 << int(vst::TooManyFrames);
    QTest::newRow("NaN in the second request")
        << QJsonObject{{"gainDb", -6.02}, {"nanInRequest", 2}} << 5000 << 2
        << int(vst::InvalidAudio);
    // The shipped deadline for these two: the add-on misses it whatever the load.
    QTest::newRow("60 ms inside a request") << QJsonObject{{"gainDb", -6.02}, {"sleepMs", 60}}
                                            << 1024 << 1 << int(vst::DeadlineExceeded);
    QTest::newRow("done after the deadline") << QJsonObject{{"gainDb", -6.02}, {"doneAheadMs", 100}}
                                             << 1024 << 1 << int(vst::DeadlineExceeded);
}

void TestVstTransport::processesThroughDouble() {
    QFETCH(QJsonObject, plugin);
    QFETCH(int, frames);
    QFETCH(int, requests);
    QFETCH(int, code);

    RunningDouble addon;
    QString why;
    QVERIFY2(addon.start(plugin, &why), qPrintable(why));
    QVERIFY(addon.waitReady());
    vst::exchangeBridge(VstSlot::MASTER, addon.bridge);
    tavrin::setVstModeEnabled(true);
    // A call that should succeed gets a deadline far beyond any stall a loaded machine can
    // cause (ten seconds were once missed by a starved add-on under the sanitizers); the rows
    // that miss the deadline keep the shipped one.
    const int budgetMs = code == int(vst::DeadlineExceeded) ? vst::kCallBudgetMs : 120000;
    vst::setCallBudgetMs(budgetMs);

    std::vector<float> samples = testFrames(std::size_t(frames));
    const std::vector<float> before = samples;
    tavrin::processVst(VstSlot::MASTER, samples.data(), std::size_t(frames));

    // The failure, if any, first: it names why fewer blocks were processed. A late add-on
    // finishes its request after the call gave up on it.
    QCOMPARE(addon.bridge->error.load(), code);
    QTRY_COMPARE(addon.bridge->shared->processedBlocks.load(), requests);
    QCOMPARE(addon.bridge->failed.load(), code != 0);
    if (code != 0) {
        QVERIFY(samples == before);
        if (code == int(vst::DeadlineExceeded))
            QCOMPARE(addon.bridge->budgetMs.load(), 50);
        // A failed bridge passes every later call dry and sends nothing.
        tavrin::processVst(VstSlot::MASTER, samples.data(), std::min(frames, 1024));
        QVERIFY(samples == before);
        QCOMPARE(addon.bridge->shared->processedBlocks.load(), requests);
        return;
    }
    for (std::size_t k = 0; k < samples.size(); ++k)
        QVERIFY2(std::fabs(samples[k] - before[k] * 0.5f) <= 1e-6f, qPrintable(QString::number(k)));
    if (frames > 0) {
        QCOMPARE(addon.bridge->completedFrames.load(), frames);
        QCOMPARE(addon.bridge->bufferFrames.load(), frames);
        QCOMPARE(addon.bridge->budgetMs.load(), budgetMs);
    }
}

// The requests of one call share its deadline: two of 30 ms each miss the shipped 50 ms, though
// each alone would be in time.
void TestVstTransport::oneDeadlineForTheWholeCall() {
    RunningDouble addon;
    QString why;
    QVERIFY2(addon.start(QJsonObject{{"gainDb", -6.02}, {"sleepMs", 30}}, &why), qPrintable(why));
    QVERIFY(addon.waitReady());
    vst::exchangeBridge(VstSlot::MASTER, addon.bridge);
    tavrin::setVstModeEnabled(true);
    std::vector<float> samples = testFrames(5000);
    const std::vector<float> before = samples;
    tavrin::processVst(VstSlot::MASTER, samples.data(), 5000);
    QVERIFY(samples == before);
    QCOMPARE(addon.bridge->error.load(), int(vst::DeadlineExceeded));
    QCOMPARE(addon.bridge->budgetMs.load(), 50);
}

void TestVstTransport::passesDryWithoutServing_data() {
    QTest::addColumn<QJsonObject>("plugin");
    QTest::addColumn<bool>("bypass");
    QTest::addColumn<bool>("modeOn");
    QTest::newRow("never ready") << QJsonObject{{"gainDb", -6.02}, {"neverReady", true}} << false
                                 << true;
    QTest::newRow("bypassed") << QJsonObject{{"gainDb", -6.02}} << true << true;
    QTest::newRow("plug-ins off") << QJsonObject{{"gainDb", -6.02}} << false << false;
}

void TestVstTransport::passesDryWithoutServing() {
    QFETCH(QJsonObject, plugin);
    QFETCH(bool, bypass);
    QFETCH(bool, modeOn);

    RunningDouble addon;
    QString why;
    QVERIFY2(addon.start(plugin, &why), qPrintable(why));
    if (!plugin.value("neverReady").toBool())
        QVERIFY(addon.waitReady());
    addon.bridge->bypassed.store(bypass);
    vst::exchangeBridge(VstSlot::MASTER, addon.bridge);
    tavrin::setVstModeEnabled(modeOn);

    std::vector<float> samples = testFrames(1024);
    const std::vector<float> before = samples;
    for (int call = 0; call < 3; ++call)
        tavrin::processVst(VstSlot::MASTER, samples.data(), 1024);
    QVERIFY(samples == before);
    QVERIFY(!addon.bridge->failed.load());
    QCOMPARE(addon.bridge->error.load(), 0);
    QCOMPARE(addon.bridge->shared->processedBlocks.load(), 0);
    // Nothing waits on the add-on's socket either.
    unsigned char byte = 0;
    QCOMPARE(recv(addon.bridge->transport.addonSocket(), &byte, 1, MSG_DONTWAIT), ssize_t(-1));
}

// The add-on side is played here, so that the answer's datagram is readable exactly when the
// wait has already timed out.
void TestVstTransport::lateDatagramOfTimelyAnswer() {
    vst::LocalTransport transport;
    QVERIFY(transport.create(newBlockName().constData()));
    vst::SharedTransport* shared = transport.shared();
    const unsigned char one = 1;
    unsigned char byte = 0;

    // Done in time, datagram late: answered after the time-out.
    transport.markRequest();
    QVERIFY(transport.signal());
    QCOMPARE(recv(transport.addonSocket(), &byte, 1, 0), ssize_t(1));
    shared->workerStartNs.store(vst::LocalTransport::nowNs());
    shared->workerDoneNs.store(vst::LocalTransport::nowNs());
    std::int64_t deadline = vst::LocalTransport::nowNs();
    QCOMPARE(send(transport.addonSocket(), &one, 1, 0), ssize_t(1));
    QCOMPARE(transport.waitForResponse(deadline), vst::LocalTransport::AnsweredAfterTimeout);

    // Done in time but no datagram at all: timed out.
    transport.markRequest();
    QVERIFY(transport.signal());
    QCOMPARE(recv(transport.addonSocket(), &byte, 1, 0), ssize_t(1));
    shared->workerStartNs.store(vst::LocalTransport::nowNs());
    shared->workerDoneNs.store(vst::LocalTransport::nowNs());
    deadline = vst::LocalTransport::nowNs();
    QCOMPARE(transport.waitForResponse(deadline), vst::LocalTransport::TimedOut);

    // A wrong byte: failed.
    transport.markRequest();
    shared->workerStartNs.store(vst::LocalTransport::nowNs());
    shared->workerDoneNs.store(vst::LocalTransport::nowNs());
    const unsigned char two = 2;
    QCOMPARE(send(transport.addonSocket(), &two, 1, 0), ssize_t(1));
    QCOMPARE(transport.waitForResponse(vst::LocalTransport::nowNs() + 50'000'000),
             vst::LocalTransport::Failed);

    // Answered in time, with the stamps of an unfinished request: the stamps decide nothing.
    transport.markRequest();
    QCOMPARE(send(transport.addonSocket(), &one, 1, 0), ssize_t(1));
    QCOMPARE(transport.waitForResponse(vst::LocalTransport::nowNs() + 50'000'000),
             vst::LocalTransport::Answered);
}

void TestVstTransport::killedAddonFailsTransport() {
    RunningDouble addon;
    QString why;
    QVERIFY2(addon.start(QJsonObject{{"gainDb", -6.02}}, &why), qPrintable(why));
    QVERIFY(addon.waitReady());
    vst::exchangeBridge(VstSlot::MASTER, addon.bridge);
    tavrin::setVstModeEnabled(true);
    std::vector<float> samples = testFrames(1024);
    tavrin::processVst(VstSlot::MASTER, samples.data(), 1024);
    QCOMPARE(addon.bridge->error.load(), 0);

    ::kill(pid_t(addon.process.processId()), SIGKILL);
    QVERIFY(addon.process.waitForFinished());
    // The controller keeps the add-on's end open, so the request is queued and the deadline
    // passes unanswered.
    samples = testFrames(1024);
    const std::vector<float> before = samples;
    tavrin::processVst(VstSlot::MASTER, samples.data(), 1024);
    QVERIFY(samples == before);
    QVERIFY(addon.bridge->failed.load());
    QCOMPARE(addon.bridge->error.load(), int(vst::DeadlineExceeded));
}

TAVRIN_TEST(TestVstTransport)
#include "tst_vst_transport.moc"
