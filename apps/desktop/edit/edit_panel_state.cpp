// How the EDIT session presents its state in the panel: editor values and locks, the IN/OUT
// time fields, the GOTO and repeat lists, statuses, transport lamps, meter, SIG, PFL and file.
// Every fill blocks the signals of the controls it touches, so only operator input reaches the
// panel's request signals.

#include "edit/edit_live_preview_widget.h"
#include "edit/edit_panel.h"
#include "edit/edit_panel_internal.h"
#include "frame/ui_text.h"
#include "frame/user_info_center.h"
#include "onair/audio_fader_widget.h"
#include "onair/audio_meter_widget.h"
#include "onair/range_marker_slider.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QStackedLayout>
#include <QStandardItemModel>

#include <array>
#include <utility>

using tavrin::uiText;
using tavrin::edit_panel::restyle;
using tavrin::edit_panel::setButtonActive;

namespace {

// Known English error sentences of the EDIT session and the text ids shown in their place.
constexpr std::array<std::pair<const char*, const char*>, 31> kStatusTexts{{
    {"Could not create the EDIT player (ON AIR will continue)", "edit.error.player_create"},
    {"Could not unload the item from EDIT.", "edit.error.unload"},
    {"Could not go to the EDIT In point.", "edit.error.go_in"},
    {"Could not go to the EDIT Out point.", "edit.error.go_out"},
    {"Could not determine the EDIT end position.", "edit.error.end_position"},
    {"The EDIT player is unavailable (ON AIR will continue)", "edit.error.player_unavailable"},
    {"The file to load into EDIT could not be found.", "edit.error.file_missing"},
    {"Failed to load the file into EDIT.", "edit.error.load"},
    {"The In/Out points of an item currently on air cannot be changed.",
     "edit.error.points_locked"},
    {"Could not determine the current EDIT position.", "edit.error.current_position"},
    {"Set the In/Out point within the media duration.", "edit.error.point_outside_media"},
    {"Set the In point before the Out point and the end of the media.", "edit.error.in_order"},
    {"Set the Out point after the In point.", "edit.error.out_order"},
    {"Could not save the In/Out point.", "edit.error.save_points"},
    {"Could not save the Start Mode.", "edit.error.save_start_mode"},
    {"Could not save the End Mode.", "edit.error.save_end_mode"},
    {"Could not save the GOTO destination.", "edit.error.save_goto_target"},
    {"Could not save the repeat options.", "edit.error.save_repeat_options"},
    {"Could not save the fade-in settings.", "edit.error.save_fade_in"},
    {"Could not save the fade-out settings.", "edit.error.save_fade_out"},
    {"Could not save the end crossfade settings.", "edit.error.save_end_crossfade"},
    {"Could not save the nominal volume.", "edit.error.save_nominal"},
    {"EDIT Play failed.", "edit.error.play"},
    {"EDIT Pause failed.", "edit.error.pause"},
    {"Failed to stop EDIT.", "edit.error.stop"},
    {"Could not determine the EDIT scan position.", "edit.error.scan_position"},
    {"Failed to prepare EDIT for rewind.", "edit.error.prepare_rewind"},
    {"EDIT scan failed.", "edit.error.scan"},
    {"Failed to restore normal EDIT playback.", "edit.error.restore_playback"},
    {"EDIT seek failed.", "edit.error.seek"},
    {"EDIT ERROR | Only EDIT playback was stopped", "edit.error.playback_only_stopped"},
}};

// Hours (one to six digits), minutes, seconds and hundredths.
const QRegularExpression& timePattern() {
    // Built on the first call and shared by later ones. Limiting hours to six digits keeps the
    // later conversion small: 999999 hours is about 3.6e12 ms, far inside 64 bits.
    static const QRegularExpression pattern(
        QStringLiteral("^(\\d{1,6}):([0-5]\\d):([0-5]\\d)\\.(\\d{2})$"));
    return pattern;
}

// Cuts to hundredths instead of rounding: 3723456 ms becomes "01:02:03.45". Negative times show as
// zero. The result has the shape timePattern() accepts, so a shown time can be edited and read
// back.
QString formatEditPointTime(long long ms) {
    if (ms < 0)
        ms = 0;
    // Pads to two digits but never cuts, so 100 hours stays "100".
    const auto field = [](long long value) {
        return QString::number(value).rightJustified(2, '0');
    };
    return QStringLiteral("%1:%2:%3.%4")
        .arg(field(ms / 3600000), field((ms / 60000) % 60), field((ms / 1000) % 60),
             field((ms / 10) % 100));
}

// "P%1-%2  %3" split once into literal pieces and markers, so that filling the GOTO list with
// every item of every playlist does not parse the pattern once per item.
class GotoEntryFormat {
public:
    // Each marker is stored after the literal text before it, which may be empty, and the tail
    // follows the last marker. The sample pattern gives "P", 1, "-", 2, two spaces, 3 and an empty
    // tail. Pieces hold offsets into pattern_, not pointers, so they stay valid when the object is
    // copied.
    explicit GotoEntryFormat(const QString& pattern) : pattern_(pattern) {
        qsizetype literalStart = 0;
        for (qsizetype i = 0; i + 1 < pattern_.size(); ++i) {
            const QChar marker = pattern_.at(i + 1);
            // A '%' not followed by 1, 2 or 3 stays in the current literal, because literalStart
            // does not move.
            if (pattern_.at(i) != QLatin1Char('%') || marker < QLatin1Char('1')
                || marker > QLatin1Char('3'))
                continue;
            pieces_.append({literalStart, i - literalStart, 0});
            pieces_.append({0, 0, marker.digitValue()});
            // The next literal starts after the digit; the extra step of i keeps that digit from
            // being examined again.
            literalStart = i + 2;
            ++i;
        }
        pieces_.append({literalStart, pattern_.size() - literalStart, 0});
    }

