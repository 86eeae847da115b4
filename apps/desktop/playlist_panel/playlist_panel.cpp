/*
 * Shows the active playlist of the model as rows or tiles, with tabs, selection buttons, bulk
 * operations and a clock around it. Operator input leaves as registry actions, direct model calls
 * or signals, and the model's own signals come back through connectModel to update entries, tabs
 * and controls. The list widget, the id map m_entries and the count m_separatorEntries describe
 * the same rows and must change together. While a bulk change runs, the handlers for rows note
 * their work in m_bulk, and finishBulkChange applies it once. Where list signals are blocked
 * during a change, the code afterwards refreshes the controls and emits selectionChanged itself if
 * needed.
 */
#include "playlist_panel/playlist_panel.h"

#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QDoubleSpinBox>
#include <QEvent>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QLocale>
#include <QMenu>
#include <QPushButton>
#include <QScopedValueRollback>
#include <QScrollBar>
#include <QShortcut>
#include <QSignalBlocker>
#include <QStyle>
#include <QTabBar>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "frame/focus_helpers.h"
#include "frame/localized_text.h"
#include "frame/network_time_clock.h"
#include "frame/ui_scale.h"
#include "frame/ui_text.h"
#include "frame/user_info_bar.h"
#include "frame/user_info_center.h"
#include "operations/controller_operations.h"
#include "playlist/playlist_model.h"
#include "playlist/playlist_thumbnail_store.h"
#include "playlist_panel/playlist_context_menu.h"
#include "playlist_panel/playlist_entry.h"
#include "playlist_panel/playlist_input_widgets.h"
#include "playlist_panel/playlist_item_delegate.h"
#include "playlist_panel/playlist_view.h"
#include "settings/saved_time_settings.h"

using Action = ControllerOperations::Action;
using tavrin::scalePx;
using tavrin::scaleSize;
using tavrin::uiText;

namespace {

constexpr int kNameMaxLength = 4096;
// One bulk operation in the menu. The operation becomes the action's data, the text id is looked
// up again on each language change, and separatorBefore starts a new group.
struct BulkEntry {
    PlaylistBulkOperation operation;
    const char* textId;
    bool separatorBefore;
};

// The order is a contract with retranslateUi, which walks the menu's actions that carry data and
// this table in step. Shuffle, for example, is the third action with data and so takes the third
// text id.
constexpr BulkEntry kBulkEntries[] = {
    {PlaylistBulkOperation::PlayOnce, "playlist.bulk.play_once", false},
    {PlaylistBulkOperation::RepeatAll, "playlist.bulk.repeat_all", false},
    {PlaylistBulkOperation::Shuffle, "playlist.bulk.shuffle", false},
    {PlaylistBulkOperation::BgmMode, "playlist.bulk.bgm_mode", true},
    {PlaylistBulkOperation::StandardMode, "playlist.bulk.standard_mode", false},
    {PlaylistBulkOperation::ClearPlaylist, "playlist.bulk.clear", true},
    {PlaylistBulkOperation::DeletePlaylist, "playlist.bulk.delete", false},
    {PlaylistBulkOperation::Undo, "playlist.bulk.undo", true},
};

// The item count keeps its size at its text's size hint: a new count as wide as the last one
// then changes no layout, where a label of free size would lay out the whole window again (and
// repaint whatever a layout pass repaints) on every item added or removed.
void fitItemCount(QLabel* label) {
    const QSize hint = label->sizeHint();
    // Both limits are compared because setFixedSize sets the minimum and the maximum. When both
    // already equal the hint, no geometry update is started.
    if (label->minimumSize() != hint || label->maximumSize() != hint)
        label->setFixedSize(hint);
}

// Refits itself when font, style or contents rectangle changes, because each of these alters the
// size hint. A new text does not pass through here, so updateItemCount calls fitItemCount on its
// own.
class ItemCountLabel : public QLabel {
public:
    using QLabel::QLabel;

protected:
    void changeEvent(QEvent* event) override {
        // The base class handles the change first, so the hint is measured with the new font or
        // style.
        QLabel::changeEvent(event);
        const QEvent::Type type = event->type();
        if (type == QEvent::FontChange || type == QEvent::StyleChange
            || type == QEvent::ContentsRectChange)
            fitItemCount(this);
    }
};

template <typename T>
void setIfDifferent(T* widget, void (T::*setter)(const QString&), QString (T::*getter)() const,
                    const QString& value) {
    if ((widget->*getter)() != value)
        (widget->*setter)(value);
}

// A null string leaves the property as it is, while an empty string that is not null still
// overwrites it.
void setTexts(QWidget* widget, const QString& accessibleName, const QString& toolTip) {
    if (!accessibleName.isNull())
        widget->setAccessibleName(accessibleName);
    if (!toolTip.isNull())
        widget->setToolTip(toolTip);
}

// A double spin box with its own step buttons beside it: "<base>Control" holds the box and a
// column of "<base>IncreaseButton" above "<base>DecreaseButton".
QWidget* createSpinBoxEditor(QDoubleSpinBox* spinBox, const QString& baseName, QWidget* parent,
                             QToolButton** increase, QToolButton** decrease) {
    auto* control = new QWidget(parent);
    control->setObjectName(baseName + QStringLiteral("Control"));
    auto* layout = new QHBoxLayout(control);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(scalePx(1));
    // The box moves under the control widget, so enabling or disabling the control covers the box
    // and both step buttons together.
    spinBox->setParent(control);
    layout->addWidget(spinBox);
    auto* column = new QVBoxLayout;
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    const auto makeStep = [&](const char* suffix, Qt::ArrowType arrow) {
        auto* button = new QToolButton(control);
        button->setObjectName(baseName + QLatin1String(suffix));
        button->setArrowType(arrow);
        button->setProperty("fadeDurationStepButton", true);
        // A held button emits clicked again and again: the first repeat comes after 400 ms, then
        // one every 80 ms. With a step of 0.1 s that is 12.5 steps, or about 1.25 s of duration,
        // for each second held.
        button->setAutoRepeat(true);
        button->setAutoRepeatDelay(400);
        button->setAutoRepeatInterval(80);
        button->setFixedSize(scaleSize(18, 12));
        button->setFocusPolicy(Qt::StrongFocus);
        column->addWidget(button);
        return button;
    };
    *increase = makeStep("IncreaseButton", Qt::UpArrow);
    *decrease = makeStep("DecreaseButton", Qt::DownArrow);
    // The steps go through the spin box, so its range applies: at 60.0 a further stepUp leaves the
    // value where it is.
    QObject::connect(*increase, &QToolButton::clicked, spinBox, &QDoubleSpinBox::stepUp);
    QObject::connect(*decrease, &QToolButton::clicked, spinBox, &QDoubleSpinBox::stepDown);
    layout->addLayout(column);
    return control;
}

}  // namespace

PlaylistPanel::PlaylistPanel(PlaylistModel* model, QWidget* parent, bool preferAudioAlbumArt,
                             UserInfoCenter* userInfoCenter, bool networkClockEnabled,
                             ControllerOperations* operations)
    : QWidget(parent), m_model(model), m_userInfoCenter(userInfoCenter) {
    // The clock is made a child of the panel. Without one, updateCurrentTime falls back to the
    // system time.
    construct(preferAudioAlbumArt,
              networkClockEnabled ? new tavrin::NetworkTimeClock(this) : nullptr, operations);
}

PlaylistPanel::PlaylistPanel(PlaylistModel* model, QWidget* parent, bool preferAudioAlbumArt,
                             UserInfoCenter* userInfoCenter, tavrin::NetworkTimeClock* networkClock,
                             ControllerOperations* operations)
    : QWidget(parent), m_model(model), m_userInfoCenter(userInfoCenter) {
    // The panel takes ownership of a clock passed in, so the caller must not delete it after this.
    if (networkClock)
        networkClock->setParent(this);
    construct(preferAudioAlbumArt, networkClock, operations);
}

PlaylistPanel::~PlaylistPanel() {
    // The entries read through the entry source, which goes before the list does.
    m_list->clear();
}

// Both constructors end here, and the order of the steps matters. The widgets come first because
// the later steps use them. The registry must exist before the item operations bind to it, and the
// entry source and the context menu take the objects made just before them. The first fill from
// the model runs after everything is connected.
void PlaylistPanel::construct(bool preferAudioAlbumArt, tavrin::NetworkTimeClock* clock,
                              ControllerOperations* operations) {
    setObjectName(QStringLiteral("playlistPanel"));
    createUi();
    m_networkClock = clock;
    // The clock keeps counting from its last reference after a failed attempt and stays
    // "synchronised"; the row still tells the operator that the last attempt failed.
    if (m_networkClock)
        connect(m_networkClock, &tavrin::NetworkTimeClock::synchronizationFinished, this,
                [this](bool succeeded) { m_lastNetworkAttemptFailed = !succeeded; });
    // Without a registry from the caller the panel makes its own, so the code below can use
    // m_operations without a null check.
    m_operations = operations ? operations : new ControllerOperations(this);
    m_itemOperations = new PlaylistItemOperations(m_model, m_operations, this);
    m_thumbnails = new PlaylistThumbnailStore(m_model, true, this);
    m_thumbnails->setPreferAudioAlbumArt(preferAudioAlbumArt);
    m_entrySource = std::make_unique<PlaylistEntrySource>(m_model, m_thumbnails);
    m_contextMenu = new PlaylistContextMenu(m_model, m_itemOperations, m_operations, this);
    buildLayout();
    bindSelectionOperations();
    connectInputs();
    connectModel();
    connect(m_itemOperations, &PlaylistItemOperations::actionBlocked, this,
            &PlaylistPanel::showBlockedAction);
    connect(m_itemOperations, &PlaylistItemOperations::sourceUnavailable, this, [this] {
        if (m_userInfoCenter)
            m_userInfoCenter->showWarning(QStringLiteral("PLAYLIST"),
                                          tavrin::LocalizedText("platform.powerpoint.unavailable"),
                                          QString());
    });
    connect(m_thumbnails, &PlaylistThumbnailStore::thumbnailChanged, this,
            &PlaylistPanel::refreshThumbnail);
    // The thumbnails of the rows in view are made first; where the view stands is looked at
    // once per turn of the event loop, after the view has laid its rows out.
    m_visibleRowsTimer = new QTimer(this);
    // Starting a running timer restarts it, so a burst of scroll and range signals within one turn
    // of the event loop ends in a single call.
    m_visibleRowsTimer->setSingleShot(true);
    m_visibleRowsTimer->setInterval(0);
    connect(m_visibleRowsTimer, &QTimer::timeout, this,
            &PlaylistPanel::prioritizeVisibleThumbnails);
    connect(m_list->verticalScrollBar(), &QScrollBar::valueChanged, m_visibleRowsTimer,
            qOverload<>(&QTimer::start));
    connect(m_list->verticalScrollBar(), &QScrollBar::rangeChanged, m_visibleRowsTimer,
            qOverload<>(&QTimer::start));

    rebuildPlaylistTabs();
    rebuildActivePlaylist();
    updateItemCount();
    updateSelectionControls();
    // This also gives the widgets their first texts: createUi leaves the title, the menu actions
    // and the bulk combo box without any.
    retranslateUi();
    tavrin::preserveFocusOnButtonClick(this);
    tavrin::preserveFocusOnComboBoxClick(this);
    // The arrow keys should move the selection wherever the focus stands in the window, so the
    // filter sits on the application. It therefore sees the events of all objects on this thread,
    // and eventFilter has to turn most of them away cheaply.
    qApp->installEventFilter(this);
}

