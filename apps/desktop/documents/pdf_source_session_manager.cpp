/*
 * Feeds PDF pages as continuous live video into one GStreamer pipeline for each of two decks.
 * Facade calls such as bindProgramDeck and next only record requests in a Session; one worker
 * thread loads the document, renders pages, builds and tears down pipelines and watches for
 * errors. A second thread per session pushes the current frame again and again, so slow rendering
 * on the worker does not interrupt the picture. Results travel back through polling:
 * programSource, navigationState, sourceErrorAfter and repeated next or previous calls. A session
 * stays in the worker's list until its pipeline has confirmed the NULL state.
 */
#include "documents/pdf_source_session_manager.h"

#include "documents/pdf_document_backend.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <QDebug>
#include <QImage>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr int kFrameWidth = 1920;
constexpr int kFrameHeight = 1080;
constexpr int kFramesPerSecond = 30;
// Slightly shorter than the 33.3 ms of a 30 fps frame, so the pump runs a little fast and the
// leaky queues absorb the surplus.
constexpr qint64 kPumpPeriodMs = 33;
// Longest time without an accepted frame before run() reports a stall.
constexpr quint64 kStallMs = 5000;
// Matches the window of cachePages: the previous, the current and the next page.
constexpr int kPageCacheSize = 3;
// With sessions present, this wait sets how often buses, page requests and stalls are looked at.
constexpr auto kWorkerWait = std::chrono::milliseconds(10);
constexpr auto kIdleWorkerWait = std::chrono::seconds(1);
// Bounds one attempt to stop a pipeline; release() is tried again on the next pass when it runs
// out.
constexpr GstClockTime kStopWait = 2 * GST_SECOND;
constexpr auto kShutdownWait = std::chrono::seconds(20);

QString invalidRequest() {
    return QStringLiteral("The PDF ON AIR source request is invalid.");
}

quint64 monotonicMs() {
    // GLib counts in microseconds. The clock is monotonic, so changes to the system time cannot
    // cause a false stall.
    return static_cast<quint64>(g_get_monotonic_time() / 1000);
}

bool validDeck(int deck) {
    // The deck number indexes slots[2], so the facade methods check it before touching a slot.
    return deck == 0 || deck == 1;
}

// Empty for a frame the pump may send as BGRA 1920×1080.
QString frameValidationError(const QImage& frame) {
    if (frame.isNull())
        return QStringLiteral("The PDF page could not be rendered.");
    if (frame.width() != kFrameWidth || frame.height() != kFrameHeight)
        return QStringLiteral("The PDF renderer returned an unexpected frame size: %1 x %2.")
            .arg(frame.width())
            .arg(frame.height());
    // On a little-endian machine the bytes of an ARGB32 pixel lie in memory as B, G, R, A, which
    // is what the BGRA caps of the appsrc announce.
    if (frame.format() != QImage::Format_ARGB32)
        return QStringLiteral("The PDF renderer returned an unsupported pixel format.");
    // The pump copies the image as one block, so rows must have no padding: 1920 x 4 = 7680 bytes
    // per row, 8294400 bytes per frame.
    if (frame.bytesPerLine() != kFrameWidth * 4
        || frame.sizeInBytes() != qsizetype(kFrameWidth) * kFrameHeight * 4)
        return QStringLiteral("The PDF renderer returned an unsupported frame layout.");
    return {};
}

}  // namespace

// State shared by the facade, the worker and the pumps. The worker uses the session list under
// mutex, but works on the sessions themselves without holding it.
struct PdfSourceSessionManager::Impl {
    struct CachedPage {
        int page = -1;
        QImage image;
    };

    // One binding of a PDF to a deck, used for a single run from load to release. The backend,
    // cache and pipeline are created and destroyed on the worker; what other threads also touch is
    // atomic or has its own mutex.
    struct Session {
        int deck = 0;
        QString path;
        std::unique_ptr<PdfDocumentBackend> backend;
        // Zero-based; publishNavigation turns it into the one-based number callers see.
        int currentPage = 0;
        QString currentLabel;
        QString navigationError;
        std::vector<CachedPage> cache;

        // Guards currentFrame, which the worker replaces while the pump reads it. Where both locks
        // are needed, navigationMutex is taken first.
        std::mutex frameMutex;
        QImage currentFrame;

