#pragma once

// The ON AIR side put together the way the controller window builds it: playlist model, playlist
// panel and ON AIR panel on one action registry, the program player, the program audio
// controller and the BGM playout controller, polled every 100 ms. Plus the media, playlists,
// captured operator messages and log lines the ON AIR tests work with.

#include "frame/user_info_center.h"
#include "onair/bgm_playout_controller.h"
#include "onair/program_audio_controller.h"
#include "onair/program_panel.h"
#include "operations/controller_operations.h"
#include "player/dual_deck_player.h"
#include "playlist/playlist_model.h"
#include "playlist/playlist_types.h"
#include "playlist_panel/playlist_panel.h"

#include <QList>
#include <QMutex>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>

class QPushButton;

namespace tavrin::test::onair {

// A WAV file of a sine of `toneHz` (48 kHz stereo), `seconds` long, in the scratch directory.
// Empty when it could not be made.
QString makeTone(const QString& name, int toneHz, double seconds);
// A small PNG still in the scratch directory.
QString makeStill(const QString& name);

// Item settings that play at once and stop at the end.
PlaylistItemSettings playSettings(PlaylistEndMode endMode = PlaylistEndMode::Stop);

struct ShownMessage {
    UserInfoSeverity severity = UserInfoSeverity::None;
    QString source;
    QString text;
    QString detail;
};

// A PulseAudio daemon of the test's own on a private socket, with the null sink
// "tavrin_test_a" as its default. It may exit by itself (no --disallow-exit), so a test can stop
// it by its process id and see the server go away.
class OwnSoundServer {
public:
    OwnSoundServer();
    ~OwnSoundServer();
    bool start();
    QString server() const;
    qint64 pid() const;
    // Ends the daemon (SIGTERM by its pid) and waits for it.
    void stop();

private:
    QTemporaryDir dir_;
    QProcess daemon_;
};

class OnAirComposition {
public:
    struct Options {
        // Builds the player, the audio controller and the BGM controller and starts the poll.
        bool playout = true;
    };

    OnAirComposition();
    explicit OnAirComposition(Options options);
    ~OnAirComposition();
    OnAirComposition(const OnAirComposition&) = delete;
    OnAirComposition& operator=(const OnAirComposition&) = delete;

    // One poll tick: the player's bus messages, then the BGM controller's update.
    void tick();
    // Runs the event loop (the poll keeps ticking) until `done` or `timeoutMs`.
    bool waitFor(const std::function<bool()>& done, int timeoutMs = 20000);
    // Waits until the program audio output can play.
    bool waitForAudioOutput(int timeoutMs = 20000);

    // Playlist 1 exists from the start; this adds another, in tab order after the others.
    int addPlaylist(PlaylistMode mode, const QString& name = {});
    void setPlaylistMode(int playlistNumber, PlaylistMode mode);
    quint64 addItem(int playlistNumber, const QString& path, PlaylistMediaType mediaType,
                    const PlaylistItemSettings& settings = playSettings(),
                    const QString& displayName = {});
    // Makes the item's playlist active and selects the item in the playlist panel.
    bool select(quint64 itemId);

    QPushButton* button(const QString& objectName) const;
    ControllerOperations::Status execute(ControllerOperations::Action action);
    ControllerOperations::Status execute(ControllerOperations::Action action, qint64 ms);

    // Captured operator messages and log lines since construction (or the last clear).
    // hasMessage also finds a message published again while it was on show.
    QList<ShownMessage> shown() const { return shown_; }
    bool hasMessage(const QString& source, const QString& text) const;
    QStringList logLines(const QString& prefix) const;
    void clearCaptured();

    ControllerOperations operations;
    UserInfoCenter messages;
    PlaylistModel model;
    QWidget window;
    ProgramPanel* programPanel = nullptr;
    PlaylistPanel* playlistPanel = nullptr;
    QWidget programWindow;
    std::unique_ptr<DualDeckPlayer> player;
    std::unique_ptr<ProgramAudioController> audio;
    std::unique_ptr<BgmPlayoutController> bgm;
    QTimer poll;
    // Runs on every tick after the BGM update, for tests that drive more of the ON AIR side.
    std::function<void()> onTick;

private:
    static void captureLog(QtMsgType type, const QMessageLogContext& context, const QString& text);

    QList<ShownMessage> shown_;
    QtMessageHandler previousHandler_ = nullptr;
};

}  // namespace tavrin::test::onair
