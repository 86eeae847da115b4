/*
 * Builds the ON AIR panels and, if asked, the playout behind them, and gives tests media files, a
 * private sound server and a record of what was reported. A 100 ms timer drives tick(), which runs
 * while waitFor() turns the event loop, so waiting and playing share one thread. Messages reach
 * shown_ through a signal, while log lines go through a process-wide Qt message handler into a
 * list shared at file scope. That handler is installed in the constructor and put back in the
 * destructor, so compositions have to follow one another and not overlap.
 */
#include "onair_composition.h"

#include "common/tavrin_test.h"
#include "frame/ui_language_manager.h"

#include <QDir>
#include <QElapsedTimer>
#include <QHBoxLayout>
#include <QImage>
#include <QMutexLocker>
#include <QPushButton>
#include <QThread>

#include <csignal>
#include <cstdio>

namespace tavrin::test::onair {

namespace {

// Guards capturedLog, since Qt calls the message handler on whichever thread logs.
QMutex logMutex;
QStringList capturedLog;
// The handler is a static function without an object, so the one it passes messages on to is kept
// here as well.
QtMessageHandler previousLogHandler = nullptr;

}  // namespace

QString makeTone(const QString& name, int toneHz, double seconds) {
    const QString path = QDir(tavrin::test::scratchDirectory()).filePath(name);
    const int samples = int(seconds * 48000);
    QProcess gst;
    gst.start(QStringLiteral("gst-launch-1.0"),
              {QStringLiteral("-q"), QStringLiteral("audiotestsrc"), QStringLiteral("wave=sine"),
               QStringLiteral("freq=%1").arg(toneHz), QStringLiteral("volume=0.5"),
               QStringLiteral("num-buffers=%1").arg((samples + 479) / 480),
               QStringLiteral("samplesperbuffer=480"), QStringLiteral("!"),
               QStringLiteral("audio/x-raw,rate=48000,channels=2,format=S16LE"),
               QStringLiteral("!"), QStringLiteral("wavenc"), QStringLiteral("!"),
               QStringLiteral("filesink"), QStringLiteral("location=%1").arg(path)});
    // A program that cannot be started fails the wait too, and ends in the same empty path as a
    // timeout or an error exit.
    if (!gst.waitForFinished(60000) || gst.exitCode() != 0) {
        qWarning("gst-launch: %s", gst.readAllStandardError().constData());
        return {};
    }
    return path;
}

QString makeStill(const QString& name) {
    const QString path = QDir(tavrin::test::scratchDirectory()).filePath(name);
    QImage image(64, 36, QImage::Format_RGB32);
    image.fill(QColor(30, 90, 160));
    return image.save(path, "PNG") ? path : QString();
}

PlaylistItemSettings playSettings(PlaylistEndMode endMode) {
    PlaylistItemSettings settings;
    settings.startMode = PlaylistStartMode::Play;
    settings.endMode = endMode;
    return settings;
}

// --- the sound server -------------------------------------------------------------------------

OwnSoundServer::OwnSoundServer() : dir_(QStringLiteral("/tmp/tavbgm-XXXXXX")) {}

OwnSoundServer::~OwnSoundServer() {
    stop();
}

// Starts the daemon and then tries pactl against its socket until one call succeeds. A true result
// means that the server answers and that the null sink is its default.
bool OwnSoundServer::start() {
    if (!dir_.isValid())
        return false;
    const QString root = dir_.path();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Runtime files and per-user state go into the temporary directory, apart from those of the
    // user's own sound server.
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), root);
    environment.insert(QStringLiteral("HOME"), root);
    environment.remove(QStringLiteral("PULSE_SERVER"));
    // Off the session bus: the first sound server on a bus takes its PulseAudio name, and any
    // other refuses to start.
    environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    daemon_.setProcessEnvironment(environment);
    daemon_.setStandardOutputFile(QProcess::nullDevice());
    daemon_.setStandardErrorFile(root + QStringLiteral("/daemon.log"));
    // With -n the default script is skipped, so the modules named here are the ones loaded at
    // startup. Staying in the foreground keeps the process id the daemon's own, which pid() and
    // stop() rely on, and the idle time of -1 keeps it up without clients.
    daemon_.start(QStringLiteral("pulseaudio"),
                  {QStringLiteral("-n"), QStringLiteral("--daemonize=no"),
                   QStringLiteral("--exit-idle-time=-1"), QStringLiteral("--use-pid-file=no"),
                   QStringLiteral("--log-target=stderr"),
                   QStringLiteral("--load=module-native-protocol-unix auth-anonymous=1 "
                                  "socket=%1/native")
                       .arg(root),
                   QStringLiteral("--load=module-null-sink sink_name=tavrin_test_a rate=48000 "
                                  "format=float32le channels=2"),
                   QStringLiteral("--load=module-default-device-restore"),
                   QStringLiteral("--load=module-always-sink")});
    // This shows that the process runs, not yet that its socket accepts connections; the loop
    // below finds that out.
    if (!daemon_.waitForStarted(5000))
        return false;
    QElapsedTimer since;
    since.start();
    // The limit is checked between tries, and one try may itself wait up to 5 s, so the loop can
    // run past 10 s.
    while (since.elapsed() < 10000) {
        QProcess pactl;
        QProcessEnvironment pactlEnvironment = QProcessEnvironment::systemEnvironment();
        pactlEnvironment.insert(QStringLiteral("PULSE_SERVER"), server());
        pactl.setProcessEnvironment(pactlEnvironment);
        pactl.start(QStringLiteral("pactl"),
                    {QStringLiteral("set-default-sink"), QStringLiteral("tavrin_test_a")});
        if (pactl.waitForFinished(5000) && pactl.exitCode() == 0)
            return true;
        if (daemon_.state() == QProcess::NotRunning)
            return false;
        QThread::msleep(50);
    }
    return false;
}

