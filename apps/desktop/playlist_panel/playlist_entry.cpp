/*
 * Supplies the data of one playlist row on demand, deriving it from the model and thumbnail store
 * that the entry's source hands out. data() sorts a role into the display, visual or thumbnail
 * part and calls refresh(), which derives that part if its bit in m_stale is set and otherwise
 * leaves the cached Roles untouched. Highlight and separator are held in the entry itself and
 * change through their setters. Because derived values are not stored as list item data, a change
 * has to be made known to the views through announce().
 */
#include "playlist_panel/playlist_entry.h"

#include <QFileInfo>
#include <QStringList>

#include <algorithm>
#include <cmath>

#include "engine/decks/deck_live_source_sessions.h"
#include "frame/ui_text.h"
#include "playlist/playlist_model.h"
#include "playlist/playlist_thumbnail_store.h"
#include "playlist_panel/playlist_input_widgets.h"
#include "playlist_panel/playlist_view.h"

using tavrin::uiText;

namespace {

// Placeholder for a column that has no meaningful value for the item.
const QString kDash = QString(QChar(0x2014));

// A role outside the entries' contract whose only use is to make the list announce a change of
// the row to its views.
constexpr int kRevisionRole = Qt::UserRole + 1024;

// Covers the live inputs in general: deriveDisplay() tells audio, DeckLink, network and UVC
// sources apart by their path.
bool isCamera(const PlaylistItemState& item) {
    return item.sourceType == PlaylistSourceType::Uvc;
}

bool isDocument(const PlaylistItemState& item) {
    return item.sourceType == PlaylistSourceType::PowerPoint
           || item.sourceType == PlaylistSourceType::Pdf;
}

// Converts tenths of a decibel to an amplitude percentage; dividing by 200 combines the 20 of the
// decibel formula with the tenths. For example, -60 is -6 dB, a gain of about 0.501, shown as 50%,
// and 0 gives 100%. Adding 0.5 rounds to the nearest whole, since the cast truncates. From -960
// downwards the result is 0% without calculation.
QString volumePercent(const PlaylistItemSettings& settings) {
    if (settings.nominalVolumeTenthsDb <= -960)
        return QStringLiteral("0%");
    const double gain = std::pow(10.0, settings.nominalVolumeTenthsDb / 200.0);
    return QStringLiteral("%1%").arg(static_cast<long long>(gain * 100.0 + 0.5));
}

}  // namespace

// Cache behind data(), grouped by the parts that refresh() can renew separately. The values are
// ready to be returned, with enums held as int so that they fit a QVariant directly.
struct PlaylistEntry::Roles {
    // Display part; `displayKnown` stays false until the item was found once.
    bool displayKnown = false;
    QString display;
    QString accessibleText;
    int number = 0;
    QString name;
    QString in;
    QString out;
    QString type;
    QString volume;
    QString start;
    QString end;
    // True for anything but a file, and for a file under conversion: such rows have no usable IN
    // and OUT.
    bool noPoints = false;
    int color = 0;
    bool offline = false;
    bool endedEarly = false;
    int powerPointMode = 0;
    bool converting = false;
    // -1 while the conversion waits for or runs its analysis, otherwise the conversion's progress;
    // 0 when nothing is converting.
    int progress = 0;
    QString stageText;
    bool bgmPlaylist = false;
    QString resolution;
    QString duration;

    // Visual part.
    int flags = 0;
    // A StatusIconState as int; data() casts it back to fetch the icon.
    int status = 0;
    bool bold = false;
    QString description;

    // Thumbnail part; `thumbnailKnown` as `displayKnown`.
    bool thumbnailKnown = false;
    QPixmap thumbnail;
};

// Created without a list, so inserting it is up to the caller. The source is dereferenced whenever
// a part is derived, so it must not be null and must outlive the entry.
PlaylistEntry::PlaylistEntry(quint64 itemId, int number, const PlaylistEntrySource* source,
                             double highlight, bool separatorBelow)
    : QListWidgetItem(nullptr, QListWidgetItem::UserType),
      m_itemId(itemId),
      m_number(number),
      m_source(source),
      m_highlight(highlight),
      m_separatorBelow(separatorBelow) {}