        GstElement* pipeline = nullptr;
        GstElement* source = nullptr;
        GstElement* sink = nullptr;
        GstBus* bus = nullptr;
        std::jthread pump;
        // Ends the pump without marking the session as suspended, so the stall check stays active.
        std::atomic<bool> pumpHeld{false};
        std::atomic<quint64> startMs{0};
        // Zero until the appsrc has accepted a first frame; startMs stands in for it until then.
        std::atomic<quint64> lastFrameMs{0};

        std::mutex errorMutex;
        // Doubles as a sequence number: sourceErrorAfter compares it with the last value the
        // caller has seen.
        quint64 errorCount = 0;
        QString lastError;

        mutable std::mutex navigationMutex;
        PdfNavigationState navigation;
        // -1 or +1 while a page request is open, 0 otherwise. A request stays open until
        // changePage stores its outcome or cancelNavigation clears it.
        int requestedDirection = 0;
        // Changed by cancelNavigation alone, so a page change that began under an older number
        // knows it has been cancelled.
        quint64 requestNumber = 0;
        int outcomeStatus = DocumentNavigationResult::Failed;
        QString outcomeMessage;
        // True from the end of a page change until next() or previous() hands the outcome out,
        // once.
        bool outcomeAvailable = false;

        std::atomic<bool> releaseRequested{false};
        std::atomic<bool> suspended{false};
        std::atomic<bool> playing{false};
        bool started = false;
        // An own reference, so a later setProgramContext cannot take the context away from this
        // session.
        GstContext* context = nullptr;

        ~Session() {
            if (context)
                gst_context_unref(context);
        }

        void storeError(const QString& text) {
            if (text.isEmpty())
                return;
            std::lock_guard lock(errorMutex);
            // Drops a repeat of the latest text, so a stall found on each pass counts once. The
            // errors A, A, B give a count of 2 with B as the text.
            if (errorCount > 0 && text == lastError)
                return;
            lastError = text;
            ++errorCount;
        }
    };

    Impl(int width, int height)
        : outputWidth(std::max(width, 1)), outputHeight(std::max(height, 1)) {}

    ~Impl() {
        if (context)
            gst_context_unref(context);
    }

    void start() {
        worker = std::jthread([this](std::stop_token stop) { run(stop); });
    }

    void wake() {
        { std::lock_guard lock(mutex); }
        condition.notify_all();
    }

    void run(std::stop_token stop);
    bool release(Session& session);
    QString initialise(Session& session);
    void drainBus(Session& session);
    void changePage(Session& session);
    void cachePages(Session& session, int current, const QImage& image);
    QImage pageImage(Session& session, int page);
    void publishNavigation(Session& session);
    void startPump(Session& session);
    static void pump(Session& session, std::stop_token stop);

    const int outputWidth;
    const int outputHeight;
    GstContext* context = nullptr;
    // The facade reads and writes the slots and the context without a lock, so its calls have to
    // come from one thread. The worker uses neither.
    std::shared_ptr<Session> slots[2];

    std::mutex mutex;
    std::condition_variable condition;
    // Holds released sessions too, until their pipelines have stopped; a slot may long be empty or
    // rebound by then.
    std::vector<std::shared_ptr<Session>> sessions;
    std::atomic<bool> workerExited{false};
    std::atomic<bool> shutdownRequested{false};
    std::atomic<quint64> passes{0};
    // Runs on the worker between rendering and committing a page, with no navigation lock held, so
    // it may itself call cancelNavigation.
    std::function<void()> beforePageCommit;
    // Declared last, so it is destroyed and joined before the members that the thread uses.
    std::jthread worker;
};