void PlaylistPanel::createUi() {
    // A plain QWidget subclass paints a style sheet background only with this attribute set.
    setAttribute(Qt::WA_StyledBackground, true);
    setFixedWidth(scalePx(664));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);

    m_title = new QLabel(this);
    m_title->setObjectName(QStringLiteral("playlistTitle"));
    m_itemCount = new ItemCountLabel(this);
    m_itemCount->setObjectName(QStringLiteral("playlistItemCount"));
    m_itemCount->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    m_nameLabel = new QLabel(this);
    m_nameLabel->setObjectName(QStringLiteral("playlistNameLabel"));
    m_nameEdit = new QLineEdit(this);
    m_nameEdit->setObjectName(QStringLiteral("playlistNameEdit"));
    m_nameEdit->setClearButtonEnabled(true);
    // A name is one line the operator reads on a tab tool tip; longer text is refused as typed.
    m_nameEdit->setMaxLength(kNameMaxLength);

    m_tabs = createPlaylistTabBar(this);
    m_tabs->setObjectName(QStringLiteral("playlistTabs"));
    m_tabs->setDocumentMode(true);
    m_tabs->setDrawBase(false);
    m_tabs->setExpanding(false);
    m_tabs->setUsesScrollButtons(true);
    m_tabs->setElideMode(Qt::ElideNone);
    // Items are dropped on a tab to move them to that playlist.
    m_tabs->setAcceptDrops(true);
    m_tabs->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    const auto makeViewButton = [this](bool tile) {
        auto* button = new QToolButton(this);
        button->setIcon(playlist_view::createPlaylistViewModeIcon(tile));
        button->setProperty("playlistViewModeButton", true);
        button->setCheckable(true);
        // Auto-exclusive buttons with the same parent form a group, so checking one of the two
        // view buttons unchecks the other.
        button->setAutoExclusive(true);
        button->setAutoRaise(false);
        button->setFocusPolicy(Qt::StrongFocus);
        button->setFixedSize(scaleSize(30, 23));
        button->setIconSize(scaleSize(16, 16));
        button->setToolButtonStyle(Qt::ToolButtonIconOnly);
        return button;
    };
    m_listViewButton = makeViewButton(false);
    m_listViewButton->setObjectName(QStringLiteral("playlistListViewButton"));
    m_tileViewButton = makeViewButton(true);
    m_tileViewButton->setObjectName(QStringLiteral("playlistTileViewButton"));
    m_listViewButton->setChecked(true);

    m_list = createPlaylistListWidget(this);
    m_list->setObjectName(QStringLiteral("playlistList"));
    m_list->setItemDelegate(playlist_view::createPlaylistItemDelegate(m_list));
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    m_list->setDragEnabled(true);
    m_list->setAcceptDrops(true);
    m_list->viewport()->setAcceptDrops(true);
    m_list->setDropIndicatorShown(false);
    m_list->setDragDropMode(QAbstractItemView::DragDrop);
    m_list->setDefaultDropAction(Qt::MoveAction);
    m_list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_list->setIconSize(QSize(12, 12));

    // Object names are spelled out at each button: the skins address them by name.
    const auto makeButton = [this](QSize size) {
        auto* button = new QPushButton(this);
        button->setFixedSize(size);
        button->setDefault(false);
        // With autoDefault off, Enter does not press one of these buttons when the panel stands
        // inside a dialog.
        button->setAutoDefault(false);
        return button;
    };
    m_moveUpButton = makeButton(scaleSize(30, 22));
    m_moveUpButton->setObjectName(QStringLiteral("playlistMoveUpButton"));
    // The arrows are characters rather than words, so retranslateUi sets just the names and tool
    // tips of the two move buttons.
    m_moveUpButton->setText(QString(QChar(0x25B2)));
    m_moveDownButton = makeButton(scaleSize(30, 22));
    m_moveDownButton->setObjectName(QStringLiteral("playlistMoveDownButton"));
    m_moveDownButton->setText(QString(QChar(0x25BC)));
    m_deleteButton = makeButton(scaleSize(30, 22));
    m_deleteButton->setObjectName(QStringLiteral("playlistDeleteButton"));

    m_menu = new QMenu(this);
    m_menu->setObjectName(QStringLiteral("playlistMenu"));
    m_copyStateAction = m_menu->addAction(QString());
    m_copyStateAction->setObjectName(QStringLiteral("playlistMenuCopyStateAction"));
    m_pasteStateAction = m_menu->addAction(QString());
    m_pasteStateAction->setObjectName(QStringLiteral("playlistMenuPasteStateAction"));
    m_menu->addSeparator();
    for (const BulkEntry& entry : kBulkEntries) {
        if (entry.separatorBefore)
            m_menu->addSeparator();
        QAction* action = m_menu->addAction(QString());
        // The data marks a bulk action. The copy and paste actions and the separators carry none,
        // and the loops over the menu skip them by testing whether the data is valid.
        action->setData(int(entry.operation));
    }

    m_bulkComboBox = new QComboBox(this);
    m_bulkComboBox->setObjectName(QStringLiteral("playlistBulkOperationComboBox"));
    m_bulkComboBox->setFixedSize(scaleSize(210, 24));
    m_bulkComboBox->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    m_bulkApplyButton = makeButton(scaleSize(56, 20));
    m_bulkApplyButton->setObjectName(QStringLiteral("playlistBulkApplyButton"));

    m_actionPanel = new QWidget(this);
    m_actionPanel->setObjectName(QStringLiteral("playlistActionPanel"));
    m_actionPanel->setAttribute(Qt::WA_StyledBackground, true);
    m_actionPanel->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    m_editButton = makeButton(scaleSize(100, 24));
    m_editButton->setObjectName(QStringLiteral("playlistEditButton"));
    m_addButton = makeButton(scaleSize(100, 24));
    m_addButton->setObjectName(QStringLiteral("playlistAddButton"));
    m_onAirButton = makeButton(scaleSize(100, 24));
    m_onAirButton->setObjectName(QStringLiteral("playlistOnAirButton"));
    m_onAirButton->setProperty("onAirActive", false);
    m_crossfadeCheckBox = new QCheckBox(this);
    m_crossfadeCheckBox->setObjectName(QStringLiteral("playlistCrossfadeCheckBox"));
    m_crossfadeSpinBox = new QDoubleSpinBox(this);
    m_crossfadeSpinBox->setObjectName(QStringLiteral("playlistCrossfadeDurationSpinBox"));
    m_crossfadeSpinBox->setDecimals(1);
    m_crossfadeSpinBox->setRange(0.1, 60.0);
    m_crossfadeSpinBox->setSingleStep(0.1);
    m_crossfadeSpinBox->setSuffix(QStringLiteral(" s"));
    m_crossfadeSpinBox->setFixedSize(scaleSize(41, 24));
    // Without keyboard tracking the value is reported when editing ends. Typing 12.5 would
    // otherwise send 1 and 12 to the model on the way.
    m_crossfadeSpinBox->setKeyboardTracking(false);
    m_crossfadeSpinBox->setButtonSymbols(QAbstractSpinBox::NoButtons);
    m_crossfadeControl =
        createSpinBoxEditor(m_crossfadeSpinBox, QStringLiteral("playlistCrossfadeDuration"),
                            m_actionPanel, &m_crossfadeIncrease, &m_crossfadeDecrease);
    // This matches the unchecked box beside it. From here on the toggled handler and
    // rebuildActivePlaylist keep the two in step.
    m_crossfadeControl->setEnabled(false);
    m_powerPointStatus = new QLabel(this);
    m_powerPointStatus->setObjectName(QStringLiteral("playlistPowerPointCueStatus"));
    m_powerPointStatus->hide();

    m_clockRow = createClockRow();
}

QWidget* PlaylistPanel::createClockRow() {
    auto* row = new QWidget(this);
    row->setObjectName(QStringLiteral("playlistClockRow"));
    row->setAttribute(Qt::WA_StyledBackground, true);
    row->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(scalePx(8), 0, scalePx(8), 0);
    layout->setSpacing(scalePx(7));
    m_clockTitle = new QLabel(row);
    m_clockTitle->setObjectName(QStringLiteral("playlistClockTitle"));
    m_clockTitle->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    m_clockTitle->setFixedWidth(scalePx(96));
    m_clockTitle->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    m_clockTime = new QLabel(row);
    m_clockTime->setObjectName(QStringLiteral("playlistCurrentTime"));
    m_clockTime->setAlignment(Qt::AlignCenter);
    m_clockTime->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_clockTime->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // A starting font for the time label. applyTimeSettings replaces it with the saved clock font
    // while the layout is built.
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSizeF(12.0 * tavrin::uiScale());
    font.setWeight(QFont::DemiBold);
    m_clockTime->setFont(font);
    m_clockTime->setMinimumWidth(QFontMetrics(font).horizontalAdvance(QStringLiteral("88:88:88")));
    layout->addStretch(1);
    layout->addWidget(m_clockTitle);
    layout->addWidget(m_clockTime);
    // 103 is the title's 96 plus the row spacing of 7, which balances the title on the left and
    // keeps the time near the middle of the row. A title that fitClockRow makes wider shifts it.
    layout->addSpacing(scalePx(103));
    layout->addStretch(1);
    return row;
}

void PlaylistPanel::buildLayout() {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(scalePx(12), scalePx(12), scalePx(12), scalePx(12));
    layout->setSpacing(scalePx(6));

    auto* titleRow = new QHBoxLayout;
    titleRow->setContentsMargins(0, 0, 0, 0);
    titleRow->addWidget(m_title);
    titleRow->addStretch(1);
    titleRow->addWidget(m_itemCount);
    layout->addLayout(titleRow);

    auto* nameRow = new QHBoxLayout;
    nameRow->setContentsMargins(0, 0, 0, 0);
    nameRow->setSpacing(scalePx(6));
    nameRow->addWidget(m_nameLabel);
    nameRow->addWidget(m_nameEdit, 1);
    layout->addLayout(nameRow);

    auto* tabRow = new QHBoxLayout;
    tabRow->setContentsMargins(0, 0, 0, 0);
    tabRow->setSpacing(scalePx(4));
    tabRow->addWidget(m_tabs, 1);
    tabRow->addWidget(m_listViewButton);
    tabRow->addWidget(m_tileViewButton);
    layout->addLayout(tabRow);

    layout->addWidget(m_list, 1);

    auto* buttonRow = new QHBoxLayout;
    buttonRow->setContentsMargins(0, 0, 0, 0);
    buttonRow->setSpacing(scalePx(3));
    buttonRow->addWidget(m_moveUpButton);
    buttonRow->addWidget(m_moveDownButton);
    buttonRow->addWidget(m_deleteButton);
    buttonRow->addStretch(1);
    buttonRow->addWidget(m_bulkComboBox);
    buttonRow->addWidget(m_bulkApplyButton);
    layout->addLayout(buttonRow);

    // The message bar exists only with a user info center; otherwise the clock row follows the
    // buttons directly.
    if (m_userInfoCenter)
        layout->addWidget(new UserInfoBar(m_userInfoCenter, this));
    layout->addWidget(m_clockRow);

    // The widgets were created as children of the panel. Adding them to this layout makes them
    // children of the action panel, whose background and padding then surround them.
    auto* actions = new QHBoxLayout(m_actionPanel);
    actions->setContentsMargins(scalePx(10), scalePx(12), scalePx(10), scalePx(12));
    actions->setSpacing(scalePx(8));
    actions->addWidget(m_editButton);
    actions->addWidget(m_addButton);
    actions->addStretch(1);
    actions->addWidget(m_crossfadeCheckBox);
    actions->addWidget(m_crossfadeControl);
    actions->addWidget(m_powerPointStatus);
    actions->addWidget(m_onAirButton);
    layout->addWidget(m_actionPanel);

    // Keyboard order from top to bottom of the panel. The two step buttons come directly after the
    // spin box they serve, and the ON AIR button is last.
    QWidget* order[] = {m_nameEdit,
                        m_tabs,
                        m_listViewButton,
                        m_tileViewButton,
                        m_list,
                        m_moveUpButton,
                        m_moveDownButton,
                        m_deleteButton,
                        m_bulkComboBox,
                        m_bulkApplyButton,
                        m_editButton,
                        m_addButton,
                        m_crossfadeCheckBox,
                        m_crossfadeSpinBox,
                        m_crossfadeIncrease,
                        m_crossfadeDecrease,
                        m_onAirButton};
    // setTabOrder links a pair at a time, so each widget is chained to the one before it. A new
    // control belongs in the array at its place and needs no further call.
    for (size_t i = 1; i < std::size(order); ++i)
        QWidget::setTabOrder(order[i - 1], order[i]);

    // The saved font and time zone are applied before the first update, so the clock starts with
    // its final width and time.
    applyTimeSettings();
    m_clockTimer = new QTimer(this);
    // Four looks a second show a new second at most about a quarter of a second late. Most ticks
    // find the same text, and updateCurrentTime then writes nothing to the labels.
    m_clockTimer->setInterval(250);
    connect(m_clockTimer, &QTimer::timeout, this, &PlaylistPanel::updateCurrentTime);
    m_clockTimer->start();
    updateCurrentTime();
}

// ---- actions and keys -------------------------------------------------------------------------

