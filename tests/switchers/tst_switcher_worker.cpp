#include "../midi/loopback_sequencer.h"
#include "common/tavrin_test.h"
#include "roland_lan_peer.h"
#include "switcher_fixture.h"
#include "switchers/atem_addon_switcher.h"
#include "switchers/switcher_worker.h"

#include <QSemaphore>
#include <QSignalSpy>
#include <QThread>

#include <atomic>
#include <memory>

using tavrin::AsyncSwitcher;
using tavrin::SwitcherControlSettings;
using tavrin::SwitcherDevice;
using tavrin::SwitcherWorker;
using tavrin::WorkerSwitcher;

namespace {

SwitcherControlSettings atem() {
    SwitcherControlSettings settings;
    settings.atemEnabled = true;
    return settings;
}

quintptr threadOf(const SwitcherWorker& worker) {
    quintptr id = 0;
    QMetaObject::invokeMethod(
        worker.context, [&id] { id = quintptr(QThread::currentThreadId()); },
        Qt::BlockingQueuedConnection);
    return id;
}

// The index of the first call of the add-on's log that matches.
int callIndex(const QString& pattern) {
    const QRegularExpression expression(pattern);
    const QStringList calls = switchertest::calls();
    for (int i = 0; i < calls.size(); ++i)
        if (expression.match(calls.at(i)).hasMatch())
            return i;
    return -1;
}

// Counts the queued calls that reach an object.
class CallCounter : public QObject {
public:
    CallCounter(std::shared_ptr<std::atomic<int>> count, QObject* parent)
        : QObject(parent), count(std::move(count)) {}
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::MetaCall)
            ++*count;
        return false;
    }

private:
    std::shared_ptr<std::atomic<int>> count;
};

}  // namespace