void PdfSourceSessionManager::Impl::run(std::stop_token stop) {
    for (;;) {
        std::vector<std::shared_ptr<Session>> listed;
        {
            std::unique_lock lock(mutex);
            // Without sessions there is nothing to pump; adding one or stopping wakes the worker.
            condition.wait_for(lock, sessions.empty() ? kIdleWorkerWait : kWorkerWait);
            // Working on a copy of the pointers frees the mutex during slow renders and stops, and
            // keeps each session alive through the pass even if the facade drops it.
            listed = sessions;
        }
        for (const auto& session : listed) {
            if (session->releaseRequested.load(std::memory_order_acquire)) {
                // On failure the session stays listed and the next pass tries again.
                if (release(*session)) {
                    std::lock_guard lock(mutex);
                    std::erase(sessions, session);
                }
                continue;
            }
            if (!session->started) {
                // Set before the attempt, so a failed initialise is not repeated; the session then
                // waits with its error until it is released.
                session->started = true;
                QString failure;
                // An exception that left the thread function would end the whole process, so it
                // becomes a source error instead.
                try {
                    failure = initialise(*session);
                } catch (const std::exception& error) {
                    failure = QString::fromLocal8Bit(error.what());
                }
                session->storeError(failure);
                continue;
            }
            drainBus(*session);
            if (!session->playing.load(std::memory_order_acquire))
                continue;
            // Comes before the suspended check, so an open page request is still answered on a
            // suspended deck.
            changePage(*session);
            if (session->suspended.load(std::memory_order_acquire))
                continue;
            // A pump that never delivered is measured from the pipeline start: with startMs 1000
            // and no frame, the error comes once the clock passes 6000.
            quint64 last = session->lastFrameMs.load(std::memory_order_acquire);
            if (last == 0)
                last = session->startMs.load(std::memory_order_acquire);
            if (last != 0 && monotonicMs() - last > kStallMs)
                session->storeError(
                    QStringLiteral("PDF frame output stopped updating. Switch OFF AIR and "
                                   "prepare the item again."));
        }
        passes.fetch_add(1, std::memory_order_release);
        std::lock_guard lock(mutex);
        // A stop request alone is not enough. A session whose pipeline has not stopped keeps the
        // worker running, because nobody else would release it.
        if (stop.stop_requested() && sessions.empty())
            break;
    }
    // Stored before wake(), so the thread waiting in shutdown() finds the flag set when it is
    // notified.
    workerExited.store(true, std::memory_order_release);
    wake();
}