void PlaylistPanel::bindSelectionOperations() {
    ControllerOperations* registry = m_operations;
    registry->setGuard(Action::SelectItem, this, [this](quint64 itemId) {
        const auto item = m_model ? m_model->itemState(itemId) : std::nullopt;
        // The list holds entries of the active playlist alone, so selectItem could not find an
        // item of another one.
        return item && item->playlistNumber == m_model->activePlaylistNumber();
    });
    registry->bind(Action::SelectItem, this, [this](quint64 itemId) { return selectItem(itemId); });

    registry->setGuard(Action::SelectItemNumber, this, [this](int number) {
        // Item numbers start at 1 and model rows at 0: with five items the numbers 1 to 5 pass,
        // and number 3 asks for row 2 below.
        return m_model && number >= 1 && number <= m_model->itemCount();
    });
    registry->bind(Action::SelectItemNumber, this, [this](int number) {
        // The handler uses m_model without a test and counts on the guard above having passed.
        // Going through SelectItem instead of calling selectItem applies that action's guard as
        // well.
        return m_operations->execute(Action::SelectItem, m_model->itemIdAt(number - 1));
    });

    registry->setGuard(Action::SelectRelativeItem, this, [this](int offset) {
        const quint64 target = relativeSelectionTarget(offset);
        // At either end relativeSelectionTarget returns the item already selected, and the action
        // is then refused instead of selecting it again.
        return target != 0 && target != selectedItemId();
    });
    registry->bind(Action::SelectRelativeItem, this, [this](int offset) {
        return m_operations->execute(Action::SelectItem, relativeSelectionTarget(offset));
    });

    registry->setGuard(Action::RemoveSelectedItem, this,
                       [this] { return canRemoveSelectedItem(); });
    // The selection is turned into an id here and handed to RemoveItem, so the removal itself
    // stays with that action's handler.
    registry->bind(Action::RemoveSelectedItem, this,
                   [this] { return m_operations->execute(Action::RemoveItem, selectedItemId()); });

    // Just the guard is set here. The panel passes its own bulk requests on through
    // bulkOperationRequested.
    registry->setGuard(Action::PlaylistBulk, this, [this](PlaylistBulkOperation operation) {
        return canApplyBulkOperation(operation);
    });
    registry->bindMember(Action::CopySelectedState, this, &PlaylistPanel::copySelectedItemState);
    registry->bindMember(Action::PasteSelectedState, this, &PlaylistPanel::pasteSelectedItemState);
}

bool PlaylistPanel::copySelectedItemState() {
    return m_itemOperations->copyItemState(selectedItemId());
}

bool PlaylistPanel::pasteSelectedItemState() {
    return m_itemOperations->pasteItemState(selectedItemId());
}

bool PlaylistPanel::selectItem(quint64 itemId) {
    QListWidgetItem* entry = entryFor(itemId);
    if (!entry || !m_model)
        return false;
    const auto item = m_model->itemState(itemId);
    // Selecting the item that is already selected makes the list emit nothing. For a presentation
    // whose cue failed, selectionChanged is therefore emitted by hand below. This has to be worked
    // out before makeCurrent, since afterwards the item is selected in any case.
    const bool retry =
        selectedItemId() == itemId && item && item->sourceType == PlaylistSourceType::PowerPoint
        && m_model->cueItemId() == itemId && m_model->cueState() == PlaylistCueState::Failed;
    {
        // While the flag is set, onListSelectionChanged knows that the selection comes from the
        // action and does not run SelectItem again. The rollback restores the earlier value when
        // the block ends.
        const QScopedValueRollback<bool> flag(m_actionSelection, true);
        makeCurrent(entry);
    }
    if (retry)
        Q_EMIT selectionChanged();
    return selectedItemId() == itemId;
}

void PlaylistPanel::makeCurrent(QListWidgetItem* entry) {
    // ClearAndSelect makes the entry both current and the one selected, which is the case the
    // short path in selectedItemId looks for.
    m_list->setCurrentItem(entry, QItemSelectionModel::ClearAndSelect);
}

quint64 PlaylistPanel::relativeSelectionTarget(int offset) const {
    if (!m_model)
        return 0;
    const int count = m_model->itemCount();
    // Steps of one row are the only ones supported; any other offset, like an empty playlist,
    // gives 0 for no target.
    if (count == 0 || (offset != 1 && offset != -1))
        return 0;
    // With nothing selected in the active playlist, both directions lead to its first item.
    int index = 0;
    const auto selected = selectedItemState();
    // The step stops at the ends. With five items and row 4 selected, +1 gives 5, which is clamped
    // to 4, the same item again.
    if (selected && selected->playlistNumber == m_model->activePlaylistNumber())
        index = std::clamp(m_model->indexOf(selected->id) + offset, 0, count - 1);
    return m_model->itemIdAt(index);
}

bool PlaylistPanel::canRemoveSelectedItem() const {
    // The item on air and the background item cannot be removed. The same answer guards the
    // registry action and enables the delete button, so the two agree.
    const quint64 id = selectedItemId();
    return m_model && id != 0 && m_model->itemState(id) && id != m_model->onAirItemId()
           && id != m_model->bgmItemId();
}

bool PlaylistPanel::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    // Cheapest test first, since this runs for events of the whole application.
    if (type != QEvent::KeyPress && type != QEvent::ShortcutOverride)
        return QWidget::eventFilter(watched, event);
    auto* target = qobject_cast<QWidget*>(watched);
    // The keys stay with their receiver when it belongs to another window, when the panel is
    // hidden or disabled, or while a modal dialog or a popup such as an open menu is up.
    if (!target || target->window() != window() || !isVisible() || !isEnabled()
        || QApplication::activeModalWidget() || QApplication::activePopupWidget())
        return QWidget::eventFilter(watched, event);
    // A widget that accepts input methods is taken as a text field, where the arrow keys belong to
    // the cursor or to the input method.
    const auto takesText = [](QWidget* widget) {
        return widget
               && (widget->testAttribute(Qt::WA_InputMethodEnabled)
                   || widget->inputMethodQuery(Qt::ImEnabled).toBool());
    };
    // Both are asked, because the object receiving the event need not be the widget that has the
    // focus.
    if (takesText(QApplication::focusWidget()) || takesText(target))
        return QWidget::eventFilter(watched, event);
    auto* key = static_cast<QKeyEvent*>(event);
    if ((key->key() != Qt::Key_Up && key->key() != Qt::Key_Down)
        || key->modifiers() != Qt::NoModifier)
        return QWidget::eventFilter(watched, event);
    // Accepting ShortcutOverride tells Qt to deliver the key as a normal key press instead of
    // matching it against shortcuts. The selection moves on KeyPress alone, otherwise one stroke
    // would count twice.
    event->accept();
    if (type == QEvent::KeyPress) {
        m_operations->executeFrom("Shortcut", Action::SelectRelativeItem,
                                  key->key() == Qt::Key_Up ? -1 : 1);
        // The list takes the focus even if the step was refused at an end, and the selected row is
        // scrolled back into view.
        m_list->setFocus(Qt::ShortcutFocusReason);
        if (QListWidgetItem* entry = entryFor(selectedItemId()))
            m_list->scrollToItem(entry);
    }
    // The event stops here, so the list does not also move its current row for the same key.
    return true;
}

void PlaylistPanel::connectInputs() {
    auto* remove = new QShortcut(m_list);
    remove->setKeys({QKeySequence(Qt::Key_Delete), QKeySequence(Qt::Key_Backspace)});
    // The shortcut works only while the list itself has the focus, so Backspace in the name field
    // still deletes a character. With auto repeat off, a held key removes one item and not a whole
    // run.
    remove->setContext(Qt::WidgetShortcut);
    remove->setAutoRepeat(false);
    connect(remove, &QShortcut::activated, this,
            [this] { m_operations->executeFrom("Shortcut", Action::RemoveSelectedItem); });

    PlaylistInputCallbacks callbacks;
    // The panel does not move anything itself. It reports the wish with the active playlist and
    // the row, and the rows change when the model announces the result.
    callbacks.itemDropped = [this](quint64 itemId, int row, bool copy) {
        if (m_model)
            Q_EMIT itemDropRequested(itemId, m_model->activePlaylistNumber(), row, copy);
    };
    callbacks.filesDropped = [this](const QList<QString>& paths) { Q_EMIT filesDropped(paths); };
    callbacks.contextMenuRequested = [this](quint64 itemId, const QPoint& position) {
        m_contextMenu->showItemContextMenu(itemId, position);
    };
    callbacks.tileActivated = [this](quint64 itemId) {
        QListWidgetItem* entry = entryFor(itemId);
        if (!entry)
            return;
        // Activating a tile selects it first. ON AIR is requested only if the selection really
        // arrived there, because the receivers of the selection signals may have changed it
        // meanwhile.
        makeCurrent(entry);
        if (selectedItemId() == itemId)
            Q_EMIT onAirRequested();
    };
    // A drop on a tab names no row, so the item goes to the end: a target playlist with three
    // items gives row 3.
    callbacks.tabItemDropped = [this](quint64 itemId, int playlistNumber, bool copy) {
        if (m_model)
            Q_EMIT itemDropRequested(itemId, playlistNumber, m_model->itemCount(playlistNumber),
                                     copy);
    };
    connectPlaylistInputWidgets(m_list, m_tabs, std::move(callbacks));

    connect(m_list, &QListWidget::itemSelectionChanged, this,
            &PlaylistPanel::onListSelectionChanged);
    connect(m_list, &QListWidget::itemClicked, this, &PlaylistPanel::onItemClicked);
    connect(m_tabs, &QTabBar::currentChanged, this, &PlaylistPanel::onCurrentTabChanged);
    // The tab already stands at its new place when this arrives, so the data at `to` names the
    // playlist that was moved.
    connect(m_tabs, &QTabBar::tabMoved, this, [this](int, int to) {
        if (m_model)
            m_model->movePlaylist(m_tabs->tabData(to).toInt(), to);
    });
    // textEdited reports typing but not setText, so a name written into the field by the model's
    // handlers is not sent back as a rename.
    connect(m_nameEdit, &QLineEdit::textEdited, this, [this](const QString& text) {
        if (m_model)
            m_operations->dispatch(Action::RenamePlaylist,
                                   {QVariant(m_model->activePlaylistNumber()), QVariant(text)});
    });
    connect(m_listViewButton, &QToolButton::clicked, this, [this] { setTileViewEnabled(false); });
    connect(m_tileViewButton, &QToolButton::clicked, this, [this] { setTileViewEnabled(true); });

    connect(m_moveUpButton, &QPushButton::clicked, this, [this] {
        if (const quint64 id = selectedItemId())
            Q_EMIT moveUpRequested(id);
    });
    connect(m_moveDownButton, &QPushButton::clicked, this, [this] {
        if (const quint64 id = selectedItemId())
            Q_EMIT moveDownRequested(id);
    });
    connect(m_deleteButton, &QPushButton::clicked, this, [this] {
        if (const quint64 id = selectedItemId())
            Q_EMIT removeRequested(id);
    });
    connect(m_copyStateAction, &QAction::triggered, this,
            [this] { m_operations->executeFrom("Menu", Action::CopySelectedState); });
    connect(m_pasteStateAction, &QAction::triggered, this,
            [this] { m_operations->executeFrom("Menu", Action::PasteSelectedState); });
    for (QAction* action : m_menu->actions()) {
        if (!action->data().isValid())
            continue;
        connect(action, &QAction::triggered, this, [this, action] {
            // The scope lives until the signal has been delivered, so what directly connected
            // receivers execute is still marked as coming from the menu.
            const ControllerOperations::SourceScope source("Menu");
            Q_EMIT bulkOperationRequested(PlaylistBulkOperation(action->data().toInt()));
        });
    }
    // Copying an item's state succeeds without any signal to the panel, so whether paste is
    // possible has to be worked out again each time the menu opens.
    connect(m_menu, &QMenu::aboutToShow, this, &PlaylistPanel::updateBulkControls);
    connect(m_bulkComboBox, &QComboBox::currentIndexChanged, this,
            &PlaylistPanel::updateBulkControls);
    connect(m_bulkApplyButton, &QPushButton::clicked, this, &PlaylistPanel::applyBulkFromComboBox);
    connect(m_editButton, &QPushButton::clicked, this, &PlaylistPanel::editRequested);
    connect(m_addButton, &QPushButton::clicked, this, &PlaylistPanel::addRequested);
    connect(m_onAirButton, &QPushButton::clicked, this, [this] {
        // Takes the item off air only in toggle mode with something on air, the same condition
        // under which updateSelectionControls gives the button its off air name.
        if (m_onAirToggleMode && m_model && m_model->onAirItemId() != 0)
            Q_EMIT offAirRequested();
        else
            Q_EMIT onAirRequested();
    });
    connect(m_crossfadeCheckBox, &QCheckBox::toggled, this, [this](bool checked) {
        m_crossfadeControl->setEnabled(checked);
        // The switch is stored for the active playlist, whereas the duration below is set on the
        // model without a playlist number.
        if (m_model)
            m_model->setManualCrossfadeEnabled(m_model->activePlaylistNumber(), checked);
    });
    connect(m_crossfadeSpinBox, &QDoubleSpinBox::valueChanged, this, [this](double seconds) {
        // Tenths of a second have no exact binary form, so the product is rounded rather than cut
        // off: 1.5 s gives 1500 ms.
        if (m_model)
            m_model->setManualCrossfadeDurationMs(qRound64(seconds * 1000.0));
    });
}