QString OwnSoundServer::server() const {
    return QStringLiteral("unix:%1/native").arg(dir_.path());
}

qint64 OwnSoundServer::pid() const {
    // Gives 0 when the daemon is not running.
    return daemon_.processId();
}

void OwnSoundServer::stop() {
    // Without a process the id is 0, and kill() with 0 would signal the test's own process group.
    if (daemon_.state() == QProcess::NotRunning)
        return;
    ::kill(pid_t(daemon_.processId()), SIGTERM);
    if (!daemon_.waitForFinished(5000)) {
        // A daemon that has not ended 5 s after SIGTERM is killed outright, and the second wait
        // collects it.
        daemon_.kill();
        daemon_.waitForFinished();
    }
}

// --- the composition --------------------------------------------------------------------------

OnAirComposition::OnAirComposition() : OnAirComposition(Options()) {}

// With playout off, the player, the audio controller and the BGM controller stay null and the poll
// does not start; the methods that use the player or the BGM controller check for that.
OnAirComposition::OnAirComposition(Options options) {
    {
        QMutexLocker lock(&logMutex);
        // Lines left from an earlier composition in the same process would otherwise answer this
        // one's queries.
        capturedLog.clear();
    }
    // The panels and the messages show the English texts, once per process.
    static tavrin::UiLanguageManager* language = [] {
        // The application object owns the manager, so it has to exist before the first composition
        // is built.
        auto* manager = new tavrin::UiLanguageManager(QCoreApplication::instance());
        manager->setLanguage(tavrin::UiLanguage::English);
        return manager;
    }();
    Q_UNUSED(language);
    // The handler found here is called from captureLog. If a second composition were built while
    // this one lives, it would find captureLog itself, which would then call itself without end.
    previousHandler_ = qInstallMessageHandler(&OnAirComposition::captureLog);
    previousLogHandler = previousHandler_;
    // Every message is shown at once, so none waits behind another's display time.
    messages.setDisplayDuration(0);
    QObject::connect(&messages, &UserInfoCenter::messageChanged, &window,
                     [this](UserInfoSeverity severity, const QString& source, const QString& text,
                            const QString& detail) {
                         shown_.append({severity, source, text, detail});
                     });

    auto* layout = new QHBoxLayout(&window);
    // The window owns both panels as their parent; the member pointers are for access.
    playlistPanel = new PlaylistPanel(&model, &window, false, &messages, false, &operations);
    programPanel = new ProgramPanel(&window, &operations);
    layout->addWidget(playlistPanel);
    layout->addWidget(programPanel);
    window.resize(1400, 900);

    if (!options.playout)
        return;
    // The order follows the pointers: the audio controller takes the player, and the BGM
    // controller takes both.
    player = std::make_unique<DualDeckPlayer>(&programWindow, programPanel->monitorWindow(), false,
                                              nullptr);
    audio = std::make_unique<ProgramAudioController>(player.get(), programPanel);
    bgm = std::make_unique<BgmPlayoutController>(player.get(), programPanel, playlistPanel, &model,
                                                 audio.get(), &messages);
    bgm->setControlsVisibleRequested(true);
    poll.setInterval(100);
    QObject::connect(&poll, &QTimer::timeout, &window, [this] { tick(); });
    poll.start();
}