// Returns an error text, or an empty one both for success and for a release noticed midway; only
// the playing flag tells the two apart. Failure paths clean up nothing here, since release() takes
// down whatever the session already holds.
QString PdfSourceSessionManager::Impl::initialise(Session& session) {
    session.backend = std::make_unique<PdfDocumentBackend>();
    if (!session.backend->load(session.path))
        return session.backend->errorDetail();
    session.path = session.backend->filePath();
    const int pages = session.backend->pageCount();
    if (pages < 1 || pages > PdfDocumentBackend::kMaxPages)
        return QStringLiteral("The PDF page count is outside the supported range of 1 to %1.")
            .arg(PdfDocumentBackend::kMaxPages);
    // Loading and rendering can take long, so a release is looked for between the steps; the next
    // pass of run() then carries it out.
    if (session.releaseRequested.load(std::memory_order_acquire))
        return {};
    const QImage first = session.backend->renderPage(0, QSize(kFrameWidth, kFrameHeight));
    const QString invalid = frameValidationError(first);
    if (!invalid.isEmpty())
        return session.backend->errorDetail().isEmpty() ? invalid : session.backend->errorDetail();
    {
        std::lock_guard navigation(session.navigationMutex);
        session.currentPage = 0;
        session.currentLabel = session.backend->pageLabel(0);
        std::lock_guard frame(session.frameMutex);
        session.currentFrame = first;
    }
    // Enters page 0 first, then lets cachePages render page 1 ahead if there is one.
    session.cache = {CachedPage{0, first}};
    cachePages(session, 0, first);
    if (session.releaseRequested.load(std::memory_order_acquire))
        return {};

    const QString name = QStringLiteral("pdf-deck-%1").arg(session.deck);
    // Both queues and the appsink hold two buffers and drop old ones, and pushing does not block,
    // so a slow reader gets recent frames instead of holding up the pump. The scaler adds borders
    // to keep the page's proportions when the output is not 16:9.
    const QString description =
        QStringLiteral(
            "appsrc name=%1-source is-live=true format=time do-timestamp=true block=false "
            "max-buffers=2 max-bytes=0 max-time=0 leaky-type=downstream "
            "caps=video/x-raw,format=BGRA,width=%2,height=%3,framerate=%4/1 ! queue "
            "max-size-buffers=2 max-size-bytes=0 max-size-time=0 leaky=downstream ! videoscale "
            "n-threads=2 "
            "add-borders=true ! video/x-raw,format=BGRA,width=%5,height=%6,pixel-aspect-ratio=1/1 "
            "! appsink name=%1-sink max-buffers=2 drop=true wait-on-eos=false "
            "sync=true qos=false async=false enable-last-sample=false")
            .arg(name)
            .arg(kFrameWidth)
            .arg(kFrameHeight)
            .arg(kFramesPerSecond)
            .arg(outputWidth)
            .arg(outputHeight);
    GError* parseError = nullptr;
    GstElement* element = gst_parse_launch(description.toUtf8().constData(), &parseError);
    QString parseText;
    if (parseError) {
        parseText = QString::fromUtf8(parseError->message);
        g_error_free(parseError);
    }
    // The parser may report a recoverable error and still return an element, so the element
    // decides and not parseError. The bin and bus calls below need a real pipeline.
    if (element && !GST_IS_PIPELINE(element)) {
        gst_object_unref(element);
        element = nullptr;
    }
    if (!element)
        return parseText.isEmpty() ? QStringLiteral("Could not create the PDF video input.")
                                   : parseText;
    gst_object_set_name(GST_OBJECT(element), name.toUtf8().constData());
    session.startMs.store(monotonicMs(), std::memory_order_release);
    // Stored before the checks below, so release() can stop and free the pipeline if one of them
    // fails.
    session.pipeline = element;
    // gst_bin_get_by_name and gst_element_get_bus return new references, which release() drops.
    session.source =
        gst_bin_get_by_name(GST_BIN(element), (name + QStringLiteral("-source")).toUtf8());
    session.sink = gst_bin_get_by_name(GST_BIN(element), (name + QStringLiteral("-sink")).toUtf8());
    session.bus = gst_element_get_bus(element);
    if (!session.source || !GST_IS_APP_SRC(session.source) || !session.sink
        || !GST_IS_APP_SINK(session.sink) || !session.bus)
        return QStringLiteral("Could not create the PDF source elements.");
    // Has to come before the state change, during which elements look for shared contexts.
    if (session.context)
        gst_element_set_context(element, session.context);
    if (gst_element_set_state(element, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        // The bus often holds the real cause, so it is preferred to the general text. run() stores
        // the returned text again, and storeError drops it as a repeat.
        drainBus(session);
        std::lock_guard lock(session.errorMutex);
        return session.errorCount > 0 ? session.lastError
                                      : QStringLiteral("Could not start the PDF video input.");
    }
    if (session.releaseRequested.load(std::memory_order_acquire))
        return {};
    startPump(session);
    publishNavigation(session);
    // Set last: the release store makes the pipeline and sink pointers visible to sourceIsPlaying,
    // which reads the flag with acquire first.
    session.playing.store(true, std::memory_order_release);
    return {};
}

void PdfSourceSessionManager::Impl::startPump(Session& session) {
    if (session.pump.joinable()) {
        session.pump.request_stop();
        session.pump.join();
    }
    try {
        // The thread keeps a plain reference to the session, so release() has to join it before it
        // frees the pipeline.
        session.pump = std::jthread([&session](std::stop_token stop) { pump(session, stop); });
    } catch (const std::system_error& error) {
        session.storeError(QStringLiteral("Could not start PDF capture worker: %1")
                               .arg(QString::fromLocal8Bit(error.what())));
    }
}

void PdfSourceSessionManager::Impl::pump(Session& session, std::stop_token stop) {
    using Clock = std::chrono::steady_clock;
    const auto period = std::chrono::milliseconds(kPumpPeriodMs);
    auto due = Clock::now();
    // Leaving on suspended or pumpHeld is final, as only initialise starts a pump; the deck has to
    // be bound again to get frames.
    while (!stop.stop_requested() && !session.suspended.load(std::memory_order_acquire)
           && !session.pumpHeld.load(std::memory_order_acquire)) {
        QImage frame;
        {
            std::lock_guard lock(session.frameMutex);
            // Copying a QImage shares its pixels, so the lock is brief, and a page change during
            // the push does not disturb this frame.
            frame = session.currentFrame;
        }
        const QString invalid = frameValidationError(frame);
        if (!invalid.isEmpty()) {
            session.storeError(invalid);
            return;
        }
        const gsize bytes = static_cast<gsize>(frame.sizeInBytes());
        GstBuffer* buffer = gst_buffer_new_allocate(nullptr, bytes, nullptr);
        if (!buffer || gst_buffer_fill(buffer, 0, frame.constBits(), bytes) != bytes) {
            if (buffer)
                gst_buffer_unref(buffer);
            session.storeError(QStringLiteral("Could not allocate a PDF video frame."));
            return;
        }
        GST_BUFFER_DURATION(buffer) = GST_SECOND / kFramesPerSecond;
        // The push takes over the buffer whatever it returns, so there is no unref afterwards.
        const GstFlowReturn pushed = gst_app_src_push_buffer(GST_APP_SRC(session.source), buffer);
        if (pushed == GST_FLOW_OK) {
            session.lastFrameMs.store(monotonicMs(), std::memory_order_release);
        } else if (pushed == GST_FLOW_FLUSHING) {
            // Flushing can be temporary, so without a stop request the loop tries again one period
            // later. lastFrameMs is left alone, so a lasting flush ends as a stall.
            if (stop.stop_requested())
                return;
        } else {
            session.storeError(QStringLiteral("The PDF video input stopped accepting frames."));
            return;
        }
        due += period;
        const auto now = Clock::now();
        // Small delays are made up, larger ones are dropped to avoid a burst. If due is 33 ms and
        // it is now 100, the lag of 67 exceeds 33 and counting restarts at 100; with a lag of 20,
        // due stays.
        if (now - due > period)
            due = now;
        std::this_thread::sleep_until(due);
    }
}

void PdfSourceSessionManager::Impl::drainBus(Session& session) {
    if (!session.bus)
        return;
    // Does not wait for messages. Those that are not errors are removed as well, so they do not
    // pile up on the bus.
    while (GstMessage* message = gst_bus_pop(session.bus)) {
        if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
            GError* error = nullptr;
            gchar* debug = nullptr;
            gst_message_parse_error(message, &error, &debug);
            const QString text =
                error && error->message ? QString::fromUtf8(error->message) : QString();
            qWarning().noquote() << "GST_BUS"
                                 << (text.isEmpty() ? QStringLiteral("Unknown error") : text)
                                 << QString::fromUtf8(debug ? debug : "");
            session.storeError(text.isEmpty() ? QStringLiteral("Unknown PDF input error") : text);
            if (error)
                g_error_free(error);
            g_free(debug);
        }
        gst_message_unref(message);
    }
}