void PlaylistPanel::triggerBulkAction(QAction* action) {
    if (action && action->isEnabled())
        action->trigger();
}

void PlaylistPanel::applyBulkFromComboBox() {
    const QVariant data = m_bulkComboBox->currentData();
    // The title entry at the top carries no data and stands for no choice.
    if (!data.isValid())
        return;
    for (QAction* action : m_menu->actions())
        if (action->data().isValid() && action->data().toInt() == data.toInt()) {
            // Triggering the menu action sends the request along the same route as a click in the
            // menu, including the test that the action is enabled.
            triggerBulkAction(action);
            break;
        }
    // The box returns to its title whether or not the operation ran. The index change also calls
    // updateBulkControls, which switches the apply button off.
    m_bulkComboBox->setCurrentIndex(0);
}

// ---- model ------------------------------------------------------------------------------------

void PlaylistPanel::connectModel() {
    PlaylistModel* model = m_model;
    // Without a model nothing is connected, which is why the handlers below use m_model without
    // testing it.
    if (!model)
        return;
    connect(model, &PlaylistModel::playlistOrderChanged, this, [this] {
        // moveTab emits tabMoved, and the handler for that writes the order to the model. The
        // blocker keeps the model's own order from being sent back to it.
        const QSignalBlocker blocker(m_tabs);
        const QList<PlaylistState> playlists = m_model->playlists();
        // After step i the tabs 0 to i are in their final places. For the order 2, 1, 3 and tabs
        // 1, 2, 3 the first step moves the tab of playlist 2 to the front, and the other two
        // already fit.
        for (int i = 0; i < playlists.size(); ++i) {
            const int index = tabIndexForPlaylist(playlists[i].number);
            if (index >= 0 && index != i)
                m_tabs->moveTab(index, i);
        }
    });
    connect(model, &PlaylistModel::itemAdded, this, [this](quint64 itemId) {
        const auto item = m_model->itemState(itemId);
        if (!item || item->playlistNumber != m_model->activePlaylistNumber())
            return;
        // During a bulk change it is enough to note that rows changed; syncActiveEntries then
        // compares the whole list once.
        if (inBulkChange()) {
            m_bulk.structure = true;
            return;
        }
        addVisibleItem(itemId);
        // The new row pushes the later ones down, so numbers are checked from its row to the end.
        // An item with number 3 starts at row 2.
        updateItemOrder(item->itemNumber - 1, -1);
        updateSelectionControls();
    });
    connect(model, &PlaylistModel::itemRemoved, this, &PlaylistPanel::onItemRemoved);
    connect(model, &PlaylistModel::itemMoved, this, &PlaylistPanel::onItemMoved);
    connect(model, &PlaylistModel::itemMovedToPlaylist, this,
            [this](quint64 itemId, int fromPlaylist, int, int toPlaylist, int) {
                const int active = m_model->activePlaylistNumber();
                if (inBulkChange()) {
                    // Only a move that touches the active playlist changes the rows shown. A mark
                    // set by an earlier change in the same bulk is kept.
                    m_bulk.structure =
                        m_bulk.structure || fromPlaylist == active || toPlaylist == active;
                    return;
                }
                if (itemId == m_model->onAirItemId())
                    updateOnAirPlaylistTab();
                if (fromPlaylist == active || toPlaylist == active) {
                    // The rebuild restores the remembered selection: the current one, also when
                    // the panel itself moved it (after a removal), not an older one.
                    m_rememberedSelections.insert(active, selectedItemId());
                    rebuildActivePlaylist();
                }
                // An item that arrives in the playlist on show becomes the selection and is
                // scrolled into view.
                if (toPlaylist == active)
                    if (PlaylistEntry* entry = entryFor(itemId)) {
                        makeCurrent(entry);
                        m_list->scrollToItem(entry);
                    }
            });
    connect(model, &PlaylistModel::itemCopiedToPlaylist, this,
            [this](quint64, quint64 newItemId, int playlist, int) {
                // A copy made during a bulk change does not take the selection. Otherwise the loop
                // of copies would pull it, and the view with it, from row to row.
                if (playlist != m_model->activePlaylistNumber() || inBulkChange())
                    return;
                if (PlaylistEntry* entry = entryFor(newItemId)) {
                    makeCurrent(entry);
                    m_list->scrollToItem(entry);
                }
            });
    connect(model, &PlaylistModel::itemChanged, this, [this](quint64 itemId) {
        touchEntry(itemId, PlaylistEntry::DisplayPart | PlaylistEntry::VisualPart);
    });
    connect(model, &PlaylistModel::itemConversionStateChanged, this,
            &PlaylistPanel::onConversionStateChanged);
    connect(model, &PlaylistModel::countChanged, this, &PlaylistPanel::updateItemCount);
    connect(model, &PlaylistModel::onAirStateChanged, this,
            [this](quint64 previous, quint64 current) {
                // The signal can name the same item on both sides. The highlight then stays as it
                // is, for instance at a value between 0 and 1 set through
                // setOnAirHighlightOpacity.
                if (previous != current) {
                    setOnAirHighlightOpacity(previous, 0.0);
                    setOnAirHighlightOpacity(current, 1.0);
                }
                updateItemVisual(previous);
                updateItemVisual(current);
                updateOnAirPlaylistTab();
                updateUserInfo();
                updateSelectionControls();
            });
    connect(model, &PlaylistModel::cueStateChanged, this,
            [this](quint64 previous, quint64 current) {
                updateItemVisual(previous);
                updateItemVisual(current);
                updateUserInfo();
                updateSelectionControls();
            });
    // DSK and edit marks show on the entries alone. The background item also decides whether the
    // selected item may be removed, so its handler updates the controls too.
    const auto visualsOnly = [this](quint64 previous, quint64 current) {
        updateItemVisual(previous);
        updateItemVisual(current);
    };
    connect(model, &PlaylistModel::dskStateChanged, this, visualsOnly);
    connect(model, &PlaylistModel::editStateChanged, this, visualsOnly);
    connect(model, &PlaylistModel::bgmStateChanged, this,
            [this](quint64 previous, quint64 current) {
                updateItemVisual(previous);
                updateItemVisual(current);
                updateSelectionControls();
            });
    connect(model, &PlaylistModel::playlistAdded, this, [this] {
        rebuildPlaylistTabs();
        updateBulkControls();
    });
    connect(model, &PlaylistModel::playlistRemoved, this, [this](int number) {
        // Forgotten so that a later playlist that gets the same number does not start with this
        // one's selection.
        m_rememberedSelections.remove(number);
        rebuildPlaylistTabs();
        updateBulkControls();
    });
    connect(model, &PlaylistModel::playlistNameChanged, this,
            [this](int number, const QString& name) {
                updatePlaylistTab(number);
                // The comparison matters while the operator types: the rename comes straight back
                // as this signal, and setText would put the cursor at the end of the field.
                if (number == m_model->activePlaylistNumber() && m_nameEdit->text() != name)
                    m_nameEdit->setText(name);
            });
    connect(model, &PlaylistModel::playlistModeChanged, this, [this](int number) {
        updatePlaylistTab(number);
        // The mode affects what the entries show, but other playlists have no entries here, so for
        // them updating the tab is enough.
        if (number == m_model->activePlaylistNumber())
            touchAllEntries(PlaylistEntry::DisplayPart | PlaylistEntry::VisualPart);
    });
    connect(model, &PlaylistModel::activePlaylistChanged, this,
            &PlaylistPanel::onActivePlaylistChanged);
    connect(model, &PlaylistModel::modelReset, this, [this] {
        // Ids and playlist numbers from before the reset may mean something else now, so no
        // remembered selection is carried over.
        m_rememberedSelections.clear();
        rebuildPlaylistTabs();
        rebuildActivePlaylist();
    });
    // Bulk changes may nest. The work is done when the outermost one ends, and a finish without a
    // start is ignored.
    connect(model, &PlaylistModel::bulkChangeStarted, this, [this] { ++m_bulkDepth; });
    connect(model, &PlaylistModel::bulkChangeFinished, this, [this] {
        if (m_bulkDepth > 0 && --m_bulkDepth == 0)
            finishBulkChange();
    });
}

void PlaylistPanel::touchAllEntries(unsigned parts) {
    // With parts 0 no entry is marked stale and just the view is told to repaint, which is how
    // finishBulkChange uses this function.
    for (PlaylistEntry* entry : std::as_const(m_entries))
        entry->invalidate(parts);
    if (m_list->count() > 0 && !inBulkChange()) {
        QAbstractItemModel* rows = m_list->model();
        // One signal for the whole range replaces one for each entry. During a bulk change it is
        // left out, because finishBulkChange sends it at the end.
        Q_EMIT rows->dataChanged(rows->index(0, 0), rows->index(m_list->count() - 1, 0),
                                 {Qt::DisplayRole});
    }
}

void PlaylistPanel::finishBulkChange() {
    // The notes are taken and cleared in one step, so anything that starts a new bulk change from
    // here on finds an empty record.
    const BulkChange bulk = std::exchange(m_bulk, {});
    // syncActiveEntries works with the list's signals blocked. The old selection is kept to decide
    // at the end whether selectionChanged has to be emitted.
    const quint64 before = selectedItemId();
    // The rows are brought up to date first, so changed items that have left the list no longer
    // have an entry and are passed over below.
    if (bulk.structure)
        syncActiveEntries();
    // What changed item by item is taken in once, for the entries that are still shown, and
    // the view hears of all rows at once.
    for (const quint64 itemId : bulk.changedItems)
        if (PlaylistEntry* entry = entryFor(itemId))
            staleEntry(entry, PlaylistEntry::DisplayPart | PlaylistEntry::VisualPart);
    touchAllEntries(0);
    m_visibleRowsTimer->start();
    updateOnAirPlaylistTab();
    updateItemCount();
    updateUserInfo();
    updateSelectionControls();
    if (selectedItemId() != before)
        Q_EMIT selectionChanged();
}

void PlaylistPanel::syncActiveEntries() {
    const int count = m_model->itemCount();
    QList<quint64> ids;
    ids.reserve(count);
    for (int row = 0; row < count; ++row)
        ids.append(m_model->itemIdAt(row));
    // If the rows already hold the same ids in the same order, nothing is rebuilt. Selection,
    // scroll position and layout then stay untouched.
    bool same = ids.size() == m_list->count();
    for (int row = 0; same && row < count; ++row)
        same = static_cast<PlaylistEntry*>(m_list->item(row))->itemId() == ids.at(row);
    if (same)
        return;
    // A selected item that is gone leaves the selection on the row that followed it, as
    // removing the items one by one would.
    const quint64 selected = selectedItemId();
    int followingRow = -1;
    if (selected != 0 && !ids.contains(selected)) {
        const QSet<quint64> remaining(ids.cbegin(), ids.cend());
        // Counts the entries before the selected one that are still there. With rows A, B, C, D,
        // selected B, and A and B removed, none remain before it, so the result is row 0, which
        // now holds C.
        followingRow = 0;
        for (int row = 0; row < m_list->count(); ++row) {
            const quint64 id = static_cast<PlaylistEntry*>(m_list->item(row))->itemId();
            if (id == selected)
                break;
            if (remaining.contains(id))
                ++followingRow;
        }
    }
    const QSignalBlocker blocker(m_list);
    // This resets the view and with it the selection, so an entry has to be made current again
    // afterwards. A selected item that still exists keeps the selection, wherever it has moved.
    replaceEntries(ids);
    if (PlaylistEntry* entry = entryFor(selected))
        makeCurrent(entry);
    else if (followingRow >= 0 && m_list->count() > 0)
        makeCurrent(m_list->item(std::min(followingRow, m_list->count() - 1)));
    else
        m_list->clearSelection();
}