    // The display name is appended as it is, so a name that itself contains "%1" is not
    // substituted a second time, as it could be with chained arg() calls.
    QString text(const PlaylistItemState& item) const {
        QString out;
        out.reserve(pattern_.size() + item.displayName.size() + 16);
        for (const Piece& piece : pieces_) {
            if (piece.marker == 0)
                out.append(QStringView(pattern_).mid(piece.start, piece.length));
            else if (piece.marker == 1)
                appendNumber(out, item.playlistNumber, 1);
            else if (piece.marker == 2)
                appendNumber(out, item.itemNumber, 3);
            else
                out.append(item.displayName);
        }
        return out;
    }

private:
    struct Piece {
        qsizetype start;
        qsizetype length;
        int marker;  // 0 for a literal piece
    };

    // Digits are written from the back of a local buffer, which avoids a temporary string for each
    // number. The width is a minimum: with width 3, 7 gives "007" and 1234 stays "1234". A 32-bit
    // value needs at most ten digits, so 16 places suffice for the widths used here.
    static void appendNumber(QString& out, qint32 value, int width) {
        if (value < 0) {
            out.append(QString::number(value).rightJustified(width, QLatin1Char('0')));
            return;
        }
        char16_t digits[16];
        int first = 16;
        quint32 rest = quint32(value);
        // The body runs at least once, so that zero still yields a digit.
        do {
            digits[--first] = char16_t(u'0' + rest % 10);
            rest /= 10;
        } while (rest != 0);
        while (16 - first < width)
            digits[--first] = u'0';
        out.append(QStringView(digits + first, 16 - first));
    }

    QString pattern_;
    QList<Piece> pieces_;
};

// An entry of the GOTO list holding its text and item id itself: the list holds every item of
// every playlist and is rebuilt on each presentation, so each entry costs one allocation.
class GotoEntry : public QStandardItem {
public:
    // An id of 0 marks the placeholder row, which stands for no target.
    GotoEntry(QString text, quint64 itemId) : text_(std::move(text)), itemId_(itemId) {}

    // Qt::UserRole is the role QComboBox::itemData() reads by default, which is how
    // selectGotoTarget() gets the id back. Roles not held here stay with the base class.
    QVariant data(int role) const override {
        if (role == Qt::DisplayRole || role == Qt::EditRole)
            return text_;
        if (role == Qt::UserRole)
            return QVariant::fromValue(itemId_);
        return QStandardItem::data(role);
    }

    // Changes to an entry already in the list arrive here, for example through
    // QComboBox::setItemText(). The base class does not see text and id being stored, so the
    // change has to be announced here or the view would keep the old text.
    void setData(const QVariant& value, int role) override {
        if (role == Qt::DisplayRole || role == Qt::EditRole) {
            text_ = value.toString();
            emitDataChanged();
        } else if (role == Qt::UserRole) {
            itemId_ = value.value<quint64>();
            emitDataChanged();
        } else {
            QStandardItem::setData(value, role);
        }
    }

private:
    QString text_;
    quint64 itemId_;
};

// Used both when the list is rebuilt and when one entry is updated in place, so the two read
// alike.
const QString& offlineSuffix() {
    static const QString suffix = QStringLiteral(" [MEDIA OFFLINE]");
    return suffix;
}

// Qt repaints a spin box on every value set, the same value too: a value is set only where the
// box would show something new (a text typed and not yet taken is put back as before).
void showValue(QDoubleSpinBox* box, double value) {
    // The comparison uses the value as the box would round it. With two decimals, 1.234 reads
    // "1.23", and a box already holding 1.23 is left alone although the numbers differ.
    const QString text = box->textFromValue(value);
    if (box->cleanText() != text || box->value() != box->valueFromText(text))
        box->setValue(value);
}

// QSpinBox keeps its text conversion to itself; it is named here through a derived class.
struct SpinBoxText : QSpinBox {
    using QSpinBox::textFromValue;
};

// The using-declaration only opens access: the member still belongs to QSpinBox, so the pointer
// can be applied to a plain QSpinBox and no cast to SpinBoxText is needed. The call remains
// virtual.
void showValue(QSpinBox* box, int value) {
    if (box->value() != value || box->cleanText() != (box->*&SpinBoxText::textFromValue)(value))
        box->setValue(value);
}

// The property remembers what the panel itself wrote. commitEditPointTime() compares against it to
// tell an operator's edit from an untouched field, so point texts must be set through this
// function.
void setPointText(QLineEdit* field, const QString& text) {
    field->setText(text);
    field->setProperty("displayedPointText", text);
}

}  // namespace