QImage PdfSourceSessionManager::Impl::pageImage(Session& session, int page) {
    for (const CachedPage& cached : session.cache)
        if (cached.page == page)
            return cached.image;
    // The result is not checked or cached here; both callers validate it.
    return session.backend->renderPage(page, QSize(kFrameWidth, kFrameHeight));
}

void PdfSourceSessionManager::Impl::cachePages(Session& session, int current, const QImage& image) {
    std::vector<CachedPage> cache;
    cache.reserve(kPageCacheSize);
    const int pages = session.backend->pageCount();
    // Builds the new window while pageImage can still read the old cache. Going from page 4 to 5,
    // page 4 comes from the cache, 5 is the given image and only 6 is rendered.
    for (int page = current - 1; page <= current + 1; ++page) {
        if (session.releaseRequested.load(std::memory_order_acquire))
            break;
        if (page < 0 || page >= pages)
            continue;
        const QImage pageFrame = page == current ? image : pageImage(session, page);
        // A neighbour that fails to render is left out without an error; it is rendered again, and
        // the failure reported, if the user goes there.
        if (frameValidationError(pageFrame).isEmpty())
            cache.push_back(CachedPage{page, pageFrame});
    }
    session.cache = std::move(cache);
}

void PdfSourceSessionManager::Impl::publishNavigation(Session& session) {
    std::lock_guard lock(session.navigationMutex);
    const int pages = session.backend ? session.backend->pageCount() : 0;
    PdfNavigationState& state = session.navigation;
    state.available = true;
    state.busy = false;
    state.canGoPrevious = session.currentPage > 0;
    // On the last of 3 pages currentPage is 2, so 2 + 1 < 3 is false and the caller sees page 3 of
    // 3.
    state.canGoNext = session.currentPage + 1 < pages;
    state.currentPage = session.currentPage + 1;
    state.pageCount = pages;
    state.pageLabel = session.currentLabel;
    state.errorText = session.navigationError;
}