PlaylistEntry* PlaylistPanel::entryFor(quint64 itemId) const {
    return m_entries.value(itemId, nullptr);
}

PlaylistEntry* PlaylistPanel::makeEntry(const PlaylistItemState& item) {
    // Only the roles the layout reads on every row are known at once; the rest is derived from
    // the model when the entry is first read.
    auto* entry =
        new PlaylistEntry(item.id, item.itemNumber, m_entrySource.get(),
                          item.id == m_model->onAirItemId() ? 1.0 : 0.0, item.separatorBelow);
    // The map and the separator count include the entry from here on, but the caller still has to
    // insert it in the list.
    m_entries.insert(item.id, entry);
    if (item.separatorBelow)
        ++m_separatorEntries;
    m_thumbnails->request(item.id);
    return entry;
}

void PlaylistPanel::dropEntry(PlaylistEntry* entry) {
    m_entries.remove(entry->itemId());
    // The entry's own flag is asked, not the model, because the flag is what was counted. The
    // model may already have lost the item or hold another value.
    if (entry->separatorBelow())
        --m_separatorEntries;
    delete entry;
}

void PlaylistPanel::addVisibleItem(quint64 itemId) {
    if (!m_model || m_entries.contains(itemId))
        return;
    const auto item = m_model->itemState(itemId);
    if (!item || item->playlistNumber != m_model->activePlaylistNumber())
        return;
    PlaylistEntry* entry = makeEntry(*item);
    // Item numbers start at 1, so number 4 belongs in row 3. If the list has just two rows, the
    // entry goes to the end as row 2, and updateItemOrder later corrects the numbers.
    const int row = item->itemNumber < 1 ? 0 : std::min(item->itemNumber - 1, m_list->count());
    m_list->insertItem(row, entry);
    updateUniformRows();
}

void PlaylistPanel::replaceEntries(const QList<quint64>& ids) {
    // The old entries are set aside by id and used again where the item is still wanted, which
    // keeps what they have already derived from the model. Those left over are deleted further
    // down.
    QHash<quint64, PlaylistEntry*> previous = std::exchange(m_entries, {});
    m_entries.reserve(ids.size());
    {
        // One change for the whole list: the rows move without a signal each, and the views
        // start again from the new rows below, as after a reset of their model.
        const QSignalBlocker blocker(m_list->model());
        // takeItem hands the entries back without deleting them. Going from the last row to the
        // first avoids shifting the remaining rows each time.
        for (int row = m_list->count() - 1; row >= 0; --row)
            m_list->takeItem(row);
        for (const quint64 id : ids) {
            PlaylistEntry* entry = previous.take(id);
            if (entry) {
                m_entries.insert(id, entry);
            } else {
                // An id without a record is skipped, so the list can end up with fewer rows than
                // ids were given.
                const PlaylistItemState* item = m_model->itemRecord(id);
                if (!item)
                    continue;
                entry = makeEntry(*item);
            }
            m_list->insertItem(m_list->count(), entry);
        }
    }
    // What is left here was not asked for again. These entries are already out of the list and out
    // of m_entries, so only the separator count has to be put right before they are deleted.
    for (PlaylistEntry* entry : std::as_const(previous)) {
        if (entry->separatorBelow())
            --m_separatorEntries;
        delete entry;
    }
    // Kept entries whose rows changed show their new numbers.
    for (int row = 0; row < m_list->count(); ++row) {
        auto* entry = static_cast<PlaylistEntry*>(m_list->item(row));
        if (entry->number() != row + 1) {
            entry->setNumber(row + 1);
            entry->invalidate(PlaylistEntry::DisplayPart);
        }
    }
    updateUniformRows();
    // The view heard nothing of the row changes and has to start over. The reset also drops the
    // current row and the selection, so both callers choose an entry again afterwards.
    m_list->reset();
    // Laid out now: a layout left to the first paint asks for a second paint of the whole list.
    m_list->doItemsLayout();
}

void PlaylistPanel::rebuildActivePlaylist() {
    // No item of the new rows counts as loaded yet, so a click on the restored selection can load
    // it, as onItemClicked allows.
    m_autoLoadedItemId = 0;
    if (!m_model)
        return;
    const int active = m_model->activePlaylistNumber();
    {
        // Unblocked, setting the two controls would write the values just read back into the
        // model. The toggled handler does not run either, which is why the control is enabled by
        // hand.
        const QSignalBlocker checkBlocker(m_crossfadeCheckBox);
        const QSignalBlocker spinBlocker(m_crossfadeSpinBox);
        m_crossfadeCheckBox->setChecked(m_model->manualCrossfadeEnabled(active));
        m_crossfadeSpinBox->setValue(double(m_model->manualCrossfadeDurationMs()) / 1000.0);
        m_crossfadeControl->setEnabled(m_crossfadeCheckBox->isChecked());
    }
    // Callers that want to keep a selection must store it under the playlist number before they
    // call this. A playlist without a remembered item starts with nothing selected.
    const quint64 remembered = m_rememberedSelections.value(active, 0);
    {
        const QSignalBlocker blocker(m_list);
        // No entry of another playlist is kept.
        m_list->clear();
        // The list has just deleted its entries, so the map's pointers are no longer valid and
        // must go before replaceEntries could reuse them.
        m_entries.clear();
        m_separatorEntries = 0;
        const int count = m_model->itemCount();
        QList<quint64> ids;
        ids.reserve(count);
        for (int row = 0; row < count; ++row)
            ids.append(m_model->itemIdAt(row));
        replaceEntries(ids);
        if (PlaylistEntry* entry = entryFor(remembered))
            makeCurrent(entry);
        else
            m_list->clearSelection();
    }
    // The view missed the blocked selection change; repaint what it shows.
    m_list->viewport()->update();
    m_visibleRowsTimer->start();
    updatePlaylistNameEditor();
    updateItemCount();
    updateUserInfo();
    updateSelectionControls();
    // Emitted without comparing, because the list's own signal was blocked and the rows now belong
    // to a newly read playlist.
    Q_EMIT selectionChanged();
}

void PlaylistPanel::updateItemOrder(int firstRow, int lastRow) {
    const int count = m_list->count();
    if (count == 0)
        return;
    // After the last of four rows is removed, the caller passes row 3 while three rows remain. The
    // clamp turns this into row 2, whose number is already right, so nothing is announced.
    const int first = std::clamp(firstRow, 0, count - 1);
    // A negative last row stands for the end of the list.
    const int last = lastRow < 0 ? count - 1 : std::clamp(lastRow, first, count - 1);
    // Only rows whose number changed are touched, and the view hears of them at once.
    int changedFirst = -1;
    int changedLast = -1;
    for (int row = first; row <= last; ++row) {
        auto* entry = static_cast<PlaylistEntry*>(m_list->item(row));
        if (entry->number() == row + 1)
            continue;
        entry->setNumber(row + 1);
        entry->invalidate(PlaylistEntry::DisplayPart);
        if (changedFirst < 0)
            changedFirst = row;
        changedLast = row;
    }
    if (changedFirst >= 0 && !inBulkChange()) {
        QAbstractItemModel* rows = m_list->model();
        Q_EMIT rows->dataChanged(rows->index(changedFirst, 0), rows->index(changedLast, 0),
                                 {Qt::DisplayRole});
    }
}

void PlaylistPanel::staleEntry(PlaylistEntry* entry, unsigned parts) {
    entry->invalidate(parts);
    if (!(parts & PlaylistEntry::DisplayPart))
        return;
    // The separator sets the row's height, which the layout reads on every row: it is kept
    // at once instead of on the next read.
    const auto item = m_model->itemState(entry->itemId());
    // Only a real change of the separator goes on from here, so the count below moves by one
    // exactly when the entry's flag flips.
    if (!item || !entry->setSeparatorBelow(item->separatorBelow))
        return;
    m_separatorEntries += item->separatorBelow ? 1 : -1;
    updateUniformRows();
    // updateUniformRows starts a layout only when uniform sizing switches on or off. Going from
    // one separator to two does not switch it, yet this row's height has changed, so the layout is
    // requested here as well.
    relayoutRows();
}

void PlaylistPanel::touchEntry(quint64 itemId, unsigned parts) {
    PlaylistEntry* entry = entryFor(itemId);
    if (!entry || !m_model)
        return;
    // The set holds each id once, however often the item changes during the bulk. The separator
    // and the repaint wait for finishBulkChange.
    if (inBulkChange()) {
        entry->invalidate(parts);
        m_bulk.changedItems.insert(itemId);
        return;
    }
    staleEntry(entry, parts);
    entry->announce();
}

void PlaylistPanel::updateItemDisplay(quint64 itemId) {
    touchEntry(itemId, PlaylistEntry::DisplayPart);
}

void PlaylistPanel::updateItemVisual(quint64 itemId) {
    touchEntry(itemId, PlaylistEntry::VisualPart);
}

void PlaylistPanel::refreshThumbnail(quint64 itemId) {
    if (!entryFor(itemId))
        return;
    // A picture that changed for an item outside the active playlist is ignored above; makeEntry
    // asks for it when the item is next shown.
    m_thumbnails->request(itemId);
    // RES, DUR and TYPE follow the store's source facts. Only this row is repainted; nothing
    // asks for a layout.
    touchEntry(itemId, PlaylistEntry::ThumbnailPart | PlaylistEntry::DisplayPart);
}

void PlaylistPanel::setOnAirHighlightOpacity(quint64 itemId, double opacity) {
    PlaylistEntry* entry = entryFor(itemId);
    // A NaN would pass through the clamp below unchanged and end up in the entry.
    if (!entry || std::isnan(opacity))
        return;
    const double value = std::clamp(opacity, 0.0, 1.0);
    const double stored = entry->highlight();
    // A relative comparison: values that differ by no more than one part in 10^12 of the smaller
    // one count as equal. From 0 to 0 nothing happens, while any step away from 0 is stored
    // because the right side is then 0.
    if (std::abs(stored - value) * 1e12 <= std::min(std::abs(stored), std::abs(value)))
        return;
    entry->setHighlight(value);
    if (!inBulkChange())
        entry->announce();
}

void PlaylistPanel::updateUniformRows() {
    // Tiles always have one size; rows have one height unless a separator makes one taller.
    // With one size the view sizes a single row instead of every row on each layout.
    const bool uniform = m_tileView || m_separatorEntries == 0;
    // Switching the flag is what calls for a new layout, so an unchanged flag ends here.
    if (m_list->uniformItemSizes() == uniform)
        return;
    m_list->setUniformItemSizes(uniform);
    relayoutRows();
}

void PlaylistPanel::relayoutRows() {
    // Tiles stand on a fixed grid, so a row's height matters in list mode alone.
    if (!m_tileView)
        relayoutPlaylistRows(m_list);
}

void PlaylistPanel::prioritizeVisibleThumbnails() {
    if (m_list->count() == 0 || !m_list->isVisible())
        return;
    // A screen holds a few dozen rows or tiles; the bound keeps a view that has not laid out
    // its rows yet from naming the whole list.
    constexpr int kMostVisibleRows = 200;
    const QRect area = m_list->viewport()->rect();
    // A point that hits no item gives an invalid index. At the top this counts as row 0 and at the
    // bottom as the last row, as when the rows do not fill the view.
    const QModelIndex top = m_list->indexAt(area.topLeft());
    const QModelIndex bottom = m_list->indexAt(area.bottomRight());
    const int first = top.isValid() ? top.row() : 0;
    // If nothing is laid out yet and the list has 1000 items, the bounds are 999, 200 and 999, so
    // rows 0 to 200 are named instead of all of them.
    const int last = std::min({bottom.isValid() ? bottom.row() : m_list->count() - 1,
                               first + kMostVisibleRows, m_list->count() - 1});
    QList<quint64> visible;
    for (int row = first; row <= last; ++row)
        visible.append(static_cast<PlaylistEntry*>(m_list->item(row))->itemId());
    m_thumbnails->prioritize(visible);
}

// ---- tabs -------------------------------------------------------------------------------------

