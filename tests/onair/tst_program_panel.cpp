#include "audio_routing/vst_service.h"
#include "common/tavrin_test.h"
#include "dual_deck_test_support.h"

#include "frame/controller_skin.h"
#include "frame/ui_language_manager.h"
#include "frame/ui_scale.h"
#include "frame/ui_text.h"
#include "onair/audio_fader_widget.h"
#include "onair/audio_meter_widget.h"
#include "onair/master_eq_window.h"
#include "onair/program_audio_controller.h"
#include "onair/program_panel.h"
#include "operations/controller_operations.h"
#include "player/dual_deck_player.h"
#include "playlist_panel/playlist_view.h"

#include <gst/gst.h>

#include <QAction>
#include <QDir>
#include <QDoubleSpinBox>
#include <QJsonObject>
#include <QLabel>
#include <QMenu>
#include <QMetaMethod>
#include <QPushButton>
#include <QSignalSpy>
#include <QTimer>
#include <QToolButton>
#include <QVariantAnimation>
#include <QtTest>

#include <algorithm>
#include <climits>
#include <cmath>
#include <memory>

using Action = ControllerOperations::Action;
using Status = ControllerOperations::Status;
using tavrin::uiText;

namespace {

template <typename T = QWidget>
T* child(const QObject& parent, const char* name) {
    if (parent.objectName() == QLatin1String(name))
        return dynamic_cast<T*>(const_cast<QObject*>(&parent));
    T* found = parent.findChild<T*>(QLatin1String(name));
    if (!found)
        qWarning("no child %s", name);
    return found;
}

QString labelText(const ProgramPanel& panel, const char* name) {
    return child<QLabel>(panel, name)->text();
}

bool lit(const ProgramPanel& panel, const char* name) {
    return child(panel, name)->property("active").toBool();
}

// The playout side binds the handlers of the actions the panel only guards.
void bindPlayoutStandIns(ControllerOperations& ops, QObject* owner) {
    for (Action action :
         {Action::OffAir, Action::ProgramPlay, Action::ProgramPause, Action::ProgramTogglePlayback,
          Action::ToggleFtb, Action::ToggleDsk, Action::DocumentNext, Action::DocumentPrevious})
        ops.bind(action, owner, [] {});
}

// A text with its argument where the text takes one.
QString filled(const QString& id, const QString& argument) {
    const QString text = uiText(qPrintable(id));
    return text.contains(QLatin1String("%1")) ? text.arg(argument) : text;
}

// Counts the log lines that begin with a prefix, passing every message on.
struct LogCounter {
    static inline QStringList lines;
    static inline QtMessageHandler previous = nullptr;
    LogCounter() {
        lines.clear();
        previous = qInstallMessageHandler(
            [](QtMsgType type, const QMessageLogContext& context, const QString& message) {
                lines.append(message);
                if (previous)
                    previous(type, context, message);
            });
    }
    ~LogCounter() { qInstallMessageHandler(previous); }
    int count(const QString& prefix) const {
        return int(std::count_if(lines.begin(), lines.end(),
                                 [&](const QString& line) { return line.startsWith(prefix); }));
    }
};

}  // namespace

class TestProgramPanel : public QObject {
    Q_OBJECT

    std::unique_ptr<tavrin::UiLanguageManager> language_;

private Q_SLOTS:
    void initTestCase() {
        gst_init(nullptr, nullptr);
        language_ = std::make_unique<tavrin::UiLanguageManager>(QCoreApplication::instance());
        QVERIFY(language_->setLanguage(tavrin::UiLanguage::English));
    }

    void treeSizesSignalsAndOwnRegistry() {
        ProgramPanel panel;
        struct Sized {
            const char* name;
            int width;
            int height;  // -1: only the width is fixed
        };
        const Sized sized[] = {
            {"programControlPanel", 616, -1},
            {"onAirMonitor", 592, 333},
            {"programBackgroundColorButton", 42, 22},
            {"programRemainingTotalModeButton", 48, 19},
            {"programMasterAudioStrip", 224, -1},
            {"operatorTimerControlModule", 224, -1},
            {"offAirButton", 100, 24},
            {"programPlayButton", 100, 24},
            {"ftbButton", 100, 24},
            {"dskOnButton", 100, 24},
            {"programPlaybackRate125Button", 38, 20},
            {"programBgmStopButton", 64, 20},
            {"programBgmSignalIndicator", 28, 18},
            {"programItemInputSignal", 25, 22},
            {"programMasterMute", 25, 22},
            {"programItemEqButton", 34, 20},
            {"programMasterEqButton", 34, 20},
            {"programItemFadeInButton", 34, 20},
            {"programMasterFadeOutDurationSpinBox", 41, 24},
            {"programMasterFadeOutDurationIncreaseButton", 18, 12},
            {"programItemFadeOutControl", 34 + 4 + 41 + 1 + 18, 24},
            {"operatorTimerRemaining", 132, 28},
            {"programItemMeterContainer", 25, -1},
        };
        for (const Sized& entry : sized) {
            QWidget* widget = child(panel, entry.name);
            QVERIFY2(widget, entry.name);
            QCOMPARE(widget->minimumWidth(), entry.width);
            QCOMPARE(widget->maximumWidth(), entry.width);
            if (entry.height >= 0) {
                QCOMPARE(widget->minimumHeight(), entry.height);
                QCOMPARE(widget->maximumHeight(), entry.height);
            }
        }
        QCOMPARE(panel.monitorWindow(), child(panel, "onAirMonitor"));
        QVERIFY(!panel.monitorWindow()->layout());
        QVERIFY(panel.monitorWindow()->testAttribute(Qt::WA_NativeWindow));

        // Hidden and disabled after construction.
        for (const char* name :
             {"programBgmControlModule", "powerPointNavigationPanel", "operatorTimerControlModule",
              "programBgmFader", "programBgmAudioMeter", "programBgmFadeInControl"})
            QVERIFY2(child(panel, name)->isHidden(), name);
        for (const char* name : {"programPlaybackRate100Button", "programItemEqButton",
                                 "programItemDelaySpin", "offAirButton", "programPlayButton"})
            QVERIFY2(!child(panel, name)->isEnabled(), name);
        QVERIFY(child<QPushButton>(panel, "programPlaybackRate100Button")->isChecked());

        const QStringList expected = {"operatorTimerStartRequested",
                                      "operatorTimerPauseRequested",
                                      "operatorTimerResetRequested",
                                      "operatorTimerSettingsRequested",
                                      "playerBackgroundRequested",
                                      "offAirRequested",
                                      "playRequested",
                                      "pauseRequested",
                                      "ftbRequested",
                                      "dskToggleRequested",
                                      "dskPlayRequested",
                                      "dskPauseRequested",
                                      "seekRequested",
                                      "itemVolumeChanged",
                                      "bgmVolumeChanged",
                                      "masterVolumeChanged",
                                      "masterEqChanged",
                                      "itemDelayChanged",
                                      "masterDelayChanged",
                                      "itemEqChanged",
                                      "masterMuteChanged",
                                      "powerPointPreviousRequested",
                                      "powerPointNextRequested",
                                      "playbackRateRequested",
                                      "bgmStopRequested",
                                      "bgmPlayRequested",
                                      "bgmPauseRequested"};
        QStringList signalNames;
        const QMetaObject* meta = panel.metaObject();
        for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
            if (meta->method(i).methodType() == QMetaMethod::Signal)
                signalNames.append(QString::fromLatin1(meta->method(i).name()));
        }
        QCOMPARE(signalNames, expected);