// Defined here because destroying m_roles needs the complete Roles type, which exists only in this
// .cpp.
PlaylistEntry::~PlaylistEntry() = default;

// Const for Qt's sake, yet a call may fill the cache through refresh(). Roles that are not listed
// fall through to the plain item storage.
QVariant PlaylistEntry::data(int role) const {
    switch (role) {
        case PlaylistItemIdRole:
            return QVariant::fromValue<quint64>(m_itemId);
        case PlaylistItemHighlightOpacityRole:
            return m_highlight;
        case PlaylistItemSeparatorRole:
            return m_separatorBelow;
        case Qt::DisplayRole:
        case Qt::EditRole:
        case Qt::AccessibleTextRole:
        case PlaylistItemNumberRole:
        case PlaylistItemNameRole:
        case PlaylistItemInPointRole:
        case PlaylistItemOutPointRole:
        case PlaylistItemTypeRole:
        case PlaylistItemVolumeRole:
        case PlaylistItemStartModeRole:
        case PlaylistItemEndModeRole:
        case PlaylistItemNoPointsRole:
        case PlaylistItemColorRole:
        case PlaylistItemOfflineRole:
        case PlaylistItemEndedEarlyRole:
        case PlaylistItemPowerPointModeRole:
        case PlaylistItemConvertingRole:
        case PlaylistItemProgressRole:
        case PlaylistItemStageTextRole:
        case PlaylistItemBgmPlaylistRole:
        case PlaylistItemResolutionRole:
        case PlaylistItemDurationRole: {
            // The first of these roles to be asked for derives the whole display part; the others
            // then read the cache.
            refresh(DisplayPart);
            const Roles& r = *m_roles;
            // Until the item has been found once, the base class answers. If the item later leaves
            // the model, the flag stays set and the last known texts remain.
            if (!r.displayKnown)
                return QListWidgetItem::data(role);
            switch (role) {
                case Qt::AccessibleTextRole:
                    return r.accessibleText;
                case PlaylistItemNumberRole:
                    return r.number;
                case PlaylistItemNameRole:
                    return r.name;
                case PlaylistItemInPointRole:
                    return r.in;
                case PlaylistItemOutPointRole:
                    return r.out;
                case PlaylistItemTypeRole:
                    return r.type;
                case PlaylistItemVolumeRole:
                    return r.volume;
                case PlaylistItemStartModeRole:
                    return r.start;
                case PlaylistItemEndModeRole:
                    return r.end;
                case PlaylistItemNoPointsRole:
                    return r.noPoints;
                case PlaylistItemColorRole:
                    return r.color;
                case PlaylistItemOfflineRole:
                    return r.offline;
                case PlaylistItemEndedEarlyRole:
                    return r.endedEarly;
                case PlaylistItemPowerPointModeRole:
                    return r.powerPointMode;
                case PlaylistItemConvertingRole:
                    return r.converting;
                case PlaylistItemProgressRole:
                    return r.progress;
                case PlaylistItemStageTextRole:
                    return r.stageText;
                case PlaylistItemBgmPlaylistRole:
                    return r.bgmPlaylist;
                case PlaylistItemResolutionRole:
                    return r.resolution;
                case PlaylistItemDurationRole:
                    return r.duration;
                default:
                    // Reached by DisplayRole and EditRole, which share the multi-line text.
                    return r.display;
            }
        }
        case Qt::DecorationRole:
        case Qt::FontRole:
        case Qt::AccessibleDescriptionRole:
        case PlaylistItemStatusRole:
        case PlaylistItemFlagsRole: {
            // This part has no "known" flag: without a model the defaults stand, meaning no flags,
            // status 0 and normal weight.
            refresh(VisualPart);
            const Roles& r = *m_roles;
            switch (role) {
                case Qt::DecorationRole:
                    return playlist_view::statusIcon(playlist_view::StatusIconState(r.status));
                case Qt::FontRole: {
                    // Only the weight is set, so a view that resolves this font against its own
                    // keeps its family and size.
                    QFont font;
                    font.setWeight(r.bold ? QFont::Bold : QFont::Normal);
                    return font;
                }
                case Qt::AccessibleDescriptionRole:
                    return r.description;
                case PlaylistItemStatusRole:
                    return r.status;
                default:
                    return r.flags;
            }
        }
        case PlaylistItemThumbnailRole:
            refresh(ThumbnailPart);
            return m_roles->thumbnailKnown ? QVariant(m_roles->thumbnail)
                                           : QListWidgetItem::data(role);
        default:
            return QListWidgetItem::data(role);
    }
}