void PlaylistPanel::rebuildPlaylistTabs() {
    if (!m_model)
        return;
    // Removing and adding tabs changes the current one several times. Unblocked, this would
    // activate playlists or even create one by way of the "+" tab.
    const QSignalBlocker blocker(m_tabs);
    for (int i = m_tabs->count() - 1; i >= 0; --i)
        m_tabs->removeTab(i);
    for (const PlaylistState& playlist : m_model->playlists())
        addPlaylistTab(playlist.number);
    const int plus = m_tabs->addTab(QStringLiteral("+"));
    // Playlist numbers start at 1, so data 0 marks the "+" tab for addPlaylistTab and
    // onCurrentTabChanged.
    m_tabs->setTabData(plus, 0);
    m_tabs->setTabToolTip(plus, uiText("playlist.add_tab.tooltip"));
    m_tabs->setCurrentIndex(tabIndexForPlaylist(m_model->activePlaylistNumber()));
    updateOnAirPlaylistTab();
}

void PlaylistPanel::addPlaylistTab(int playlistNumber) {
    if (playlistNumber < 1 || tabIndexForPlaylist(playlistNumber) >= 0)
        return;
    int index = m_tabs->count();
    // A new tab goes in front of the "+" tab. With tabs 1, 2 and "+", the count of 3 becomes index
    // 2. During a rebuild the "+" tab is not there yet, and the tab is simply appended.
    if (index > 0 && m_tabs->tabData(index - 1).toInt() == 0)
        --index;
    m_tabs->insertTab(index, QString());
    // The number must be in place before updatePlaylistTab, which finds the tab by its data.
    m_tabs->setTabData(index, playlistNumber);
    updatePlaylistTab(playlistNumber);
}

void PlaylistPanel::updatePlaylistTab(int playlistNumber) {
    const int index = tabIndexForPlaylist(playlistNumber);
    if (index < 0 || !m_model)
        return;
    const QString text = m_model->playlistMode(playlistNumber) == PlaylistMode::Bgm
                             ? QStringLiteral("%1  BGM").arg(playlistNumber)
                             : QString::number(playlistNumber);
    if (m_tabs->tabText(index) != text)
        m_tabs->setTabText(index, text);
    const QString name = m_model->playlistName(playlistNumber);
    // Tool tips render rich text; a name is plain text.
    const QString tip =
        name.isEmpty() ? uiText("playlist.default_name").arg(playlistNumber) : name.toHtmlEscaped();
    m_tabs->setTabToolTip(index, tip);
}

int PlaylistPanel::tabIndexForPlaylist(int playlistNumber) const {
    for (int i = 0; i < m_tabs->count(); ++i)
        if (m_tabs->tabData(i).toInt() == playlistNumber)
            return i;
    return -1;
}

void PlaylistPanel::updateOnAirPlaylistTab() {
    // 0 stands for no playlist on air and is passed on as such.
    int number = 0;
    if (m_model)
        if (const auto item = m_model->itemState(m_model->onAirItemId()))
            number = item->playlistNumber;
    setPlaylistOnAirTab(m_tabs, number);
}

void PlaylistPanel::updatePlaylistNameEditor() {
    if (!m_model)
        return;
    const QString name = m_model->playlistName(m_model->activePlaylistNumber());
    if (m_nameEdit->text() != name)
        m_nameEdit->setText(name);
}

void PlaylistPanel::onCurrentTabChanged(int index) {
    if (index < 0 || !m_model)
        return;
    const int number = m_tabs->tabData(index).toInt();
    if (number != 0) {
        // The rows are not rebuilt here. The model answers with activePlaylistChanged, and
        // onActivePlaylistChanged does the work for this and for any other way of switching.
        m_operations->execute(Action::ActivatePlaylist, number);
        return;
    }
    m_operations->dispatch(Action::CreatePlaylist, {});
    // A refused creation (the model holds its most playlists) leaves the "+" tab current: put
    // the active playlist's tab back.
    const int active = tabIndexForPlaylist(m_model->activePlaylistNumber());
    if (m_tabs->currentIndex() != active) {
        const QSignalBlocker blocker(m_tabs);
        m_tabs->setCurrentIndex(active);
    }
}

// ---- selection --------------------------------------------------------------------------------

quint64 PlaylistPanel::selectedItemId() const {
    // With single selection the selected entry is the current one; the playout side asks on
    // every item change, so the common answer comes without listing the selection.
    if (const auto* current = static_cast<const PlaylistEntry*>(m_list->currentItem());
        current && current->isSelected())
        return current->itemId();
    const QList<QListWidgetItem*> selected = m_list->selectedItems();
    return selected.isEmpty() ? 0 : selected.first()->data(PlaylistItemIdRole).toULongLong();
}

std::optional<PlaylistItemState> PlaylistPanel::selectedItemState() const {
    const quint64 id = selectedItemId();
    if (id == 0 || !m_model)
        return std::nullopt;
    return m_model->itemState(id);
}

std::optional<PlaylistItemState> PlaylistPanel::itemState(quint64 itemId) const {
    return m_model ? m_model->itemState(itemId) : std::nullopt;
}

QString PlaylistPanel::selectedFilePath() const {
    const auto item = selectedItemState();
    return item ? item->filePath : QString();
}

quint64 PlaylistPanel::onAirItemId() const {
    return m_model ? m_model->onAirItemId() : 0;
}

int PlaylistPanel::itemCount() const {
    return m_model ? m_model->itemCount() : 0;
}

bool PlaylistPanel::allowItemAction(quint64 itemId, PlaylistItemAction action) {
    return m_itemOperations->allowItemAction(itemId, action);
}

bool PlaylistPanel::crossfadeEnabled() const {
    return m_crossfadeCheckBox && m_crossfadeCheckBox->isChecked();
}

qint64 PlaylistPanel::crossfadeDurationMs() const {
    // The same rounding as when the duration is written to the model: 2.5 s gives 2500 ms.
    return m_crossfadeSpinBox ? qRound64(m_crossfadeSpinBox->value() * 1000.0) : 1000;
}

// Tells whether selecting this item should by itself ask for editing. That takes the selection
// mode, a file or UVC source, and a list that is not in the middle of a gesture marked as
// selecting only.
bool PlaylistPanel::autoLoadCandidate(quint64 itemId) const {
    if (m_list->property("tileSelectOnlyGesture").toBool()
        || m_editActivationMode != tavrin::PlaylistEditActivationMode::Selection || !m_model)
        return false;
    const auto item = m_model->itemState(itemId);
    return item
           && (item->sourceType == PlaylistSourceType::File
               || item->sourceType == PlaylistSourceType::Uvc);
}

void PlaylistPanel::onListSelectionChanged() {
    const quint64 id = selectedItemId();
    // A selection made with the mouse has not passed through the registry yet, so SelectItem is
    // executed afterwards. It finds the entry already current, so the list does not signal again.
    if (!m_actionSelection && id != 0)
        m_operations->execute(Action::SelectItem, id);
    // Stored under the playlist number, so the selection comes back when this playlist is shown
    // again. An empty selection is stored as 0.
    if (m_model)
        m_rememberedSelections.insert(m_model->activePlaylistNumber(), id);
    updateUserInfo();
    updateSelectionControls();
    Q_EMIT selectionChanged();
    if (id != 0 && autoLoadCandidate(id)) {
        // Marked before the conversion test on purpose. If the item is still converting,
        // onConversionStateChanged recognises it by this id and requests the edit once the
        // conversion ends. The mark also keeps the click that follows a selection from requesting
        // it twice.
        m_autoLoadedItemId = id;
        if (!m_model->itemConversionInProgress(id))
            Q_EMIT editRequested();
    }
}

void PlaylistPanel::onItemClicked() {
    const quint64 id = selectedItemId();
    if (id == 0 || !m_model)
        return;
    // Covers a click on an item that was already selected but not loaded, such as a selection
    // restored by rebuildActivePlaylist, for which the list reports no change.
    if (autoLoadCandidate(id) && id != m_autoLoadedItemId) {
        m_autoLoadedItemId = id;
        if (!m_model->itemConversionInProgress(id))
            Q_EMIT editRequested();
    }
    const auto item = m_model->itemState(id);
    // As in selectItem, a click on a presentation whose cue failed is announced again although the
    // selection stays the same.
    if (item && item->sourceType == PlaylistSourceType::PowerPoint && m_model->cueItemId() == id
        && m_model->cueState() == PlaylistCueState::Failed)
        Q_EMIT selectionChanged();
}

int PlaylistPanel::rowOf(PlaylistEntry* entry, int expectedRow) const {
    // Rows follow item numbers; the list's own search is the fallback.
    if (expectedRow >= 0 && expectedRow < m_list->count() && m_list->item(expectedRow) == entry)
        return expectedRow;
    return m_list->row(entry);
}

void PlaylistPanel::onItemRemoved(quint64 itemId, int row) {
    PlaylistEntry* entry = entryFor(itemId);
    if (inBulkChange()) {
        // Only an item that had an entry was visible, so removals in other playlists do not cause
        // a comparison of the rows.
        m_bulk.structure = m_bulk.structure || entry;
        return;
    }
    // Read before the row goes, since it decides both whether a new row must be selected and
    // whether the change is announced at the end.
    const quint64 before = selectedItemId();
    if (entry) {
        {
            // Taking out the current row makes the list pick another by its own rules. The blocker
            // hides that step, and the code below settles the selection.
            const QSignalBlocker blocker(m_list);
            m_list->takeItem(rowOf(entry, row));
            dropEntry(entry);
            if (before == itemId) {
                // The item that followed now stands in the removed row and takes the selection. If
                // the last of five rows goes, row 4 is limited to 3, the new last row.
                if (m_list->count() > 0)
                    makeCurrent(m_list->item(std::min(row, m_list->count() - 1)));
                else
                    m_list->clearSelection();
            }
        }
        updateUniformRows();
        m_list->viewport()->update();
        updateItemOrder(row, -1);
    }
    updateUserInfo();
    updateSelectionControls();
    // Compared with the state before the removal, so removing an item that was not selected
    // announces nothing.
    if (selectedItemId() != before)
        Q_EMIT selectionChanged();
}

void PlaylistPanel::onItemMoved(quint64 itemId, int from, int to) {
    PlaylistEntry* entry = entryFor(itemId);
    if (!entry)
        return;
    if (inBulkChange()) {
        m_bulk.structure = true;
        return;
    }
    const quint64 selected = selectedItemId();
    {
        const QSignalBlocker blocker(m_list);
        const int current = rowOf(entry, from);
        if (current != to && to >= 0 && to < m_list->count()) {
            // `to` is the row the item has after the move, so the entry is taken out first and
            // then inserted exactly there.
            m_list->takeItem(current);
            m_list->insertItem(to, entry);
        }
        // Taking the entry out also loses its selection. The item selected before is made current
        // again, whether it is the moved one or another.
        if (PlaylistEntry* selectedEntry = entryFor(selected))
            makeCurrent(selectedEntry);
    }
    m_list->viewport()->update();
    // Rows outside the two positions keep their numbers. A move from row 4 to row 1 renumbers rows
    // 1 to 4.
    updateItemOrder(std::min(from, to), std::max(from, to));
    updateSelectionControls();
    m_list->scrollToItem(entry);
}

void PlaylistPanel::onActivePlaylistChanged(int previous, int current) {
    // At this point the list still shows the previous playlist, so its selection can be stored
    // under the old number. It has to happen before the rebuild clears the rows.
    m_rememberedSelections.insert(previous, selectedItemId());
    const int index = tabIndexForPlaylist(current);
    if (m_tabs->currentIndex() != index) {
        const QSignalBlocker blocker(m_tabs);
        m_tabs->setCurrentIndex(index);
    }
    rebuildActivePlaylist();
}

void PlaylistPanel::onConversionStateChanged(quint64 itemId) {
    touchEntry(itemId, PlaylistEntry::DisplayPart | PlaylistEntry::VisualPart);
    updateSelectionControls();
    // From here on it concerns an item that was selected while it was still converting. Its edit
    // request was held back then and is due now, provided it is still the selected item.
    if (!m_model || m_model->itemConversionInProgress(itemId)
        || m_editActivationMode != tavrin::PlaylistEditActivationMode::Selection
        || m_autoLoadedItemId != itemId || selectedItemId() != itemId)
        return;
    // The request waits for the next turn of the event loop, after the current signal has been
    // handled. Selection, mode and conversion may all change until then, so each condition is
    // tested again.
    QTimer::singleShot(0, this, [this, itemId] {
        if (m_editActivationMode == tavrin::PlaylistEditActivationMode::Selection
            && m_autoLoadedItemId == itemId && selectedItemId() == itemId
            && autoLoadCandidate(itemId) && !m_model->itemConversionInProgress(itemId))
            Q_EMIT editRequested();
    });
}