// Items and offline ids are stored first, because rebuilding the GOTO list reads both.
void EditPanel::setEditorState(const std::optional<PlaylistItemSettings>& settings,
                               bool pointsEditable, bool settingsEditable,
                               const QList<PlaylistItemState>& items,
                               const QSet<quint64>& offlineItemIds, bool liveSource) {
    itemStates_ = items;
    offlineItemIds_ = offlineItemIds;
    applyEditorSettings(settings, pointsEditable, settingsEditable, liveSource, true);
}

// Keeps the items and offline ids last given and only moves the GOTO selection, which spares the
// rebuild. When the items themselves change, setEditorState() is needed.
void EditPanel::setEditorSettings(const std::optional<PlaylistItemSettings>& settings,
                                  bool pointsEditable, bool settingsEditable, bool liveSource) {
    applyEditorSettings(settings, pointsEditable, settingsEditable, liveSource, false);
}

// Fills the values, then sets the locks, then refreshes the displays derived from both. Without
// settings the controls show the defaults of PlaylistItemSettings; the locks still come from the
// flags alone, so the caller has to pass them as false to lock an empty editor.
void EditPanel::applyEditorSettings(const std::optional<PlaylistItemSettings>& settings,
                                    bool pointsEditable, bool settingsEditable, bool liveSource,
                                    bool newTargets) {
    // Stored before anything else, since the time fields and the IN/OUT lamps refreshed at the end
    // read this member and not the local copy.
    editorSettings_ = settings;
    const PlaylistItemSettings s = settings.value_or(PlaylistItemSettings{});
    const PlaylistEndMode end = s.endMode;
    const PlaylistRepeatEndMode repeatEnd = s.repeatEndMode;

    // Checked states set directly: clicked never fires on them.
    startPause_->setChecked(s.startMode == PlaylistStartMode::Pause);
    startPlay_->setChecked(s.startMode == PlaylistStartMode::Play);
    endStop_->setChecked(end == PlaylistEndMode::Stop);
    endPause_->setChecked(end == PlaylistEndMode::Pause);
    endRepeat_->setChecked(end == PlaylistEndMode::Repeat);
    endNext_->setChecked(end == PlaylistEndMode::Next);
    endGoto_->setChecked(end == PlaylistEndMode::Goto);

    // Remembers whether the fader's value changes while its signals are blocked, so that its
    // description can be refreshed afterwards.
    bool faderMoved = false;
    {
        const QSignalBlocker b1(fadeIn_), b2(fadeOut_), b3(crossfade_), b4(fadeInDuration_),
            b5(fadeOutDuration_), b6(crossfadeDuration_), b7(repeatCount_), b8(repeatEndModeCombo_),
            b9(nominalFader_);
        fadeIn_->setChecked(s.fadeInEnabled);
        showValue(fadeInDuration_, double(s.fadeInDurationMs) / 1000.0);
        fadeOut_->setChecked(s.fadeOutEnabled);
        showValue(fadeOutDuration_, double(s.fadeOutDurationMs) / 1000.0);
        crossfade_->setChecked(s.endCrossfadeEnabled);
        showValue(crossfadeDuration_, double(s.endCrossfadeDurationMs) / 1000.0);
        showValue(repeatCount_, s.repeatCount);
        // This call places its own blocker on the same combo box. Nested blockers restore the
        // state they found, so the combo box stays blocked until the end of this scope.
        selectRepeatEndMode(repeatEnd);
        // Compared before the value is set, because the old position is lost afterwards.
        faderMoved = nominalFader_->value() != s.nominalVolumeTenthsDb;
        nominalFader_->setValue(s.nominalVolumeTenthsDb);
        {
            const QSignalBlocker delayBlocker(nominalDelay_);
            showValue(nominalDelay_, s.nominalAudioDelayFrames);
        }

        const tavrin::EqGains eq{s.nominalEqLowTenthsDb, s.nominalEqMidTenthsDb,
                                 s.nominalEqHighTenthsDb};
        // The button is redrawn only for a real change of gains, while an existing EQ editor is
        // given the gains on every pass.
        if (eq != nominalEq_) {
            nominalEq_ = eq;
            tavrin::updateEqButton(eqButton_, nominalEq_, "edit.eq.title");
        }
        if (eqEditor_)
            eqEditor_->setGains(nominalEq_);
        // Rebuilding the list is the costly path and is taken only with a new set of items;
        // otherwise the matching row is looked up.
        if (newTargets)
            updateGotoTargetItems(s.gotoTargetItemId);
        else
            selectGotoTarget(s.gotoTargetItemId);

        const bool P = pointsEditable;
        const bool Se = settingsEditable;
        const bool L = liveSource;
        // An end crossfade needs something to follow the item, so Stop and Pause lock it whatever
        // the other flags say.
        const bool endFollows = end == PlaylistEndMode::Repeat || end == PlaylistEndMode::Next
                                || end == PlaylistEndMode::Goto;
        // The point controls follow pointsEditable alone; neither settingsEditable nor a live
        // source affects them.
        for (QWidget* widget : {static_cast<QWidget*>(setIn_), static_cast<QWidget*>(setOut_),
                                static_cast<QWidget*>(inTime_), static_cast<QWidget*>(outTime_)})
            widget->setEnabled(P);
        // A live source locks the start and end modes and, below, fade-out, crossfade, GOTO,
        // repeat options and audio delay. Fade-in, nominal volume and EQ stay open to it.
        for (QPushButton* button :
             {startPause_, startPlay_, endStop_, endPause_, endRepeat_, endNext_, endGoto_})
            button->setEnabled(Se && !L);
        fadeIn_->setEnabled(Se);
        // A duration can be edited only while its own switch is on; the switch stays available so
        // that it can be turned on.
        fadeInEditor_.container->setEnabled(Se && s.fadeInEnabled);
        fadeOut_->setEnabled(Se && !L);
        fadeOutEditor_.container->setEnabled(Se && !L && s.fadeOutEnabled);
        const bool crossfadeAllowed = Se && !L && endFollows;
        crossfade_->setEnabled(crossfadeAllowed);
        crossfadeEditor_.container->setEnabled(crossfadeAllowed && s.endCrossfadeEnabled);
        // The destination matters in two cases: the end mode is Goto, or it is Repeat and the
        // repeats end with Goto. With Repeat and Next as the repeat end, the list is locked though
        // a stored target remains selected.
        const bool gotoAllowed =
            Se && !L
            && (end == PlaylistEndMode::Goto
                || (end == PlaylistEndMode::Repeat && repeatEnd == PlaylistRepeatEndMode::Goto));
        gotoLabel_->setEnabled(gotoAllowed);
        gotoCombo_->setEnabled(gotoAllowed);
        const bool repeatAllowed = Se && !L && end == PlaylistEndMode::Repeat;
        for (QWidget* widget :
             {static_cast<QWidget*>(repeatOptionLabel_), static_cast<QWidget*>(repeatCountLabel_),
              repeatCountEditor_.container, static_cast<QWidget*>(repeatEndModeLabel_),
              static_cast<QWidget*>(repeatEndModeCombo_)})
            widget->setEnabled(repeatAllowed);
        nominalFader_->setEnabled(Se);
        eqButton_->setEnabled(Se);
        nominalDelay_->setEnabled(Se && !L);
        settingsEditable_ = Se;

        // An open EQ editor is hidden when there are no settings, since its gains would then
        // belong to no item.
        if (eqEditor_) {
            eqEditor_->setEnabled(Se);
            if (!settings)
                eqEditor_->hide();
        }
        // The test is on settings and not on s, whose defaults would otherwise draw markers for an
        // item that does not exist.
        if (settings)
            seekBar_->setRangeMarkers(s.inPointMs, s.outPointMs);
        else
            seekBar_->clearRangeMarkers();
    }
    // The fader describes its value from its own value signal, which was held back above.
    if (faderMoved)
        nominalFader_->updateValueDescription();
    updateEditPointTimeDisplays();
    updateEditPointButtonAppearance();
}