// Highlight and separator go to the members that data() reads. Passing them to the base class
// would store a copy that data() never returns.
void PlaylistEntry::setData(int role, const QVariant& value) {
    switch (role) {
        case PlaylistItemHighlightOpacityRole:
            // Announced only on a real change, so that repeating the same value does not trigger
            // repaints.
            if (setHighlight(value.toDouble()))
                announce();
            return;
        case PlaylistItemSeparatorRole:
            if (setSeparatorBelow(value.toBool()))
                announce();
            return;
        default:
            // The derived roles follow the model and the id never changes; anything else is
            // kept as a plain item keeps it.
            QListWidgetItem::setData(role, value);
    }
}

// QListWidgetItem::setData() reports a change only if the stored value differs, so the counter is
// raised on each call to guarantee a new one. An entry outside a list has no views to tell, and
// the counter stays as it is.
void PlaylistEntry::announce() {
    if (listWidget())
        QListWidgetItem::setData(kRevisionRole, ++m_revision);
}

// Returns whether the value changed and does not notify by itself: a caller other than setData()
// has to call announce() for the views to notice. The comparison is exact, so even a tiny step in
// a fade counts as a change.
bool PlaylistEntry::setHighlight(double value) {
    if (value == m_highlight)
        return false;
    m_highlight = value;
    return true;
}

// Follows the same contract as setHighlight().
bool PlaylistEntry::setSeparatorBelow(bool separator) {
    if (separator == m_separatorBelow)
        return false;
    m_separatorBelow = separator;
    return true;
}

// Derives those of the requested parts that are stale. If the visual and thumbnail parts are stale
// and only the visual one is requested, the thumbnail keeps its mark and is derived when it is
// asked for. Const because data() calls it.
void PlaylistEntry::refresh(unsigned parts) const {
    // Must come before the early return, since data() dereferences m_roles right after this call.
    if (!m_roles)
        m_roles = std::make_unique<Roles>();
    const unsigned due = m_stale & parts;
    if (due == 0)
        return;
    // Cleared before deriving, so a derivation that finds no model or item is not retried on every
    // paint; it runs again once the part is marked stale anew.
    m_stale &= ~due;
    // The display texts read the thumbnail store's source facts, which the thumbnail part
    // follows; both are derived from the same state.
    if (due & DisplayPart)
        deriveDisplay();
    if (due & VisualPart)
        deriveVisual();
    if (due & ThumbnailPart)
        deriveThumbnail();
}