class TestSwitcherWorker : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        QString failure;
        QVERIFY2(switchertest::installAtemAddon(&failure), qPrintable(failure));
        // The USB-MIDI device must never reach the machine's own sequencer.
        QVERIFY(tavrin::midi::installSequencerBackend(std::make_unique<LoopbackSequencer>()));
    }

    void init() {
        switchertest::setControls({});
        switchertest::clearCalls();
    }

    void secondConfigurationOpensAfterTheFirstIsGone() {
        auto worker = std::make_shared<SwitcherWorker>();
        const quintptr workerThread = threadOf(*worker);
        auto first = std::make_unique<AsyncSwitcher>(worker, new WorkerSwitcher(atem(), true));
        QSignalSpy firstOpened(first.get(), &SwitcherDevice::connectionOpened);
        QVERIFY(first->open(nullptr));
        QTRY_COMPARE_WITH_TIMEOUT(firstOpened.count(), 1, 30000);
        QCOMPARE(firstOpened.at(0).at(0).toBool(), true);
        QCOMPARE(firstOpened.at(0).at(1).toString(), QStringLiteral("Ready: Test ATEM Mini"));
        const QString firstHandle =
            switchertest::calls().filter(QRegularExpression("^create ")).value(0).section(' ', 1);

        first->close();
        AsyncSwitcher second(worker, new WorkerSwitcher(atem(), true));
        QSignalSpy secondOpened(&second, &SwitcherDevice::connectionOpened);
        QVERIFY(second.open(nullptr));
        QTRY_COMPARE_WITH_TIMEOUT(secondOpened.count(), 1, 30000);
        QCOMPARE(firstOpened.count(), 1);

        const int destroyed = callIndex(QStringLiteral("^destroy %1$").arg(firstHandle));
        const int created = callIndex(QStringLiteral("^create (?!%1$)").arg(firstHandle));
        QVERIFY(destroyed >= 0);
        QVERIFY(created > destroyed);
        QCOMPARE(switchertest::callThreads().at(destroyed), workerThread);
        QVERIFY(workerThread != quintptr(QThread::currentThreadId()));
    }

    void requestsWhileNotReadyAreSkipped() {
        switchertest::setControls({"connect=1"});
        auto worker = std::make_shared<SwitcherWorker>();
        AsyncSwitcher facade(worker, new WorkerSwitcher(atem(), true));
        QSignalSpy opened(&facade, &SwitcherDevice::connectionOpened);
        QSignalSpy events(&facade, &SwitcherDevice::diagnosticEvent);
        QString untouched = "untouched";
        QVERIFY(facade.open(&untouched));
        QCOMPARE(untouched, QStringLiteral("untouched"));
        QTRY_COMPARE_WITH_TIMEOUT(opened.count(), 1, 30000);
        QCOMPARE(opened.at(0).at(0).toBool(), false);
        QCOMPARE(opened.at(0).at(1).toString(), QStringLiteral("ATEM USB connection failed."));

        QVERIFY(facade.setProgramInput(3, nullptr));
        QVERIFY(facade.setFadeToBlack(true, nullptr));
        QTRY_COMPARE_WITH_TIMEOUT(events.count(), 2, 30000);
        QCOMPARE(events.at(0).at(0).toString(), QStringLiteral("SKIPPED"));
        QCOMPARE(events.at(0).at(1).toString(),
                 QStringLiteral("Input request skipped: connection not ready."));
        QCOMPARE(events.at(1).at(1).toString(),
                 QStringLiteral("FTB request skipped: connection not ready."));
        QCOMPARE(switchertest::calls().filter(QRegularExpression("^(set_program|fade) ")),
                 QStringList());

        // A closed facade refuses at once.
        facade.close();
        QVERIFY(!facade.setProgramInput(3, nullptr));
        QVERIFY(!facade.setFadeToBlack(false, nullptr));
    }

    void readyDeviceReceivesRequests() {
        auto worker = std::make_shared<SwitcherWorker>();
        AsyncSwitcher facade(worker, new WorkerSwitcher(atem(), true));
        QSignalSpy opened(&facade, &SwitcherDevice::connectionOpened);
        QSignalSpy errors(&facade, &SwitcherDevice::errorOccurred);
        facade.open(nullptr);
        QTRY_COMPARE_WITH_TIMEOUT(opened.count(), 1, 30000);
        switchertest::setControls({"set_program=2"});
        QVERIFY(facade.setProgramInput(6, nullptr));
        // The device's failure closes it (not ready) and reaches the facade as errors.
        QTRY_VERIFY_WITH_TIMEOUT(errors.count() >= 1, 30000);
        QCOMPARE(errors.at(0).at(0).toString(), QStringLiteral("Program bus locked"));
        QTRY_COMPARE(opened.count(), 2);
        QCOMPARE(opened.at(1).at(0).toBool(), false);
        QVERIFY(facade.setFadeToBlack(true, nullptr));
        QSignalSpy events(&facade, &SwitcherDevice::diagnosticEvent);
        QTRY_COMPARE_WITH_TIMEOUT(events.count(), 1, 30000);
        QCOMPARE(events.at(0).at(0).toString(), QStringLiteral("SKIPPED"));
    }

    void rolandModelsGetTheirDevices_data() {
        QTest::addColumn<int>("model");
        QTest::addColumn<QString>("vr50Host");
        QTest::addColumn<bool>("ready");
        QTest::addColumn<QString>("detail");
        using tavrin::RolandSwitcherModel;
        QTest::newRow("VR-50HD MK II at the peer")
            << int(RolandSwitcherModel::Vr50HdMk2) << "127.0.0.1" << true
            << "VR-50HD MK II LAN 127.0.0.1:%1";
        // Its own host field, not a profiles entry.
        QTest::newRow("VR-50HD MK II without its host")
            << int(RolandSwitcherModel::Vr50HdMk2) << QString() << false
            << "Enter the VR-50HD MK II IPv4 address and TCP port (default 8023).";
        QTest::newRow("V-160HD without a host") << int(RolandSwitcherModel::V160Hd) << QString()
                                                << false << "Enter a valid IPv4 address.";
        QTest::newRow("V-1HD+ over RS-232")
            << int(RolandSwitcherModel::V1HdPlus) << QString() << false
            << "Selected switcher is unavailable on this platform.";
        // No unit on the loopback sequencer.
        QTest::newRow("V-8HD over USB MIDI") << int(RolandSwitcherModel::V8Hd) << QString() << false
                                             << "Roland V-8HD MIDI output was not found.";
    }

    void rolandModelsGetTheirDevices() {
        QFETCH(int, model);
        QFETCH(QString, vr50Host);
        QFETCH(bool, ready);
        QFETCH(QString, detail);
        switchertest::RolandLanPeer peer(switchertest::RolandLanPeer::Framing::Stx);
        peer.versionName = "VR-50HDMK2";
        SwitcherControlSettings settings;
        settings.rolandEnabled = true;
        settings.rolandModel = tavrin::RolandSwitcherModel(model);
        settings.rolandVr50HdHost = vr50Host;
        settings.rolandVr50HdPort = peer.port();
        tavrin::RolandModelSettings vr50;
        vr50.host = QStringLiteral("127.0.0.1");
        settings.rolandProfiles.insert(QStringLiteral("vr50hd-mk2"), vr50);
        auto worker = std::make_shared<SwitcherWorker>();
        AsyncSwitcher facade(worker, new WorkerSwitcher(settings, false));
        QSignalSpy opened(&facade, &SwitcherDevice::connectionOpened);
        facade.open(nullptr);
        QTRY_COMPARE_WITH_TIMEOUT(opened.count(), 1, 30000);
        QCOMPARE(opened.at(0).at(0).toBool(), ready);
        QCOMPARE(opened.at(0).at(1).toString(),
                 detail.contains("%1") ? detail.arg(peer.port()) : detail);
    }

    void facadeDestroyedWithoutCloseDisposesTheDevice() {
        auto worker = std::make_shared<SwitcherWorker>();
        const quintptr workerThread = threadOf(*worker);
        auto facade = std::make_unique<AsyncSwitcher>(worker, new WorkerSwitcher(atem(), true));
        QSignalSpy opened(facade.get(), &SwitcherDevice::connectionOpened);
        facade->open(nullptr);
        QTRY_COMPARE_WITH_TIMEOUT(opened.count(), 1, 30000);
        facade.reset();
        QTRY_VERIFY_WITH_TIMEOUT(callIndex("^destroy ") >= 0, 30000);
        QCOMPARE(switchertest::callThreads().at(callIndex("^destroy ")), workerThread);
        QVERIFY(callIndex("^disconnect ") < callIndex("^destroy "));
    }

    void stopTwicePostsOneQuit() {
        auto worker = std::make_shared<SwitcherWorker>();
        auto quits = std::make_shared<std::atomic<int>>(0);
        QSemaphore entered;
        QSemaphore release;
        QObject* const context = worker->context;
        QMetaObject::invokeMethod(
            context,
            [&, context, quits] {
                context->installEventFilter(new CallCounter(quits, context));
                entered.release();
                release.acquire();
            },
            Qt::QueuedConnection);
        entered.acquire();
        worker->stop();
        worker->stop();
        release.release();
        QTRY_VERIFY_WITH_TIMEOUT(worker->isFinished(), 30000);
        QCOMPARE(quits->load(), 1);
    }
};

TAVRIN_TEST(TestSwitcherWorker)
#include "tst_switcher_worker.moc"