// Only errors are shown; any other status just drops the stored detail. The detail serves one
// message at most, so it has to be set again before each error that needs it.
void EditPanel::setStatus(const QString& text, bool error) {
    if (!userInfoCenter_ || !error) {
        statusDetail_.clear();
        return;
    }
    // The whole sentence has to match. The overload called here shows the localized text and
    // clears the detail, so nothing is left to do after it.
    for (const auto& [english, id] : kStatusTexts) {
        if (text == QLatin1String(english)) {
            setStatus(tavrin::LocalizedText(id), true);
            return;
        }
    }
    // An unknown sentence is shown as it came, less one prefix, as the title already says EDIT.
    // The order matters: "EDIT " also begins the two longer prefixes, and tested first it would
    // turn "EDIT | Busy" into "| Busy".
    QString shown = text;
    for (QLatin1String prefix :
         {QLatin1String("EDIT ERROR | "), QLatin1String("EDIT | "), QLatin1String("EDIT ")}) {
        if (shown.startsWith(prefix)) {
            shown.remove(0, prefix.size());
            break;
        }
    }
    userInfoCenter_->showError(QStringLiteral("EDIT"), shown, statusDetail_);
    statusDetail_.clear();
}

void EditPanel::setStatus(const tavrin::LocalizedText& text, bool error) {
    if (userInfoCenter_ && error)
        userInfoCenter_->showError(QStringLiteral("EDIT"), text, statusDetail_);
    statusDetail_.clear();
}

