// The EDIT session controller in a small composition of the real playlist model and panel, the
// EDIT panel, the registry with the EDIT wiring and the EDIT player on generated media.

#include "audio_routing/edit_pfl_feed.h"
#include "audio_routing/edit_pfl_output.h"
#include "capture/capture_device_lists.h"
#include "capture/uvc_audio_mapping_store.h"
#include "capture/uvc_source_session_manager.h"
#include "common/counter_clip.h"
#include "common/tavrin_test.h"
#include "edit/edit_controls.h"
#include "edit/edit_live_preview_widget.h"
#include "edit/edit_panel.h"
#include "edit/edit_session_controller.h"
#include "edit_test_support.h"
#include "frame/application_log.h"
#include "frame/ui_language_manager.h"
#include "frame/ui_text.h"
#include "frame/user_info_center.h"
#include "live_source_fakes.h"
#include "operations/controller_operations.h"
#include "playlist/playlist_media_paths.h"
#include "playlist/playlist_model.h"
#include "playlist_panel/playlist_panel.h"

#include <QAbstractSlider>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QListWidget>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryFile>

#include <gst/gst.h>

#include <algorithm>
#include <cmath>
#include <memory>

using Action = ControllerOperations::Action;
using Status = ControllerOperations::Status;
namespace support = tavrin::test::edit;

namespace {

// What the main controller composes for the EDIT deck, in its order.
struct Deck {
    // `live`: with the live-input sessions and the camera audio mapping.
    explicit Deck(const QString& pflProgramDirectory = QString(), bool live = false) {
        // Both stores are made before the session, which gets plain pointers to them. Without
        // `live` the pointers are null and the session has to work without live inputs.
        if (live) {
            sessions = std::make_unique<UvcSourceSessionManager>(false);
            mapping = std::make_unique<UvcAudioMappingStore>();
        }
        playlist =
            std::make_unique<PlaylistPanel>(&model, nullptr, false, &messages, false, &registry);
        panel = std::make_unique<EditPanel>(&messages, nullptr, &registry);
        session = std::make_unique<EditSessionController>(panel.get(), playlist.get(), &model,
                                                          sessions.get(), mapping.get(), nullptr,
                                                          pflProgramDirectory);
        // The wiring takes all three objects, so it comes after they are built.
        connectEditControls(&registry, panel.get(), playlist.get(), session.get());
        session->refreshWindowHandle();
    }
    ~Deck() {
        // A test may have destroyed the session itself. Otherwise shutdown is asked for and waited
        // for, up to 20 s, before the members go.
        if (session) {
            session->requestShutdown();
            QTRY_VERIFY_WITH_TIMEOUT(session->shutdownComplete(), 20000);
        }
    }

    quint64 add(const QString& path, PlaylistSourceType type = PlaylistSourceType::File,
                const QString& name = QString()) {
        PlaylistItemRegistration item;
        item.filePath = path;
        item.displayName = name.isEmpty() ? QFileInfo(path).fileName() : name;
        item.sourceType = type;
        // The media type follows from the source type first and the path second: a PDF source is a
        // PDF whatever its file holds, and a live audio path is audio. Everything else, cameras
        // included, counts as video.
        item.mediaType = type == PlaylistSourceType::Pdf ? PlaylistMediaType::Pdf
                         : path.startsWith(QLatin1String(tavrin::kLiveAudioPathPrefix))
                             ? PlaylistMediaType::Audio
                             : PlaylistMediaType::Video;
        item.playlistNumber = model.activePlaylistNumber();
        const QList<quint64> ids = model.addItems({item});
        // An id of 0 means that the model took no item.
        return ids.isEmpty() ? 0 : ids.first();
    }
    void select(quint64 id) {
        auto* list = playlist->findChild<QListWidget*>();
        QVERIFY(list);
        // The list row is taken from the model's index, and the check below confirms that the
        // panel selected the same item.
        list->setCurrentRow(model.indexOf(id));
        QCOMPARE(playlist->selectedItemId(), id);
    }
    // Selects and presses the playlist panel's EDIT button.
    void pressEdit(quint64 id) {
        select(id);
        auto* button = playlist->findChild<QPushButton*>(QStringLiteral("playlistEditButton"));
        QVERIFY(button);
        button->click();
    }
    bool loadAndWait(quint64 id) {
        pressEdit(id);
        // The status alone isn't enough: the player may still be busy when the text appears, and
        // the tests go straight on to seek and play.
        return QTest::qWaitFor(
            [&] {
                return session->lastStatus().startsWith(QStringLiteral("EDIT loaded | "))
                       && !session->editPlayer().isBusy();
            },
            20000);
    }
    // Returns a copy, so a test can compare values from before and after a change. The item must
    // still be in the model, since its state is dereferenced unchecked.
    PlaylistItemSettings settings(quint64 id) const { return model.itemState(id)->settings; }

    QPushButton* button(const char* name) const {
        return panel->findChild<QPushButton*>(QLatin1String(name));
    }
    QAbstractSlider* timeline() const {
        return panel->findChild<QAbstractSlider*>(QStringLiteral("editSeekBar"));
    }

    // The order of the members matters. They are destroyed from the bottom up, so the session goes
    // first, then the two panels, and after them the model, registry, messages and stores they
    // hold pointers to.
    std::unique_ptr<UvcSourceSessionManager> sessions;
    std::unique_ptr<UvcAudioMappingStore> mapping;
    UserInfoCenter messages;
    ControllerOperations registry;
    PlaylistModel model;
    std::unique_ptr<PlaylistPanel> playlist;
    std::unique_ptr<EditPanel> panel;
    std::unique_ptr<EditSessionController> session;
};

// Records a null sink's monitor as 48 kHz stereo float samples.
class SinkRecording {
public:
    explicit SinkRecording(const QString& sink) {
        // Opening the temporary file gives it a name, which the recorder process then writes to.
        file_.open();
        recorder_.setStandardOutputFile(file_.fileName());
        // One stereo frame is two 4-byte floats, so 48 kHz gives 384 bytes per millisecond. The
        // byte sums below depend on this format.
        recorder_.start(QStringLiteral("parec"),
                        {QStringLiteral("--device=%1.monitor").arg(sink), QStringLiteral("--raw"),
                         QStringLiteral("--format=float32le"), QStringLiteral("--rate=48000"),
                         QStringLiteral("--channels=2"), QStringLiteral("--latency-msec=10")});
    }
    ~SinkRecording() { stop(); }
    // An idle null sink serves a new stream only once it delivers data.
    bool flowing() {
        // The first bytes in the file show that the stream really runs; a test that played sooner
        // could lose the start of its sound.
        return recorder_.waitForStarted(5000)
               && QTest::qWaitFor([&] { return QFileInfo(file_.fileName()).size() > 0; }, 5000);
    }
    void stop() {
        // Safe to repeat: loudSamples stops the recorder and the destructor comes by again.
        if (recorder_.state() == QProcess::NotRunning)
            return;
        recorder_.terminate();
        recorder_.waitForFinished(5000);
    }
    // Bytes recorded so far: a mark for loudSamples.
    qint64 recordedBytes() const { return QFileInfo(file_.fileName()).size() & ~qint64(7); }
    // True once the last `ms` recorded are silent on the left channel.
    bool endsQuietFor(int ms) const {
        QFile file(file_.fileName());
        // For 200 ms this is 200 x 48 x 8 = 76,800 bytes.
        const qint64 wanted = qint64(ms) * 48 * 8;
        const qint64 size = recordedBytes();
        // Too little recorded so far counts as not quiet, so a caller that polls keeps waiting.
        if (size < wanted || !file.open(QIODevice::ReadOnly) || !file.seek(size - wanted))
            return false;
        const QByteArray data = file.read(wanted);
        const auto* raw = reinterpret_cast<const float*>(data.constData());
        // Steps over pairs and looks at the left sample; the bound leaves out an incomplete last
        // pair.
        for (qsizetype k = 0; k + 1 < data.size() / qsizetype(sizeof(float)); k += 2) {
            // 0.001 of full scale is -60 dB.
            if (std::fabs(raw[k]) >= 0.001f)
                return false;
        }
        // A short read is not taken for silence, even if all that was read is quiet.
        return data.size() == wanted;
    }
    // The left channel's samples louder than the tone's floor, and the loudest one, from
    // `fromByte` of the recording on.
    int loudSamples(float* peak = nullptr, qint64 fromByte = 0) {
        // Ends the recording for good so that the file no longer grows. Polls such as endsQuietFor
        // and marks for a later play belong before this call.
        stop();
        // The offset must lie on a frame boundary, as recordedBytes gives it; otherwise the bytes
        // would be read as wrong floats.
        file_.seek(fromByte);
        const QByteArray data = file_.readAll();
        const auto* raw = reinterpret_cast<const float*>(data.constData());
        int loud = 0;
        float top = 0;
        for (qsizetype k = 0; k + 1 < data.size() / qsizetype(sizeof(float)); k += 2) {
            top = std::max(top, std::fabs(raw[k]));
            // Counts samples, not time. A sine passes below 0.1 around each zero crossing, so even
            // a steady tone counts fewer than 48,000 a second.
            if (std::fabs(raw[k]) > 0.1f)
                ++loud;
        }
        if (peak)
            *peak = top;
        return loud;
    }

private:
    QTemporaryFile file_;
    QProcess recorder_;
};

// Counts the logged operator notices that contain a text, passing every message on.
class NoticeCounter {
public:
    explicit NoticeCounter(const QString& text) {
        // Qt's message handler is a plain function without user data, so the state is static and
        // there can be one counter at a time. It is set before the handler is installed, since
        // messages may come in at once.
        watched = text;
        count = 0;
        previous = qInstallMessageHandler(&NoticeCounter::handle);
    }
    // Puts the earlier handler back, so counters have to end in the reverse order of their making.
    ~NoticeCounter() { qInstallMessageHandler(previous); }
    int seen() const { return count; }

private:
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& text) {
        // Both texts must be in the message: the same words logged without the notice mark don't
        // count.
        if (text.contains(QStringLiteral("NOTICE")) && text.contains(watched))
            ++count;
        if (previous)
            previous(type, context, text);
    }
    static inline QString watched;
    static inline int count = 0;
    static inline QtMessageHandler previous = nullptr;
};