// Fills the display part in one go, so that the columns, the combined text and the accessible text
// agree with each other. Nothing is written before the item has been found, which keeps the
// previous values intact otherwise.
void PlaylistEntry::deriveDisplay() const {
    const PlaylistModel* model = m_source->model();
    const PlaylistThumbnailStore* thumbnails = m_source->thumbnails();
    const auto found = model ? model->itemState(m_itemId) : std::nullopt;
    if (!found)
        return;
    Roles& r = *m_roles;
    const PlaylistItemState& item = *found;
    const PlaylistItemSettings& settings = item.settings;
    const quint64 itemId = m_itemId;
    const bool converting = model->itemConversionInProgress(itemId);
    const bool file = item.sourceType == PlaylistSourceType::File;
    const bool camera = isCamera(item);
    // For a camera or document this is true even without a conversion, which is why the volume and
    // start columns below test `camera` as well.
    const bool noPoints = !file || converting;
    const int playCount = model->itemCurrentPlayCount(itemId);
    // With no conversion state on record, default values stand in; they matter little then,
    // because the conversion texts are used only while `converting` is set.
    const PlaylistItemConversionState conversion =
        model->itemConversionState(itemId).value_or(PlaylistItemConversionState{});
    // An item without an OUT point plays to the end of its medium, so that is its OUT once the
    // length is known (items read from a playlist file may carry none).
    const std::optional<qint64> end =
        settings.outPointMs ? settings.outPointMs
                            : (thumbnails ? thumbnails->sourceDurationMs(itemId) : std::nullopt);
    // A copy carrying the effective OUT, so the formatter shows the medium's length without the
    // item's own settings being altered.
    PlaylistItemSettings shownPoints = settings;
    shownPoints.outPointMs = end;

    // An unnamed item shows its file name without the directory.
    const QString name =
        item.displayName.isEmpty() ? QFileInfo(item.filePath).fileName() : item.displayName;
    QString points;
    if (converting)
        points = kDash;
    else if (!file)
        points = uiText("playlist.item.live");
    else
        points = playlist_view::formatItemPoints(shownPoints);
    // Conversion takes precedence over the source type: its status replaces the modes until it is
    // finished. Documents show a fixed note, and cameras only the start mode and volume, as they
    // have no end mode.
    QString modes;
    if (converting)
        modes = playlist_view::conversionStatusText(conversion);
    else if (item.sourceType == PlaylistSourceType::PowerPoint)
        modes = uiText("playlist.item.powerpoint_controls_disabled");
    else if (item.sourceType == PlaylistSourceType::Pdf)
        modes = uiText("playlist.item.pdf_controls_disabled");
    else if (camera)
        modes = playlist_view::formatItemStartMode(settings) + QStringLiteral(" | ")
                + playlist_view::formatItemVolume(settings);
    else
        modes = playlist_view::formatItemModes(settings, playCount);
    // Three lines: number and name, points, modes. The multi-argument arg() replaces in one pass,
    // so a "%3" inside an item name stays as it is.
    r.display =
        QStringLiteral("%1  %2\n%3\n%4").arg(QString::number(item.itemNumber), name, points, modes);
    r.number = item.itemNumber;
    r.name = name;

    if (converting)
        r.in = kDash;
    else if (!file)
        r.in = uiText("playlist.item.live");
    else
        r.in = playlist_view::formatPlaylistPoint(settings.inPointMs);
    r.out = noPoints ? kDash : playlist_view::formatPlaylistPoint(end.value_or(0));

    // The source type is the same for these inputs, so the path decides the label; a path that
    // matches none of the tests counts as a UVC device.
    if (camera) {
        const QString& path = item.filePath;
        if (path.startsWith(QLatin1String("live-audio://")))
            r.type = uiText("input.audio.live");
        else if (tavrin::isDeckLinkSource(path))
            r.type = uiText("decklink.live");
        else if (path.startsWith(QLatin1String("network-video://")))
            r.type = uiText("playlist.item.network_live");
        else
            r.type = uiText("playlist.item.uvc_live");
    } else {
        // For "clip.mp4" this gives "MP4"; a path without an extension gets the dash. The codec is
        // added only for a file that is not being converted.
        const QString suffix = QFileInfo(item.filePath).suffix().toUpper();
        const QString shownSuffix = suffix.isEmpty() ? kDash : suffix;
        const QString codec =
            file && !converting && thumbnails ? thumbnails->sourceCodec(itemId) : QString();
        r.type = playlist_view::formatItemType(shownSuffix, codec);
    }

    // A default QSize is -1 by -1, so an unknown size fails the test below and shows the dash, as
    // a zero size does.
    const QSize size = thumbnails ? thumbnails->sourceSize(itemId) : QSize();
    r.resolution = noPoints || size.width() < 1 || size.height() < 1
                       ? kDash
                       : QStringLiteral("%1x%2").arg(size.width()).arg(size.height());
    // OUT minus IN: an IN of 2000 ms and an OUT of 7000 ms give 5000 ms. The clamp turns an OUT
    // before the IN into zero rather than a negative time. Without any known OUT there is no
    // duration, hence the dash.
    r.duration =
        noPoints || !end
            ? kDash
            : playlist_view::formatPlaylistPoint(std::max<qint64>(*end - settings.inPointMs, 0));
    // Cameras are exempt from the dash here and in the start column, since their volume and start
    // mode do apply; the end column has no such exemption.
    r.volume = noPoints && !camera ? kDash : volumePercent(settings);
    r.start = noPoints && !camera ? kDash : playlist_view::formatItemStartMode(settings).toUpper();
    r.end = noPoints ? kDash : tavrin::formatPlaylistItemEndMode(settings, playCount).toUpper();

    const PlaylistPowerPointMode powerPointMode = playlist_view::effectivePowerPointMode(item);
    r.noPoints = noPoints;
    r.color = int(item.color);
    r.offline = model->itemMediaOffline(itemId);
    r.endedEarly = model->itemEndedEarly(itemId);
    r.powerPointMode = int(powerPointMode);
    r.converting = converting;
    const bool analysing = conversion.stage == PlaylistItemConversionStage::AnalysisWaiting
                           || conversion.stage == PlaylistItemConversionStage::Analyzing;
    // `converting` is tested first, so a leftover analysis stage cannot produce -1 once the
    // conversion is over.
    r.progress = !converting ? 0 : (analysing ? -1 : int(conversion.progress));
    r.stageText = converting ? playlist_view::conversionStageText(conversion.stage) : QString();
    // Describes the playlist that holds the item. The BGM flag in deriveVisual() is different: it
    // marks the one item selected by bgmItemId().
    r.bgmPlaylist = model->playlistMode(item.playlistNumber) == PlaylistMode::Bgm;

    // Built last from the finished columns, so a screen reader gets the same values as the painted
    // row. The notes that follow are added only where they apply.
    QString accessible = r.display
                         + QStringLiteral("\nRES %1  DUR %2  VOL %3  TYPE %4")
                               .arg(r.resolution, r.duration, r.volume, r.type);
    const QString badge = playlist_view::powerPointModeBadgeLabel(powerPointMode);
    if (!badge.isEmpty())
        accessible += QLatin1Char('\n') + uiText("playlist.item.powerpoint_mode").arg(badge);
    if (r.offline)
        accessible += QStringLiteral("\nMEDIA OFFLINE");
    if (r.endedEarly)
        accessible += QLatin1Char('\n') + uiText("playlist.item.ended_early.accessible");
    if (r.bgmPlaylist)
        accessible += QLatin1Char('\n') + uiText("playlist.item.bgm_mode");
    r.accessibleText = accessible;
    r.displayKnown = true;
}

