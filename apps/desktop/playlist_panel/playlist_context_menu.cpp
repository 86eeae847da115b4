/*
 * Builds and runs the context menu of one playlist item, its rename prompt and its map dialog. The
 * menu shows a snapshot of the item's state read from the model, and changes leave through
 * execute() as numbered registry actions. Modes, fades, copy and paste act from their triggered
 * signals, while rename, separator, map and colour are handled after the menu's loop has returned.
 * Nested event loops can destroy this object, so QPointer checks come before any further use of
 * it. The map table is built by a free function that needs just the analysis and a parent.
 */
#include "playlist_panel/playlist_context_menu.h"

#include <QActionGroup>
#include <QDialog>
#include <QDialogButtonBox>
#include <QHeaderView>
#include <QInputDialog>
#include <QLabel>
#include <QMenu>
#include <QTableWidget>
#include <QVBoxLayout>

#include "frame/ui_scale.h"
#include "frame/ui_text.h"
#include "operations/controller_operations.h"
#include "playlist/playlist_model.h"
#include "playlist_panel/playlist_item_operations.h"
#include "playlist_panel/playlist_view.h"

using tavrin::uiText;
using Action = ControllerOperations::Action;

namespace {

// Dynamic property set on the colour actions alone, so a valid value on the chosen action means
// that a colour was picked.
const char* const kColorProperty = "playlistItemColor";
// Indexed by end mode number.
const char* const kEndModeTexts[] = {"common.stop", "common.pause", "common.repeat", "common.next",
                                     "common.goto"};
// Stands for a row without a bounded duration and for an indeterminate total.
const QString kInfinity = QStringLiteral("\u221e");

// Takes the font by value, so the caller's font keeps its weight.
QFont boldFont(QFont font) {
    font.setWeight(QFont::Bold);
    return font;
}

}  // namespace

// The panel is also the QObject parent, so this object is deleted together with it.
PlaylistContextMenu::PlaylistContextMenu(PlaylistModel* model,
                                         PlaylistItemOperations* itemOperations,
                                         ControllerOperations* registry, QWidget* parentWidget)
    : QObject(parentWidget),
      m_model(model),
      m_itemOperations(itemOperations),
      m_registry(registry),
      m_parentWidget(parentWidget) {}

PlaylistContextMenu::~PlaylistContextMenu() = default;

// The action travels as an int because the header only forward-declares ControllerOperations and
// cannot name its nested enum; it is cast back here. The template body is in this .cpp, so it can
// be instantiated only from here. Without a registry the request is dropped silently.
template <typename... Values>
void PlaylistContextMenu::execute(int action, const Values&... values) {
    if (m_registry)
        m_registry->execute(Action(action), values...);
}