// Carries out one open request in three steps: note it under the lock, render without the lock,
// then commit only if it has not been cancelled.
void PdfSourceSessionManager::Impl::changePage(Session& session) {
    int direction = 0;
    quint64 request = 0;
    {
        std::lock_guard lock(session.navigationMutex);
        direction = session.requestedDirection;
        request = session.requestNumber;
    }
    if (direction == 0)
        return;
    int status = DocumentNavigationResult::Completed;
    QString message;
    const int target = session.currentPage + direction;
    if (target < 0 || target >= session.backend->pageCount()) {
        // The current page stays on air, and the outcome carries no message.
        status = DocumentNavigationResult::OutOfRange;
    } else {
        const QImage image = pageImage(session, target);
        const QString invalid = frameValidationError(image);
        if (!invalid.isEmpty()) {
            message =
                session.backend->errorDetail().isEmpty() ? invalid : session.backend->errorDetail();
            std::lock_guard lock(session.navigationMutex);
            session.navigationError = message;
            status = DocumentNavigationResult::Failed;
        } else {
            const QString label = session.backend->pageLabel(target);
            if (beforePageCommit)
                beforePageCommit();
            bool committed = false;
            {
                std::lock_guard lock(session.navigationMutex);
                // Checked under the lock that cancelNavigation takes, so a cancel falls wholly
                // before or after the commit. If the request began with number 4 and a cancel made
                // it 5, the rendered image is dropped.
                if (!session.releaseRequested.load(std::memory_order_acquire)
                    && session.requestNumber == request) {
                    // The frame goes in together with page and label, so the picture and the
                    // published state belong to the same page.
                    std::lock_guard frame(session.frameMutex);
                    session.currentFrame = image;
                    session.currentPage = target;
                    session.currentLabel = label;
                    session.navigationError.clear();
                    committed = true;
                }
            }
            if (committed) {
                // Runs after the commit, so the new page is already on air while its neighbour is
                // rendered.
                cachePages(session, target, image);
            } else {
                status = DocumentNavigationResult::Failed;
            }
        }
    }
    // Precedes the outcome, so a caller that receives Completed already finds the new page in
    // navigationState.
    publishNavigation(session);
    std::lock_guard lock(session.navigationMutex);
    // A cancel after the commit leaves the new page on air but discards the outcome. A request
    // queued since that cancel stays open for the next pass.
    if (session.requestNumber == request) {
        session.outcomeStatus = status;
        session.outcomeMessage = message;
        session.outcomeAvailable = true;
        session.requestedDirection = 0;
    }
}

// Returns false with the pipeline still held if NULL is not confirmed in time, and may be called
// again. It can block the worker for about 2 s, which also delays page changes on the other deck.
bool PdfSourceSessionManager::Impl::release(Session& session) {
    if (session.pump.joinable()) {
        // The pump pushes into the source element, so it has to end before the pipeline is stopped
        // and freed.
        session.pump.request_stop();
        session.pump.join();
    }
    if (session.pipeline) {
        gst_element_set_state(session.pipeline, GST_STATE_NULL);
        GstState current = GST_STATE_VOID_PENDING;
        GstState pending = GST_STATE_VOID_PENDING;
        const GstStateChangeReturn result =
            gst_element_get_state(session.pipeline, &current, &pending, kStopWait);
        // Dropping the last reference to a pipeline that is not in NULL is an error in GStreamer,
        // so nothing is freed until the state is certain.
        const bool stopped = result != GST_STATE_CHANGE_FAILURE && current == GST_STATE_NULL
                             && pending == GST_STATE_VOID_PENDING;
        if (!stopped) {
            qWarning().noquote() << "PDF source did not confirm NULL state:" << session.path;
            return false;
        }
    }
    session.playing.store(false, std::memory_order_release);
    if (session.bus)
        gst_object_unref(session.bus);
    if (session.sink)
        gst_object_unref(session.sink);
    if (session.source)
        gst_object_unref(session.source);
    if (session.pipeline)
        gst_object_unref(session.pipeline);
    session.bus = nullptr;
    session.sink = nullptr;
    session.source = nullptr;
    session.pipeline = nullptr;
    session.cache.clear();
    {
        std::lock_guard lock(session.frameMutex);
        session.currentFrame = QImage();
    }
    session.backend.reset();
    if (session.context) {
        gst_context_unref(session.context);
        session.context = nullptr;
    }
    return true;
}

// ---- facade ------------------------------------------------------------------------------------

PdfSourceSessionManager::PdfSourceSessionManager(int width, int height)
    : d(std::make_unique<Impl>(width, height)) {
    d->start();
}

PdfSourceSessionManager::~PdfSourceSessionManager() {
    // Destroying Impl after a failed shutdown would join a worker that may not end, and block the
    // caller with it.
    if (shutdown())
        return;
    qWarning("Retaining PDF worker after unconfirmed shutdown");
    // Its pipelines have not stopped: the worker and what it holds stay for good.
    static_cast<void>(d.release());
}