bool PlaylistPanel::selectNextItemAfter(quint64 itemId) {
    if (itemId == 0 || !m_model)
        return false;
    const quint64 target = m_model->nextItemIdForPlayout(itemId, 0);
    const auto item = m_model->itemState(target);
    // If playout would continue with the same item, there is nothing to move to and the selection
    // stays.
    if (target == itemId || !item)
        return false;
    // Remembered before the playlist is switched: the switch rebuilds the rows through
    // onActivePlaylistChanged, and the rebuild selects the item found here.
    m_rememberedSelections.insert(item->playlistNumber, target);
    if (item->playlistNumber != m_model->activePlaylistNumber())
        return m_model->setActivePlaylistNumber(item->playlistNumber);
    QListWidgetItem* entry = entryFor(target);
    if (!entry)
        return false;
    makeCurrent(entry);
    m_list->scrollToItem(entry);
    return selectedItemId() == target;
}

// ---- controls ---------------------------------------------------------------------------------

void PlaylistPanel::updateSelectionControls() {
    // Brings the buttons, the ON AIR button's state and the presentation status in line with the
    // selection and the model. It sets everything anew from current values, so handlers may call
    // it at any time and in any order.
    const quint64 id = selectedItemId();
    // The row is the item's row in the model: rows follow item numbers.
    const int row = id != 0 && entryFor(id) && m_model ? m_model->indexOf(id) : -1;
    const auto item = id != 0 && m_model ? m_model->itemState(id) : std::nullopt;
    const quint64 onAir = m_model ? m_model->onAirItemId() : 0;

    m_moveUpButton->setEnabled(row > 0);
    // With three rows, row 2 is the last and cannot move down. Without a selection the row is -1
    // and both move buttons are off.
    m_moveDownButton->setEnabled(row >= 0 && row + 1 < m_list->count());
    m_deleteButton->setEnabled(canRemoveSelectedItem());
    m_editButton->setEnabled(row >= 0 && item
                             && (item->sourceType == PlaylistSourceType::File
                                 || item->sourceType == PlaylistSourceType::Uvc)
                             && !m_model->itemConversionInProgress(id));
    const bool powerPoint = item && item->sourceType == PlaylistSourceType::PowerPoint;
    const bool offAirMode = m_onAirToggleMode && onAir != 0;
    // A selected presentation cannot be put on air, but in toggle mode the button still has to
    // work for taking the running item off air, even with nothing selected.
    m_onAirButton->setEnabled((item && !powerPoint) || offAirMode);

    // The template argument is spelled out because setText and text are members of
    // QAbstractButton, not of QPushButton. Writing only a changed text avoids needless repaints on
    // these frequent calls.
    setIfDifferent<QAbstractButton>(m_onAirButton, &QAbstractButton::setText,
                                    &QAbstractButton::text, uiText("playlist.on_air"));
    const QString accessibleName =
        offAirMode ? uiText("program.off_air.accessible") : uiText("playlist.on_air.accessible");
    if (m_onAirButton->accessibleName() != accessibleName)
        m_onAirButton->setAccessibleName(accessibleName);
    // In toggle mode the tip follows what the next click does. Otherwise it names the shortcut, if
    // one was set through setShortcutLabels.
    QString toolTip;
    if (m_onAirToggleMode)
        toolTip =
            onAir != 0 ? uiText("program.off_air.accessible") : uiText("playlist.on_air.tooltip");
    else
        toolTip = m_onAirShortcut.isEmpty()
                      ? uiText("playlist.on_air.tooltip")
                      : uiText("playlist.on_air.shortcut_tooltip").arg(m_onAirShortcut);
    if (m_onAirButton->toolTip() != toolTip)
        m_onAirButton->setToolTip(toolTip);
    const bool active = onAir != 0;
    if (m_onAirButton->property("onAirActive").toBool() != active) {
        m_onAirButton->setProperty("onAirActive", active);
        // A style sheet rule that depends on a property is not applied again by itself when the
        // property changes. Taking the style off and putting it on again makes the button follow.
        m_onAirButton->style()->unpolish(m_onAirButton);
        m_onAirButton->style()->polish(m_onAirButton);
        m_onAirButton->update();
    }
    const QString description =
        active ? uiText("playlist.program.on_air") : uiText("playlist.program.off_air");
    if (m_onAirButton->accessibleDescription() != description)
        m_onAirButton->setAccessibleDescription(description);

    // Once the selected presentation is the item on air, the status label is hidden.
    const bool showPowerPoint = powerPoint && id != onAir;
    if (showPowerPoint) {
        m_powerPointStatus->setText(uiText("platform.powerpoint.short"));
        m_powerPointStatus->setAccessibleName(uiText("platform.powerpoint.short"));
        m_powerPointStatus->setToolTip(uiText("platform.powerpoint.unavailable"));
        m_powerPointStatus->setAccessibleDescription(uiText("platform.powerpoint.unavailable"));
        // Yellow is the starting colour, green stands for a ready cue and red for a failed one.
        // The cue state counts only if the cued item is the selected one.
        QString color = QStringLiteral("#ffd166");
        if (m_model->cueItemId() == id && m_model->cueState() == PlaylistCueState::Ready)
            color = QStringLiteral("#6fd99b");
        else if (m_model->cueItemId() == id && m_model->cueState() == PlaylistCueState::Failed)
            color = QStringLiteral("#ff8585");
        const QString sheet = QStringLiteral("color: %1; font-weight: 600;").arg(color);
        // Setting a style sheet makes the widget polish its style again, so it is done only when
        // the colour has changed.
        if (m_powerPointStatus->styleSheet() != sheet)
            m_powerPointStatus->setStyleSheet(sheet);
    }
    m_powerPointStatus->setVisible(showPowerPoint);
    updateBulkControls();
}

bool PlaylistPanel::canApplyBulkOperation(PlaylistBulkOperation operation) const {
    if (!m_model)
        return false;
    switch (operation) {
        case PlaylistBulkOperation::PlayOnce:
        case PlaylistBulkOperation::RepeatAll:
        case PlaylistBulkOperation::Shuffle:
        case PlaylistBulkOperation::ClearPlaylist:
            // These operations work on items and make no sense for an empty playlist, whereas the
            // two modes below can be set before any item is added.
            return m_model->itemCount() > 0;
        case PlaylistBulkOperation::BgmMode:
        case PlaylistBulkOperation::StandardMode:
            return true;
        case PlaylistBulkOperation::Undo:
            return m_bulkUndoAvailable;
        case PlaylistBulkOperation::DeletePlaylist:
            // Deleting needs a second playlist, so the last one stays.
            return m_model->playlists().size() > 1;
    }
    // The callers cast an int from the menu's data to this type, so a value outside the switch is
    // possible in principle and is refused.
    return false;
}

void PlaylistPanel::updateBulkControls() {
    // Off unless the loop below finds the operation chosen in the combo box. While the box shows
    // its title, nothing matches and the button stays off.
    m_bulkApplyButton->setEnabled(false);
    const auto item = selectedItemState();
    m_copyStateAction->setEnabled(item.has_value());
    // Copying works for any selected item. Pasting needs a copied state, a file source and
    // settings that are not locked. An item here also implies a model, so m_model needs no test of
    // its own.
    m_pasteStateAction->setEnabled(item && m_itemOperations->hasCopiedItemState()
                                   && !m_model->itemSettingsLocked(item->id)
                                   && item->sourceType == PlaylistSourceType::File);
    const QVariant current = m_bulkComboBox->currentData();
    for (QAction* action : m_menu->actions()) {
        if (!action->data().isValid())
            continue;
        const bool enabled = canApplyBulkOperation(PlaylistBulkOperation(action->data().toInt()));
        action->setEnabled(enabled);
        if (current.isValid() && current.toInt() == action->data().toInt())
            m_bulkApplyButton->setEnabled(enabled);
    }
}

void PlaylistPanel::rebuildBulkComboBox() {
    const QSignalBlocker blocker(m_bulkComboBox);
    // Read before the box is cleared, so a language change does not lose the operation already
    // chosen.
    const QVariant remembered = m_bulkComboBox->currentData();
    m_bulkComboBox->clear();
    m_bulkComboBox->addItem(uiText("playlist.bulk.title"));
    // The separator takes index 1 and the operations start at 2. Indices therefore do not match
    // the menu's order, and the choice is found again by its data.
    m_bulkComboBox->insertSeparator(1);
    for (QAction* action : m_menu->actions())
        if (action->data().isValid())
            m_bulkComboBox->addItem(action->text(), action->data());
    const int index = remembered.isValid() ? m_bulkComboBox->findData(remembered) : -1;
    m_bulkComboBox->setCurrentIndex(index >= 0 ? index : 0);
}

void PlaylistPanel::updateItemCount() {
    const QString text = uiText("playlist.item_count").arg(itemCount());
    if (m_itemCount->text() == text)
        return;
    // fitItemCount follows each new text, because the label keeps a fixed size and a longer count
    // would otherwise be cut off.
    m_itemCount->setText(text);
    fitItemCount(m_itemCount);
}

void PlaylistPanel::setTileViewEnabled(bool tile) {
    const quint64 selected = selectedItemId();
    // Set before the view is changed, because updateUniformRows and relayoutRows below read it.
    m_tileView = tile;
    {
        const QSignalBlocker listBlocker(m_listViewButton);
        const QSignalBlocker tileBlocker(m_tileViewButton);
        // Qt does not let the checked button of an exclusive group be unchecked directly. Checking
        // the other one does the switch, so one of these two calls may have no effect by itself.
        m_listViewButton->setChecked(!tile);
        m_tileViewButton->setChecked(tile);
    }
    // Painting is held back until the settings are complete, so no half-switched view appears.
    m_list->setUpdatesEnabled(false);
    m_list->setViewMode(tile ? QListView::IconMode : QListView::ListMode);
    m_list->setFlow(tile ? QListView::LeftToRight : QListView::TopToBottom);
    m_list->setWrapping(tile);
    m_list->setResizeMode(QListView::Adjust);
    // setViewMode also sets dragging and the viewport's drops to the defaults of the new mode,
    // which would switch them off in list mode. They are therefore set again after it.
    m_list->setDragEnabled(true);
    m_list->setAcceptDrops(true);
    m_list->viewport()->setAcceptDrops(true);
    m_list->setDragDropMode(QAbstractItemView::DragDrop);
    m_list->setDefaultDropAction(Qt::MoveAction);
    m_list->setDropIndicatorShown(false);
    // An invalid size means no grid, so rows take their height from the delegate again.
    m_list->setGridSize(tile ? scaleSize(150, 120) : QSize());
    m_list->setSpacing(tile ? scalePx(4) : scalePx(3));
    updateUniformRows();
    m_list->setProperty("tileView", tile);
    m_list->viewport()->setCursor(tile ? Qt::PointingHandCursor : Qt::ArrowCursor);
    m_list->setAccessibleDescription(tile ? uiText("playlist.tiles.description")
                                          : uiText("playlist.list.description"));
    m_list->setUpdatesEnabled(true);
    m_list->doItemsLayout();
    m_list->viewport()->update();
    // The scroll waits one turn of the event loop so that the new layout is in effect. The entry
    // is looked up again then, because it may have been removed meanwhile.
    if (selected != 0)
        QTimer::singleShot(0, this, [this, selected] {
            if (QListWidgetItem* entry = entryFor(selected))
                m_list->scrollToItem(entry);
        });
}

void PlaylistPanel::updateUserInfo() {
    if (!m_userInfoCenter || !m_model)
        return;
    const quint64 id = selectedItemId();
    const char* textId = nullptr;
    QString detail;
    // The item on air is handled first. If the same item is also cued and the cue failed, only the
    // on-air error counts, and an empty detail there means no message at all.
    if (id != 0 && id == m_model->onAirItemId()) {
        detail = m_model->onAirErrorDetail();
        if (!detail.isEmpty())
            textId = "playlist.error.on_air";
    } else if (id != 0 && id == m_model->cueItemId()
               && m_model->cueState() == PlaylistCueState::Failed) {
        detail = m_model->cueDetail();
        // A failed cue is reported even without a detail, unlike the on-air case above.
        textId = "playlist.error.cue";
    }
    if (!textId) {
        // With no error to show, the last message is forgotten, so the same error is reported
        // again if it comes back later.
        m_lastMessageKey.clear();
        return;
    }
    // Item, kind of error and detail together identify a message. This function runs on many model
    // signals, and the key keeps one lasting error from being shown each time.
    const QString key =
        QStringLiteral("%1\n%2\n%3").arg(QString::number(id), QLatin1String(textId), detail);
    if (key == m_lastMessageKey)
        return;
    m_lastMessageKey = key;
    m_userInfoCenter->showError(QStringLiteral("PLAYLIST"), tavrin::LocalizedText(textId), detail);
}