// Reads the gain from the pipeline element, so a test sees what arrived there and not just what
// was stored. The result of -1 stands for a missing element, which no accepted gain can equal.
double nominalGain(EditPlayer& player) {
    GstElement* volume = support::sinkElement(player, "edit-nominal-audio-volume");
    if (!volume)
        return -1.0;
    double gain = -1.0;
    g_object_get(volume, "volume", &gain, nullptr);
    gst_object_unref(volume);
    return gain;
}

}  // namespace

class TestEditSession : public QObject {
    Q_OBJECT

    tavrin::UiLanguageManager m_languages{QCoreApplication::instance()};

private Q_SLOTS:
    void initTestCase() {
        // The tests compare status lines with English texts, so the language is fixed before the
        // first deck is made.
        QVERIFY(m_languages.setLanguage(tavrin::UiLanguage::English));
        support::initialize();
        QVERIFY(!support::redClip60().isEmpty());
    }

    void loadingByTheEditButton() {
        Deck deck;
        const QString clip = support::redClip60();
        const quint64 file = deck.add(clip);
        const QDir scratch(tavrin::test::scratchDirectory());
        const QString pdfPath = scratch.filePath(QStringLiteral("a.pdf"));
        const QString gonePath = scratch.filePath(QStringLiteral("gone.mp4"));
        // The content is still a video; the source type given to add makes the item a document.
        QVERIFY(QFile::copy(clip, pdfPath));
        QVERIFY(QFile::copy(clip, gonePath));
        const quint64 pdf = deck.add(pdfPath, PlaylistSourceType::Pdf);
        const quint64 missing = deck.add(gonePath);
        QVERIFY(pdf != 0 && missing != 0);
        // The file goes after the item was added, so the model holds an item whose path leads
        // nowhere.
        QVERIFY(QFile::remove(gonePath));
        QSignalSpy editState(&deck.model, &PlaylistModel::editStateChanged);

        QVERIFY(deck.loadAndWait(file));
        QCOMPARE(deck.model.editItemId(), file);
        // A load announces itself once, without a first signal for clearing the deck.
        QCOMPARE(editState.count(), 1);
        QCOMPARE(deck.session->lastStatus(),
                 QStringLiteral("EDIT loaded | %1").arg(QFileInfo(clip).fileName()));

        // A document is never loaded.
        const QString before = deck.session->lastStatus();
        // Pressing EDIT on a document changes neither the loaded item nor the status line.
        deck.pressEdit(pdf);
        QCOMPARE(deck.model.editItemId(), file);
        QCOMPARE(deck.session->lastStatus(), before);

        // An offline item is refused and the loaded one stays.
        deck.model.setFileMediaOffline(missing);
        deck.select(missing);
        // Invoked says that the action reached its handler, not that the load succeeded. The
        // refusal shows in the messages checked below.
        QCOMPARE(deck.registry.execute(Action::EditLoadSelected).status(), Status::Invoked);
        QCOMPARE(deck.model.editItemId(), file);
        QCOMPARE(deck.messages.severity(), UserInfoSeverity::Error);
        QCOMPARE(deck.messages.text(), tavrin::uiText("edit.error.file_missing"));
        // Model and session both keep the earlier item; the two must not drift apart on a refused
        // load.
        QCOMPARE(deck.session->loadedItemId(), file);
    }

    void editPoints() {
        Deck deck;
        const quint64 id = deck.add(support::redClip60());
        QVERIFY(deck.loadAndWait(id));
        const qint64 duration = deck.session->editPlayer().durationMs();
        // The points used below lie at 1.5 and 2.5 s, so the clip must be longer than that.
        QVERIFY(duration > 2500);
        auto* setIn = deck.panel->findChild<QPushButton*>(QStringLiteral("editSetInButton"));
        auto* setOut = deck.panel->findChild<QPushButton*>(QStringLiteral("editSetOutButton"));
        auto* inTime = deck.panel->findChild<QLineEdit*>(QStringLiteral("editInPointTimeEdit"));
        QVERIFY(setIn && setOut && inTime);

        // Set IN at 1.5 s and OUT at 2.5 s from the player's position.
        const auto seekTo = [&](qint64 ms) {
            // The seek action wants a qint64, which the lambda's parameter provides. The player
            // moves later, so the position is polled.
            QCOMPARE(deck.registry.execute(Action::EditSeek, ms).status(), Status::Invoked);
            QTRY_VERIFY_WITH_TIMEOUT(std::abs(deck.session->editPlayer().positionMs() - ms) <= 40,
                                     10000);
        };
        seekTo(1500);
        setIn->click();
        QVERIFY(std::abs(deck.settings(id).inPointMs - 1500) <= 40);
        seekTo(2500);
        setOut->click();
        // An item has no OUT point until one is set, so the optional is checked before it is read.
        QVERIFY(deck.settings(id).outPointMs);
        QVERIFY(std::abs(*deck.settings(id).outPointMs - 2500) <= 40);
        QVERIFY(deck.session->lastStatus().startsWith(QStringLiteral("EDIT Out 00:00:02.")));

        // IN at the OUT point, OUT at the IN point.
        const qint64 in = deck.settings(id).inPointMs;
        const qint64 out = *deck.settings(id).outPointMs;
        // Equal points are refused from both sides, which keeps at least some media between IN and
        // OUT.
        deck.session->setInPointTime(out);
        QCOMPARE(deck.session->lastStatus(),
                 QStringLiteral("Set the In point before the Out point and the end of the media."));
        deck.session->setOutPointTime(in);
        QCOMPARE(deck.session->lastStatus(),
                 QStringLiteral("Set the Out point after the In point."));
        // Neither refused call may leave a trace in the stored settings.
        QCOMPARE(deck.settings(id).inPointMs, in);
        QCOMPARE(*deck.settings(id).outPointMs, out);

        // An OUT time past the end is refused; the position at the end stores the duration.
        deck.session->setOutPointTime(duration + 1);
        QCOMPARE(deck.session->lastStatus(),
                 QStringLiteral("Set the In/Out point within the media duration."));
        deck.session->setOutPointTime(duration);
        QCOMPARE(*deck.settings(id).outPointMs, duration);

        // The IN time field goes through the registry to the session.
        inTime->selectAll();
        // Typing over the selected text and pressing Return commits the field the way an operator
        // does.
        QTest::keyClicks(inTime, QStringLiteral("00:00:01.00"));
        QTest::keyClick(inTime, Qt::Key_Return);
        QCOMPARE(deck.settings(id).inPointMs, qint64(1000));

        // Locked points: BGM and ON AIR items give their own text.
        deck.model.setOnAirItemId(id);
        // The lock comes from the item's role and not from its settings; clearing the role below
        // lifts it again.
        QVERIFY(deck.model.itemEditPointsLocked(id));
        deck.session->setInPoint();
        QCOMPARE(
            deck.session->lastStatus(),
            QStringLiteral("The In/Out points of an item currently on air cannot be changed."));
        deck.model.clearOnAirItem();
        deck.model.setBgmItemId(id);
        deck.session->setOutPoint();
        QCOMPARE(deck.session->lastStatus(), QStringLiteral("edit.error.points_bgm_active"));
        deck.model.clearBgmItem();
        deck.model.setItemSettingsLocked(id, true);
        deck.session->setInPointTime(0);
        QCOMPARE(deck.session->lastStatus(), QStringLiteral("edit.error.points_settings_locked"));
        // Still the value typed above: none of the three locked attempts changed the point.
        QCOMPARE(deck.settings(id).inPointMs, qint64(1000));
    }