void PdfSourceSessionManager::setProgramContext(GstContext* context) {
    if (d->shutdownRequested.load(std::memory_order_acquire))
        return;
    // The new reference is taken before the old one is dropped, so passing the same context again
    // is harmless. Null clears it; sessions already bound keep theirs.
    if (context)
        gst_context_ref(context);
    if (d->context)
        gst_context_unref(d->context);
    d->context = context;
}

// True means that the request was queued, not that the file can be played. Load and render
// failures arrive through sourceErrorAfter, and programSource stays empty until the worker has
// started the pipeline.
bool PdfSourceSessionManager::bindProgramDeck(int deck, const QString& path, ProgramSource& source,
                                              QString* error) {
    source = ProgramSource();
    if (error)
        error->clear();
    // A rejected request leaves the deck's present source untouched.
    if (!validDeck(deck) || d->shutdownRequested.load(std::memory_order_acquire)
        || path.isEmpty()) {
        if (error)
            *error = invalidRequest();
        return false;
    }
    // The old session is marked before the new one is appended behind it, so the worker tries to
    // stop the old pipeline first.
    releaseProgramDeck(deck);
    auto session = std::make_shared<Impl::Session>();
    session->deck = deck;
    session->path = path;
    // Shows the deck as busy until publishNavigation runs. No lock is needed, because no other
    // thread knows the session yet.
    session->navigation.available = true;
    session->navigation.busy = true;
    if (d->context)
        session->context = gst_context_ref(d->context);
    d->slots[deck] = session;
    {
        std::lock_guard lock(d->mutex);
        d->sessions.push_back(session);
    }
    d->condition.notify_all();
    return true;
}

PdfSourceSessionManager::ProgramSource PdfSourceSessionManager::programSource(int deck) const {
    if (!sourceIsPlaying(deck))
        return {};
    const auto& session = d->slots[deck];
    // No reference is added here, and the worker drops the session's own after releaseProgramDeck.
    return ProgramSource{session->pipeline, session->sink};
}

bool PdfSourceSessionManager::sourceIsPlaying(int deck) const {
    if (!validDeck(deck) || !d->slots[deck])
        return false;
    const auto& session = d->slots[deck];
    // Stays true for a suspended deck, whose pipeline still exists.
    return session->playing.load(std::memory_order_acquire) && session->pipeline && session->sink;
}

void PdfSourceSessionManager::suspendProgramDeck(int deck) {
    if (validDeck(deck) && d->slots[deck])
        d->slots[deck]->suspended.store(true, std::memory_order_release);
}

// Does not wait: the slot is empty at once, while the session list keeps the object alive until
// the worker has stopped it. A valid deck with nothing bound also returns true.
bool PdfSourceSessionManager::releaseProgramDeck(int deck) {
    if (!validDeck(deck))
        return false;
    std::shared_ptr<Impl::Session> session = std::move(d->slots[deck]);
    d->slots[deck].reset();
    if (session) {
        session->releaseRequested.store(true, std::memory_order_release);
        d->wake();
    }
    return true;
}

bool PdfSourceSessionManager::sourceErrorAfter(int deck, quint64 lastSeen, quint64& sequence,
                                               QString& text) {
    if (!validDeck(deck) || !d->slots[deck])
        return false;
    auto& session = *d->slots[deck];
    std::lock_guard lock(session.errorMutex);
    // Filled in even when there is nothing new. Only the latest text is kept, so a caller who saw
    // 1 while the count is 3 gets the third error and not the second.
    sequence = session.errorCount;
    if (lastSeen >= session.errorCount)
        return false;
    text = session.lastError;
    return true;
}

PdfNavigationState PdfSourceSessionManager::navigationState(int deck) const {
    if (!validDeck(deck) || !d->slots[deck])
        return {};
    const auto& session = *d->slots[deck];
    std::lock_guard lock(session.navigationMutex);
    PdfNavigationState state = session.navigation;
    // The worker publishes its state after a page change, so a request it has not finished yet is
    // added here; both directions are then locked.
    if (session.requestedDirection != 0)
        state.busy = true;
    if (state.busy) {
        state.canGoPrevious = false;
        state.canGoNext = false;
    }
    return state;
}

namespace {

DocumentNavigationResult navigationResult(int status, const QString& message = QString()) {
    DocumentNavigationResult result;
    result.status = status;
    result.message = message;
    return result;
}

}  // namespace