// Shows nothing by itself. The text waits for the next setStatus() call, which attaches it to an
// error or discards it, so this has to be called first.
void EditPanel::setStatusToolTip(const QString& detail) {
    statusDetail_ = detail;
}

// The lamps come last because setPlaybackState() asks whether the Pause button is enabled.
// Enabling therefore lights Pause and disabling leaves both lamps dark. Play goes dark in either
// case, so a caller that enables the transport during playback must report the playing state
// again.
void EditPanel::setTransportEnabled(bool enabled) {
    seekBar_->setEnabled(enabled);
    for (QPushButton* button :
         {jumpToStart_, jumpToIn_, rewind_, pause_, play_, forward_, jumpToOut_, jumpToEnd_})
        button->setEnabled(enabled);
    if (!enabled) {
        setButtonActive(rewind_, false);
        setButtonActive(forward_, false);
    }
    setPlaybackState(false);
}

void EditPanel::setPlaybackState(bool playing) {
    // The lamp's own property serves as the previous state, so repeated reports are not logged.
    // Before it is first set it reads as false, so an initial stopped state is not logged either.
    if (play_->property("active").toBool() != playing)
        qInfo().noquote() << "STATE EDIT playing=" << playing;
    setButtonActive(play_, playing);
    // Pause lights only when stopped and usable. isEnabled() is also false while a parent widget
    // is disabled.
    setButtonActive(pause_, !playing && pause_->isEnabled());
}

// Also serves to discard typed text, since it rewrites both fields from the stored settings.
// Without an explicit Out point the media duration is shown, and while that is unknown (negative)
// the field stays empty.
void EditPanel::updateEditPointTimeDisplays() {
    if (!editorSettings_) {
        setPointText(inTime_, QString());
        setPointText(outTime_, QString());
        return;
    }
    setPointText(inTime_, formatEditPointTime(editorSettings_->inPointMs));
    if (editorSettings_->outPointMs)
        setPointText(outTime_, formatEditPointTime(*editorSettings_->outPointMs));
    else if (mediaDurationMs_ >= 0)
        setPointText(outTime_, formatEditPointTime(mediaDurationMs_));
    else
        setPointText(outTime_, QString());
}

void EditPanel::updateEditPointButtonAppearance() {
    // A lamp marks a point that differs from the media's own limits. With a duration of 10000 ms,
    // an Out point of 9000 is custom and one of 10000 is not. While the duration is unknown, Out
    // is never shown as custom.
    const bool customIn = editorSettings_ && editorSettings_->inPointMs != 0;
    const bool customOut = editorSettings_ && editorSettings_->outPointMs && mediaDurationMs_ >= 0
                           && *editorSettings_->outPointMs != mediaDurationMs_;
    setButtonActive(setIn_, customIn);
    setButtonActive(setOut_, customOut);
    setIn_->setAccessibleDescription(
        uiText(customIn ? "edit.in_point.custom" : "edit.in_point.default"));
    setOut_->setAccessibleDescription(
        uiText(customOut ? "edit.out_point.custom" : "edit.out_point.default"));
}