void PlaylistContextMenu::showItemContextMenu(quint64 itemId, const QPoint& globalPosition) {
    if (!m_model)
        return;
    // A copy taken at opening time: checks and enabled states do not follow model changes while
    // the menu is open. `settings` below refers into this local, which lives until the method
    // returns.
    const std::optional<PlaylistItemState> item = m_model->itemState(itemId);
    if (!item)
        return;
    const PlaylistItemSettings& settings = item->settings;
    // A settings lock or a running conversion greys out both mode submenus as a whole.
    const bool editable =
        !m_model->itemSettingsLocked(itemId) && !m_model->itemConversionInProgress(itemId);
    // Live inputs have no end to configure, so this disables the end menu, the start modes and
    // pasting.
    const bool live = item->sourceType == PlaylistSourceType::Uvc;

    // Guarded because the panel, as the menu's parent, deletes it when the panel goes away during
    // exec().
    QPointer<QMenu> menu = new QMenu(m_parentWidget);
    menu->setObjectName(QStringLiteral("playlistItemContextMenu"));

    QMenu* startMenu = menu->addMenu(uiText("playlist.map.start_mode"));
    startMenu->setObjectName(QStringLiteral("playlistItemStartModeMenu"));
    startMenu->setEnabled(editable);
    auto* startGroup = new QActionGroup(startMenu);
    startGroup->setExclusive(true);
    // setChecked() below does not emit triggered, so showing the current mode runs no action; only
    // a user's choice reaches execute().
    for (const PlaylistStartMode mode : {PlaylistStartMode::Pause, PlaylistStartMode::Play}) {
        QAction* action = startMenu->addAction(playlist_view::startModeName(mode));
        action->setObjectName(QStringLiteral("playlistItemStartModeAction%1").arg(int(mode)));
        action->setCheckable(true);
        action->setActionGroup(startGroup);
        action->setChecked(settings.startMode == mode);
        // The modes are disabled one by one rather than through the submenu, which leaves fade-in
        // available for a live input.
        action->setEnabled(!live);
        // The id and mode are captured by value, because the handler runs later, from inside the
        // menu's event loop.
        connect(action, &QAction::triggered, this,
                [this, itemId, mode] { execute(int(Action::SetItemStartMode), itemId, mode); });
    }
    startMenu->addSeparator();
    QAction* fadeIn = startMenu->addAction(uiText("edit.fade_in"));
    fadeIn->setObjectName(QStringLiteral("playlistItemFadeInAction"));
    fadeIn->setCheckable(true);
    fadeIn->setChecked(settings.fadeInEnabled);
    // Qt toggles a checkable action before emitting triggered, so `checked` is the new state to
    // store, not the old one.
    connect(fadeIn, &QAction::triggered, this, [this, itemId](bool checked) {
        execute(int(Action::SetItemFadeInEnabled), itemId, checked);
    });

    QMenu* endMenu = menu->addMenu(uiText("playlist.map.end_mode"));
    endMenu->setObjectName(QStringLiteral("playlistItemEndModeMenu"));
    endMenu->setEnabled(editable && !live);
    auto* endGroup = new QActionGroup(endMenu);
    endGroup->setExclusive(true);
    // No GOTO entry: a GOTO needs a target, which the EDIT deck chooses.
    for (const PlaylistEndMode mode : {PlaylistEndMode::Stop, PlaylistEndMode::Pause,
                                       PlaylistEndMode::Repeat, PlaylistEndMode::Next}) {
        // The enum value is the table index, so the order of kEndModeTexts must match the
        // numbering of PlaylistEndMode or entries get the wrong label.
        QAction* action = endMenu->addAction(uiText(kEndModeTexts[int(mode)]));
        action->setObjectName(QStringLiteral("playlistItemEndModeAction%1").arg(int(mode)));
        action->setCheckable(true);
        action->setActionGroup(endGroup);
        action->setChecked(settings.endMode == mode);
        connect(action, &QAction::triggered, this,
                [this, itemId, mode] { execute(int(Action::SetItemEndMode), itemId, mode); });
    }
    endMenu->addSeparator();
    // The two end fades differ only in these four values. They sit outside the exclusive group, so
    // they can be combined with any end mode and with each other.
    const struct {
        const char* text;
        const char* objectName;
        bool checked;
        Action action;
    } fadeToggles[] = {
        {"edit.fade_out", "playlistItemFadeOutAction", settings.fadeOutEnabled,
         Action::SetItemFadeOutEnabled},
        {"edit.end_crossfade", "playlistItemEndCrossfadeAction", settings.endCrossfadeEnabled,
         Action::SetItemEndCrossfadeEnabled},
    };
    for (const auto& toggle : fadeToggles) {
        QAction* action = endMenu->addAction(uiText(toggle.text));
        action->setObjectName(QLatin1String(toggle.objectName));
        action->setCheckable(true);
        action->setChecked(toggle.checked);
        // Copied out so that the lambda holds a plain value and does not refer to the local array.
        const Action number = toggle.action;
        connect(action, &QAction::triggered, this,
                [this, itemId, number](bool checked) { execute(int(number), itemId, checked); });
    }

    menu->addSeparator();
    QAction* copyState = menu->addAction(uiText("playlist.context.copy_state"));
    copyState->setObjectName(QStringLiteral("playlistItemCopyStateAction"));
    connect(copyState, &QAction::triggered, this,
            [this, itemId] { execute(int(Action::CopyItemState), itemId); });
    QAction* pasteState = menu->addAction(uiText("playlist.context.paste_state"));
    pasteState->setObjectName(QStringLiteral("playlistItemPasteStateAction"));
    // Needs a previously copied state and an item that is unlocked and not live. Without the
    // operations object nothing can have been copied, so the entry is greyed out.
    pasteState->setEnabled(m_itemOperations && m_itemOperations->hasCopiedItemState()
                           && !m_model->itemSettingsLocked(itemId) && !live);
    connect(pasteState, &QAction::triggered, this,
            [this, itemId] { execute(int(Action::PasteItemState), itemId); });

    menu->addSeparator();
    QAction* rename = menu->addAction(uiText("playlist.context.rename"));
    rename->setObjectName(QStringLiteral("playlistItemRenameAction"));
    QMenu* colorMenu = menu->addMenu(uiText("playlist.context.color"));
    colorMenu->setObjectName(QStringLiteral("playlistItemColorMenu"));
    // Walks the enum by number, so the colours must run without gaps from 0 to Green; a colour
    // added after Green would not appear until this bound is moved.
    for (int color = 0; color <= int(PlaylistItemColor::Green); ++color) {
        const auto value = PlaylistItemColor(color);
        QAction* action = colorMenu->addAction(playlist_view::playlistItemColorIcon(value),
                                               playlist_view::playlistItemColorName(value));
        action->setObjectName(QStringLiteral("playlistItemColorAction%1").arg(color));
        action->setCheckable(true);
        action->setChecked(item->color == value);
        action->setProperty(kColorProperty, color);
    }
    menu->addSeparator();
    QAction* separator = menu->addAction(uiText("playlist.context.separator_below"));
    separator->setObjectName(QStringLiteral("playlistItemSeparatorBelowAction"));
    separator->setCheckable(true);
    separator->setChecked(item->separatorBelow);
    menu->addSeparator();
    QAction* map = menu->addAction(uiText("playlist.context.map"));
    map->setObjectName(QStringLiteral("playlistItemMapAction"));

    // exec() runs a nested event loop, in which the panel may delete both this object and the
    // menu. The guards are set up before it starts.
    QPointer<PlaylistContextMenu> self(this);
    QAction* chosen = menu->exec(globalPosition);
    // The menu's loop may have run the panel's close: then nothing here is left to act on.
    if (!self || !menu)
        return;
    // The action pointers die with the menu, so the answer is reduced to plain values first. The
    // separator's checked state is already the toggled one.
    const bool renameChosen = chosen == rename;
    const bool mapChosen = chosen == map;
    const bool separatorChosen = chosen == separator;
    const bool separatorBelow = separator->isChecked();
    // A dismissed menu returns null, which gives an invalid variant here and matches none of the
    // comparisons above, so nothing is executed.
    const QVariant color = chosen ? chosen->property(kColorProperty) : QVariant();
    // Deleted before the follow-up, so the menu does not outlive its use while a rename or map
    // dialog runs its own loop.
    delete menu;

    // Mode, fade, copy and paste choices match no branch, since their handlers have already run
    // during exec().
    if (renameChosen)
        renameItemDisplayName(itemId);
    else if (separatorChosen)
        execute(int(Action::SetItemSeparatorBelow), itemId, separatorBelow);
    else if (mapChosen)
        showPlaylistMap(itemId);
    else if (color.isValid())
        execute(int(Action::SetItemColor), itemId, PlaylistItemColor(color.toInt()));
}