// Meant to be polled: the first call queues the step and returns Pending, and later calls do so
// until one collects the outcome.
DocumentNavigationResult PdfSourceSessionManager::next(int deck) {
    if (!validDeck(deck) || !d->slots[deck])
        return navigationResult(DocumentNavigationResult::Failed,
                                QStringLiteral("No PDF item is ON AIR."));
    auto& session = *d->slots[deck];
    {
        std::lock_guard lock(session.navigationMutex);
        // The outcome is shared with previous(), so a waiting result of either direction is handed
        // out before a new step can be queued.
        if (session.outcomeAvailable) {
            session.outcomeAvailable = false;
            return navigationResult(session.outcomeStatus, session.outcomeMessage);
        }
        // Calls while a step is open are not added up; one page change results.
        if (session.requestedDirection != 0)
            return navigationResult(DocumentNavigationResult::Pending);
        session.requestedDirection = +1;
    }
    d->wake();
    return navigationResult(DocumentNavigationResult::Pending);
}

DocumentNavigationResult PdfSourceSessionManager::previous(int deck) {
    if (!validDeck(deck) || !d->slots[deck])
        return navigationResult(DocumentNavigationResult::Failed,
                                QStringLiteral("No PDF item is ON AIR."));
    auto& session = *d->slots[deck];
    {
        std::lock_guard lock(session.navigationMutex);
        if (session.outcomeAvailable) {
            session.outcomeAvailable = false;
            return navigationResult(session.outcomeStatus, session.outcomeMessage);
        }
        if (session.requestedDirection != 0)
            return navigationResult(DocumentNavigationResult::Pending);
        session.requestedDirection = -1;
    }
    d->wake();
    return navigationResult(DocumentNavigationResult::Pending);
}

void PdfSourceSessionManager::cancelNavigation(int deck) {
    if (!validDeck(deck) || !d->slots[deck])
        return;
    auto& session = *d->slots[deck];
    std::lock_guard lock(session.navigationMutex);
    session.requestedDirection = 0;
    session.outcomeAvailable = false;
    // Makes a page change already being rendered fail its check in changePage.
    ++session.requestNumber;
}

void PdfSourceSessionManager::requestShutdown() {
    // Set first, so no new deck can be bound. Both decks are released because the worker exits
    // only once its list is empty.
    d->shutdownRequested.store(true, std::memory_order_release);
    releaseProgramDeck(0);
    releaseProgramDeck(1);
    d->worker.request_stop();
    d->wake();
}

bool PdfSourceSessionManager::shutdownComplete() const {
    return d->workerExited.load(std::memory_order_acquire);
}

// Returns true only when the worker has ended, which means that each pipeline has stopped.
bool PdfSourceSessionManager::shutdown() {
    const bool requestedBefore = d->shutdownRequested.load(std::memory_order_acquire);
    requestShutdown();
    // Only the call that starts the shutdown waits, for up to 20 s. After an earlier
    // requestShutdown or shutdown, this just checks whether the worker has exited.
    if (!requestedBefore) {
        std::unique_lock lock(d->mutex);
        d->condition.wait_for(lock, kShutdownWait,
                              [this] { return d->workerExited.load(std::memory_order_acquire); });
    }
    if (!d->workerExited.load(std::memory_order_acquire))
        return false;
    // The worker still uses the mutex and the condition for a moment after setting workerExited,
    // so it is joined before Impl may be destroyed.
    if (d->worker.joinable())
        d->worker.join();
    return true;
}

void PdfSourceSessionManager::stopFramePumpForTesting(int deck) {
    if (validDeck(deck) && d->slots[deck])
        d->slots[deck]->pumpHeld.store(true, std::memory_order_release);
}

quint64 PdfSourceSessionManager::lastFrameMsForTesting(int deck) const {
    if (!validDeck(deck) || !d->slots[deck])
        return 0;
    return d->slots[deck]->lastFrameMs.load(std::memory_order_acquire);
}

quint64 PdfSourceSessionManager::workerPassesForTesting() const {
    return d->passes.load(std::memory_order_acquire);
}

std::unique_ptr<ProgramPdfSourceManager> makePdfSourceManager(int width, int height) {
    return std::make_unique<PdfSourceSessionManager>(width, height);
}

QString validatePdfSource(const QString& path) {
    // Loads the file on the caller's thread and renders nothing, so a file accepted here can still
    // fail in initialise.
    PdfDocumentBackend backend;
    if (backend.load(path))
        return {};
    return backend.errorDetail();
}

void PdfSourceSessionManager::setBeforePageCommitForTesting(std::function<void()> hook) {
    std::lock_guard lock(d->mutex);
    d->beforePageCommit = std::move(hook);
}