        // Without a registry the panel owns one and its actions are bound there.
        QVERIFY(panel.operations());
        QCOMPARE(panel.operations()->parent(), &panel);
        QCOMPARE(panel.operations()->execute(Action::ResetMasterVolume), Status::Invoked);
        QObject playout;
        bindPlayoutStandIns(*panel.operations(), &playout);
        QCOMPARE(panel.operations()->execute(Action::OffAir), Status::Rejected);

        // A shared registry is used as it is.
        ControllerOperations shared;
        ProgramPanel other(nullptr, &shared);
        QCOMPARE(other.operations(), &shared);
        QCOMPARE(shared.execute(Action::SetMasterVolume, -100), Status::Invoked);
        QCOMPARE(child<AudioFaderWidget>(other, "programMasterFader")->value(), -100);
    }

    void remainingTimer_data() {
        QTest::addColumn<qint64>("ms");
        QTest::addColumn<double>("rate");
        QTest::addColumn<bool>("live");
        QTest::addColumn<bool>("totalMode");
        QTest::addColumn<qint64>("total");  // -1 none, -2 infinite
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("endingSoon");
        QTest::addColumn<bool>("totalText");
        const QString infinity(QChar(0x221E));
        QTest::newRow("5000") << qint64(5000) << 1.0 << false << false << qint64(-1)
                              << "00:00:05.00" << true << false;
        QTest::newRow("5001") << qint64(5001) << 1.0 << false << false << qint64(-1)
                              << "00:00:05.00" << false << false;
        QTest::newRow("0") << qint64(0) << 1.0 << false << false << qint64(-1) << "00:00:00.00"
                           << false << false;
        QTest::newRow("negative") << qint64(-300) << 1.0 << false << false << qint64(-1)
                                  << "00:00:00.00" << false << false;
        QTest::newRow("rate 2") << qint64(10000) << 2.0 << false << false << qint64(-1)
                                << "00:00:05.00" << true << false;
        QTest::newRow("rate 3 rounds up") << qint64(10000) << 3.0 << false << false << qint64(-1)
                                          << "00:00:03.33" << true << false;
        QTest::newRow("100 h") << qint64(100) * 3600000 << 1.0 << false << false << qint64(-1)
                               << "100:00:00.00" << false << false;
        QTest::newRow("live") << qint64(3000) << 1.0 << true << false << qint64(-1) << "Live"
                              << false << false;
        QTest::newRow("total undivided while live")
            << qint64(3000) << 2.0 << true << true << qint64(4000) << "00:00:04.00" << true << true;
        QTest::newRow("total infinite")
            << qint64(3000) << 1.0 << false << true << qint64(-2) << infinity << false << true;
        QTest::newRow("total mode without total")
            << qint64(3000) << 1.0 << false << true << qint64(-1) << "00:00:03.00" << true << false;
        QTest::newRow("total held, mode off") << qint64(62500) << 1.0 << false << false
                                              << qint64(4000) << "00:01:02.50" << false << false;
    }
    void remainingTimer() {
        QFETCH(qint64, ms);
        QFETCH(double, rate);
        QFETCH(bool, live);
        QFETCH(bool, totalMode);
        QFETCH(qint64, total);
        QFETCH(QString, text);
        QFETCH(bool, endingSoon);
        QFETCH(bool, totalText);
        ProgramPanel panel;
        child<QPushButton>(panel, "programRemainingTotalModeButton")->setChecked(totalMode);
        QCOMPARE(panel.totalModeEnabled(), totalMode);
        panel.setPlaybackRate(rate);
        panel.setRemainingTime(ms);
        if (live)
            panel.setRemainingLive();
        if (total == -2)
            panel.setTotalRemainingInfinite();
        else if (total >= 0)
            panel.setTotalRemainingTime(total);
        auto* label = child<QLabel>(panel, "programRemainingTime");
        QCOMPARE(label->text(), text);
        QCOMPARE(label->property("endingSoon").toBool(), endingSoon);
        QCOMPARE(label->accessibleName(), uiText(totalText ? "program.remaining.total_accessible"
                                                           : "program.remaining.accessible")
                                              .arg(text));
    }

    void totalRemainingTransitions() {
        ProgramPanel panel;
        child<QPushButton>(panel, "programRemainingTotalModeButton")->setChecked(true);
        auto* label = child<QLabel>(panel, "programRemainingTime");
        panel.setRemainingTime(9000);
        panel.setTotalRemainingInfinite();
        QCOMPARE(label->text(), QString(QChar(0x221E)));
        // A second call is a no-op; a held value replaces infinite; clearing falls back.
        panel.setTotalRemainingInfinite();
        QCOMPARE(label->text(), QString(QChar(0x221E)));
        panel.setTotalRemainingTime(-50);
        QCOMPARE(label->text(), QStringLiteral("00:00:00.00"));
        panel.clearTotalRemainingTime();
        QCOMPARE(label->text(), QStringLiteral("00:00:09.00"));
        panel.clearTotalRemainingTime();
        QCOMPARE(label->text(), QStringLiteral("00:00:09.00"));
        // The Total toggle redraws at once.
        panel.setTotalRemainingTime(1000);
        child<QPushButton>(panel, "programRemainingTotalModeButton")->setChecked(false);
        QCOMPARE(label->text(), QStringLiteral("00:00:09.00"));
    }

    void fileAndFault() {
        ProgramPanel panel;
        auto* label = child<QLabel>(panel, "onAirFileLabel");
        QCOMPARE(label->textFormat(), Qt::PlainText);
        panel.setProgramFault(QStringLiteral("decoder gone"));
        QCOMPARE(label->text(), QStringLiteral("ON AIR ERROR"));
        QCOMPARE(label->toolTip(), QStringLiteral("decoder gone"));
        QVERIFY(label->property("fault").toBool());
        panel.setFile(QStringLiteral("<b>clip</b>.mov"), QStringLiteral("/media/clip.mov"));
        QCOMPARE(label->text(), QStringLiteral("<b>clip</b>.mov"));
        QVERIFY(!label->property("fault").toBool());
        QCOMPARE(label->accessibleName(),
                 uiText("program.file.current_accessible").arg(QStringLiteral("<b>clip</b>.mov")));
        panel.setProgramFault(QStringLiteral("x"));
        QCOMPARE(label->text(),
                 uiText("program.error.file_label").arg(QStringLiteral("<b>clip</b>.mov")));
        panel.clearFile();
        QCOMPARE(label->text(), QStringLiteral("No file ON AIR"));
    }

    void playbackStateAndSpeed() {
        ProgramPanel panel;
        LogCounter log;
        const QString prefix = QStringLiteral("STATE PROGRAM playback hasMedia=");
        panel.setPlaybackState(true, false);
        panel.setPlaybackState(true, false);
        QCOMPARE(log.count(prefix), 1);
        QVERIFY(log.lines.contains(QStringLiteral("%1 true playing= false").arg(prefix)));
        QVERIFY(lit(panel, "programPauseButton"));
        QVERIFY(!lit(panel, "programPlayButton"));
        panel.setPlaybackState(true, true);
        panel.setPlaybackState(true, true);
        QCOMPARE(log.count(prefix), 2);
        QVERIFY(lit(panel, "programPlayButton"));
        QVERIFY(child(panel, "programItemEqButton")->isEnabled());
        QVERIFY(child(panel, "offAirButton")->isEnabled());

        panel.setFtbButtonActive(true);
        panel.setFtbButtonActive(true);
        QCOMPARE(log.count(QStringLiteral("STATE FTB active=")), 1);
        // The blink while FTB fades lights the button without a change of state.
        for (bool phase : {false, true, false, true})
            panel.setFtbButtonBlink(phase);
        QVERIFY(lit(panel, "ftbButton"));
        QCOMPARE(log.count(QStringLiteral("STATE FTB active=")), 1);
        panel.setFtbButtonBlink(false);
        QVERIFY(!lit(panel, "ftbButton"));
        panel.setFtbButtonActive(false);
        QCOMPARE(log.count(QStringLiteral("STATE FTB active=")), 2);

        // 1.1 matches no button: the 1 button stays checked, REMAIN is divided.
        panel.setRemainingTime(11000);
        panel.setPlaybackRate(1.1);
        QVERIFY(child<QPushButton>(panel, "programPlaybackRate100Button")->isChecked());
        QCOMPARE(labelText(panel, "programRemainingTime"), QStringLiteral("00:00:10.00"));
        for (double bad : {0.0, -1.0, qInf(), qQNaN()})
            panel.setPlaybackRate(bad);
        QCOMPARE(labelText(panel, "programRemainingTime"), QStringLiteral("00:00:10.00"));
        panel.setPlaybackRate(1.0);

        panel.setPlaybackRateControlsEnabled(true);
        QSignalSpy rates(&panel, &ProgramPanel::playbackRateRequested);
        QTest::mouseClick(child<QPushButton>(panel, "programPlaybackRate100Button"),
                          Qt::LeftButton);
        QCOMPARE(rates.count(), 0);
        QTest::mouseClick(child<QPushButton>(panel, "programPlaybackRate200Button"),
                          Qt::LeftButton);
        QCOMPARE(rates.count(), 1);
        QCOMPARE(rates.at(0).at(0).toDouble(), 2.0);

        // Transport guards follow the stored state.
        ControllerOperations& ops = *panel.operations();
        QObject playout;
        bindPlayoutStandIns(ops, &playout);
        QCOMPARE(ops.execute(Action::OffAir), Status::Invoked);
        panel.setPlaybackState(false, false);
        QCOMPARE(ops.execute(Action::OffAir), Status::Rejected);
        QCOMPARE(ops.execute(Action::ProgramTogglePlayback), Status::Rejected);
        panel.setFtbControlsVisible(false);
        QCOMPARE(ops.execute(Action::ToggleFtb), Status::Rejected);
    }

    void documentPresentation_data() {
        QTest::addColumn<bool>("pdf");
        QTest::addColumn<bool>("active");
        QTest::addColumn<int>("page");
        QTest::addColumn<int>("count");
        QTest::addColumn<bool>("busy");
        QTest::addColumn<QString>("position");
        QTest::addColumn<bool>("buttonsEnabled");
        QTest::newRow("pdf page 0") << true << true << 0 << 4 << false << "- / -" << true;
        QTest::newRow("pdf count 0") << true << true << 2 << 0 << false << "- / -" << true;
        QTest::newRow("pdf busy") << true << true << 2 << 4 << true << "2 / 4" << false;
        QTest::newRow("powerpoint busy") << false << true << 2 << 4 << true << "2 / 4" << true;
        QTest::newRow("inactive") << true << false << 2 << 4 << false << "0 / 0" << false;
    }
    void documentPresentation() {
        QFETCH(bool, pdf);
        QFETCH(bool, active);
        QFETCH(int, page);
        QFETCH(int, count);
        QFETCH(bool, busy);
        QFETCH(QString, position);
        QFETCH(bool, buttonsEnabled);
        ProgramPanel panel;
        QObject playout;
        bindPlayoutStandIns(*panel.operations(), &playout);
        panel.setPlaybackState(true, true);
        if (pdf)
            panel.setPdfNavigationState(active, true, true, page, count, busy);
        else
            panel.setPowerPointNavigationState(active, true, true, page, count, busy);
        QCOMPARE(labelText(panel, "powerPointPositionLabel"), position);
        QCOMPARE(child(panel, "powerPointPreviousButton")->isEnabled(), buttonsEnabled);
        QCOMPARE(child(panel, "powerPointNextButton")->isEnabled(), buttonsEnabled);
        QCOMPARE(child(panel, "powerPointNavigationPanel")->isHidden(), !active);
        QCOMPARE(child(panel, "programSeekBar")->isEnabled(), !active);
        QCOMPARE(child(panel, "programPlayButton")->isEnabled(), !active);
        QCOMPARE(labelText(panel, "programControlModuleTitle").isEmpty(), false);
        const auto next = panel.operations()->execute(Action::DocumentNext);
        QCOMPARE(next == Status::Rejected, !active || busy);
    }

    void operatorMonitorStatus() {
        ProgramPanel panel;
        const QString dash(QChar(0x2014));
        QCOMPARE(panel.operatorMonitorStatus(), QStringList({dash, dash, dash, dash, QString()}));
        panel.setPlaybackState(true, false);
        panel.setFile(QStringLiteral("slides.pdf"), QString());
        panel.setRemainingTime(1500);
        panel.setPlaybackRate(0.75);
        panel.setPdfNavigationState(true, true, true, 3, 10, false);
        QStringList status = panel.operatorMonitorStatus();
        QCOMPARE(status.size(), 5);
        QCOMPARE(status.at(0), QStringLiteral("00:00:02.00"));
        QCOMPARE(status.at(1), QStringLiteral("slides.pdf"));
        QCOMPARE(status.at(2), dash);
        QCOMPARE(status.at(3), QStringLiteral("0.75×"));
        QCOMPARE(status.at(4), QStringLiteral("10 / 3"));
        PlaylistItemSettings settings;
        settings.startMode = PlaylistStartMode::Play;
        panel.setEndMode(settings, 0);
        status = panel.operatorMonitorStatus();
        QVERIFY2(status.at(2).startsWith(uiText("common.play") + QStringLiteral(" / ")),
                 qPrintable(status.at(2)));
        QCOMPARE(labelText(panel, "programEndModeValue"),
                 tavrin::formatPlaylistItemEndMode(settings, 0).toUpper());
    }

    void dskTexts_data() {
        QTest::addColumn<bool>("on");
        QTest::addColumn<int>("cue");
        QTest::addColumn<bool>("pending");
        QTest::addColumn<QString>("detail");
        QTest::addColumn<bool>("selection");
        QTest::addColumn<QString>("tooltipId");
        QTest::addColumn<QString>("accessibleId");
        QTest::addColumn<bool>("toggleAllowed");
        QTest::newRow("on") << true << 0 << false << "" << false << "program.dsk.off_tooltip"
                            << "program.dsk.on_accessible" << true;
        QTest::newRow("queued") << false << 1 << true << "" << false << "program.dsk.queued_tooltip"
                                << "program.dsk.queued_accessible" << true;
        QTest::newRow("preparing")
            << false << 1 << false << "" << false << "program.dsk.preparing_tooltip"
            << "program.dsk.preparing_accessible" << true;
        QTest::newRow("error, selection")
            << false << 3 << false << "bad file" << true << "program.dsk.error_tooltip"
            << "program.dsk.retry_accessible" << true;
        QTest::newRow("error") << false << 3 << false << "bad file" << false
                               << "program.dsk.error_tooltip"
                               << "program.dsk.select_accessible" << false;
        QTest::newRow("error without detail, selection")
            << false << 3 << false << "" << true << "program.dsk.send_tooltip"
            << "program.dsk.inactive_ready_accessible" << true;
        QTest::newRow("idle") << false << 0 << false << "" << false << "program.dsk.select_tooltip"
                              << "program.dsk.inactive_accessible" << false;
    }
    void dskTexts() {
        QFETCH(bool, on);
        QFETCH(int, cue);
        QFETCH(bool, pending);
        QFETCH(QString, detail);
        QFETCH(bool, selection);
        QFETCH(QString, tooltipId);
        QFETCH(QString, accessibleId);
        QFETCH(bool, toggleAllowed);
        ProgramPanel panel;
        QObject playout;
        bindPlayoutStandIns(*panel.operations(), &playout);
        const QString name = QStringLiteral("logo");
        panel.setDskCueState(ProgramPanel::DskCueState(cue), name, detail);
        panel.setDskPendingOn(pending);
        panel.setDskSelectionAvailable(selection);
        panel.setDskOn(on);
        auto* button = child<QPushButton>(panel, "dskOnButton");
        const QString argument = tooltipId.contains(QStringLiteral("error")) ? detail : name;
        QCOMPARE(button->toolTip(), filled(tooltipId, argument));
        QCOMPARE(button->accessibleName(), filled(accessibleId, detail));
        QCOMPARE(button->isChecked(), on);
        QCOMPARE(button->isEnabled(), toggleAllowed);
        QCOMPARE(panel.operations()->execute(Action::ToggleDsk) != Status::Rejected, toggleAllowed);
    }

    void dskTransport() {
        ProgramPanel panel;
        panel.setDskOn(true);
        panel.setDskPlaybackState(true, false);
        QVERIFY(!child(panel, "dskPlayButton")->isHidden());
        QVERIFY(!child(panel, "dskPlayButton")->isEnabled());
        QVERIFY(lit(panel, "dskPlayButton"));
        panel.setDskOn(false);
        QVERIFY(child(panel, "dskPlayButton")->isHidden());
        panel.setDskOn(true);
        QVERIFY(!lit(panel, "dskPlayButton"));
        QVERIFY(lit(panel, "dskPauseButton"));
    }

    void bgmModule() {
        ProgramPanel panel;
        auto* module = child(panel, "programBgmControlModule");
        LogCounter log;
        panel.setBgmPresentation(ProgramPanel::BgmPresentationState(7), QStringLiteral("List"),
                                 QString(), QString(), false);
        QVERIFY2(module->accessibleDescription().startsWith(
                     uiText("program.bgm.state.accessible").arg(QStringLiteral("STOPPED"))),
                 qPrintable(module->accessibleDescription()));
        QCOMPARE(labelText(panel, "programBgmItemLabel"), QStringLiteral("No BGM item"));
        panel.setBgmPresentation(ProgramPanel::BgmPresentationState::Playing,
                                 QStringLiteral("List"), QStringLiteral("song"), QString(), false);
        panel.setBgmPresentation(ProgramPanel::BgmPresentationState::Playing,
                                 QStringLiteral("List"), QStringLiteral("song"), QString(), false);
        QCOMPARE(log.count(QStringLiteral("STATE BGM presentation=")), 2);
        QVERIFY(log.lines.contains(
            QStringLiteral("STATE BGM presentation= 2 item= \"song\" detail= \"\"")));
        QCOMPARE(labelText(panel, "programBgmItemLabel"), QStringLiteral("List / song"));
        QVERIFY(lit(panel, "programBgmPlayButton"));

        // F/O blinks on the 300 ms timer while the fade runs.
        auto* timer = panel.findChild<QTimer*>(QStringLiteral("programBgmFadeBlinkTimer"));
        QCOMPARE(timer->interval(), 300);
        panel.setBgmFadePresentation(ProgramPanel::BgmFadeState::FadeOut, false);
        QVERIFY(module->accessibleDescription().contains(QStringLiteral("PLAYING / FADE OUT")));
        QVERIFY(timer->isActive());
        QVERIFY(lit(panel, "programBgmFadeOutButton"));
        QSignalSpy ticks(timer, &QTimer::timeout);
        QVERIFY(ticks.wait());
        QVERIFY(!lit(panel, "programBgmFadeOutButton"));
        QVERIFY(ticks.wait());
        QVERIFY(lit(panel, "programBgmFadeOutButton"));
        QVERIFY(!lit(panel, "programBgmFadeInButton"));
        // Ended at silence: F/O stays lit and the timer stops.
        panel.setBgmFadePresentation(ProgramPanel::BgmFadeState::None, true);
        QVERIFY(!timer->isActive());
        QVERIFY(lit(panel, "programBgmFadeOutButton"));
        QVERIFY(module->accessibleDescription().contains(
            QStringLiteral("PLAYING / FADED OUT (VOLUME 0)")));

        panel.setBgmPresentation(ProgramPanel::BgmPresentationState::Error, QString(),
                                 QStringLiteral("song"), QStringLiteral("gone"), false);
        QVERIFY(module->property("error").toBool());
        QCOMPARE(child(panel, "programBgmItemLabel")->toolTip(), QStringLiteral("gone"));

        // Showing the BGM fader swaps the strip; hiding the controls brings ITEM back.
        panel.setBgmControlsVisible(true);
        child<QPushButton>(panel, "programBgmFaderButton")->setChecked(true);
        QVERIFY(panel.configuredBgmFadeAvailable());
        QVERIFY(child(panel, "programItemFader")->isHidden());
        QVERIFY(!child(panel, "programBgmFader")->isHidden());
        QCOMPARE(labelText(panel, "itemFaderLabel"), QStringLiteral("BGM"));
        panel.setBgmControlsVisible(false);
        QVERIFY(!child(panel, "programItemFader")->isHidden());
        QCOMPARE(labelText(panel, "itemFaderLabel"), QStringLiteral("ITEM"));

        child<QDoubleSpinBox>(panel, "programBgmFadeInDurationSpinBox")->setValue(75.0);
        QCOMPARE(panel.configuredBgmFadeInDurationMs(), 60000);
        QCOMPARE(panel.configuredBgmFadeOutDurationMs(), 3000);
    }

    void returnTimerAndBackground() {
        ProgramPanel panel;
        auto* module = child(panel, "operatorTimerControlModule");
        panel.setOperatorTimerPresentation(
            QJsonObject{{"enabled", true}, {"warning", 1}, {"warningColor", "nonsense"}});
        QCOMPARE(labelText(panel, "operatorTimerRemaining"), QStringLiteral("05:00"));
        QVERIFY(!module->isHidden());
        QVERIFY(!module->styleSheet().contains(QStringLiteral("border-color")));
        panel.setOperatorTimerPresentation(QJsonObject{{"enabled", true},
                                                       {"text", "01:23"},
                                                       {"running", true},
                                                       {"warning", 2},
                                                       {"warningColor", "red"}});
        QCOMPARE(labelText(panel, "operatorTimerRemaining"), QStringLiteral("01:23"));
        QVERIFY(module->styleSheet().contains(QStringLiteral("border-color: #ff0000;")));
        QVERIFY(lit(panel, "operatorTimerStart"));
        QCOMPARE(child<AudioFaderWidget>(panel, "programMasterFader")->minimumHeight(), 140);
        // A long text shrinks the font.
        const double normal = child(panel, "operatorTimerRemaining")->font().pointSizeF();
        panel.setOperatorTimerPresentation(
            QJsonObject{{"enabled", true}, {"text", "1234567890:00:00"}});
        QVERIFY(child(panel, "operatorTimerRemaining")->font().pointSizeF() < normal);
        panel.setOperatorTimerPresentation(QJsonObject{});
        QVERIFY(module->isHidden());
        QCOMPARE(child<AudioFaderWidget>(panel, "programMasterFader")->minimumHeight(), 250);

        panel.setPlayerBackground(QColor(0, 255, 0, 90));
        QCOMPARE(panel.playerBackground(), QColor(0, 255, 0));
        QCOMPARE(child(panel, "programBackgroundColorButton")->toolTip(),
                 QStringLiteral("Player Background Color (#00FF00)"));
        panel.setPlayerBackground(QColor());
        QCOMPARE(panel.playerBackground(), QColor(Qt::black));
        auto* menu = child<QMenu>(panel, "programBackgroundColorMenu");
        QAction* black = menu->actions().at(1);
        QVERIFY(black->isChecked());
        QSignalSpy requested(&panel, &ProgramPanel::playerBackgroundRequested);
        black->trigger();
        QVERIFY(black->isChecked());
        QCOMPARE(requested.count(), 1);
        QCOMPARE(requested.at(0).at(0).value<QColor>(), QColor(Qt::black));
    }

    void volumeActions_data() {
        QTest::addColumn<int>("action");
        QTest::addColumn<QVariantList>("arguments");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("fader");
        QTest::addColumn<int>("value");
        const int set = int(Action::SetMasterVolume);
        QTest::newRow("master 61")
            << set << QVariantList{61} << int(Status::Rejected) << "programMasterFader" << 0;
        QTest::newRow("master -961")
            << set << QVariantList{-961} << int(Status::Rejected) << "programMasterFader" << 0;
        QTest::newRow("master -960")
            << set << QVariantList{-960} << int(Status::Invoked) << "programMasterFader" << -960;
        QTest::newRow("master 60")
            << set << QVariantList{60} << int(Status::Invoked) << "programMasterFader" << 60;
        QTest::newRow("master 64-bit")
            << set << QVariantList{QVariant::fromValue(qint64(10))} << int(Status::InvalidArguments)
            << "programMasterFader" << 0;
        QTest::newRow("item adjust INT_MIN")
            << int(Action::AdjustItemVolume) << QVariantList{INT_MIN} << int(Status::Invoked)
            << "programItemFader" << -960;
        QTest::newRow("item adjust +1000") << int(Action::AdjustItemVolume) << QVariantList{1000}
                                           << int(Status::Invoked) << "programItemFader" << 60;
        QTest::newRow("item adjust INT_MAX")
            << int(Action::AdjustItemVolume) << QVariantList{INT_MAX} << int(Status::Invoked)
            << "programItemFader" << 60;
        QTest::newRow("bgm set -300") << int(Action::SetBgmVolume) << QVariantList{-300}
                                      << int(Status::Invoked) << "programBgmFader" << -300;
        QTest::newRow("bgm reset with argument")
            << int(Action::ResetBgmVolume) << QVariantList{1} << int(Status::InvalidArguments)
            << "programBgmFader" << 0;
    }
    void volumeActions() {
        QFETCH(int, action);
        QFETCH(QVariantList, arguments);
        QFETCH(int, status);
        QFETCH(QString, fader);
        QFETCH(int, value);
        ProgramPanel panel;
        QCOMPARE(panel.operations()->dispatch(Action(action), arguments), Status(status));
        QCOMPARE(panel.findChild<AudioFaderWidget*>(fader)->value(), value);
    }

    void volumeActionsSignalAndDisabledFader() {
        ProgramPanel panel;
        ControllerOperations& ops = *panel.operations();
        QSignalSpy master(&panel, &ProgramPanel::masterVolumeChanged);
        QCOMPARE(ops.execute(Action::SetMasterVolume, -200), Status::Invoked);
        QCOMPARE(master.count(), 1);
        QCOMPARE(master.at(0).at(0).toDouble(), 0.1);
        QCOMPARE(ops.execute(Action::ResetMasterVolume), Status::Invoked);
        QCOMPARE(panel.masterGain(), 1.0);
        child(panel, "programItemFader")->setEnabled(false);
        QCOMPARE(ops.execute(Action::SetItemVolume, -10), Status::Rejected);
        QCOMPARE(ops.execute(Action::AdjustItemVolume, -10), Status::Rejected);
        QCOMPARE(ops.execute(Action::ResetItemVolume), Status::Rejected);
        child(panel, "programMasterMute")->setEnabled(false);
        QSignalSpy mute(&panel, &ProgramPanel::masterMuteChanged);
        QCOMPARE(ops.execute(Action::MasterMute, true), Status::Rejected);
        QCOMPARE(mute.count(), 0);
        child(panel, "programMasterMute")->setEnabled(true);
        QCOMPARE(ops.execute(Action::MasterMute, true), Status::Invoked);
        QCOMPARE(mute.count(), 1);
        QVERIFY(child<QPushButton>(panel, "programMasterMute")->isChecked());
        // The operator's fader input passes through the set action.
        child<AudioFaderWidget>(panel, "programMasterFader")->requestUserValue(-120);
        QCOMPARE(child<AudioFaderWidget>(panel, "programMasterFader")->value(), -120);
        child<AudioFaderWidget>(panel, "programMasterFader")->requestUserValue(500);
        QCOMPARE(child<AudioFaderWidget>(panel, "programMasterFader")->value(), -120);
    }

    void manualFades() {
        ProgramPanel panel;
        ControllerOperations& ops = *panel.operations();
        auto* animation =
            panel.findChild<QVariantAnimation*>(QStringLiteral("programManualFadeAnimation"));
        auto* item = child<AudioFaderWidget>(panel, "programItemFader");
        auto* master = child<AudioFaderWidget>(panel, "programMasterFader");
        for (const char* name :
             {"programItemFadeInDurationSpinBox", "programItemFadeOutDurationSpinBox",
              "programMasterFadeOutDurationSpinBox"})
            child<QDoubleSpinBox>(panel, name)->setValue(0.1);
        QSignalSpy finished(animation, &QVariantAnimation::finished);

        // The item fade-in returns to the item's own level, not to 0 dB.
        panel.setItemFaderValue(-60);
        QCOMPARE(ops.execute(Action::ItemFadeOut), Status::Invoked);
        QCOMPARE(animation->duration(), 100);
        QVERIFY(lit(panel, "programItemFadeOutButton"));
        QVERIFY(finished.wait());
        QCOMPARE(item->value(), -960);
        QVERIFY(!lit(panel, "programItemFadeOutButton"));
        QCOMPARE(ops.execute(Action::ItemFadeIn), Status::Invoked);
        QVERIFY(finished.wait());
        QCOMPARE(item->value(), -60);
        QCOMPARE(panel.manualFadeTarget(), ProgramPanel::ManualFadeTarget::None);

        // The operator's fade keeps the automatic fade away until the next item.
        QVERIFY(panel.itemFaderOverridden());
        panel.setItemFadeProgress(0.0);
        QCOMPARE(item->value(), -60);
        panel.setItemFaderValue(0);
        panel.setItemFadeProgress(0.5);
        QCOMPARE(item->linearGain(), std::pow(10.0, -60 / 200.0));

        // 60 s lasts 60,000 ms; a master fade-out stops the running item fade-in.
        child<QDoubleSpinBox>(panel, "programItemFadeInDurationSpinBox")->setValue(60.0);
        panel.setItemFaderValue(-960);
        panel.setItemFaderValue(0);
        QCOMPARE(ops.execute(Action::ItemFadeOut), Status::Invoked);
        QVERIFY(finished.wait());
        QCOMPARE(ops.execute(Action::ItemFadeIn), Status::Invoked);
        QCOMPARE(animation->duration(), 60000);
        QVERIFY(lit(panel, "programItemFadeInButton"));
        QCOMPARE(ops.execute(Action::MasterFadeOut), Status::Invoked);
        const int itemStopped = item->value();
        QVERIFY(!lit(panel, "programItemFadeInButton"));
        QVERIFY(lit(panel, "programMasterFadeOutButton"));
        QCOMPARE(panel.manualFadeTarget(), ProgramPanel::ManualFadeTarget::Master);
        QVERIFY(finished.wait());
        QCOMPARE(item->value(), itemStopped);
        QVERIFY(panel.masterFaderAtSilence());

        // A set action on the master fader ends a running master fade.
        child<QDoubleSpinBox>(panel, "programMasterFadeInDurationSpinBox")->setValue(60.0);
        QCOMPARE(ops.execute(Action::MasterFadeIn), Status::Invoked);
        QCOMPARE(ops.execute(Action::SetMasterVolume, -100), Status::Invoked);
        QCOMPARE(panel.manualFadeTarget(), ProgramPanel::ManualFadeTarget::None);
        QVERIFY(!lit(panel, "programMasterFadeInButton"));
        QCOMPARE(master->value(), -100);
        // So does a press on the fader.
        QCOMPARE(ops.execute(Action::MasterFadeIn), Status::Invoked);
        QTest::mousePress(master, Qt::RightButton);
        QCOMPARE(panel.manualFadeTarget(), ProgramPanel::ManualFadeTarget::Master);
        QTest::mousePress(master, Qt::LeftButton, {}, master->faderCapRect().center());
        QTest::mouseRelease(master, Qt::LeftButton, {}, master->faderCapRect().center());
        QCOMPARE(panel.manualFadeTarget(), ProgramPanel::ManualFadeTarget::None);

        // Item fades and the item EQ wait for the ITEM fader and for media.
        QCOMPARE(ops.execute(Action::OpenItemEq), Status::Rejected);
        panel.setBgmControlsVisible(true);
        child<QPushButton>(panel, "programBgmFaderButton")->setChecked(true);
        QCOMPARE(ops.execute(Action::ItemFadeIn), Status::Rejected);
        QCOMPARE(ops.execute(Action::ItemFadeOut), Status::Rejected);
        panel.setPlaybackState(true, true);
        QCOMPARE(ops.execute(Action::OpenItemEq), Status::Rejected);
        QCOMPARE(ops.execute(Action::MasterFadeOut), Status::Invoked);
        QCOMPARE(ops.execute(Action::MasterFadeOut, 1), Status::InvalidArguments);
    }

    void eqWindows() {
        ProgramPanel panel;
        ControllerOperations& ops = *panel.operations();
        QSignalSpy masterEq(&panel, &ProgramPanel::masterEqChanged);
        QCOMPARE(ops.execute(Action::OpenMasterEq), Status::Invoked);
        auto* window = child<tavrin::MasterEqWindow>(panel, "programMasterEqWindow");
        QVERIFY(window->isVisible());
        auto* high = child<QDial>(*window, "programMasterEqHIGHDial");
        QCOMPARE(high->minimum(), -30);
        QCOMPARE(high->maximum(), 30);
        high->triggerAction(QAbstractSlider::SliderSingleStepAdd);
        QCOMPARE(masterEq.count(), 1);
        QCOMPARE(masterEq.at(0).at(2).toDouble(), 0.5);
        QCOMPARE(panel.masterEqGains()[2], 0.5);
        QCOMPARE(high->toolTip(), QStringLiteral("+0.5 dB"));
        QVERIFY(child(panel, "programMasterEqButton")->property("eqAdjusted").toBool());
        child<QDial>(*window, "programMasterEqLOWDial")->setValue(-7);
        QCOMPARE(panel.masterEqGains()[0], -3.5);
        masterEq.clear();
        QTest::mouseClick(child<QPushButton>(*window, "programMasterEqResetButton"),
                          Qt::LeftButton);
        QCOMPARE(masterEq.count(), 1);
        QCOMPARE(masterEq.at(0), QVariantList({QVariant(0.0), QVariant(0.0), QVariant(0.0)}));
        QCOMPARE(high->value(), 0);
        QVERIFY(!child(panel, "programMasterEqButton")->property("eqAdjusted").toBool());

        // The item EQ: opens with media; its changes count only while media is shown.
        panel.setPlaybackState(true, true);
        panel.setItemEqGains({10, 0, -20});
        QVERIFY(child(panel, "programItemEqButton")->property("eqAdjusted").toBool());
        QCOMPARE(ops.execute(Action::OpenItemEq), Status::Invoked);
        auto* itemWindow =
            dynamic_cast<tavrin::EqualizerEditor*>(child<QWidget>(panel, "programItemEqWindow"));
        QVERIFY(itemWindow);
        QCOMPARE(itemWindow->gains(), (tavrin::EqGains{10, 0, -20}));
        QSignalSpy itemEq(&panel, &ProgramPanel::itemEqChanged);
        itemWindow->dial(0)->triggerAction(QAbstractSlider::SliderSingleStepAdd);
        QCOMPARE(itemEq.count(), 1);
        panel.setPlaybackState(false, false);
        QVERIFY(!itemWindow->isEnabled());

        // Plug-ins switched off: the buttons lose the plug-in tooltips they showed.
        auto* masterButton = child<QPushButton>(panel, "programMasterEqButton");
        auto* itemButton = child<QPushButton>(panel, "programItemEqButton");
        masterButton->setToolTip("MASTER VST3 / Active");
        itemButton->setToolTip("ITEM VST3 / Active");
        QVERIFY(tavrin::VstService::instance()->setEnabled(false));
        QCOMPARE(masterButton->text(), QStringLiteral("EQ"));
        QCOMPARE(masterButton->toolTip(), uiText("program.eq.flat"));
        QCOMPARE(itemButton->toolTip(),
                 uiText("item.eq.title") + QStringLiteral(" / ") + uiText("item.eq.adjusted"));
    }

    void focusOrder() {
        ProgramPanel panel;
        // The next widget that takes focus by Tab.
        auto next = [&](const char* name) {
            QWidget* widget = child(panel, name)->nextInFocusChain();
            while (!(widget->focusPolicy() & Qt::TabFocus))
                widget = widget->nextInFocusChain();
            return widget->objectName();
        };
        QCOMPARE(next("dskPlayButton"), QStringLiteral("dskPauseButton"));
        QCOMPARE(next("operatorTimerReset"), QStringLiteral("offAirButton"));
        QCOMPARE(next("programPauseButton"), QStringLiteral("ftbButton"));
        QCOMPARE(next("programSeekBar"), QStringLiteral("programRemainingTotalModeButton"));
        QCOMPARE(next("programMasterMute"), QStringLiteral("programItemFadeInButton"));
        QCOMPARE(next("programMasterFadeOutDurationDecreaseButton"), QStringLiteral("dskOnButton"));
    }

    void japaneseChangesTextsNotState() {
        ProgramPanel panel;
        panel.setFile(QStringLiteral("clip.mov"), QString());
        panel.setRemainingLive();
        panel.setBgmControlsVisible(true);
        child<QPushButton>(panel, "programBgmFaderButton")->setChecked(true);
        panel.setPlaybackRate(2.0);
        QVERIFY(language_->setLanguage(tavrin::UiLanguage::Japanese));
        const auto restore = qScopeGuard([this] {
            QVERIFY(language_->setLanguage(tavrin::UiLanguage::English));
            QCoreApplication::sendPostedEvents();
        });
        // The language change reaches the widgets as a posted event.
        QCoreApplication::sendPostedEvents();
        QCOMPARE(labelText(panel, "programRemainingTime"), uiText("common.live"));
        QVERIFY(labelText(panel, "programRemainingTime") != QStringLiteral("Live"));
        QCOMPARE(child<QPushButton>(panel, "programBgmFaderButton")->text(),
                 uiText("program.bgm.show_item_fader"));
        QCOMPARE(labelText(panel, "itemFaderLabel"), QStringLiteral("BGM"));
        QCOMPARE(child<QPushButton>(panel, "offAirButton")->text(), uiText("program.off_air"));
        QCOMPARE(child(panel, "onAirFileLabel")->accessibleName(),
                 uiText("program.file.current_accessible").arg(QStringLiteral("clip.mov")));
        QCOMPARE(child(panel, "programMasterMute")->toolTip(), uiText("program.mute.tooltip"));
        QCOMPARE(child(panel, "programItemFadeInDurationSpinBox")->accessibleName(),
                 uiText("program.manual_fade_duration.accessible")
                     .arg(uiText("program.item"), uiText("edit.fade_in")));
        QCOMPARE(child(panel, "programBgmFadeOutButton")->toolTip(),
                 QStringLiteral("BGM %1").arg(uiText("edit.fade_out")));
        // No state moved.
        QCOMPARE(labelText(panel, "onAirFileLabel"), QStringLiteral("clip.mov"));
        QVERIFY(child<QPushButton>(panel, "programPlaybackRate200Button")->isChecked());
        QVERIFY(panel.bgmFaderShown());
    }

    void hardwareSkinGrab() {
        QString error;
        QVERIFY2(tavrin::applyControllerSkin(*qApp, u"hardware", &error), qPrintable(error));
        ProgramPanel panel;
        panel.resize(panel.width(), 1000);
        panel.setFile(QStringLiteral("opening-title.mov"), QString());
        panel.setPlaybackState(true, true);
        panel.setRemainingTime(4200);
        panel.setDskSelectionAvailable(true);
        panel.setOperatorTimerPresentation(QJsonObject{{"enabled", true}, {"text", "03:12"}});
        panel.show();
        QVERIFY(QTest::qWaitForWindowExposed(&panel));
        const QImage image = panel.grab().toImage();
        QVERIFY(!image.isNull());
        const QString directory =
            QDir::cleanPath(tavrin::test::buildRoot() + QStringLiteral("/../screenshots"));
        QVERIFY(QDir().mkpath(directory));
        QVERIFY(image.save(directory + QStringLiteral("/onair-panel-hardware.png")));
    }
};

TAVRIN_TEST(TestProgramPanel)
#include "tst_program_panel.moc"
