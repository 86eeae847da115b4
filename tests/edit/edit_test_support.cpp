/*
 * Makes media files by running ffmpeg and sox, and drives an EditPlayer the way its owner would,
 * by polling its bus messages until a condition holds. A finished file is remembered by name, so
 * later requests in the same process reuse it. The second half of the support is a GStreamer bin
 * that can stall or refuse its PAUSED to READY change. A test makes the gate, waits until
 * reachedHold() reports the stop, and then lets it go with releaseGate().
 */
#include "edit_test_support.h"

#include "common/tavrin_test.h"

#include <gst/pbutils/pbutils.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QProcess>
#include <QTest>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace tavrin::test::edit {

namespace {

bool run(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    // The wait comes first, since exit status and code mean something only after the process has
    // ended. A program that cannot start, or runs beyond 120 s, also ends up here.
    if (!process.waitForFinished(120'000) || process.exitStatus() != QProcess::NormalExit
        || process.exitCode() != 0) {
        qWarning().noquote() << program << arguments.join(QLatin1Char(' '))
                             << "failed:" << process.readAll();
        return false;
    }
    return true;
}

template <typename Make>
QString made(const QString& name, Make make) {
    // A static in a template exists once per instantiation, and each lambda has its own type, so
    // each clip function keeps its own table. The calls of cornersClip share one, which is why the
    // size is part of the file name there.
    static QHash<QString, QString> done;
    if (auto it = done.constFind(name); it != done.constEnd())
        return *it;
    const QString path = QDir(scratchDirectory()).filePath(name);
    // Only a success is stored. A failure returns an empty string, and the next call tries the
    // recipe again.
    if (!make(path) || !QFile::exists(path))
        return {};
    done.insert(name, path);
    return path;
}

QStringList ffmpeg(const QString& options) {
    // The text is cut at each space and no shell is involved, so an option must not contain spaces
    // or rely on quotes. The output path is appended afterwards as its own argument and may
    // contain them. With -y a leftover file is overwritten.
    return QStringLiteral("-nostdin -loglevel error -y ").append(options).split(QLatin1Char(' '));
}

// GObject allocates this struct as raw memory and runs no C++ constructors, so the synchronisation
// objects are pointers, created in gateInit and deleted in gateFinalize. GstBin has to stay the
// first member, because gateOf and the GStreamer casts treat both addresses as the same.
struct Gate {
    GstBin parent;
    bool holdReady;
    bool refuseNull;
    std::mutex* mutex;
    std::condition_variable* released;
    bool isReleased;
    std::atomic<bool>* arrived;
};

struct GateClass {
    GstBinClass parentClass;
};

GstElementClass* gateParent = nullptr;

Gate* gateOf(gpointer object) {
    return reinterpret_cast<Gate*>(object);
}

GstStateChangeReturn gateChangeState(GstElement* element, GstStateChange transition) {
    Gate* gate = gateOf(element);
    // The wait blocks the thread that performs the state change, so releaseGate() has to come from
    // another one. The flag arrived is set before waiting, otherwise a test could not see the stop
    // until it was over. If the release came earlier, the predicate is already true and nothing
    // blocks.
    if (transition == GST_STATE_CHANGE_PAUSED_TO_READY && gate->holdReady) {
        gate->arrived->store(true);
        std::unique_lock<std::mutex> lock(*gate->mutex);
        gate->released->wait(lock, [gate] { return gate->isReleased; });
    }
    // The playbin drops its sink chains on the way to READY, so the refusal must come first.
    if (transition == GST_STATE_CHANGE_PAUSED_TO_READY && gate->refuseNull)
        return GST_STATE_CHANGE_FAILURE;
    // Other transitions, and a released gate that does not refuse, take the normal bin path, which
    // also moves the identity inside.
    return gateParent->change_state(element, transition);
}

void gateFinalize(GObject* object) {
    Gate* gate = gateOf(object);
    delete gate->mutex;
    delete gate->released;
    delete gate->arrived;
    // The parent's finalize goes last, as the instance is freed by the end of that chain.
    G_OBJECT_CLASS(gateParent)->finalize(object);
}

void gateClassInit(gpointer klass, gpointer) {
    // Kept so that the two overrides below can chain up to GstBin.
    gateParent = GST_ELEMENT_CLASS(g_type_class_peek_parent(klass));
    G_OBJECT_CLASS(klass)->finalize = gateFinalize;
    GST_ELEMENT_CLASS(klass)->change_state = gateChangeState;
    gst_element_class_set_static_metadata(GST_ELEMENT_CLASS(klass), "EDIT test gate", "Filter",
                                          "A way down to NULL under test control", "Tavrin");
}

void gateInit(GTypeInstance* instance, gpointer) {
    Gate* gate = gateOf(instance);
    gate->holdReady = false;
    gate->refuseNull = false;
    gate->mutex = new std::mutex;
    gate->released = new std::condition_variable;
    gate->isReleased = false;
    gate->arrived = new std::atomic<bool>(false);
    GstElement* identity = gst_element_factory_make("identity", nullptr);
    gst_bin_add(GST_BIN(gate), identity);
    GstPad* sink = gst_element_get_static_pad(identity, "sink");
    GstPad* src = gst_element_get_static_pad(identity, "src");
    // A ghost pad holds its own reference to its target, so the two pad references taken above are
    // dropped at the end. The bin owns the identity itself.
    gst_element_add_pad(GST_ELEMENT(gate), gst_ghost_pad_new("sink", sink));
    gst_element_add_pad(GST_ELEMENT(gate), gst_ghost_pad_new("src", src));
    gst_object_unref(sink);
    gst_object_unref(src);
}

GType gateType() {
    static GType type = 0;
    if (!type) {
        const GTypeInfo info = {sizeof(GateClass), nullptr,      nullptr, gateClassInit, nullptr,
                                nullptr,           sizeof(Gate), 0,       gateInit,      nullptr};
        // A type name can be registered only once per process, hence the static guard.
        type = g_type_register_static(GST_TYPE_BIN, "TavrinEditTestGate", &info, GTypeFlags(0));
    }
    return type;
}

}  // namespace

GstElement* makeGate(bool holdReady, bool refuseNull) {
    initialize();
    auto* element = GST_ELEMENT(g_object_new(gateType(), nullptr));
    // Turns the floating reference into one the caller owns and must drop, even after adding the
    // gate to a bin.
    gst_object_ref_sink(element);
    gateOf(element)->holdReady = holdReady;
    gateOf(element)->refuseNull = refuseNull;
    return element;
}

void releaseGate(GstElement* gate) {
    {
        std::lock_guard<std::mutex> lock(*gateOf(gate)->mutex);
        // Set under the mutex so that a waiter between testing the flag and falling asleep cannot
        // miss the notification. The flag is never reset, so a gate holds only until its first
        // release.
        gateOf(gate)->isReleased = true;
    }
    gateOf(gate)->released->notify_all();
}

bool reachedHold(GstElement* gate) {
    return gateOf(gate)->arrived->load();
}

void initialize() {
    if (!gst_is_initialized())
        gst_init(nullptr, nullptr);
}

QString redClip60() {
    return made(QStringLiteral("red60.mp4"), [](const QString& path) {
        // At 60 frames a second for 3 s this gives 180 frames. The bar in aevalsrc separates the
        // left and right channel expressions.
        QStringList arguments = ffmpeg(QStringLiteral(
            "-f lavfi -i color=c=red:s=320x180:r=60:d=3 -f lavfi -i "
            "aevalsrc=0.5*sin(2*PI*1000*t)|0.5*sin(2*PI*1000*t):s=48000:d=3 -c:v libx264 "
            "-preset ultrafast -g 10 -pix_fmt yuv420p -c:a aac -b:a 256k -shortest"));
        return run(QStringLiteral("ffmpeg"), arguments << path);
    });
}

QString vp8Clip25() {
    return made(QStringLiteral("clip25.webm"), [](const QString& path) {
        QStringList arguments =
            ffmpeg(QStringLiteral("-f lavfi -i testsrc=size=320x240:rate=25:duration=2 -c:v "
                                  "libvpx -b:v 300k -deadline realtime -g 5"));
        return run(QStringLiteral("ffmpeg"), arguments << path);
    });
}

QString toneWav() {
    return made(QStringLiteral("tone.wav"), [](const QString& path) {
        // sox expects the output file before the effects, so the path stands in the middle of the
        // list.
        return run(
            QStringLiteral("sox"),
            {QStringLiteral("-n"), QStringLiteral("-r"), QStringLiteral("48000"),
             QStringLiteral("-c"), QStringLiteral("2"), QStringLiteral("-b"), QStringLiteral("16"),
             path, QStringLiteral("synth"), QStringLiteral("3"), QStringLiteral("sine"),
             QStringLiteral("1000"), QStringLiteral("vol"), QStringLiteral("0.5")});
    });
}

QString redPng() {
    return made(QStringLiteral("red.png"), [](const QString& path) {
        QStringList arguments =
            ffmpeg(QStringLiteral("-f lavfi -i color=c=red:s=64x48 -frames:v 1"));
        return run(QStringLiteral("ffmpeg"), arguments << path);
    });
}

QString cornersClip(int width, int height) {
    return made(QStringLiteral("corners-%1x%2.mp4").arg(width).arg(height),
                [width, height](const QString& path) {
                    // The base picture is red and three boxes cover the other quarters. For
                    // 320x180, w is 160 and h is 90, so the lime box starts at x=160, y=0. Width
                    // and height must be even, as yuv420p H.264 requires.
                    const int w = width / 2;
                    const int h = height / 2;
                    QStringList arguments = ffmpeg(
                        QStringLiteral("-f lavfi -i color=c=red:s=%1x%2:r=25:d=2 -vf "
                                       "drawbox=x=%3:y=0:w=%3:h=%4:color=lime:t=fill,"
                                       "drawbox=x=0:y=%4:w=%3:h=%4:color=blue:t=fill,"
                                       "drawbox=x=%3:y=%4:w=%3:h=%4:color=yellow:t=fill "
                                       "-c:v libx264 -preset ultrafast -g 5 -pix_fmt yuv420p")
                            .arg(width)
                            .arg(height)
                            .arg(w)
                            .arg(h));
                    return run(QStringLiteral("ffmpeg"), arguments << path);
                });
}

QString cornerColour(const QColor& c) {
    // The gap from 70 to 180 absorbs coding and scaling errors without mixing up colours: (200,
    // 40, 30) is red, while (255, 128, 0) is other because its green is neither high nor low.
    const auto high = [](int v) { return v > 180; };
    const auto low = [](int v) { return v < 70; };
    if (high(c.red()) && low(c.green()) && low(c.blue()))
        return QStringLiteral("red");
    if (low(c.red()) && high(c.green()) && low(c.blue()))
        return QStringLiteral("green");
    if (low(c.red()) && low(c.green()) && high(c.blue()))
        return QStringLiteral("blue");
    if (high(c.red()) && high(c.green()) && low(c.blue()))
        return QStringLiteral("yellow");
    if (low(c.red()) && low(c.green()) && low(c.blue()))
        return QStringLiteral("black");
    return QStringLiteral("other");
}

qint64 discovererDurationMs(const QString& path) {
    initialize();
    GError* error = nullptr;
    GstDiscoverer* discoverer = gst_discoverer_new(10 * GST_SECOND, &error);
    if (!discoverer) {
        g_clear_error(&error);
        return -1;
    }
    gchar* uri = gst_filename_to_uri(path.toUtf8().constData(), nullptr);
    GstDiscovererInfo* info = gst_discoverer_discover_uri(discoverer, uri, &error);
    qint64 ms = -1;
    // Integer division drops the fraction of a millisecond, so 2,999,900,000 ns becomes 2999.
    if (info && gst_discoverer_info_get_result(info) == GST_DISCOVERER_OK)
        ms = qint64(gst_discoverer_info_get_duration(info) / GST_MSECOND);
    g_clear_error(&error);
    if (info)
        g_object_unref(info);
    g_free(uri);
    g_object_unref(discoverer);
    return ms;
}

GstElement* sinkElement(EditPlayer& player, const char* name) {
    for (const char* property : {"video-sink", "audio-sink"}) {
        GstElement* bin = nullptr;
        g_object_get(player.pipeline(), property, &bin, nullptr);
        if (!bin)
            continue;
        // The lookup also descends into nested bins. The video sink is searched first, so a name
        // present in both bins yields the video element.
        GstElement* element = gst_bin_get_by_name(GST_BIN(bin), name);
        gst_object_unref(bin);
        if (element)
            return element;
    }
    return nullptr;
}

bool tickUntil(EditPlayer& player, const std::function<bool()>& done, int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        player.processBusMessages();
        // Tested after each tick and before the deadline, so even a timeout of 0 gives one tick
        // and one test.
        if (done())
            return true;
        if (deadline.hasExpired())
            return false;
        QTest::qWait(10);
    }
}

bool loadAndWait(EditPlayer& player, const QString& path) {
    if (!player.load(path))
        return false;
    // The wait also ends when the player is no longer busy, so a failed load does not use up the
    // whole timeout. The return value is not needed, as hasMedia() decides below.
    tickUntil(player, [&] { return player.hasMedia() || !player.isBusy(); });
    return player.hasMedia() && settled(player);
}

bool settled(EditPlayer& player, int timeoutMs) {
    GstElement* pipeline = player.pipeline();
    // Blocks without ticking the player. A change still pending at the timeout, or a failed one,
    // gives false.
    return pipeline
           && gst_element_get_state(pipeline, nullptr, nullptr, timeoutMs * GST_MSECOND)
                  == GST_STATE_CHANGE_SUCCESS;
}

bool shutDown(EditPlayer& player) {
    player.requestShutdown();
    return tickUntil(
        player, [&] { return player.shutdownComplete(); }, 10'000);
}

}  // namespace tavrin::test::edit