// Turns typed text into a request signal and does not change the settings itself. Text that leads
// to no request is replaced by the stored times; after a request the typed text stays until the
// displays are next refreshed.
void EditPanel::commitEditPointTime(QLineEdit* field, bool inPoint) {
    if (!field || !editorSettings_ || !field->isEnabled()) {
        updateEditPointTimeDisplays();
        return;
    }
    const QString text = field->text().trimmed();
    // Untouched text must not be parsed, because the display drops the last digit. An In point of
    // 1234 ms shows as "00:00:01.23" and would come back as 1230, requesting a change nobody made.
    if (text == field->property("displayedPointText").toString()) {
        updateEditPointTimeDisplays();
        return;
    }
    const QRegularExpressionMatch match = timePattern().match(text);
    bool hoursValid = false;
    const qint64 hours = match.hasMatch() ? match.captured(1).toLongLong(&hoursValid) : 0;
    if (!match.hasMatch() || !hoursValid) {
        // The fields are restored before the error is raised. The detail has to be set before
        // setStatus(), which uses it and clears it.
        updateEditPointTimeDisplays();
        statusDetail_ = uiText("edit.time_format.tooltip");
        setStatus(tavrin::LocalizedText("edit.time_format.invalid"), true);
        return;
    }
    // "01:02:03.45" gives ((1 * 60 + 2) * 60 + 3) * 1000 + 45 * 10 = 3723450 ms. Whether the time
    // lies within the media, or on the right side of the other point, is not checked here.
    const qint64 ms =
        ((hours * 60 + match.captured(2).toLongLong()) * 60 + match.captured(3).toLongLong()) * 1000
        + match.captured(4).toLongLong() * 10;
    if (inPoint) {
        if (ms == editorSettings_->inPointMs)
            updateEditPointTimeDisplays();
        else
            Q_EMIT inPointTimeRequested(ms);
        return;
    }
    // The comparison uses the Out point in effect, which is the same fallback the field displays.
    // With no explicit Out point and a duration of 60000 ms, entering one minute requests nothing.
    const qint64 current = editorSettings_->outPointMs ? *editorSettings_->outPointMs
                           : mediaDurationMs_ >= 0     ? mediaDurationMs_
                                                       : 0;
    if (ms == current)
        updateEditPointTimeDisplays();
    else
        Q_EMIT outPointTimeRequested(ms);
}

// Rebuilds the list with the placeholder in row 0 and item i in row i + 1; the other GOTO
// functions rely on this layout. An id that is not among the items leaves the placeholder
// selected.
void EditPanel::updateGotoTargetItems(unsigned long long selectedItemId) {
    const QSignalBlocker blocker(gotoCombo_);
    gotoCombo_->clear();
    // Parsed once here and reused for each item in the loops below.
    const GotoEntryFormat format(uiText("edit.goto_target.item"));
    int selected = 0;
    auto* model = qobject_cast<QStandardItemModel*>(gotoCombo_->model());
    if (!model) {
        gotoCombo_->addItem(uiText("edit.goto_target.placeholder"),
                            QVariant::fromValue<quint64>(0));
        for (int i = 0; i < itemStates_.size(); ++i) {
            const PlaylistItemState& item = itemStates_.at(i);
            gotoCombo_->addItem(format.text(item), QVariant::fromValue<quint64>(item.id));
            // Called after addItem(), because it addresses a row that must already exist. It adds
            // the offline suffix where needed.
            updateGotoTargetAvailability(i + 1, item);
            if (item.id == selectedItemId)
                selected = i + 1;
        }
        gotoCombo_->setCurrentIndex(selected);
        return;
    }
    // The entries are finished before they enter the model, which then announces them once:
    // the list holds every item of every playlist.
    QList<QStandardItem*> entries;
    entries.reserve(itemStates_.size() + 1);
    entries.append(new GotoEntry(uiText("edit.goto_target.placeholder"), 0));
    for (int i = 0; i < itemStates_.size(); ++i) {
        const PlaylistItemState& item = itemStates_.at(i);
        const bool offline = offlineItemIds_.contains(item.id);
        QString text = format.text(item);
        if (offline)
            text += offlineSuffix();
        auto* entry = new GotoEntry(std::move(text), item.id);
        // Disabling the entry keeps the operator from choosing it. It can still be selected by
        // setCurrentIndex() below, so a stored target that has gone offline remains visible.
        if (offline)
            entry->setFlags(entry->flags() & ~(Qt::ItemIsEnabled | Qt::ItemIsSelectable));
        entries.append(entry);
        if (item.id == selectedItemId)
            selected = i + 1;
    }
    // The model takes ownership of the entries here; until then nothing else would delete them.
    model->invisibleRootItem()->appendRows(entries);
    gotoCombo_->setCurrentIndex(selected);
}