// Derives what depends on the item's role in playout: flags, icon, weight and description. These
// are compared by id, so flags and status are set even if the item's state cannot be found.
void PlaylistEntry::deriveVisual() const {
    const PlaylistModel* model = m_source->model();
    if (!model)
        return;
    Roles& r = *m_roles;
    const quint64 itemId = m_itemId;
    const quint64 onAir = model->onAirItemId();
    const bool isCue = model->cueItemId() == itemId;
    const PlaylistCueState cueState = model->cueState();

    // The flags are independent bits and may combine. An item that is on air and open in EDIT
    // carries both, while the single status below shows just OnAir.
    int flags = 0;
    if (itemId == onAir)
        flags |= PlaylistItemOnAirFlag;
    if (itemId == model->dskItemId())
        flags |= PlaylistItemDskFlag;
    if (itemId == model->editItemId())
        flags |= PlaylistItemEditFlag;
    if (itemId == model->bgmItemId())
        flags |= PlaylistItemBgmFlag;
    r.flags = flags;

    // On air outranks the cue, so an item that is both gets the on-air icon. A cue state outside
    // the listed ones leaves None.
    playlist_view::StatusIconState status = playlist_view::StatusIconState::None;
    if (itemId == onAir)
        status = playlist_view::StatusIconState::OnAir;
    else if (isCue)
        switch (cueState) {
            case PlaylistCueState::Ready:
                status = playlist_view::StatusIconState::CueReady;
                break;
            case PlaylistCueState::Failed:
                status = playlist_view::StatusIconState::CueFailed;
                break;
            case PlaylistCueState::Queued:
            case PlaylistCueState::Preparing:
                status = playlist_view::StatusIconState::CuePending;
                break;
            default:
                break;
        }
    r.status = int(status);
    // The BGM flag does not make the row bold, nor does a cue that is still pending or has failed.
    r.bold = (flags & (PlaylistItemOnAirFlag | PlaylistItemEditFlag | PlaylistItemDskFlag))
             || (isCue && cueState == PlaylistCueState::Ready);

    // Optional on purpose: without a state the description still gets the on-air and cue texts,
    // but none of the item details.
    const auto found = model->itemState(itemId);
    const bool converting = model->itemConversionInProgress(itemId);
    QString description;
    if (found) {
        const PlaylistItemState& item = *found;
        if (converting)
            description = playlist_view::conversionStatusText(
                model->itemConversionState(itemId).value_or(PlaylistItemConversionState{}));
        else if (item.sourceType == PlaylistSourceType::PowerPoint)
            description = uiText("playlist.item.powerpoint_description");
        else if (item.sourceType == PlaylistSourceType::Pdf)
            description = uiText("playlist.item.pdf_description");
        else if (isCamera(item))
            description = uiText("playlist.item.uvc_description");
        else
            description = uiText("playlist.item.description");
    }
    // A playout state replaces the source description instead of extending it, in the same order
    // of precedence as the icon.
    if (itemId == onAir)
        description = uiText("playlist.state.on_air");
    else if (isCue && cueState == PlaylistCueState::Ready)
        description = uiText("playlist.state.cue_ready");
    else if (isCue
             && (cueState == PlaylistCueState::Queued || cueState == PlaylistCueState::Preparing))
        description = uiText("playlist.state.cue_pending");
    else if (isCue && cueState == PlaylistCueState::Failed)
        description = uiText("playlist.state.cue_failed");
    // Lists the on-air, DSK and EDIT states together, so a combination that the single text above
    // cannot express is still spoken. The suffix is appended only if at least one applies.
    QStringList states;
    if (flags & PlaylistItemOnAirFlag)
        states << uiText("playlist.on_air");
    if (flags & PlaylistItemDskFlag)
        states << QStringLiteral("DSK");
    if (flags & PlaylistItemEditFlag)
        states << QStringLiteral("EDIT");
    if (!states.isEmpty())
        description += uiText("playlist.item.state_suffix").arg(states.join(QStringLiteral(", ")));
    if (found) {
        const PlaylistItemState& item = *found;
        const QString badge =
            playlist_view::powerPointModeBadgeLabel(playlist_view::effectivePowerPointMode(item));
        if (!badge.isEmpty())
            description += QLatin1Char(' ') + uiText("playlist.item.powerpoint_mode").arg(badge);
        // Left out during conversion, as the display part then replaces points and modes too.
        if (!converting) {
            // Neither kind has IN and OUT points to read out, so a fixed word takes their place.
            // Files use the stored points directly, which keeps this part independent of the
            // thumbnail store.
            if (isCamera(item) || isDocument(item))
                description += QStringLiteral(" LIVE");
            else
                description += QLatin1Char(' ') + playlist_view::formatItemPoints(item.settings)
                               + QLatin1Char(' ')
                               + playlist_view::formatItemModes(
                                   item.settings, model->itemCurrentPlayCount(itemId));
        }
        if (item.color != PlaylistItemColor::Default)
            description += uiText("playlist.item.color_suffix")
                               .arg(playlist_view::playlistItemColorName(item.color));
        if (item.separatorBelow)
            description += uiText("playlist.item.separator_below_suffix");
    }
    r.description = description;
}

// Prefers the stored picture and falls back to a placeholder drawn from the item's state.
void PlaylistEntry::deriveThumbnail() const {
    const PlaylistModel* model = m_source->model();
    const PlaylistThumbnailStore* thumbnails = m_source->thumbnails();
    if (!model)
        return;
    Roles& r = *m_roles;
    if (thumbnails && thumbnails->contains(m_itemId)) {
        r.thumbnail = thumbnails->thumbnail(m_itemId);
    } else {
        // The placeholder needs the item's state. If that is gone, the previous picture and its
        // known flag stay as they are.
        const auto item = model->itemState(m_itemId);
        if (!item)
            return;
        r.thumbnail = playlist_view::createThumbnailPlaceholder(*item);
    }
    // Reached with either picture, so from now on data() answers from the cache instead of the
    // base class.
    r.thumbnailKnown = true;
}