    // IN and OUT land on the frame the monitor shows, paused after playing and after frame
    // steps: the stored point is where that frame begins (rounded up to a whole ms), so the
    // take shows it again. The clip's pictures carry their frame numbers.
    void editPointsOnTheShownFrame_data() {
        QTest::addColumn<int>("numerator");
        QTest::addColumn<int>("denominator");
        QTest::addColumn<int>("step");
        // At 25 fps a frame starts on a whole millisecond. At 30000/1001 it mostly doesn't: frame
        // 45 starts at 1501.5 ms and is stored as 1502, so the 29.97 rows test the rounding.
        QTest::newRow("25 fps, paused") << 25 << 1 << 0;
        QTest::newRow("29.97 fps, paused") << 30000 << 1001 << 0;
        QTest::newRow("25 fps, a step forward") << 25 << 1 << 1;
        QTest::newRow("29.97 fps, a step forward") << 30000 << 1001 << 1;
        QTest::newRow("25 fps, a step back") << 25 << 1 << -1;
        QTest::newRow("29.97 fps, a step back") << 30000 << 1001 << -1;
    }
    void editPointsOnTheShownFrame() {
        QFETCH(int, numerator);
        QFETCH(int, denominator);
        QFETCH(int, step);
        const QString clip = tavrin::test::counterClip(numerator, denominator);
        QVERIFY(!clip.isEmpty());
        Deck deck;
        const quint64 id = deck.add(clip);
        QVERIFY(deck.loadAndWait(id));
        EditPlayer& player = deck.session->editPlayer();
        // The frame the monitor shows once the picture has stopped changing.
        int shown = -1;
        const auto settledFrame = [&] {
            // Starts at a value that no read gives, so the first look can't match. Two reads in a
            // row must show the same valid frame number.
            int previous = -2;
            return QTest::qWaitFor(
                [&] {
                    // The grabber is empty while the player can't give a frame; that read counts
                    // as -1 and is tried again.
                    const std::function<QImage()> grab = player.captureStillFrame();
                    shown = grab && support::settled(player, 0)
                                ? tavrin::test::counterFrameNumber(grab())
                                : -1;
                    const bool same = shown >= 0 && shown == previous;
                    previous = shown;
                    return same;
                },
                20000);
        };

        deck.session->play();
        QVERIFY(QTest::qWaitFor([&] { return player.positionMs() >= 1500; }, 20000));
        deck.session->pause();
        // Pausing may still bring a last picture, so the frame number is taken once it has stopped
        // changing.
        QVERIFY(settledFrame());
        if (step != 0) {
            const int before = shown;
            QCOMPARE(deck.registry.execute(Action::EditStepFrames, step).status(), Status::Invoked);
            // The step is carried out later, so the old frame can look settled at first. The outer
            // wait asks again until the number has moved by the step.
            QVERIFY(
                QTest::qWaitFor([&] { return settledFrame() && shown == before + step; }, 20000));
        }
        deck.button("editSetInButton")->click();
        // The expected time is worked out from the number in the picture and not from the player's
        // position, so a position that is off from the picture shows up here.
        QCOMPARE(deck.settings(id).inPointMs,
                 tavrin::test::counterFrameStartMs(shown, numerator, denominator));

        // Two frames on, OUT on the frame shown there.
        const int in = shown;
        // Both steps are asked for without waiting in between and have to add up to two frames.
        for (int k = 0; k < 2; ++k)
            QCOMPARE(deck.registry.execute(Action::EditStepFrames, 1).status(), Status::Invoked);
        QVERIFY(QTest::qWaitFor([&] { return settledFrame() && shown == in + 2; }, 20000));
        deck.button("editSetOutButton")->click();
        QVERIFY(deck.settings(id).outPointMs);
        QCOMPARE(*deck.settings(id).outPointMs,
                 tavrin::test::counterFrameStartMs(in + 2, numerator, denominator));
    }

    // Items added to the playlist leave the loaded item's controls as they are (an IN time the
    // operator is typing stays); the item's own changes still show, and so do new items in its
    // GOTO list once the item ends with GOTO.
    void addedItemsLeaveTheLoadedItemsControls() {
        Deck deck;
        const quint64 id = deck.add(support::redClip60());
        QVERIFY(deck.loadAndWait(id));
        auto* inTime = deck.panel->findChild<QLineEdit*>(QStringLiteral("editInPointTimeEdit"));
        auto* gotoList =
            deck.panel->findChild<QComboBox*>(QStringLiteral("editGotoTargetComboBox"));
        QVERIFY(inTime && gotoList);

        // Sets the text without committing it, which stands for a time half typed: the model knows
        // nothing of it.
        inTime->setText(QStringLiteral("00:00:01.00"));
        deck.add(support::redClip60());
        // Lets the event loop run, so that a refresh put off by the new item would have come by
        // now.
        QTest::qWait(100);
        QCOMPARE(inTime->text(), QStringLiteral("00:00:01.00"));

        // A change of the loaded item itself does replace the text in the field.
        deck.session->setInPointTime(2000);
        QCOMPARE(inTime->text(), QStringLiteral("00:00:02.00"));

        deck.session->setEndMode(PlaylistEndMode::Goto);
        const int entries = gotoList->count();
        // One entry more than there are items: with the two items added so far the list has three,
        // and a third item makes it four.
        QCOMPARE(entries, 1 + deck.model.itemCount());
        deck.add(support::redClip60());
        QTRY_COMPARE_WITH_TIMEOUT(gotoList->count(), entries + 1, 3000);
        QCOMPARE(inTime->text(), QStringLiteral("00:00:02.00"));
    }

    void releaseHandShake() {
        Deck deck;
        const quint64 first = deck.add(support::redClip60());
        const quint64 second = deck.add(support::redClip60());
        QVERIFY(deck.loadAndWait(first));
        // False means that nothing has to be waited for, as this item isn't in the deck. The
        // callback is not kept and the caller may go on at once.
        QCOMPARE(deck.session->deferItemRemoval(second, [] {}), false);

        QStringList ran;
        // True means that the callback runs once the player has let the item go. The removal sits
        // inside it, so the model keeps the item while the player still uses it.
        const bool deferred = deck.session->deferItemRemoval(first, [&] {
            ran << "remove";
            QVERIFY(deck.model.removeItem(first));
        });
        if (!deferred) {
            // The player let go at once: nothing to wait for.
            QCOMPARE(deck.model.editItemId(), quint64(0));
            QSKIP("the EDIT player stopped within the call");
        }
        QVERIFY(deck.session->editPlayer().isBusy());
        // A clear asked meanwhile is served too, after the removal; a restore only asks.
        QVERIFY(deck.session->deferItemRemoval(first, [&] { ran << "clear"; }));
        // An empty callback asks whether a release is under way and adds nothing to the queue.
        QVERIFY(deck.session->deferItemRemoval(first, {}));
        // The item counts as loaded until the release is complete.
        QCOMPARE(deck.model.editItemId(), first);
        // Waiting callbacks run in the order they were handed in, so the clear finds the item
        // already removed.
        QTRY_COMPARE_WITH_TIMEOUT(ran, QStringList({"remove", "clear"}), 20000);
        QCOMPARE(deck.model.editItemId(), quint64(0));
        QVERIFY(!deck.model.itemState(first));
        QCOMPARE(deck.session->lastStatus(), QStringLiteral("EDIT unloaded."));
        QCOMPARE(deck.session->deferItemRemoval(first, [] {}), false);
        // With the deck empty there is nothing to release, and removal may go ahead.
        QVERIFY(deck.session->prepareForItemRemoval(first));
    }

    void failedReleaseDropsItsCallbacks() {
        Deck deck;
        // The audio chain's way down holds until released and then fails.
        GstElement* gate = support::makeGate(true, true);
        // The gate must be in the pipeline before the load, so that the way down runs through it.
        g_object_set(deck.session->editPlayer().pipeline(), "audio-filter", gate, nullptr);
        // Sound alone, so the held audio chain decides the release.
        const quint64 id = deck.add(support::toneWav());
        QVERIFY(deck.loadAndWait(id));

        bool ran = false;
        QVERIFY(deck.session->deferItemRemoval(id, [&] { ran = true; }));
        // Shows that the release is really stuck in the gate, so the next check sees the state in
        // between.
        QTRY_VERIFY_WITH_TIMEOUT(support::reachedHold(gate), 10000);
        QCOMPARE(deck.model.editItemId(), id);
        // Lets the state change run on into its failure, which the deck reports as an unload
        // error.
        support::releaseGate(gate);
        QTRY_COMPARE_WITH_TIMEOUT(deck.messages.text(), tavrin::uiText("edit.error.unload"), 15000);
        // The callback would have removed an item the player still holds, so a failed release must
        // drop it.
        QVERIFY(!ran);
        QCOMPARE(deck.model.editItemId(), id);
        QCOMPARE(deck.session->loadedItemId(), id);
        // The item cannot be released now; EditReset says so.
        QVERIFY(!deck.session->prepareForItemRemoval(id));
        QCOMPARE(deck.registry.execute(Action::EditReset).status(), Status::Rejected);
        // The test keeps its own reference up to here because it talks to the gate after the
        // pipeline has taken it in.
        gst_object_unref(gate);
    }

    void resetDuringAndAfterRelease() {
        Deck deck;
        const quint64 id = deck.add(support::redClip60());
        // A reset of an empty deck is accepted too.
        QCOMPARE(deck.registry.execute(Action::EditReset).status(), Status::Invoked);
        QVERIFY(deck.loadAndWait(id));
        // Watched from after the load, so the single request counted below belongs to the reset.
        QSignalSpy pfl(deck.session.get(), &EditSessionController::pflRequested);
        QCOMPARE(deck.registry.execute(Action::EditReset).status(), Status::Invoked);
        QTRY_COMPARE_WITH_TIMEOUT(deck.model.editItemId(), quint64(0), 20000);
        QTRY_COMPARE(pfl.count(), 1);
        // A reset also asks for PFL to be switched off; the session asks by signal and leaves the
        // switching to whoever listens.
        QCOMPARE(pfl.at(0).at(0).toBool(), false);
        // Once shutdown has been asked for, a reset is rejected instead of starting another
        // release.
        deck.session->requestShutdown();
        QCOMPARE(deck.registry.execute(Action::EditReset).status(), Status::Rejected);
    }