// Moves the selection without touching the entries, so the list must already match itemStates_.
void EditPanel::selectGotoTarget(unsigned long long itemId) {
    const QSignalBlocker blocker(gotoCombo_);
    const int current = gotoCombo_->currentIndex();
    // The placeholder carries id 0, so a request for no target also ends here when row 0 is
    // already selected.
    if (current >= 0 && gotoCombo_->itemData(current).toULongLong() == itemId)
        return;
    // The list holds the placeholder and then the items in this order.
    int index = 0;
    // Rows of items start at 1, so a nonzero index means found and ends the loop. An unknown id
    // leaves 0, the placeholder.
    for (int i = 0; i < itemStates_.size() && index == 0; ++i)
        if (itemStates_.at(i).id == itemId)
            index = i + 1;
    // Guards against a combo box with fewer rows than itemStates_ implies.
    gotoCombo_->setCurrentIndex(index < gotoCombo_->count() ? index : 0);
}

// Here index is the row in the combo box, one more than the item's position in itemStates_. The
// offline state comes from offlineItemIds_, which has to be current before the call.
void EditPanel::updateGotoTargetAvailability(int index, const PlaylistItemState& item) {
    const bool offline = offlineItemIds_.contains(item.id);
    QString text = GotoEntryFormat(uiText("edit.goto_target.item")).text(item);
    if (offline)
        text += offlineSuffix();
    gotoCombo_->setItemText(index, text);
    if (auto* model = qobject_cast<QStandardItemModel*>(gotoCombo_->model())) {
        if (QStandardItem* entry = model->item(index)) {
            // Both flags are set in either direction, so an item that comes back online can be
            // chosen again.
            entry->setEnabled(!offline);
            entry->setSelectable(!offline);
        }
    }
}

// The set is changed first because the row update reads it. An id without a row is still recorded;
// the next setEditorState() replaces the whole set.
void EditPanel::setGotoTargetOffline(unsigned long long itemId, bool offline) {
    if (offline)
        offlineItemIds_.insert(itemId);
    else
        offlineItemIds_.remove(itemId);
    const QSignalBlocker blocker(gotoCombo_);
    for (int i = 0; i < itemStates_.size(); ++i) {
        if (itemStates_.at(i).id == itemId) {
            updateGotoTargetAvailability(i + 1, itemStates_.at(i));
            break;
        }
    }
}

// Fills the list on first use and afterwards only moves the selection, so repeated settings do not
// rebuild it.
void EditPanel::selectRepeatEndMode(PlaylistRepeatEndMode mode) {
    if (repeatEndModeCombo_->count() == 0) {
        updateRepeatEndModeItems(mode);
        return;
    }
    const QSignalBlocker blocker(repeatEndModeCombo_);
    const int index = repeatEndModeCombo_->findData(int(mode));
    // Row 1 is Pause in the order updateRepeatEndModeItems() adds the entries, and serves a mode
    // that is not in the list.
    repeatEndModeCombo_->setCurrentIndex(index >= 0 ? index : 1);
}

// Each entry carries its mode as an int, the form findData() searches for here and in
// selectRepeatEndMode(). The fallback to row 1 in both functions depends on this order, so moving
// Pause means changing both.
void EditPanel::updateRepeatEndModeItems(PlaylistRepeatEndMode mode) {
    const QSignalBlocker blocker(repeatEndModeCombo_);
    repeatEndModeCombo_->clear();
    repeatEndModeCombo_->addItem(uiText("common.stop"), int(PlaylistRepeatEndMode::Stop));
    repeatEndModeCombo_->addItem(uiText("common.pause"), int(PlaylistRepeatEndMode::Pause));
    repeatEndModeCombo_->addItem(uiText("common.next"), int(PlaylistRepeatEndMode::Next));
    repeatEndModeCombo_->addItem(uiText("common.goto"), int(PlaylistRepeatEndMode::Goto));
    const int index = repeatEndModeCombo_->findData(int(mode));
    repeatEndModeCombo_->setCurrentIndex(index >= 0 ? index : 1);
}

void EditPanel::setPflState(bool on, bool available, const QString& toolTip) {
    pflOn_ = on;
    pflAvailable_ = available;
    {
        const QSignalBlocker blocker(pflButton_);
        pflButton_->setChecked(on);
        pflButton_->setEnabled(available);
        pflButton_->setToolTip(toolTip);
        pflButton_->setAccessibleDescription(toolTip);
        pflButton_->setAccessibleName(
            QStringLiteral("PFL %1").arg(uiText(on ? "common.on" : "common.off")));
    }
    // The button is restyled only when the property changes. repaint() draws it at once instead of
    // waiting for the event loop.
    if (pflButton_->property("pflActive").toBool() != on) {
        pflButton_->setProperty("pflActive", on);
        restyle(pflButton_);
        pflButton_->repaint();
    }
}

