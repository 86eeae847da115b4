#include "common/tavrin_test.h"
#include "deck_test_support.h"

#include "decks/async_file_preparation.h"
#include "decks/async_pipeline_start.h"
#include "decks/async_pipeline_stop.h"

#include <gst/gst.h>

#include <QDir>
#include <QtTest>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

using namespace tavrin::test::decks;

namespace {

constexpr int kWaitMs = 20000;

// Threads of this process now.
int taskCount() {
    return int(QDir(QStringLiteral("/proc/self/task"))
                   .entryList(QDir::Dirs | QDir::NoDotAndDotDot)
                   .size());
}

// A playbin with fake outputs, as the preparation sees any playbin.
struct FakePlaybin {
    GstElement* playbin = nullptr;
    FakePlaybin() {
        playbin = GST_ELEMENT(gst_object_ref_sink(gst_element_factory_make("playbin", nullptr)));
        g_object_set(playbin, "video-sink", gst_element_factory_make("fakesink", nullptr),
                     "audio-sink", gst_element_factory_make("fakesink", nullptr), nullptr);
    }
    ~FakePlaybin() {
        gst_element_set_state(playbin, GST_STATE_NULL);
        gst_object_unref(playbin);
    }
    double segmentRate() const {
        GstQuery* query = gst_query_new_segment(GST_FORMAT_TIME);
        double rate = 0.0;
        if (gst_element_query(playbin, query))
            gst_query_parse_segment(query, &rate, nullptr, nullptr, nullptr);
        gst_query_unref(query);
        return rate;
    }
    qint64 positionMs() const {
        gint64 ns = -1;
        return gst_element_query_position(playbin, GST_FORMAT_TIME, &ns) ? ns / 1000000 : -1;
    }
    QString uri() const {
        gchar* value = nullptr;
        g_object_get(playbin, "uri", &value, nullptr);
        const QString text = QString::fromUtf8(value);
        g_free(value);
        return text;
    }
};

AsyncFilePreparation::Request request(const QString& path, qint64 in = 0, qint64 out = -1,
                                      double rate = 1.0) {
    return AsyncFilePreparation::Request{path, in, out, rate, false};
}

bool finished(const std::shared_ptr<AsyncFilePreparation>& record) {
    return record->completed.load(std::memory_order_acquire);
}

// Collects the GLib warnings of the default log domain while it lives.
class GlibWarnings {
public:
    GlibWarnings() {
        handler_ = g_log_set_handler(nullptr, G_LOG_LEVEL_WARNING, &GlibWarnings::collect, this);
    }
    ~GlibWarnings() { g_log_remove_handler(nullptr, handler_); }
    QStringList texts;

private:
    static void collect(const gchar*, GLogLevelFlags, const gchar* message, gpointer data) {
        static_cast<GlibWarnings*>(data)->texts << QString::fromUtf8(message);
    }
    guint handler_ = 0;
};

}  // namespace

Q_DECLARE_METATYPE(AsyncFilePreparation::Status)