// Prompts with the current display name and passes the answer on. It looks the item up again,
// because the item may have gone since the menu was opened.
void PlaylistContextMenu::renameItemDisplayName(quint64 itemId) {
    if (!m_model)
        return;
    const std::optional<PlaylistItemState> item = m_model->itemState(itemId);
    if (!item)
        return;
    QPointer<PlaylistContextMenu> self(this);
    bool accepted = false;
    const QString name = QInputDialog::getText(m_parentWidget, uiText("playlist.rename.title"),
                                               uiText("playlist.rename.label"), QLineEdit::Normal,
                                               item->displayName, &accepted);
    // `self` is tested first: after the prompt's loop this object may be gone, and execute() would
    // then read a dead member. Cancelling leaves the name as it was.
    if (!self || !accepted)
        return;
    // The model trims the name and refuses an empty result.
    execute(int(Action::SetItemDisplayName), itemId, name);
}

// Analyses the sequence from this item once, before the dialog opens, so the table does not follow
// later playlist changes.
void PlaylistContextMenu::showPlaylistMap(quint64 itemId) {
    if (!m_model)
        return;
    const PlaylistMapAnalysis analysis = m_model->analyzePlaySequence(itemId, std::nullopt, false);
    // The parent may delete the dialog during exec(); the guard then reads null and the delete
    // below does nothing.
    QPointer<QDialog> dialog = createPlaylistMapDialog(analysis, m_parentWidget);
    dialog->exec();
    // Deleted with the panel while it ran: nothing is left to clean up.
    delete dialog.data();
}