    void itemSettings() {
        Deck deck;
        const quint64 id = deck.add(support::redClip60());
        QVERIFY(deck.loadAndWait(id));
        const QString name = QFileInfo(support::redClip60()).fileName();
        EditSessionController& s = *deck.session;

        // End crossfade needs an end mode that goes on.
        s.setEndMode(PlaylistEndMode::Pause);
        s.setEndCrossfade(true, 1000);
        // Pausing at the end leaves no next item to fade into, so the request is not stored.
        QVERIFY(!deck.settings(id).endCrossfadeEnabled);
        s.setEndMode(PlaylistEndMode::Next);
        s.setEndCrossfade(true, 1000);
        QVERIFY(deck.settings(id).endCrossfadeEnabled);
        QCOMPARE(s.lastStatus(), QStringLiteral("EDIT End Crossfade: ON (1.0 s) | %1").arg(name));

        // Volumes are in tenths of a decibel. The value -960 is treated as silence: the text shows
        // minus infinity and the gain is exactly 0, not the small rest that -96 dB would leave.
        s.setNominalVolume(-960);
        QCOMPARE(s.lastStatus(),
                 QStringLiteral("EDIT Nominal Volume: \u2212\u221E | %1").arg(name));
        QCOMPARE(nominalGain(s.editPlayer()), 0.0);
        // +6.0 dB is the top of the range: 60 is stored, 61 is refused, and the stored 60 stays.
        s.setNominalVolume(60);
        QCOMPARE(s.lastStatus(), QStringLiteral("EDIT Nominal Volume: 6.0 dB | %1").arg(name));
        s.setNominalVolume(61);
        QCOMPARE(s.lastStatus(), QStringLiteral("Could not save the nominal volume."));
        QCOMPARE(deck.settings(id).nominalVolumeTenthsDb, 60);

        // A refused EQ snaps back without a word.
        const QString before = s.lastStatus();
        s.setNominalEq(151, 0, 0);
        QCOMPARE(deck.settings(id).nominalEqLowTenthsDb, 0);
        QCOMPARE(s.lastStatus(), before);

        const PlaylistStartMode start = deck.settings(id).startMode;
        QCOMPARE(deck.registry.execute(Action::EditToggleStartMode).status(), Status::Invoked);
        // Toggled twice, the mode must be back where it began, whatever its default is.
        QVERIFY(deck.settings(id).startMode != start);
        QCOMPARE(deck.registry.execute(Action::EditToggleStartMode).status(), Status::Invoked);
        QCOMPARE(deck.settings(id).startMode, start);
        const bool fadeOut = deck.settings(id).fadeOutEnabled;
        QCOMPARE(deck.registry.execute(Action::EditToggleFadeOut).status(), Status::Invoked);
        QCOMPARE(deck.settings(id).fadeOutEnabled, !fadeOut);

        // Locked settings save nothing and say nothing.
        deck.model.setItemSettingsLocked(id, true);
        const QString quiet = s.lastStatus();
        // The setter is called directly, so the lock must hold in the session or model and not
        // just in disabled controls.
        s.setEndMode(PlaylistEndMode::Stop);
        QCOMPARE(deck.settings(id).endMode, PlaylistEndMode::Next);
        QCOMPARE(s.lastStatus(), quiet);
    }

    void registryArguments_data() {
        QTest::addColumn<int>("action");
        QTest::addColumn<QVariantList>("arguments");
        QTest::addColumn<int>("expected");
        // Status and action travel through the table as int and are cast back in the test.
        const int invalid = int(Status::InvalidArguments);
        const int invoked = int(Status::Invoked);
        QTest::newRow("seek -1") << int(Action::EditSeek) << QVariantList{qint64(-1)} << invalid;
        // The type has to match exactly: the same 1000 is refused as an int and accepted as a
        // qint64.
        QTest::newRow("seek int") << int(Action::EditSeek) << QVariantList{1000} << invalid;
        QTest::newRow("seek qint64")
            << int(Action::EditSeek) << QVariantList{qint64(1000)} << invoked;
        // The variant has the right enum type but a value beyond the last mode, so a check of the
        // type alone would let it through.
        QTest::newRow("end mode 5")
            << int(Action::EditEndMode) << QVariantList{QVariant::fromValue(PlaylistEndMode(5))}
            << invalid;
        QTest::newRow("end mode 4")
            << int(Action::EditEndMode) << QVariantList{QVariant::fromValue(PlaylistEndMode::Goto)}
            << invoked;
        QTest::newRow("repeat end 4")
            << int(Action::EditRepeat)
            << QVariantList{2, QVariant::fromValue(PlaylistRepeatEndMode(4))} << invalid;
        // The registry lets a negative count pass; it checks the end mode beside it more strictly.
        QTest::newRow("repeat negative count")
            << int(Action::EditRepeat)
            << QVariantList{-3, QVariant::fromValue(PlaylistRepeatEndMode::Stop)} << invoked;
        // Zero is a valid fade length, and a negative one is refused.
        QTest::newRow("fade in 0")
            << int(Action::EditFadeIn) << QVariantList{true, qint64(0)} << invoked;
        QTest::newRow("fade in negative")
            << int(Action::EditFadeIn) << QVariantList{true, qint64(-1)} << invalid;
        QTest::newRow("play") << int(Action::EditPlay) << QVariantList{} << invoked;
    }

    void registryArguments() {
        QFETCH(int, action);
        QFETCH(QVariantList, arguments);
        QFETCH(int, expected);
        Deck deck;
        // Nothing is loaded in this deck. Invoked therefore means that the arguments passed and
        // the handler was called, not that an item changed.
        QCOMPARE(int(deck.registry.dispatch(Action(action), arguments).status()), expected);
    }

    void actionsAfterDestruction() {
        Deck deck;
        // The registry and panel outlive the session here, so handlers left in the registry must
        // notice that their target is gone.
        deck.session.reset();
        // Relies on the order of the enum: an action placed between these two is tested as well,
        // and one outside has to go in the list below.
        for (int action = int(Action::EditLoadSelected); action <= int(Action::EditEndCrossfade);
             ++action)
            QCOMPARE(deck.registry.dispatch(Action(action), {}).status(), Status::Unavailable);
        for (Action action :
             {Action::EditToggleStartMode, Action::EditToggleFadeOut, Action::EditReset})
            QCOMPARE(deck.registry.dispatch(action, {}).status(), Status::Unavailable);
    }

    void transportAndScans() {
        Deck deck;
        const quint64 id = deck.add(support::redClip60());
        QVERIFY(deck.loadAndWait(id));
        const QString name = QFileInfo(support::redClip60()).fileName();
        EditPlayer& player = deck.session->editPlayer();
        const QString running = tavrin::applicationLogDirectory();
        // The same place the scan log goes to: the running log folder, or the folder under the
        // local data location if no log is running.
        const QString log =
            QDir(running.isEmpty()
                     ? QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation)
                           + QStringLiteral("/logs")
                     : running)
                .filePath(QStringLiteral("tavrin-edit-scan.log"));
        // Starts from no file, so the lines counted at the end come from this test.
        QFile::remove(log);

        QCOMPARE(deck.registry.execute(Action::EditJumpEnd).status(), Status::Invoked);
        QCOMPARE(deck.session->lastStatus(), QStringLiteral("EDIT Go to end | %1").arg(name));
        deck.session->setOutPointTime(2000);
        QCOMPARE(deck.registry.execute(Action::EditJumpOut).status(), Status::Invoked);
        QCOMPARE(deck.session->lastStatus(), QStringLiteral("EDIT Go to Out point | %1").arg(name));
        // The jump is carried out later. It must be over before the rewind, which starts from this
        // place.
        QTRY_VERIFY_WITH_TIMEOUT(std::abs(player.positionMs() - 2000) <= 40, 10000);
        auto* timeline = deck.panel->findChild<QAbstractSlider*>(QStringLiteral("editSeekBar"));
        QVERIFY(timeline);
        // The timeline follows the player on its own, so it is waited for before its value is kept
        // for comparison.
        QTRY_VERIFY(timeline->value() > 0);
        const int outValue = timeline->value();

        // A rewind moves only the timeline; stopping it puts the player where it stood.
        QCOMPARE(deck.registry.execute(Action::EditScanBackward).status(), Status::Invoked);
        QCOMPARE(deck.session->lastStatus(),
                 QStringLiteral("EDIT Rewind (position only) | %1").arg(name));
        QVERIFY(!player.isPlaying());
        // The timeline runs back while the player stays paused, so it must drop below the OUT
        // position by itself.
        QTRY_VERIFY_WITH_TIMEOUT(timeline->value() < outValue, 5000);
        QCOMPARE(deck.registry.execute(Action::EditScanStop).status(), Status::Invoked);
        QCOMPARE(deck.session->lastStatus(), QStringLiteral("EDIT Rewind stopped | %1").arg(name));
        // After the stop the player is sought to where the rewind had got, which is before 2000
        // ms.
        QTRY_VERIFY_WITH_TIMEOUT(player.positionMs() >= 0 && player.positionMs() < 2000, 10000);