class TestAsyncPipeline : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        initialize();
        QVERIFY(!mediaPath(Media::VideoWithAudio).isEmpty());
        QVERIFY(!mediaPath(Media::AudioOnly).isEmpty());
        QVERIFY(!mediaPath(Media::Truncated).isEmpty());
    }

    // First in the unit: the allocator state it covers is set up by a process's first stop.
    void stopsConfirmedTogetherEndTheirWorkers() {
        // Decks released together: their stop workers confirm at the same moment, give memory
        // back and end. Under a sanitizer that once set up glibc's unused heap from every worker
        // at once, which hung them or aborted as they ended.
        constexpr int kStops = 8;
        const int threadsBefore = taskCount();
        std::atomic<int> waiting{kStops};
        auto together = [&waiting] {
            waiting.fetch_sub(1);
            while (waiting.load() > 0)
                std::this_thread::yield();
        };
        std::vector<std::shared_ptr<AsyncPipelineStop>> stops;
        for (int i = 0; i < kStops; ++i)
            stops.push_back(AsyncPipelineStop::start(nullptr, {}, together));
        for (const auto& stop : stops) {
            QTRY_VERIFY_WITH_TIMEOUT(stop->completed.load(std::memory_order_acquire), kWaitMs);
            QVERIFY(stop->stopped);
        }
        QTRY_VERIFY_WITH_TIMEOUT(taskCount() <= threadsBefore, kWaitMs);
    }

    void startReportsTheStateChange() {
        GstElement* pipeline = gst_parse_launch("fakesrc is-live=true ! fakesink", nullptr);
        auto start = AsyncPipelineStart::start(pipeline);
        QTRY_VERIFY_WITH_TIMEOUT(start->completed.load(std::memory_order_acquire), kWaitMs);
        QVERIFY(start->succeeded);

        // A pipeline whose PLAYING change fails: a file source without a location.
        GstElement* broken = gst_parse_launch("filesrc ! fakesink", nullptr);
        auto failed = AsyncPipelineStart::start(broken);
        QTRY_VERIFY_WITH_TIMEOUT(failed->completed.load(std::memory_order_acquire), kWaitMs);
        QVERIFY(!failed->succeeded);

        for (GstElement* element : {pipeline, broken}) {
            gst_element_set_state(element, GST_STATE_NULL);
            gst_object_unref(element);
        }
        std::shared_ptr<AsyncPipelineStart> none;
        QVERIFY(!AsyncPipelineStart::retire(none));
    }

    void stopWithoutPipelineRunsTheCompletionStep() {
        std::atomic<int> ran{0};
        auto stop = AsyncPipelineStop::start(nullptr, [&ran] { ++ran; });
        QTRY_VERIFY_WITH_TIMEOUT(stop->completed.load(std::memory_order_acquire), kWaitMs);
        QVERIFY(stop->stopped);
        QCOMPARE(ran.load(), 1);
        QVERIFY(!stop->onStopped);
    }

    void confirmedStopReleasesThePipeline() {
        GstElement* pipeline =
            GST_ELEMENT(gst_object_ref_sink(gst_parse_launch("fakesrc ! fakesink", nullptr)));
        QVERIFY(gst_element_set_state(pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE);
        // Static, as `ran`: a stop that outlives a failed wait may still run its step and let the
        // pipeline go.
        static std::atomic<bool> finalized;
        finalized = false;
        g_object_weak_ref(
            G_OBJECT(pipeline),
            [](gpointer data, GObject*) { *static_cast<std::atomic<bool>*>(data) = true; },
            &finalized);
        auto captured = std::make_shared<int>(0);
        static std::atomic<bool> ran;
        ran = false;
        auto stop = AsyncPipelineStop::start(pipeline, [captured] { ran = true; });
        captured.reset();
        gst_object_unref(pipeline);
        QTRY_VERIFY_WITH_TIMEOUT(stop->completed.load(std::memory_order_acquire), kWaitMs);
        QVERIFY(stop->stopped);
        QVERIFY(ran);
        QVERIFY(!stop->pipeline);
        QVERIFY(finalized);
    }

    void unconfirmedStopKeepsItsResources_data() {
        QTest::addColumn<bool>("refuseNull");
        QTest::newRow("NULL refused") << true;
        QTest::newRow("NULL never confirmed") << false;
    }
    void unconfirmedStopKeepsItsResources() {
        QFETCH(bool, refuseNull);
        GateOptions options;
        options.refuseNull = refuseNull;
        options.neverConfirmNull = !refuseNull;
        GstElement* gate = makeStateGate(options);
        QVERIFY(gst_element_set_state(gate, GST_STATE_PAUSED) != GST_STATE_CHANGE_FAILURE);
        bool finalized = false;
        g_object_weak_ref(
            G_OBJECT(gate), [](gpointer data, GObject*) { *static_cast<bool*>(data) = true; },
            &finalized);

        auto sentinel = std::make_shared<int>(0);
        std::weak_ptr<int> watch = sentinel;
        std::atomic<bool> ran{false};
        auto stop = AsyncPipelineStop::start(gate, [sentinel, &ran] { ran = true; });
        sentinel.reset();
        gst_object_unref(gate);

        QTRY_VERIFY_WITH_TIMEOUT(stop->completed.load(std::memory_order_acquire), kWaitMs);
        QVERIFY(!stop->stopped);
        QCOMPARE(stop->pipeline, gate);
        QVERIFY(stop->onStopped);
        QVERIFY(!ran);
        QVERIFY(!finalized);

        // The owner lets go: the completion step is dropped unrun, the pipeline is kept.
        stop.reset();
        QTRY_VERIFY_WITH_TIMEOUT(watch.expired(), kWaitMs);
        QVERIFY(!ran);
        QVERIFY(!finalized);
    }

    void stopWaitsForARetiredStart() {
        GateOptions options;
        options.holdPlaying = true;
        GstElement* gate = makeStateGate(options);
        auto start = AsyncPipelineStart::start(gate);
        // The stop must not overtake the PLAYING change that is still held: its wait for the
        // retired start ends only after the release.
        std::atomic<bool> waiting{false};
        std::atomic<bool> released{false};
        std::atomic<bool> overtook{false};
        auto stop =
            AsyncPipelineStop::start(gate, {}, [&, retired = AsyncPipelineStart::retire(start)] {
                waiting = true;
                if (retired)
                    retired();
                overtook = !released.load();
            });
        QVERIFY(!start);
        QTRY_VERIFY_WITH_TIMEOUT(waiting.load(), kWaitMs);
        released = true;
        releasePlaying(gate);
        QTRY_VERIFY_WITH_TIMEOUT(stop->completed.load(std::memory_order_acquire), kWaitMs);
        QVERIFY(!overtook.load());
        QVERIFY(stop->stopped);
        QCOMPARE(gateEvents(gate), QStringLiteral("playing-returned,null-requested"));
        gst_object_unref(gate);
    }

    void stopWorkerThatCannotStartKeepsThePipeline() {
        GstElement* pipeline =
            GST_ELEMENT(gst_object_ref_sink(gst_parse_launch("fakesrc ! fakesink", nullptr)));
        GlibWarnings warnings;
        bool ran = false;
        auto stop = AsyncPipelineStop::startWithLauncher(
            pipeline, [&ran] { ran = true; },
            [](std::function<void()>, std::string& error) {
                error = "no threads left";
                return false;
            });
        QVERIFY(stop->completed.load(std::memory_order_acquire));
        QVERIFY(!stop->stopped);
        QCOMPARE(stop->pipeline, pipeline);
        QVERIFY(!ran);
        QCOMPARE(
            warnings.texts,
            QStringList{QStringLiteral("Could not start pipeline stop worker: no threads left")});
        gst_object_unref(pipeline);
    }

    void preparationOutcomes_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<qint64>("in");
        QTest::addColumn<qint64>("out");
        QTest::addColumn<AsyncFilePreparation::Status>("status");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("hasVideo");
        QTest::addColumn<bool>("hasAudio");

        const QString video = mediaPath(Media::VideoWithAudio);
        const QString audio = mediaPath(Media::AudioOnly);
        const QString beyond = QStringLiteral("The In or Out point exceeds the media duration.");
        using S = AsyncFilePreparation::Status;
        QTest::newRow("missing file")
            << QDir(tavrin::test::scratchDirectory()).filePath(QStringLiteral("absent.mp4")) << 0ll
            << -1ll << S::Missing << QString() << false << false;
        QTest::newRow("directory") << tavrin::test::scratchDirectory() << 0ll << -1ll << S::Missing
                                   << QString() << false << false;
        QTest::newRow("video from the start")
            << video << 0ll << -1ll << S::Ready << QString() << true << true;
        QTest::newRow("video IN and OUT")
            << video << 1000ll << 3000ll << S::Ready << QString() << true << true;
        QTest::newRow("audio only")
            << audio << 0ll << -1ll << S::Ready << QString() << false << true;
        QTest::newRow("OUT equal to the duration")
            << audio << 500ll << 2000ll << S::Ready << QString() << false << true;
        QTest::newRow("IN equal to the duration")
            << audio << 2000ll << -1ll << S::Failed << beyond << false << true;
        QTest::newRow("OUT beyond the duration")
            << audio << 0ll << 2001ll << S::Failed << beyond << false << true;
    }
    void preparationOutcomes() {
        QFETCH(QString, path);
        QFETCH(qint64, in);
        QFETCH(qint64, out);
        QFETCH(AsyncFilePreparation::Status, status);
        QFETCH(QString, message);
        QFETCH(bool, hasVideo);
        QFETCH(bool, hasAudio);

        FakePlaybin player;
        auto record = AsyncFilePreparation::start(player.playbin, request(path, in, out), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(finished(record), kWaitMs);
        QCOMPARE(record->result.status, status);
        QCOMPARE(record->result.message, message);
        QCOMPARE(record->result.hasVideo, hasVideo);
        QCOMPARE(record->result.hasAudio, hasAudio);
        QVERIFY(!record->result.stillImage);
        QVERIFY(!record->deadlineExpired);
        if (status == AsyncFilePreparation::Status::Missing) {
            // The playbin was never touched.
            QVERIFY(player.uri().isEmpty());
            QCOMPARE(GST_STATE(player.playbin), GST_STATE_NULL);
        }
        if (status == AsyncFilePreparation::Status::Ready && in > 0)
            QVERIFY(qAbs(player.positionMs() - in) <= 250);
    }

    void rateAloneNeedsASeek_data() {
        QTest::addColumn<double>("rate");
        QTest::newRow("normal speed, no seek") << 1.0;
        QTest::newRow("double speed") << 2.0;
    }
    void rateAloneNeedsASeek() {
        QFETCH(double, rate);
        FakePlaybin player;
        auto record = AsyncFilePreparation::start(
            player.playbin, request(mediaPath(Media::VideoWithAudio), 0, -1, rate), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(finished(record), kWaitMs);
        QCOMPARE(record->result.status, AsyncFilePreparation::Status::Ready);
        QCOMPARE(player.segmentRate(), rate);
    }

    void truncatedFileFailsOrRunsOffline() {
        FakePlaybin player;
        auto record =
            AsyncFilePreparation::start(player.playbin, request(mediaPath(Media::Truncated)), 3000);
        QTRY_VERIFY_WITH_TIMEOUT(finished(record), kWaitMs);
        QCOMPARE(record->result.status, AsyncFilePreparation::Status::Failed);
        QVERIFY(!record->result.hasVideo && !record->result.hasAudio);
        const auto reading = record->read();
        QCOMPARE(reading.outcome, AsyncFilePreparation::Reading::Outcome::Failed);
        if (record->deadlineExpired) {
            // The demuxer's error raced the start of the preroll, which then never ended.
            QVERIFY(record->result.message.isEmpty());
            QVERIFY(reading.offline);
        } else {
            // A damaged container is a stream error, not a resource error: failed, not offline.
            QCOMPARE(record->result.message,
                     QStringLiteral("This file contains no playable streams."));
            QVERIFY(!reading.offline);
        }
    }

    void failureRefinementTakesOnlyTheFirstError_data() {
        QTest::addColumn<int>("domainCode");
        QTest::addColumn<bool>("resourceDomain");
        QTest::addColumn<AsyncFilePreparation::Status>("status");
        using S = AsyncFilePreparation::Status;
        QTest::newRow("resource NOT_FOUND")
            << int(GST_RESOURCE_ERROR_NOT_FOUND) << true << S::Missing;
        QTest::newRow("resource OPEN_READ")
            << int(GST_RESOURCE_ERROR_OPEN_READ) << true << S::Missing;
        QTest::newRow("resource READ") << int(GST_RESOURCE_ERROR_READ) << true << S::Missing;
        QTest::newRow("resource BUSY") << int(GST_RESOURCE_ERROR_BUSY) << true << S::Failed;
        QTest::newRow("stream DEMUX") << int(GST_STREAM_ERROR_DEMUX) << false << S::Failed;
    }
    void failureRefinementTakesOnlyTheFirstError() {
        QFETCH(int, domainCode);
        QFETCH(bool, resourceDomain);
        QFETCH(AsyncFilePreparation::Status, status);
        FakePlaybin player;
        GstBus* bus = gst_element_get_bus(player.playbin);
        GError* error = g_error_new_literal(resourceDomain ? GST_RESOURCE_ERROR : GST_STREAM_ERROR,
                                            domainCode, "the element's own text");
        gst_bus_post(bus, gst_message_new_eos(GST_OBJECT(player.playbin)));
        gst_bus_post(bus, gst_message_new_error(GST_OBJECT(player.playbin), error, nullptr));
        gst_bus_post(bus, gst_message_new_error(GST_OBJECT(player.playbin), error, nullptr));
        g_error_free(error);

        const auto result =
            AsyncFilePreparation::failure(player.playbin, QStringLiteral("fallback"));
        QCOMPARE(result.status, status);
        QCOMPARE(result.message, QStringLiteral("the element's own text"));
        // The EOS before it and the second error stay on the bus.
        GstMessage* first = gst_bus_pop(bus);
        GstMessage* second = gst_bus_pop(bus);
        QVERIFY(first && second);
        QCOMPARE(GST_MESSAGE_TYPE(first), GST_MESSAGE_EOS);
        QCOMPARE(GST_MESSAGE_TYPE(second), GST_MESSAGE_ERROR);
        gst_message_unref(first);
        gst_message_unref(second);
        gst_object_unref(bus);

        const auto quiet =
            AsyncFilePreparation::failure(player.playbin, QStringLiteral("fallback"));
        QCOMPARE(quiet.status, AsyncFilePreparation::Status::Failed);
        QCOMPARE(quiet.message, QStringLiteral("fallback"));
    }

    void stillImageDetection() {
        const QString image = QDir(tavrin::test::scratchDirectory()).filePath("still.png");
        QImage picture(64, 36, QImage::Format_RGB32);
        picture.fill(Qt::red);
        QVERIFY(picture.save(image));

        FakePlaybin player;
        AsyncFilePreparation::Request still{image, 1500, 3000, 1.0, true};
        auto record = AsyncFilePreparation::start(player.playbin, still, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(finished(record), kWaitMs);
        QCOMPARE(record->result.status, AsyncFilePreparation::Status::Ready);
        QVERIFY(record->result.stillImage);
        QVERIFY(record->result.hasVideo);
        GstElement* filter = nullptr;
        g_object_get(player.playbin, "video-filter", &filter, nullptr);
        QVERIFY(filter);
        gst_object_unref(filter);

        // A later non-image preparation on the same playbin removes the filter.
        gst_element_set_state(player.playbin, GST_STATE_NULL);
        AsyncFilePreparation::Request audio{mediaPath(Media::AudioOnly), 0, -1, 1.0, true};
        record = AsyncFilePreparation::start(player.playbin, audio, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(finished(record), kWaitMs);
        QCOMPARE(record->result.status, AsyncFilePreparation::Status::Ready);
        QVERIFY(!record->result.stillImage);
        g_object_get(player.playbin, "video-filter", &filter, nullptr);
        QVERIFY(!filter);
    }

    void cancelledAndExpiredPreparationsFailWithoutText() {
        FakePlaybin player;
        // The work waits for the cancellation the owner sets, as prepare() does between steps.
        auto record = AsyncFilePreparation::startWithWork(
            player.playbin,
            [](GstElement*, const AsyncFilePreparation& self) {
                while (!self.cancelled.load())
                    QThread::msleep(1);
                return AsyncFilePreparation::prepare(nullptr, request(mediaPath(Media::AudioOnly)),
                                                     self);
            },
            10000);
        QCOMPARE(record->read().outcome, AsyncFilePreparation::Reading::Outcome::Waiting);
        AsyncFilePreparation::retire(record)();
        QVERIFY(finished(record));
        QCOMPARE(record->result.status, AsyncFilePreparation::Status::Failed);
        QVERIFY(record->result.message.isEmpty());
        QCOMPARE(record->read().outcome, AsyncFilePreparation::Reading::Outcome::Failed);
        QVERIFY(!record->read().offline);

        // A deadline that expires inside the work: media offline.
        FakePlaybin slow;
        auto expired = AsyncFilePreparation::start(
            slow.playbin, request(mediaPath(Media::VideoWithAudio), 1000), 0);
        QTRY_VERIFY_WITH_TIMEOUT(finished(expired), kWaitMs);
        QCOMPARE(expired->result.status, AsyncFilePreparation::Status::Failed);
        QVERIFY(expired->result.message.isEmpty());
        QVERIFY(expired->deadlineExpired);
        const auto reading = expired->read();
        QCOMPARE(reading.outcome, AsyncFilePreparation::Reading::Outcome::Failed);
        QVERIFY(reading.offline);
        QCOMPARE(reading.message, QString::fromLatin1(kMediaOfflineText));
    }

    void throwingWorkFails() {
        auto record = AsyncFilePreparation::startWithWork(
            nullptr,
            [](GstElement*, const AsyncFilePreparation&) -> AsyncFilePreparation::Result {
                throw std::runtime_error("boom");
            },
            1000);
        QTRY_VERIFY_WITH_TIMEOUT(finished(record), kWaitMs);
        QCOMPARE(record->result.status, AsyncFilePreparation::Status::Failed);
        QCOMPARE(record->result.message, QStringLiteral("Media preparation failed."));
    }
};

TAVRIN_TEST(TestAsyncPipeline)
#include "tst_async_pipeline.moc"