// Child widgets are parented to the dialog, so deleting the dialog frees the whole content. The
// analysis is read during construction and need not outlive this call.
QDialog* createPlaylistMapDialog(const PlaylistMapAnalysis& analysis, QWidget* parent) {
    auto* dialog = new QDialog(parent);
    dialog->setObjectName(QStringLiteral("playlistMapDialog"));
    dialog->setWindowTitle(uiText("playlist.map.title"));
    dialog->setModal(true);
    auto* layout = new QVBoxLayout(dialog);
    const int margin = tavrin::scalePx(12);
    layout->setContentsMargins(margin, margin, margin, margin);
    layout->setSpacing(tavrin::scalePx(8));

    // The column count 7 must agree with the header labels, the `cells` array and both column
    // loops; `cells` is indexed without a bounds check.
    auto* table = new QTableWidget(int(analysis.rows.size()), 7, dialog);
    table->setObjectName(QStringLiteral("playlistMapTable"));
    table->setAccessibleName(uiText("playlist.map.table.accessible"));
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    table->verticalHeader()->setVisible(false);
    table->setHorizontalHeaderLabels(
        {uiText("playlist.map.sequence"), uiText("playlist.map.playlist_number"),
         uiText("playlist.map.item_number"), uiText("playlist.map.item_name"),
         uiText("playlist.map.start_mode"), uiText("playlist.map.end_mode"),
         uiText("playlist.map.duration")});

    // An endpoint exists only for a sequence that ends: it needs rows, a known total and no
    // indeterminate result. Otherwise the last row is merely where the analysis stopped, and it is
    // not highlighted.
    const bool endpointShown =
        !analysis.indeterminate && !analysis.rows.isEmpty() && analysis.totalMs.has_value();
    // With no rows this is -1, so the loop below does not run; endpointShown is then false, which
    // keeps the later at(lastRow) valid.
    const int lastRow = int(analysis.rows.size()) - 1;
    for (int row = 0; row <= lastRow; ++row) {
        const PlaylistMapRow& entry = analysis.rows.at(row);
        const QString cells[] = {
            QString::number(entry.sequenceNumber),
            QString::number(entry.playlistNumber),
            QString::number(entry.itemNumber),
            entry.itemName,
            playlist_view::formatItemStartMode(entry.settings),
            tavrin::formatPlaylistItemEndMode(entry.settings, 0),
            entry.unbounded ? kInfinity : playlist_view::formatPlaylistPoint(entry.durationMs),
        };
        for (int column = 0; column < 7; ++column) {
            // Table items show their text as it is; a name is never read as markup.
            auto* cell = new QTableWidgetItem(cells[column]);
            if (endpointShown && row == lastRow) {
                cell->setFont(boldFont(table->font()));
                cell->setToolTip(uiText("playlist.map.endpoint.tooltip"));
            }
            table->setItem(row, column, cell);
        }
    }
    QHeaderView* header = table->horizontalHeader();
    // Column 3, the item name, takes the spare width while the others shrink to their content.
    for (int column = 0; column < 7; ++column)
        header->setSectionResizeMode(
            column, column == 3 ? QHeaderView::Stretch : QHeaderView::ResizeToContents);
    layout->addWidget(table, 1);

    // An empty text means that the stop reason needs no explanation, and the label is left out.
    const QString note = playlist_view::playlistMapStopReasonText(analysis.stopReason);
    if (!note.isEmpty()) {
        auto* label = new QLabel(note, dialog);
        label->setObjectName(QStringLiteral("playlistMapNote"));
        label->setTextFormat(Qt::PlainText);
        label->setWordWrap(true);
        layout->addWidget(label);
    }
    if (endpointShown) {
        const PlaylistMapRow& last = analysis.rows.at(lastRow);
        auto* label = new QLabel(dialog);
        label->setObjectName(QStringLiteral("playlistMapEndpoint"));
        // The item name is the operator's text: shown as it is, never as markup.
        label->setTextFormat(Qt::PlainText);
        label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        // The three-argument arg() substitutes in a single pass, so an item name containing "%1"
        // is not expanded again.
        label->setText(uiText("playlist.map.endpoint")
                           .arg(QString::number(last.playlistNumber),
                                QString::number(last.itemNumber), last.itemName));
        layout->addWidget(label);
    }
    // An em dash stands for an unknown total. Indeterminate is tested first, so it shows infinity
    // even if a total is present.
    QString total = QStringLiteral("\u2014");
    if (analysis.indeterminate)
        total = kInfinity;
    else if (analysis.totalMs)
        total = playlist_view::formatPlaylistPoint(*analysis.totalMs);
    auto* totalLabel = new QLabel(uiText("playlist.map.total").arg(total), dialog);
    totalLabel->setObjectName(QStringLiteral("playlistMapTotal"));
    totalLabel->setTextFormat(Qt::PlainText);
    totalLabel->setFont(boldFont(totalLabel->font()));
    totalLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    layout->addWidget(totalLabel);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, dialog);
    buttons->setObjectName(QStringLiteral("playlistMapButtons"));
    // The Close button has the reject role, so it emits rejected; this connection is what ends the
    // dialog's exec().
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    layout->addWidget(buttons);

    dialog->resize(tavrin::scaleSize(900, 500));
    return dialog;
}