        QCOMPARE(deck.registry.execute(Action::EditStop).status(), Status::Invoked);
        QCOMPARE(deck.session->lastStatus(), QStringLiteral("EDIT Stop | %1").arg(name));
        QTRY_COMPARE_WITH_TIMEOUT(player.positionMs(), qint64(0), 10000);
        // A rewind at the start does not begin.
        QCOMPARE(deck.registry.execute(Action::EditScanBackward).status(), Status::Invoked);
        QCOMPARE(deck.session->lastStatus(), QStringLiteral("EDIT Start | %1").arg(name));

        QFile file(log);
        QVERIFY(file.open(QIODevice::ReadOnly | QIODevice::Text));
        const QStringList lines = QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
        // One line for the start and one for the stop of the single rewind; the refused one at 0
        // logs nothing.
        QCOMPARE(lines.size(), 2);
        QVERIFY2(lines.at(0).contains(QStringLiteral(" start direction=-1 pos=")),
                 qPrintable(lines.at(0)));
        // The line records twice the normal speed, a player that wasn't playing, and a scan of the
        // timeline alone.
        QVERIFY(lines.at(0).endsWith(QStringLiteral("rate=2.0 playing=0 mode=timeline")));
        QVERIFY2(lines.at(1).contains(QStringLiteral(" stop direction=-1 pos=")),
                 qPrintable(lines.at(1)));
        QVERIFY(lines.at(1).endsWith(QStringLiteral("resume=0 boundary=0 ok=1")));
    }

    void seekingWaitsForTheTick() {
        Deck deck;
        const quint64 id = deck.add(support::redClip60());
        QVERIFY(deck.loadAndWait(id));
        const QString name = QFileInfo(support::redClip60()).fileName();
        EditPlayer& player = deck.session->editPlayer();
        QSignalSpy moved(deck.timeline(), &QAbstractSlider::valueChanged);

        // A drag across the media: only the last target (a key frame) reaches the player.
        for (int k = 0; k < 50; ++k)
            deck.session->seek(2490 - k * 10);
        // Still 0 right after fifty requests: a seek is kept as pending and isn't sent to the
        // player within the call.
        QCOMPARE(player.positionMs(), qint64(0));
        QTRY_VERIFY_WITH_TIMEOUT(std::abs(player.positionMs() - 2000) <= 20, 10000);

        // Three steps within one tick add up from the pending target: one accurate seek.
        deck.session->seek(1000);
        for (int k = 0; k < 3; ++k)
            deck.session->stepFrames(1);
        // Applied one after the other, as the session does it. At 60 fps this gives 1017, 1034 and
        // 1050, so the roundings don't pile up.
        const qint64 expected = player.frameStepTargetMs(
            player.frameStepTargetMs(player.frameStepTargetMs(1000, 1), 1), 1);
        QVERIFY2(expected >= 1045 && expected <= 1055, qPrintable(QString::number(expected)));
        // The timeline shows the pending target at once, before the player has moved.
        QCOMPARE(deck.timeline()->value(), int(expected));
        QTRY_VERIFY2_WITH_TIMEOUT(
            std::abs(player.positionMs() - expected) <= 2,
            qPrintable(QStringLiteral("%1 for %2").arg(player.positionMs()).arg(expected)), 10000);

        // A step while playing pauses first.
        QCOMPARE(deck.registry.execute(Action::EditPlay).status(), Status::Invoked);
        QVERIFY(player.isPlaying());
        deck.session->stepFrames(-1);
        // Stepping frame by frame makes no sense in running playback, so the session brings the
        // player to a pause.
        QTRY_VERIFY_WITH_TIMEOUT(!player.isPlaying(), 5000);

        // Without an OUT point the jump goes to the duration.
        QVERIFY(!deck.settings(id).outPointMs);
        QCOMPARE(deck.registry.execute(Action::EditJumpOut).status(), Status::Invoked);
        QCOMPARE(deck.session->lastStatus(), QStringLiteral("EDIT Go to Out point | %1").arg(name));
        // The timeline goes to its very end, while the player may stop a little short of it.
        QCOMPARE(deck.timeline()->value(), deck.timeline()->maximum());
        // A plain seek lands on the last key frame before it.
        QTRY_VERIFY_WITH_TIMEOUT(player.positionMs() >= player.durationMs() - 200, 10000);
    }

    void scanningByHeldButtons() {
        Deck deck;
        const quint64 id = deck.add(support::redClip60());
        QVERIFY(deck.loadAndWait(id));
        const QString name = QFileInfo(support::redClip60()).fileName();
        EditPlayer& player = deck.session->editPlayer();
        QPushButton* rewind = deck.button("editRewindButton");
        QPushButton* forward = deck.button("editForwardButton");
        QVERIFY(rewind && forward);

        // Held from 2,000 ms while paused: the timeline reaches 0, the player is sought there and
        // stays paused.
        deck.session->seek(2000);
        QTRY_VERIFY_WITH_TIMEOUT(std::abs(player.positionMs() - 2000) <= 20, 10000);
        // Press and release are sent apart, which makes this a held button: the scan runs until
        // the release or a boundary.
        QTest::mousePress(rewind, Qt::LeftButton);
        QCOMPARE(deck.session->lastStatus(),
                 QStringLiteral("EDIT Rewind (position only) | %1").arg(name));
        // Arriving at 0 ends the scan by itself while the button is still down.
        QTRY_COMPARE_WITH_TIMEOUT(deck.session->lastStatus(),
                                  QStringLiteral("EDIT Scan boundary | %1").arg(name), 5000);
        QTest::mouseRelease(rewind, Qt::LeftButton);
        // The late release finds no scan to stop and must not replace the boundary text.
        QCOMPARE(deck.session->lastStatus(), QStringLiteral("EDIT Scan boundary | %1").arg(name));
        QVERIFY(!player.isPlaying());
        QTRY_COMPARE_WITH_TIMEOUT(player.positionMs(), qint64(0), 10000);
        QCOMPARE(deck.timeline()->value(), 0);

        // Released while playing before: the player goes to the rewind's position and plays on.
        QCOMPARE(deck.registry.execute(Action::EditPlay).status(), Status::Invoked);
        QTRY_VERIFY_WITH_TIMEOUT(player.positionMs() >= 1500, 10000);
        QTest::mousePress(rewind, Qt::LeftButton);
        QCOMPARE(deck.session->lastStatus(),
                 QStringLiteral("EDIT Rewind (position only) | %1").arg(name));
        // Playback is paused for the rewind, as the timeline alone moves backwards.
        QTRY_VERIFY_WITH_TIMEOUT(!player.isPlaying(), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(deck.timeline()->value() < 1000, 5000);
        QTest::mouseRelease(rewind, Qt::LeftButton);
        QCOMPARE(deck.session->lastStatus(), QStringLiteral("EDIT Rewind stopped | %1").arg(name));
        QVERIFY(player.isPlaying());
        // The place where playback should go on. The player is sought there afterwards, so the
        // next check accepts anything from here up to a second later.
        const qint64 releasedAt = deck.timeline()->value();
        QVERIFY(releasedAt > 0 && releasedAt < 1000);
        QTRY_VERIFY_WITH_TIMEOUT(
            player.positionMs() >= releasedAt && player.positionMs() < releasedAt + 1000, 10000);
        // Paused again, so the fast-forward begins from a deck at rest.
        QCOMPARE(deck.registry.execute(Action::EditPause).status(), Status::Invoked);

        // A fast-forward runs the player at twice the speed up to the end, where it stops.
        QTest::mousePress(forward, Qt::LeftButton);
        QCOMPARE(deck.session->lastStatus(), QStringLiteral("EDIT Fast-forward | %1").arg(name));
        QTRY_COMPARE_WITH_TIMEOUT(deck.session->lastStatus(),
                                  QStringLiteral("EDIT Scan boundary | %1").arg(name), 10000);
        // As with the rewind, a release after the boundary leaves the status alone.
        QTest::mouseRelease(forward, Qt::LeftButton);
        QCOMPARE(deck.session->lastStatus(), QStringLiteral("EDIT Scan boundary | %1").arg(name));
    }

    void endOfStreamStopsTheDeck() {
        Deck deck;
        const quint64 id = deck.add(support::redClip60());
        QVERIFY(deck.loadAndWait(id));
        const QString name = QFileInfo(support::redClip60()).fileName();
        EditPlayer& player = deck.session->editPlayer();
        // One second before the end of the 3 s clip, so the end comes soon.
        deck.session->seek(2000);
        QTRY_VERIFY_WITH_TIMEOUT(std::abs(player.positionMs() - 2000) <= 20, 10000);
        QCOMPARE(deck.registry.execute(Action::EditPlay).status(), Status::Invoked);
        QTRY_COMPARE_WITH_TIMEOUT(deck.session->lastStatus(),
                                  QStringLiteral("EDIT Stop | %1").arg(name), 10000);
        QVERIFY(!player.isPlaying());
        // The deck rewinds when the media ends, just as it does for a stop by the operator.
        QCOMPARE(deck.timeline()->value(), 0);
    }

    void staleEndOfStreamIsIgnored() {
        Deck deck;
        const quint64 id = deck.add(support::redClip60());
        QVERIFY(deck.loadAndWait(id));
        const QString name = QFileInfo(support::redClip60()).fileName();
        EditPlayer& player = deck.session->editPlayer();
        const QString running = tavrin::applicationLogDirectory();
        const QString log =
            QDir(running.isEmpty()
                     ? QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation)
                           + QStringLiteral("/logs")
                     : running)
                .filePath(QStringLiteral("tavrin-edit-scan.log"));
        QFile::remove(log);
        QCOMPARE(deck.registry.execute(Action::EditPlay).status(), Status::Invoked);
        QTRY_VERIFY_WITH_TIMEOUT(player.positionMs() >= 500, 10000);
        // Both sink bins end their streams 2 s before the media does.
        for (const char* inner : {"edit-video-input", "edit-nominal-audio-volume"}) {
            GstElement* element = support::sinkElement(player, inner);
            QVERIFY(element);
            // This macro gives a borrowed pointer. The pipeline owns the bin, so it outlives the
            // reference to the inner element released below.
            GstObject* bin = GST_OBJECT_PARENT(element);
            QVERIFY(bin && GST_IS_BIN(bin));
            GstPad* pad = gst_element_get_static_pad(GST_ELEMENT(bin), "sink");
            gst_object_unref(element);
            QVERIFY(pad);
            // Sending passes the event's ownership on, hence a new one for each pad.
            QVERIFY(gst_pad_send_event(pad, gst_event_new_eos()));
            gst_object_unref(pad);
        }
        // The log line is the sign that the deck has seen the end of stream and decided on it.
        QTRY_VERIFY_WITH_TIMEOUT(QFile(log).size() > 0, 10000);
        QFile file(log);
        QVERIFY(file.open(QIODevice::ReadOnly | QIODevice::Text));
        const QString line = QString::fromUtf8(file.readAll());
        QVERIFY2(line.contains(QStringLiteral(" ignore stale eos pos=")), qPrintable(line));
        QVERIFY2(line.trimmed().endsWith(QStringLiteral(" duration=3000")), qPrintable(line));
        // Playback began near the start, so an end at this position can't be the real one, and the
        // deck goes on showing Play.
        QCOMPARE(deck.session->lastStatus(), QStringLiteral("EDIT Play | %1").arg(name));
    }

    void playerErrorStopsOnlyEditPlayback() {
        Deck deck;
        const quint64 id = deck.add(support::redClip60());
        QVERIFY(deck.loadAndWait(id));
        EditPlayer& player = deck.session->editPlayer();
        GstElement* volume = support::sinkElement(player, "edit-nominal-audio-volume");
        QVERIFY(volume);
        // A failed check returns from the test at once, so a guard gives the reference back.
        const auto dropVolume = qScopeGuard([&] { gst_object_unref(volume); });
        QCOMPARE(deck.registry.execute(Action::EditPlay).status(), Status::Invoked);
        QTRY_VERIFY_WITH_TIMEOUT(player.positionMs() >= 300, 10000);

        // A player error stops EDIT playback only, with its text as the detail.
        GError* failure =
            g_error_new_literal(GST_STREAM_ERROR, GST_STREAM_ERROR_FAILED, "edit test failure");
        // Posted on an element of the real pipeline, so it takes the same way over the bus as a
        // real failure. The bus takes over the message.
        gst_element_post_message(volume,
                                 gst_message_new_error(GST_OBJECT(volume), failure, nullptr));
        // The message has its own copy of the error, so this one is freed here.
        g_error_free(failure);
        QTRY_COMPARE_WITH_TIMEOUT(deck.session->lastStatus(),
                                  QStringLiteral("EDIT ERROR | Only EDIT playback was stopped"),
                                  10000);
        QCOMPARE(deck.messages.text(), tavrin::uiText("edit.error.playback_only_stopped"));
        QVERIFY2(deck.messages.detail().contains(QStringLiteral("edit test failure")),
                 qPrintable(deck.messages.detail()));
        // The item stays loaded after the error, so the operator can try again.
        QCOMPARE(deck.model.editItemId(), id);
    }

    void offlineMediaIsReportedOncePerEpisode() {
        Deck deck;
        const QString path = QDir(tavrin::test::scratchDirectory()).filePath("vanishing.mp4");
        // QFile::copy doesn't overwrite, so a file left by an earlier run would make the copy
        // fail.
        QFile::remove(path);
        QVERIFY(QFile::copy(support::redClip60(), path));
        const quint64 id = deck.add(path);
        QVERIFY(QFile::remove(path));
        // The model hasn't noticed the loss yet, so the load itself must find out.
        QVERIFY(!deck.model.itemMediaOffline(id));
        NoticeCounter notices(QStringLiteral("MEDIA OFFLINE"));
        QSignalSpy marked(&deck.model, &PlaylistModel::itemMediaAvailabilityChanged);
        deck.pressEdit(id);
        QTRY_COMPARE_WITH_TIMEOUT(deck.session->lastStatus(), QStringLiteral("MEDIA OFFLINE"),
                                  10000);
        QCOMPARE(notices.seen(), 1);
        QCOMPARE(marked.count(), 1);
        // Held for 2 s of ticks, the offline state is not announced again.
        QVERIFY(!QTest::qWaitFor([&] { return notices.seen() > 1 || marked.count() > 1; }, 2000));
        QVERIFY(deck.model.itemMediaOffline(id));
    }

    void liveAudioInputEndToEnd() {
        if (!qEnvironmentVariableIsSet("PULSE_SERVER"))
            QSKIP("No PulseAudio server for this run");
        // Loading a module prints its index, which the guard below needs to unload it again.
        const auto pactl = [](const QStringList& arguments) {
            QProcess process;
            process.start(QStringLiteral("pactl"), arguments);
            process.waitForFinished(10000);
            return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
        };
        const QString sinkModule =
            pactl({QStringLiteral("load-module"), QStringLiteral("module-null-sink"),
                   QStringLiteral("sink_name=tav_src")});
        // Monitors are not inputs: the input is a source remapped from the sink's monitor.
        const QString remapModule = pactl(
            {QStringLiteral("load-module"), QStringLiteral("module-remap-source"),
             QStringLiteral("master=tav_src.monitor"), QStringLiteral("source_name=tav_mic")});
        QVERIFY(!sinkModule.isEmpty() && !remapModule.isEmpty());
        // Unloads the source before the sink it is built on. The guard was made before the deck,
        // so it runs after the deck is gone and no longer uses the input.
        const auto unload = qScopeGuard([&] {
            pactl({QStringLiteral("unload-module"), remapModule});
            pactl({QStringLiteral("unload-module"), sinkModule});
        });

        const QString pflSink = qEnvironmentVariable("TAVRIN_TEST_PULSE_SINK", "tavrin_test_a");
        Deck deck(tavrin::test::buildRoot() + QStringLiteral("/bin"), true);
        QObject::connect(deck.session.get(), &EditSessionController::pflRequested,
                         deck.session.get(), &EditSessionController::setPflEnabled);
        const QString input = QStringLiteral("coreaudio-input:tav_mic");
        const quint64 id = deck.add(tavrin::liveAudioSourcePath(input), PlaylistSourceType::Uvc,
                                    QStringLiteral("Studio mic"));
        deck.pressEdit(id);
        QCOMPARE(deck.model.editItemId(), id);
        QCOMPARE(deck.session->lastStatus(), QStringLiteral("EDIT | Studio mic"));
        EditLivePreviewWidget* card = nullptr;
        // Keeps the first widget that casts to the preview type.
        for (QWidget* child : deck.panel->findChildren<QWidget*>())
            card = card ? card : dynamic_cast<EditLivePreviewWidget*>(child);
        QVERIFY(card);
        // An input without a picture still fills the monitor with an image of a fixed size.
        QCOMPARE(card->liveImage.size(), QSize(960, 540));
        LiveEditAudio& audio = deck.session->liveEditAudio();
        QTRY_VERIFY2_WITH_TIMEOUT(
            audio.running(),
            qPrintable(deck.session->lastStatus() + QStringLiteral(" offline=")
                       + QString::number(deck.model.itemMediaOffline(id))),
            5000);

        GstElement* tone = gst_parse_launch(
            "audiotestsrc is-live=true wave=sine freq=1000 volume=0.5 ! audioconvert ! "
            "pulsesink device=tav_src",
            nullptr);
        QVERIFY(tone);
        // A pipeline must be brought down to NULL before its last reference goes, and this holds
        // for an early return as well.
        const auto dropTone = qScopeGuard([&] {
            gst_element_set_state(tone, GST_STATE_NULL);
            gst_object_unref(tone);
        });
        deck.session->setPflOutputDeviceId(pflSink);
        QVERIFY(deck.session->pflOutputController()->canEnable());
        {
            SinkRecording pfl(pflSink);
            // The recorder has to run before PFL and the tone start, or the beginning would be
            // missing from the count.
            QVERIFY(pfl.flowing());
            deck.button("editPflButton")->click();
            QTRY_VERIFY_WITH_TIMEOUT(deck.session->pflOutputController()->enabled(), 10000);
            gst_element_set_state(tone, GST_STATE_PLAYING);
            QTRY_VERIFY_WITH_TIMEOUT(audio.outputLevel.leftDb > -20.0, 10000);
            QTRY_VERIFY_WITH_TIMEOUT(audio.inputLevel.leftDb > -20.0, 10000);
            // The nominal volume acts between the two meters, and not on the PFL tap before it.
            deck.session->setNominalVolume(-960);
            QCOMPARE(deck.settings(id).nominalVolumeTenthsDb, -960);
            QTRY_VERIFY_WITH_TIMEOUT(audio.outputLevel.leftDb <= -59.9, 5000);
            QVERIFY(audio.inputLevel.leftDb > -20.0);
            deck.session->setNominalVolume(0);
            QTRY_VERIFY_WITH_TIMEOUT(audio.outputLevel.leftDb > -20.0, 5000);
            auto* signal = deck.panel->findChild<QWidget*>(QStringLiteral("editInputSignal"));
            QVERIFY(signal);
            QTest::qWait(500);
            // 4,800 samples are a tenth of a second at 48 kHz: enough to prove that the tone
            // arrives, with room for start-up delays.
            QVERIFY2(pfl.loudSamples() > 4800, "no live tone on the PFL sink");
        }
        // Silence: the readings fall back to the floor.
        gst_element_set_state(tone, GST_STATE_NULL);
        QTRY_VERIFY_WITH_TIMEOUT(
            audio.outputLevel.leftDb <= -59.9 && audio.inputLevel.leftDb <= -59.9, 5000);

        // A second start while the first chain stops is refused, then goes through.
        const PlaylistItemSettings settings = deck.settings(id);
        QString error;
        // The chain from above is still running. The call has to bring it down first, so it
        // refuses and gives its reason in the error text.
        QVERIFY(!audio.start(input, settings, &error));
        QCOMPARE(error, QStringLiteral("The previous EDIT audio input is still stopping or could "
                                       "not stop safely. Retry after it stops."));
        // The comma runs processBus on every try, and the wait goes by the list of pending stops
        // alone. Without that call nothing here would work the list off.
        QTRY_VERIFY_WITH_TIMEOUT((audio.processBus(nullptr), audio.stops.isEmpty()), 10000);
        QVERIFY(audio.start(input, settings, &error));
        QVERIFY(audio.running());

        // The input reported offline silences the item until it is reported back.
        deck.model.setUvcDeviceAvailable(tavrin::liveAudioSourcePath(input), false);
        // The chain is gone as soon as the call returns, without waiting for a tick.
        QVERIFY(!audio.running());
        QCOMPARE(deck.messages.text(), tavrin::uiText("input.audio.offline"));
        // Another wait that must time out: the chain may not come back by itself while the input
        // is away.
        QVERIFY(!QTest::qWaitFor([&] { return audio.running(); }, 300));
        deck.model.setUvcDeviceAvailable(tavrin::liveAudioSourcePath(input), true);
        QCOMPARE(deck.session->lastStatus(), QStringLiteral("Live Audio | Input connected"));
        QTRY_VERIFY_WITH_TIMEOUT(audio.running(), 5000);
    }

    void unknownAudioInputFailsOnThePoll() {
        // Polled here alone, so no controller's tick takes the error first.
        LiveEditAudio audio(std::make_shared<tavrin::EditPflFeed>());
        QString error;
        // Start succeeds even though no such input exists; the failure comes later over the bus,
        // so a caller has to keep polling.
        QVERIFY(audio.start(QStringLiteral("coreaudio-input:tav_nowhere"), {}, &error));
        QVERIFY(error.isEmpty());
        QVERIFY(audio.running());
        // The element's own error outranks the start's failure, which it precedes on the bus.
        QTRY_VERIFY_WITH_TIMEOUT((audio.processBus(&error), !error.isEmpty()), 12000);
        QCOMPARE(error, QString::fromLatin1(tavrin::captureText::kAudioInputMissing));
        // Reporting the error also takes the chain down, and its stop is then worked off like a
        // normal one.
        QVERIFY(!audio.running());
        QTRY_VERIFY_WITH_TIMEOUT((audio.processBus(nullptr), audio.stops.isEmpty()), 10000);
        // An item without audio builds nothing.
        QVERIFY(audio.start(QString(), {}, &error));
        // Success with no chain: an empty input id is a valid choice and not an error.
        QVERIFY(!audio.running());
    }

    void liveItemsFollowTheirSessions() {
        // Declared before the deck so that the fakes outlive the sessions that use them.
        FakeReceivers receivers;
        const QString programPath = QStringLiteral("decklink://4/1/1/0");
        const QString editPath = QStringLiteral("decklink://4/1/2/0");
        Deck deck(QString(), true);
        UvcSourceSessionManager& sessions = *deck.sessions;
        sessions.setRegisteredDevicePaths({programPath, editPath});
        // A program deck holds the channel: the EDIT input on it waits, without sound.
        UvcSourceSessionManager::ProgramSource program;
        // Binding can fail while the session is still coming up, so it is tried again until it
        // succeeds.
        QVERIFY(QTest::qWaitFor(
            [&] {
                QString error;
                return sessions.bindProgramDeck(0, programPath, program, &error);
            },
            15000));
        const quint64 id =
            deck.add(editPath, PlaylistSourceType::Uvc, QStringLiteral("Studio DeckLink"));
        deck.pressEdit(id);
        QCOMPARE(deck.model.editItemId(), id);
        // The EDIT input is selected but suspended while the program deck holds the other path.
        QTRY_VERIFY_WITH_TIMEOUT(sessions.sourceSuspendedForPriority(editPath), 5000);
        const QString paused = QStringLiteral(
            "EDIT input paused: this DeckLink channel is in use by a higher-priority input.");
        QTRY_COMPARE_WITH_TIMEOUT(deck.session->lastStatus(), paused, 5000);
        EditLivePreviewWidget* picture = nullptr;
        for (QWidget* child : deck.panel->findChildren<QWidget*>())
            picture = picture ? picture : dynamic_cast<EditLivePreviewWidget*>(child);
        QVERIFY(picture);
        QVERIFY(picture->liveImage.isNull());
        QCOMPARE(deck.messages.text(), tavrin::uiText("decklink.input_suspended"));
        LiveEditAudio& audio = deck.session->liveEditAudio();
        QVERIFY(!audio.running());
        // Not merely silent: no audio receiver was even asked for while the input waited.
        QCOMPARE(receivers.audioCreated(editPath), 0);

        // Once the deck lets go and the EDIT session runs, the chain starts on the receiver.
        sessions.releaseProgramDeck(0);
        // Nobody presses EDIT again: the release alone lets the waiting input start.
        QTRY_VERIFY_WITH_TIMEOUT(audio.running(), 15000);
        QVERIFY(sessions.sourceAvailable(editPath));
        QCOMPARE(deck.session->lastStatus(), QStringLiteral("EDIT | Studio DeckLink"));
        // Exactly one receiver, so the way from waiting to running didn't start the chain twice.
        QCOMPARE(receivers.audioCreated(editPath), 1);
        // The EDIT branch's frames reach the monitor.
        QTRY_VERIFY_WITH_TIMEOUT(!picture->liveImage.isNull(), 10000);

        // A camera: no mapped input, no chain; a new mapping restarts it with that input.
        const QString camera = QStringLiteral("avfoundation:edit-test-camera");
        const quint64 cameraId = deck.add(camera, PlaylistSourceType::Uvc, QStringLiteral("Cam"));
        deck.pressEdit(cameraId);
        QCOMPARE(deck.session->lastStatus(), QStringLiteral("EDIT | Cam"));
        // The item loads without an error although no audio input belongs to this camera yet.
        QVERIFY(!audio.running());
        QVERIFY(deck.mapping->setAudioDeviceIdFor(camera,
                                                  QStringLiteral("coreaudio-input:tav_nowhere")));
        // Takes the mapping out again however the test ends. The guard goes before the deck, so
        // the store still exists.
        const auto unmap = qScopeGuard([&] { deck.mapping->setAudioDeviceIdFor(camera, {}); });
        // The mapped input doesn't exist. Its error proves that the changed mapping was picked up
        // and a start was tried with it.
        QTRY_COMPARE_WITH_TIMEOUT(deck.messages.text(), tavrin::uiText("uvc.input_error"), 15000);
        QCOMPARE(deck.messages.detail(),
                 QString::fromLatin1(tavrin::captureText::kAudioInputMissing));
        QVERIFY(!audio.running());
    }

    void withoutThePanel() {
        Deck deck;
        const quint64 id = deck.add(support::redClip60());
        deck.select(id);
        // The session was given a plain pointer to the panel and has to notice that it is gone.
        deck.panel.reset();
        // Every step that needs the panel is left out; nothing is loaded without it.
        for (Action action : {Action::EditLoadSelected, Action::EditPlay, Action::EditSetIn,
                              Action::EditToggleStartMode, Action::EditJumpEnd})
            QCOMPARE(deck.registry.dispatch(action, {}).status(), Status::Invoked);
        QCOMPARE(deck.model.editItemId(), quint64(0));
        // The reset works without the panel too, and an item that isn't loaded can still be
        // removed.
        QCOMPARE(deck.registry.execute(Action::EditReset).status(), Status::Invoked);
        QVERIFY(deck.session->prepareForItemRemoval(id));
    }

    void nominalRequestsBypassTheRegistry() {
        Deck deck;
        const quint64 id = deck.add(support::redClip60());
        QVERIFY(deck.loadAndWait(id));
        QSignalSpy requests(&deck.registry, &ControllerOperations::operationAboutToExecute);
        // Sent straight from the panel, and stored by the time the call returns, without waiting
        // for a tick.
        Q_EMIT deck.panel->nominalVolumeRequested(-120);
        QCOMPARE(deck.settings(id).nominalVolumeTenthsDb, -120);
        Q_EMIT deck.panel->nominalDelayRequested(2);
        QCOMPARE(deck.settings(id).nominalAudioDelayFrames, 2);
        Q_EMIT deck.panel->nominalEqRequested(10, 20, 30);
        QCOMPARE(deck.settings(id).nominalEqHighTenthsDb, 30);
        // These requests come in quick runs while a control is dragged; they reach the session
        // without one registry operation per value.
        QCOMPARE(requests.count(), 0);
        // Proves that the spy works: the same kind of change sent through the registry is counted.
        deck.registry.execute(Action::SetEditVolume, -100);
        QCOMPARE(requests.count(), 1);
    }

    void pflPlaysTheEditToneOnItsOwnSink() {
        if (!qEnvironmentVariableIsSet("PULSE_SERVER"))
            QSKIP("No PulseAudio server for this run");
        const QString pflSink = qEnvironmentVariable("TAVRIN_TEST_PULSE_SINK", "tavrin_test_a");
        const QString programSink =
            qEnvironmentVariable("TAVRIN_TEST_PULSE_SINK_B", "tavrin_test_b");
        Deck deck(tavrin::test::buildRoot() + QStringLiteral("/bin"));
        // In place of the audio output coordinator, which answers every request with its switch.
        QObject::connect(deck.session.get(), &EditSessionController::pflRequested,
                         deck.session.get(), &EditSessionController::setPflEnabled);
        const quint64 id = deck.add(support::redClip60());
        QVERIFY(deck.loadAndWait(id));
        deck.session->setPflOutputDeviceId(pflSink);
        EditPflOutput* output = deck.session->pflOutputController();
        // PFL can be switched on once an item is loaded, a device is chosen and the output
        // program's folder is known.
        QVERIFY(output->canEnable());
        auto* pflButton = deck.panel->findChild<QPushButton*>(QStringLiteral("editPflButton"));
        QVERIFY(pflButton);

        const auto playFor = [&](qint64 untilMs) {
            // Plays on from the present position, so the argument is a place in the media and not
            // a length of time.
            QCOMPARE(deck.registry.execute(Action::EditPlay).status(), Status::Invoked);
            QTRY_VERIFY_WITH_TIMEOUT(deck.session->editPlayer().positionMs() >= untilMs, 10000);
            QCOMPARE(deck.registry.execute(Action::EditPause).status(), Status::Invoked);
        };
        {
            SinkRecording pfl(pflSink);
            SinkRecording program(programSink);
            // Both recorders must run before anything plays; a recorder that never started would
            // also show silence on the program sink.
            QVERIFY(pfl.flowing() && program.flowing());
            pflButton->click();
            QTRY_VERIFY_WITH_TIMEOUT(output->enabled(), 10000);
            playFor(1500);
            // The output program has read everything the deck wrote.
            tavrin::pfl::SharedAudio& block = *deck.session->editPlayer().pflFeed()->audio();
            // Equal indices mean that the shared block is empty. Stopping the recorder sooner
            // could cut off the end of the tone.
            QTRY_VERIFY_WITH_TIMEOUT(block.readIndex.load() == block.writeIndex.load(), 5000);
            float programPeak = 1;
            // 1.5 s are about 72,000 left samples. Two thirds of them must be loud, which leaves
            // room for the start and for the zero crossings of the sine.
            QVERIFY2(pfl.loudSamples() > 48000, "no EDIT tone on the PFL sink");
            QCOMPARE(program.loudSamples(&programPeak), 0);
            // A stricter check than the count above, which would overlook a faint leak below 0.1.
            QVERIFY2(programPeak < 0.001f, qPrintable(QString::number(programPeak)));
        }
        pflButton->click();
        QTRY_VERIFY_WITH_TIMEOUT(!output->enabled(), 10000);
        {
            SinkRecording pfl(pflSink);
            QVERIFY(pfl.flowing());
            // What the output took in before the switch plays out first (its playout delay and
            // the server's buffer); the EDIT deck's next play must not reach the sink at all.
            QTRY_VERIFY_WITH_TIMEOUT(pfl.endsQuietFor(200), 10000);
            // Marks the end of what is known to be quiet, so the rest of the earlier tone isn't
            // blamed on the next play.
            const qint64 beforePlay = pfl.recordedBytes();
            // The deck was paused at about 1500 ms, so this plays roughly another 1.3 s.
            playFor(2800);
            // Starts at a value that fails the check, so the test can't pass unless loudSamples
            // fills it in.
            float peak = 1;
            pfl.loudSamples(&peak, beforePlay);
            QVERIFY2(peak < 0.001f, qPrintable(QString::number(peak)));
        }
    }

    void inputSignalHold() {
        EditInputSignalHold hold;
        // A fresh level stands at the floor and lights nothing.
        const EditPlayer::AudioLevel silent;
        EditPlayer::AudioLevel tone;
        tone.leftDb = -6.0;
        // The right channel stays at the floor, so the left one alone has to light the signal
        // lamp.
        tone.rightDb = -60.0;
        EditPlayer::AudioLevel clipped = tone;
        clipped.over = true;
        const auto lamps = [&](const EditPlayer::AudioLevel& level, qint64 now) {
            const EditInputSignalHold::Lamps lit = hold.update(level, now);
            return QPair<bool, bool>(lit.signal, lit.over);
        };
        QCOMPARE(lamps(silent, 1000), qMakePair(false, false));
        QCOMPARE(lamps(clipped, 1000), qMakePair(true, true));
        QCOMPARE(lamps(tone, 1100), qMakePair(true, true));
        // Dark 250 ms after the last reading above the floor; over held 500 ms.
        QCOMPARE(lamps(silent, 1349), qMakePair(true, true));
        // The last tone came at 1100, so the signal goes dark at 1100 + 250 = 1350, and at 1349 it
        // was still lit.
        QCOMPARE(lamps(silent, 1350), qMakePair(false, true));
        QCOMPARE(lamps(silent, 1499), qMakePair(false, true));
        // The over was read at 1000 and ends at 1000 + 500 = 1500. The plain tone at 1100 didn't
        // extend it.
        QCOMPARE(lamps(silent, 1500), qMakePair(false, false));
        hold.update(clipped, 2000);
        // Without the reset both lamps would still be held at 2001.
        hold.reset();
        QCOMPARE(lamps(silent, 2001), qMakePair(false, false));
    }

    void formatTimeText_data() {
        QTest::addColumn<qint64>("ms");
        QTest::addColumn<QString>("text");
        QTest::newRow("negative") << qint64(-5) << QStringLiteral("00:00:00.00");
        // 3,723,450 ms are 1 h, 2 min, 3 s and 450 ms, and the last two digits are hundredths of a
        // second.
        QTest::newRow("mixed") << qint64(3'723'450) << QStringLiteral("01:02:03.45");
        // Hours go on past 99 with a third digit; they neither wrap at a day nor get cut.
        QTest::newRow("hundred hours") << qint64(360'000'000) << QStringLiteral("100:00:00.00");
    }

    void formatTimeText() {
        QFETCH(qint64, ms);
        QFETCH(QString, text);
        QCOMPARE(formatTime(ms), text);
    }

    void scanLogInTheLogFolder() {
        const QString running = tavrin::applicationLogDirectory();
        const QDir folder(running.isEmpty() ? QStandardPaths::writableLocation(
                                                  QStandardPaths::AppLocalDataLocation)
                                                  + QStringLiteral("/logs")
                                            : running);
        QVERIFY(folder.mkpath(QStringLiteral(".")));
        const QString path = folder.filePath(QStringLiteral("tavrin-edit-scan.log"));
        // Starts from no file, so the content read below is this one line.
        QFile::remove(path);
        appendEditScanLog(QStringLiteral("start direction=1 pos=0"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly | QIODevice::Text));
        const QString line = QString::fromUtf8(file.readAll());
        // The writer puts something of its own before the text, so the check covers the end of the
        // line, with the space before and the line break after it.
        QVERIFY2(line.endsWith(QStringLiteral(" start direction=1 pos=0\n")), qPrintable(line));
        file.close();

        // A folder that cannot be made drops the line quietly (the tests may run as root, so a
        // folder below a plain file stands for a read-only one).
        if (!running.isEmpty())
            return;
        QFile::remove(path);
        const QString blocker = QDir(tavrin::test::scratchDirectory()).filePath("not-a-folder");
        QFile plain(blocker);
        // A plain file now has the name that the data path needs as a folder, so nothing can be
        // created below it, even by root.
        QVERIFY(plain.open(QIODevice::WriteOnly));
        plain.close();
        const QByteArray saved = qgetenv("XDG_DATA_HOME");
        // On Linux QStandardPaths takes the data location from this variable, so the log folder
        // now lies below the plain file.
        qputenv("XDG_DATA_HOME", (blocker + QStringLiteral("/data")).toLocal8Bit());
        appendEditScanLog(QStringLiteral("dropped"));
        qputenv("XDG_DATA_HOME", saved);
        // The line must not turn up in the usual place either, and the call came back without an
        // error to handle.
        QVERIFY(!QFile::exists(path));
    }
};

TAVRIN_TEST(TestEditSession)
#include "tst_edit_session.moc"