// Keeps the peaks in the panel as well as in the meter, and describes them in words with one
// decimal: -12.34 reads "-12.3".
void EditPanel::setAudioLevel(double leftDb, double rightDb, bool clipping) {
    peakLeftDb_ = leftDb;
    peakRightDb_ = rightDb;
    peakClipping_ = clipping;
    meter_->setPeakLevelsDbfs(leftDb, rightDb, clipping);
    meter_->setAccessibleDescription(
        uiText("edit.audio_level.accessible")
            .arg(QString::number(leftDb, 'f', 1), QString::number(rightDb, 'f', 1),
                 clipping ? uiText("audio.clipping_suffix") : QString()));
}

void EditPanel::setInputSignalAppearance(bool active, bool clipped) {
    // Every level tick lands here; a restyle walks the style sheet, so the lamp is restyled
    // only when it changes.
    if (inputSignalShown_ && active == inputSignalActive_ && clipped == inputSignalClipped_)
        return;
    // Lets the first call through even when its values equal the initial ones, so the lamp gets
    // its properties and description at least once.
    inputSignalShown_ = true;
    inputSignalActive_ = active;
    inputSignalClipped_ = clipped;
    inputSignal_->setProperty("signalActive", active);
    inputSignal_->setProperty("signalClipped", clipped);
    restyle(inputSignal_);
    inputSignal_->repaint();
    // Clipping takes precedence over mere presence of a signal.
    inputSignal_->setAccessibleDescription(uiText(clipped  ? "audio.input.clipping"
                                                  : active ? "audio.input.detected"
                                                           : "audio.input.none"));
}

// Resetting the meter does not reach the peaks the panel keeps or the spoken description, so
// setAudioLevel() follows to bring them in line.
void EditPanel::resetAudioPresentation() {
    meter_->resetToSilence();
    setAudioLevel(-60.0, -60.0, false);
    setInputSignalAppearance(false, false);
}

void EditPanel::setTimelineDuration(long long durationMs) {
    // Handed over at the position's pace: the same duration again repaints nothing.
    if (mediaDurationMs_ == durationMs)
        return;
    // Stored before the refreshes below, which read it: the Out field falls back to the duration,
    // and the Out lamp compares against it.
    mediaDurationMs_ = durationMs;
    seekBar_->setTimelineDuration(durationMs);
    updateEditPointTimeDisplays();
    updateEditPointButtonAppearance();
}

void EditPanel::setTimelinePosition(long long positionMs) {
    seekBar_->setTimelinePosition(positionMs);
}

bool EditPanel::isTimelineSliderDown() const {
    return seekBar_->isSliderDown();
}

// Forgets the duration of the previous media. Without this, a new file of the same length would
// meet the early return in setTimelineDuration(). The seek bar is reset directly because that same
// return would skip it when the duration is already -1.
void EditPanel::resetForLoadedMedia() {
    const qint64 previous = mediaDurationMs_;
    mediaDurationMs_ = -1;
    seekBar_->setTimelineDuration(-1);
    if (previous != -1) {
        updateEditPointTimeDisplays();
        updateEditPointButtonAppearance();
    }
    seekBar_->setTimelinePosition(0);
    resetAudioPresentation();
}

// An empty text has the same effect as clearFile(): the label shows that no file is loaded and the
// tooltip is dropped.
void EditPanel::setFile(const QString& text, const QString& toolTip) {
    fileText_ = text;
    fileToolTip_ = toolTip;
    updateFilePresentation();
}

void EditPanel::clearFile() {
    fileText_.clear();
    fileToolTip_.clear();
    updateFilePresentation();
}

// Works only from the stored texts, so it can be repeated at any time without a new setFile().
void EditPanel::updateFilePresentation() {
    // The monitor outline follows the file.
    update();
    if (!fileText_.isEmpty()) {
        fileLabel_->setText(fileText_);
        fileLabel_->setToolTip(fileToolTip_);
        fileLabel_->setAccessibleName(uiText("edit.file.current_accessible").arg(fileText_));
    } else {
        fileLabel_->setText(uiText("program.file.none"));
        fileLabel_->setToolTip(QString());
        fileLabel_->setAccessibleName(uiText("edit.file.none_accessible"));
    }
}

void EditPanel::setLiveFrame(const QImage& image) {
    if (!livePreview_)
        return;
    // The image is a plain member of the preview, so assigning it draws nothing; update() asks for
    // the repaint before the preview is brought to the front.
    livePreview_->liveImage = image;
    livePreview_->update();
    monitorStack_->setCurrentWidget(livePreview_);
}

// Drops the held image, so an old frame cannot reappear when the preview is next shown, and puts
// the video surface back in front.
void EditPanel::clearLiveFrame() {
    if (!livePreview_)
        return;
    livePreview_->liveImage = QImage();
    livePreview_->update();
    monitorStack_->setCurrentWidget(videoSurface_);
}

// In tenths of a decibel, the unit in which applyEditorSettings() sets the fader.
int EditPanel::nominalVolumeValue() const {
    return nominalFader_->value();
}