void PlaylistPanel::showBlockedAction(PlaylistItemAction action) {
    if (!m_userInfoCenter)
        return;
    // The names come from the same texts as the buttons and menu entries where the action has one,
    // so the warning uses the words the operator sees there.
    QString name;
    switch (action) {
        case PlaylistItemAction::OnAir:
            name = uiText("playlist.on_air");
            break;
        case PlaylistItemAction::Edit:
            name = uiText("info.source.edit");
            break;
        case PlaylistItemAction::Dsk:
            name = QStringLiteral("DSK");
            break;
        case PlaylistItemAction::CopyItem:
            name = uiText("playlist.conversion.copy_item_action");
            break;
        case PlaylistItemAction::CopyState:
            name = uiText("playlist.context.copy_state");
            break;
        case PlaylistItemAction::PasteState:
            name = uiText("playlist.context.paste_state");
            break;
    }
    m_userInfoCenter->showWarning(
        QStringLiteral("PLAYLIST"),
        tavrin::LocalizedText("playlist.conversion.action_unavailable").arg(name), QString());
}

void PlaylistPanel::setItemThumbnail(quint64 itemId, const QImage& image,
                                     const QString& errorDetail) {
    m_thumbnails->setThumbnail(itemId, image, errorDetail);
}

void PlaylistPanel::setPreferAudioAlbumArt(bool prefer) {
    m_thumbnails->setPreferAudioAlbumArt(prefer);
}

void PlaylistPanel::setOnAirToggleMode(bool enabled) {
    m_onAirToggleMode = enabled;
    // The mode changes the button's name, tool tip and enabled state, which are all worked out
    // there.
    updateSelectionControls();
}

void PlaylistPanel::setBulkUndoAvailable(bool available) {
    if (m_bulkUndoAvailable == available)
        return;
    m_bulkUndoAvailable = available;
    updateBulkControls();
}

void PlaylistPanel::setEditActivationMode(tavrin::PlaylistEditActivationMode mode) {
    m_editActivationMode = mode;
    // In the other mode selecting an item requests the edit, so the button is shown only where it
    // is the way to start one.
    m_editButton->setVisible(mode == tavrin::PlaylistEditActivationMode::EditButton);
}

void PlaylistPanel::setShortcutLabels(const QString& editShortcut, const QString& onAirShortcut) {
    // Both labels are kept because retranslateUi calls this function again to build the tool tips
    // in the new language. The ON AIR tip itself is made in updateSelectionControls.
    m_editShortcut = editShortcut;
    m_onAirShortcut = onAirShortcut;
    m_editButton->setToolTip(editShortcut.isEmpty()
                                 ? uiText("playlist.edit.tooltip")
                                 : uiText("playlist.edit.shortcut_tooltip").arg(editShortcut));
    updateSelectionControls();
}

tavrin::NetworkTimeClock* PlaylistPanel::networkTimeClock() const {
    return m_networkClock;
}

void PlaylistPanel::focusAddFilesButton() {
    m_addButton->setFocus(Qt::OtherFocusReason);
}

// ---- texts and clock --------------------------------------------------------------------------

void PlaylistPanel::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange)
        retranslateUi();
    // Another skin: once every widget has taken it, the clock row fits its new borders.
    if (event->type() == QEvent::StyleChange)
        QTimer::singleShot(0, this, [this] { fitClockRow(); });
    QWidget::changeEvent(event);
}

void PlaylistPanel::retranslateUi() {
    m_title->setText(uiText("playlist.title"));
    m_nameLabel->setText(uiText("playlist.name.label"));
    m_nameEdit->setPlaceholderText(uiText("playlist.name.placeholder"));
    m_nameEdit->setAccessibleName(uiText("playlist.name.accessible"));
    m_tabs->setAccessibleName(uiText("playlist.tabs.accessible"));
    setTexts(m_listViewButton, uiText("playlist.view.list"), uiText("playlist.view.list"));
    setTexts(m_tileViewButton, uiText("playlist.view.tiles"),
             uiText("playlist.view.tiles.tooltip"));
    m_list->setAccessibleName(uiText("playlist.items.accessible"));
    m_list->setAccessibleDescription(m_tileView ? uiText("playlist.tiles.description")
                                                : uiText("playlist.list.description"));
    setTexts(m_moveUpButton, uiText("playlist.move_up.accessible"),
             uiText("playlist.move_up.tooltip"));
    setTexts(m_moveDownButton, uiText("playlist.move_down.accessible"),
             uiText("playlist.move_down.tooltip"));
    m_deleteButton->setText(uiText("playlist.delete"));
    setTexts(m_deleteButton, uiText("playlist.delete.accessible"),
             uiText("playlist.delete.tooltip"));
    m_menu->setTitle(uiText("menu.playlist"));
    m_copyStateAction->setText(uiText("playlist.context.copy_state"));
    m_pasteStateAction->setText(uiText("playlist.context.paste_state"));
    int next = 0;
    // Walks the actions with data in step with the table they were made from. The test of `next`
    // keeps the index inside the table.
    for (QAction* action : m_menu->actions())
        if (action->data().isValid() && next < int(std::size(kBulkEntries)))
            action->setText(uiText(kBulkEntries[next++].textId));
    setTexts(m_bulkComboBox, uiText("playlist.bulk.accessible"), uiText("playlist.bulk.tooltip"));
    m_bulkApplyButton->setText(uiText("common.apply"));
    setTexts(m_bulkApplyButton, uiText("playlist.bulk.apply.accessible"),
             uiText("playlist.bulk.apply.tooltip"));
    m_editButton->setText(uiText("info.source.edit"));
    setTexts(m_editButton, uiText("playlist.edit.accessible"), uiText("playlist.edit.tooltip"));
    m_addButton->setText(uiText("playlist.add_files"));
    setTexts(m_addButton, uiText("playlist.add.accessible"), uiText("playlist.add.tooltip"));
    m_crossfadeCheckBox->setText(uiText("playlist.crossfade"));
    setTexts(m_crossfadeCheckBox, uiText("playlist.crossfade.accessible"),
             uiText("playlist.crossfade.tooltip"));
    m_crossfadeSpinBox->setAccessibleName(uiText("playlist.crossfade_duration.accessible"));
    // The step buttons take their names from the spin box's accessible name, so that one has to be
    // translated first.
    const QString increase =
        uiText("edit.duration.increase.accessible").arg(m_crossfadeSpinBox->accessibleName());
    const QString decrease =
        uiText("edit.duration.decrease.accessible").arg(m_crossfadeSpinBox->accessibleName());
    setTexts(m_crossfadeIncrease, increase, increase);
    setTexts(m_crossfadeDecrease, decrease, decrease);
    m_actionPanel->setAccessibleName(uiText("playlist.actions.accessible"));

    // The combo box copies its entries from the menu's actions, so it is rebuilt after their texts
    // are set. It is filled with signals blocked, so updateBulkControls has to be called after it.
    rebuildBulkComboBox();
    updateBulkControls();
    setShortcutLabels(m_editShortcut, m_onAirShortcut);
    m_clockTitle->setText(uiText("playlist.current_time"));
    fitClockRow();
    // A forced refresh of the tool tips: they are compared with the shown text.
    m_clockRow->setToolTip(QString());
    updateCurrentTime();

    // The tabs' tool tips contain translated text, the "+" tab's and the default names, so the
    // tabs are made again.
    rebuildPlaylistTabs();
    updateItemCount();
    updateSelectionControls();
    // Placeholders carry text, so every entry derives its roles and picture again.
    touchAllEntries(PlaylistEntry::AllParts);
}

void PlaylistPanel::applyTimeSettings() {
    // Only the network clock keeps the zone. Without it updateCurrentTime reads the saved zone on
    // each tick.
    if (m_networkClock)
        m_networkClock->setTimeZone(tavrin::savedClockTimeZone());
    QFont font = tavrin::savedClockFont();
    font.setPointSizeF(font.pointSizeF() * tavrin::uiScale());
    m_clockTime->setFont(font);
    // The row's sizes are measured from the label's font, so this has to follow setFont.
    fitClockRow();
    updateCurrentTime();
}

void PlaylistPanel::fitClockRow() {
    if (!m_clockTitle || !m_clockTime || !m_clockRow)
        return;
    // The skin's border and padding are the labels' margins once they are polished.
    m_clockTitle->ensurePolished();
    m_clockTime->ensurePolished();
    const QMargins titleBox = m_clockTitle->contentsMargins();
    const QFontMetrics titleMetrics = m_clockTitle->fontMetrics();
    // The width the painter lays the text out in (it clips a text wider than its room), and on
    // the aligned side the indent a label with a frame gives itself: half an "x".
    const int indent = m_clockTitle->indent() >= 0 ? m_clockTitle->indent()
                       : m_clockTitle->frameWidth() > 0
                           ? titleMetrics.horizontalAdvance(QLatin1Char('x')) / 2
                           : 0;
    // The rectangle is far larger than any title, so the text is measured on one line and without
    // being cut.
    const int titleWidth =
        titleMetrics
            .boundingRect(QRect(0, 0, 1 << 20, 1 << 20), Qt::AlignLeft, m_clockTitle->text())
            .width()
        + titleBox.left() + titleBox.right() + indent;
    // 96 is the smallest width. At scale 1 a title that needs 80 pixels still gets 96, and one
    // that needs 120 gets 120.
    m_clockTitle->setFixedWidth(std::max(scalePx(96), titleWidth));
    const QMargins timeBox = m_clockTime->contentsMargins();
    const QFontMetrics metrics = m_clockTime->fontMetrics();
    // Room for eight characters of digits and colons plus some air, so the label does not change
    // its width from second to second.
    m_clockTime->setMinimumWidth(metrics.horizontalAdvance(QStringLiteral("88:88:88")) + scalePx(12)
                                 + timeBox.left() + timeBox.right());
    const int timeHeight = metrics.height() + timeBox.top() + timeBox.bottom();
    const int titleHeight = titleMetrics.height() + titleBox.top() + titleBox.bottom();
    // The tallest of three demands wins. If at scale 1 the time needs 30 pixels and the title 18,
    // the candidates are 22, 32 and 20, and the row becomes 32 high.
    m_clockRow->setFixedHeight(
        std::max({scalePx(22), timeHeight + scalePx(2), titleHeight + scalePx(2)}));
}

void PlaylistPanel::updateCurrentTime() {
    // Both branches give the time in the saved zone: the network clock received it in
    // applyTimeSettings, and the system time is converted here.
    const QDateTime now =
        m_networkClock ? m_networkClock->currentLocalDateTime()
                       : QDateTime::currentDateTimeUtc().toTimeZone(tavrin::savedClockTimeZone());
    const QString text = QLocale().toString(now.time(), QStringLiteral("HH:mm:ss"));
    // Runs four times a second, so the texts are compared first and the labels are repainted only
    // for a new second.
    if (m_clockTime->text() != text)
        m_clockTime->setText(text);
    const QString accessible = uiText("playlist.current_time.accessible").arg(text);
    if (m_clockRow->accessibleName() != accessible)
        m_clockRow->setAccessibleName(accessible);
    // The network tip needs a synchronised clock and a successful last attempt. After a failed
    // attempt the tip speaks of local time, although the clock still supplies the time shown.
    const QString tip =
        m_networkClock && m_networkClock->isNetworkSynchronized() && !m_lastNetworkAttemptFailed
            ? uiText("playlist.current_time.ntp_tooltip")
            : uiText("playlist.current_time.local_tooltip");
    // The row's tip stands for all three widgets, which are set together. Clearing just the row's
    // tip, as retranslateUi does, therefore renews them all.
    if (m_clockRow->toolTip() != tip) {
        m_clockRow->setToolTip(tip);
        m_clockTitle->setToolTip(tip);
        m_clockTime->setToolTip(tip);
        m_clockRow->setAccessibleDescription(tip);
    }
}