OnAirComposition::~OnAirComposition() {
    // With the timer stopped first, the event loop turned below cannot start another tick on
    // controllers that are shutting down.
    poll.stop();
    if (bgm)
        bgm->requestShutdown();
    if (player) {
        player->requestShutdown();
        QElapsedTimer since;
        since.start();
        // The player finishes its shutdown over time, so the event loop is kept turning, for at
        // most 30 s.
        while (!player->shutdownComplete() && since.elapsed() < 30000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            QThread::msleep(5);
        }
    }
    // The reverse of the building order, as the BGM controller was given pointers to the other
    // two.
    bgm.reset();
    audio.reset();
    player.reset();
    // Put back last, so that what the shutdown logs still passes through the capture.
    qInstallMessageHandler(previousHandler_);
}

void OnAirComposition::tick() {
    if (player)
        player->processBusMessages();
    if (bgm)
        bgm->update();
    if (onTick)
        onTick();
}

bool OnAirComposition::waitFor(const std::function<bool()>& done, int timeoutMs) {
    QElapsedTimer since;
    since.start();
    // The condition is tested before the time, so one that already holds succeeds without running
    // an event, even with a limit of 0. It is called many times and has to bear that.
    while (!done()) {
        if (since.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(2);
    }
    return true;
}

bool OnAirComposition::waitForAudioOutput(int timeoutMs) {
    // Without a player the answer is false at once, with no wait.
    return player && waitFor([this] { return player->programAudioOutputReady(); }, timeoutMs);
}

int OnAirComposition::addPlaylist(PlaylistMode mode, const QString& name) {
    const int number = model.createPlaylist();
    // A number of 0 or less means that no playlist was made, and it goes back to the caller as it
    // is.
    if (number <= 0)
        return number;
    model.setPlaylistMode(number, mode);
    if (!name.isEmpty())
        model.setPlaylistName(number, name);
    return number;
}

void OnAirComposition::setPlaylistMode(int playlistNumber, PlaylistMode mode) {
    model.setPlaylistMode(playlistNumber, mode);
}

quint64 OnAirComposition::addItem(int playlistNumber, const QString& path,
                                  PlaylistMediaType mediaType, const PlaylistItemSettings& settings,
                                  const QString& displayName) {
    PlaylistItemRegistration registration;
    registration.filePath = path;
    registration.displayName = displayName;
    registration.mediaType = mediaType;
    registration.settings = settings;
    registration.playlistNumber = playlistNumber;
    const QList<quint64> ids = model.addItems({registration});
    // Returns 0 as the id when the model took no item.
    return ids.isEmpty() ? 0 : ids.first();
}

bool OnAirComposition::select(quint64 itemId) {
    const auto item = model.itemState(itemId);
    if (!item)
        return false;
    model.setActivePlaylistNumber(item->playlistNumber);
    // The action's answer alone is not enough: the panel also has to show this very item as
    // selected.
    return operations.execute(ControllerOperations::Action::SelectItem, itemId).invoked()
           && playlistPanel->selectedItemId() == itemId;
}

QPushButton* OnAirComposition::button(const QString& objectName) const {
    return window.findChild<QPushButton*>(objectName);
}

ControllerOperations::Status OnAirComposition::execute(ControllerOperations::Action action) {
    return operations.execute(action).status();
}

ControllerOperations::Status OnAirComposition::execute(ControllerOperations::Action action,
                                                       qint64 ms) {
    return operations.execute(action, ms).status();
}

bool OnAirComposition::hasMessage(const QString& source, const QString& text) const {
    // Texts are compared by their beginning, so a test can leave out the part that varies.
    for (const ShownMessage& message : shown_)
        if (message.source == source && message.text.startsWith(text))
            return true;
    // A message equal to the one on show is logged but not announced again.
    return !logLines(QStringLiteral("NOTICE %1 %2").arg(source, text)).isEmpty();
}

QStringList OnAirComposition::logLines(const QString& prefix) const {
    QMutexLocker lock(&logMutex);
    QStringList lines;
    for (const QString& line : capturedLog)
        if (line.startsWith(prefix))
            lines.append(line);
    return lines;
}

void OnAirComposition::clearCaptured() {
    shown_.clear();
    QMutexLocker lock(&logMutex);
    capturedLog.clear();
}

void OnAirComposition::captureLog(QtMsgType type, const QMessageLogContext& context,
                                  const QString& text) {
    {
        // The lock ends with this block, before the message is passed on, so a handler that logs
        // again does not wait for itself.
        QMutexLocker lock(&logMutex);
        capturedLog.append(text);
    }
    // Everything still reaches the test's output.
    if (previousLogHandler)
        previousLogHandler(type, context, text);
    else
        fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, text)));
}

}  // namespace tavrin::test::onair
