/*
 * Assembles the modal settings dialog: a navigation list beside a stack of pages. The constructor
 * builds the pages and passes them to registerPage(), which sorts their rows by a fixed table, so
 * the build order doesn't show in the list. Choosing a row leads to showCurrentNavigationPage(),
 * which also builds a page that was registered with a factory. The player and update controls save
 * as they change and report the outcome in a status line, while signals of several other pages are
 * passed on as the dialog's own. After a reset, reloadSavedSettings() rereads the stored values
 * with the children's signals blocked, then reapplies text size and texts.
 */
#include "settings/controller_settings_dialog.h"

#include "addons/addon_catalog.h"
#include "frame/controller_settings_location.h"
#include "frame/controller_skin.h"
#include "frame/focus_helpers.h"
#include "frame/ui_scale.h"
#include "frame/ui_text.h"
#include "midi/midi_control_settings_page.h"
#include "network_video/network_video_addon.h"
#include "outputs/decklink_addon.h"
#include "settings/addon_management_page.h"
#include "settings/appearance_settings.h"
#include "settings/audio_output_settings_page.h"
#include "settings/controller_settings_snapshot.h"
#include "settings/controller_settings_transfer.h"
#include "settings/decklink_settings_page.h"
#include "settings/file_management_settings.h"
#include "settings/gpu_settings_card.h"
#include "settings/network_video_settings_page.h"
#include "settings/operator_monitor_settings_page.h"
#include "settings/settings_style.h"
#include "settings/settings_style_sheet.h"
#include "settings/shortcut_settings_page.h"
#include "settings/switcher_settings_pages.h"
#include "settings/test_patterns.h"
#include "settings/time_language_settings.h"
#include "settings/uvc_audio_settings_page.h"
#include "settings/virtual_camera_settings_page.h"
#include "switchers/atem_addon_switcher.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QEvent>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QJsonObject>
#include <QLabel>
#include <QListWidget>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QSettings>
#include <QSignalBlocker>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <QWindow>

#include <cmath>
#include <memory>
#include <vector>

namespace tavrin {

namespace {

// The key names a page in registerPage() and in its navigation row; the text id is kept with the
// row so that retranslateUi() can look the title up again.
struct PageRow {
    const char* key;
    const char* textId;
};

// The navigation order; a page appears only once it is registered.
constexpr PageRow kPageRows[] = {
    {"playlist", "settings.navigation.playlist"},
    {"on_air", "settings.navigation.on_air"},
    {"video_output", "settings.category.video_output"},
    {"network_video", "settings.group.ndi"},
    {"decklink", "decklink.title"},
    {"virtual_camera", "virtual_camera.title"},
    {"atem", "settings.category.atem"},
    {"switcher", "settings.category.roland"},
    {"operator_monitor", "operator_monitor.settings"},
    {"audio_output", "settings.category.audio_output"},
    {"uvc_audio", "settings.category.audio"},
    {"bgm_player", "settings.category.bgm_player"},
    {"appearance", "settings.category.appearance"},
    {"time_language", "settings.category.time_language"},
    {"shortcuts", "settings.category.shortcuts"},
    {"midi", "midi.title"},
    {"test_pattern", "menu.tools.test_pattern"},
    {"file_management", "settings.files.title"},
    {"addons", "settings.addons.title"},
    {"save_reset", "settings.category.save_reset"},
    {"updates_notices", "settings.updates.title"},
};

// The position in the table is the page's sort rank: "playlist" gives 0, "on_air" 1 and
// "updates_notices" 20. An unknown key gives -1, which makes registerPage() refuse the page.
int tableIndex(const QString& key) {
    for (int index = 0; index < int(std::size(kPageRows)); ++index) {
        if (key == QLatin1String(kPageRows[index].key))
            return index;
    }
    return -1;
}

// Loading and saving share these two keys, so a box reads back the entry it wrote.
const QString kCheckAutomaticallyKey = QStringLiteral("updates/checkAutomatically");
const QString kSendActivityNoticeKey = QStringLiteral("privacy/sendActivityNotice");

// Opens the controller's INI file anew for each caller. QSettings can be neither copied nor moved,
// so this has to stay a direct return that builds the object in the caller's place.
QSettings openSettings() {
    return QSettings(controllerSettingsFilePath(), QSettings::IniFormat);
}

}  // namespace

// The line belongs to the row that starts a group, found by its key and not by its position.
// paint() and sizeHint() both ask here, so a row gets extra height exactly when a line is drawn in
// it.
bool SettingsNavigationDelegate::hasSeparatorBefore(const QModelIndex& index) {
    const QString key = index.data(Qt::UserRole).toString();
    return key == QLatin1String("video_output") || key == QLatin1String("audio_output")
           || key == QLatin1String("appearance");
}

// Draws the group line in the upper part of the row and the normal item below it. With a separator
// of 10 pixels and a row top at 100, the line lies at y = 105 and the item starts at 110.
void SettingsNavigationDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                       const QModelIndex& index) const {
    if (!hasSeparatorBefore(index)) {
        QStyledItemDelegate::paint(painter, option, index);
        return;
    }
    const int separator = scalePx(10);
    // A mostly transparent form of the text colour (alpha 42 of 255), so the line follows the
    // palette.
    QColor line = option.palette.color(QPalette::Text);
    line.setAlpha(42);
    // The pen is restored before the base class paints, so the faint colour doesn't carry over
    // into the item or the rows after it.
    painter->save();
    painter->setPen(line);
    const int y = option.rect.top() + separator / 2;
    painter->drawLine(option.rect.left() + scalePx(8), y, option.rect.right() - scalePx(8), y);
    painter->restore();
    // A copy with a lower top edge keeps the selection and hover background off the line.
    QStyleOptionViewItem moved(option);
    moved.rect.setTop(option.rect.top() + separator);
    QStyledItemDelegate::paint(painter, moved, index);
}

// Adds the same height that paint() takes away at the top. If the two amounts differed, the item
// text would be squeezed or left with a gap.
QSize SettingsNavigationDelegate::sizeHint(const QStyleOptionViewItem& option,
                                           const QModelIndex& index) const {
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    if (hasSeparatorBefore(index))
        size.rheight() += scalePx(10);
    return size;
}

// The order here matters in three places: the list and the stack must exist before a page is
// registered, the pages must exist before the tab chain looks for their controls, and
// retranslateUi() comes last because it uses pages and buttons from nearly all the build methods
// without a null check.
ControllerSettingsDialog::ControllerSettingsDialog(UvcDeviceMonitor* uvcMonitor,
                                                   AudioInputDeviceMonitor* audioMonitor,
                                                   UvcAudioMappingStore* mappingStore,
                                                   SwitcherController* switcherController,
                                                   UiLanguageManager* languageManager,
                                                   QWidget* parent)
    : QDialog(parent),
      m_uvcMonitor(uvcMonitor),
      m_audioMonitor(audioMonitor),
      m_mappingStore(mappingStore),
      m_switcherController(switcherController),
      m_languageManager(languageManager) {
    setObjectName(QStringLiteral("controllerSettingsDialog"));
    setWindowModality(Qt::WindowModal);
    setModal(true);
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    setAttribute(Qt::WA_StyledBackground);
    // The dialog takes the Classic palette whatever skin is in use. The cast gives null when the
    // application object is not a QApplication, and the palette is then left alone.
    if (auto* application = qobject_cast<QApplication*>(QCoreApplication::instance()))
        setPalette(controllerSkinPalette(*application, ControllerSkinPalette::Classic));
    setMinimumSize(scaleSize(720, 480));
    resize(scaleSize(780, 540));
    // The style sheet is made for the object name, so the name has to be set before this.
    setStyleSheet(settingsStyleSheet(objectName()));
    // The pages scroll under the wheel; a setting changes only in a control the operator chose.
    scrollPastUnfocusedControls(this);

    auto* outer = new QHBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    m_navigationPane = new QWidget(this);
    m_navigationPane->setObjectName(QStringLiteral("settingsNavigationPane"));
    m_navigationPane->setAttribute(Qt::WA_StyledBackground);
    // A starting width only; updateNavigationWidth() widens the pane once the row texts are known.
    m_navigationPane->setFixedWidth(scaleTextPx(190));
    auto* navigationLayout = new QVBoxLayout(m_navigationPane);
    navigationLayout->setContentsMargins(scalePx(20), scalePx(22), scalePx(12), scalePx(20));
    navigationLayout->setSpacing(scalePx(18));
    m_title = new QLabel(m_navigationPane);
    m_title->setObjectName(QStringLiteral("settingsTitle"));
    setSettingsRole(m_title, "title");
    navigationLayout->addWidget(m_title);
    m_navigation = new QListWidget(m_navigationPane);
    m_navigation->setObjectName(QStringLiteral("settingsNavigationList"));
    m_navigation->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_navigation->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_navigation->setSelectionMode(QAbstractItemView::SingleSelection);
    // A view doesn't take ownership of its delegate, so the list is made its parent and deletes
    // it.
    m_navigation->setItemDelegate(new SettingsNavigationDelegate(m_navigation));
    navigationLayout->addWidget(m_navigation, 1);
    outer->addWidget(m_navigationPane);

    auto* content = new QWidget(this);
    content->setObjectName(QStringLiteral("settingsContentPane"));
    content->setAttribute(Qt::WA_StyledBackground);
    auto* contentLayout = new QVBoxLayout(content);
    contentLayout->setContentsMargins(scalePx(32), scalePx(26), scalePx(28), scalePx(22));
    contentLayout->setSpacing(scalePx(12));
    m_pages = new QStackedWidget(content);
    contentLayout->addWidget(m_pages, 1);
    auto* closeRow = new QHBoxLayout;
    closeRow->addStretch();
    m_closeButton = new QPushButton(content);
    m_closeButton->setObjectName(QStringLiteral("closeSettingsButton"));
    connect(m_closeButton, &QPushButton::clicked, this, &QDialog::accept);
    closeRow->addWidget(m_closeButton);
    contentLayout->addLayout(closeRow);
    outer->addWidget(content, 1);

    buildPlayerPages();
    buildAppearanceAndTimePages();
    buildShortcutAndMidiPages();
    m_testPatternPage = new TestPatternSettingsPage(m_pages);
    m_testPatternPage->setChangeCallback([this] { Q_EMIT testPatternsChanged(); });
    registerPage(QStringLiteral("test_pattern"), m_testPatternPage);
    m_fileManagementPage = new FileManagementSettingsPage(m_pages);
    registerPage(QStringLiteral("file_management"), m_fileManagementPage);
    // The add-on device pages exist only with their add-on; each follows resets and imports.
    if (networkVideoAddonInstalled()) {
        auto* page = new NetworkVideoSettingsPage(m_pages);
        registerPage(QStringLiteral("network_video"), page);
        connect(this, &ControllerSettingsDialog::settingsReplaced, page,
                &NetworkVideoSettingsPage::reload);
    }
    if (deckLinkAddonInstalled()) {
        auto* page = new DeckLinkSettingsPage(m_pages);
        registerPage(QStringLiteral("decklink"), page);
        connect(this, &ControllerSettingsDialog::settingsReplaced, page,
                &DeckLinkSettingsPage::reload);
    }
    buildDevicePages();
    // Created without a parent, as setWidget() below hands it to the scroll area, which then owns
    // it.
    auto* addonPage = new AddonManagementPage;
    auto* addonScroll = new QScrollArea(m_pages);
    addonScroll->setWidgetResizable(true);
    addonScroll->setFrameShape(QFrame::NoFrame);
    addonScroll->setWidget(addonPage);
    registerPage(QStringLiteral("addons"), addonScroll);
    connect(addonPage, &AddonManagementPage::restartRequested, this,
            &ControllerSettingsDialog::addonRestartRequested);
    buildSaveResetPage();
    buildUpdatesPage();

    // The first row is selected before the signal is connected, so its page is brought up by the
    // direct call.
    m_navigation->setCurrentRow(0);
    showCurrentNavigationPage();
    connect(m_navigation, &QListWidget::currentRowChanged, this,
            [this] { showCurrentNavigationPage(); });

    // Tab chain over the controls that exist; the rest keep Qt's order.
    static const char* const chain[] = {"settingsNavigationList",
                                        "playlistEditModeComboBox",
                                        "playlistAutoSelectNextItemCheckBox",
                                        "playlistAudioThumbnailComboBox",
                                        "allowSameItemOnAirRetakeCheckBox",
                                        "onAirToggleModeCheckBox",
                                        "showPlaybackRateControlsCheckBox",
                                        "disableFtbButtonCheckBox",
                                        "programOutputDeviceComboBox",
                                        "editPflOutputDeviceComboBox",
                                        "showBgmPlayerControlsCheckBox",
                                        "rolandV8HdEnabledCheckBox",
                                        "rolandModelComboBox",
                                        "rolandHostEdit",
                                        "rolandPortSpinBox",
                                        "rolandV8HdSourceSpinBox",
                                        "rolandTakeProgramWhenOnAirCheckBox",
                                        "rolandTakeOnAirWhenProgramSelectedCheckBox",
                                        "rolandFtbFollowsProgramCheckBox",
                                        "rolandCheckButton",
                                        "atemEnabledCheckBox",
                                        "atemSourceSpinBox",
                                        "atemTakeProgramWhenOnAirCheckBox",
                                        "atemTakeOnAirWhenProgramSelectedCheckBox",
                                        "atemFtbFollowsProgramCheckBox",
                                        "controllerSkinComboBox",
                                        "applySkinButton",
                                        "uiTextSizeSlider",
                                        "timeZoneCombo",
                                        "timeSyncButton",
                                        "timeRemainingDefaultCombo",
                                        "currentTimeFontCombo",
                                        "currentTimeFontSize",
                                        "languageComboBox",
                                        "resetSettingsButton",
                                        "exportSettingsButton",
                                        "importSettingsButton",
                                        "automaticUpdateCheckBox",
                                        "activityNoticeCheckBox",
                                        "closeSettingsButton"};
    // Links each control found to the one found before it. A missing name is stepped over without
    // breaking the chain: if the five atem names were absent, rolandCheckButton would lead
    // straight to controllerSkinComboBox.
    QWidget* previous = nullptr;
    for (const char* name : chain) {
        auto* widget = findChild<QWidget*>(QString::fromLatin1(name));
        if (!widget)
            continue;
        if (previous)
            setTabOrder(previous, widget);
        previous = widget;
    }

    // Most labels, boxes and buttons were built without text and get it here.
    retranslateUi();
}

ControllerSettingsDialog::~ControllerSettingsDialog() = default;

// Lists the whole table in navigation order, including pages that have no row in this run. The
// list is built on the first call and lives as long as the program, so the reference stays valid.
const QStringList& ControllerSettingsDialog::pageKeys() {
    static const QStringList keys = [] {
        QStringList list;
        for (const PageRow& row : kPageRows)
            list.append(QString::fromLatin1(row.key));
        return list;
    }();
    return keys;
}

// Adds a page to the stack and its row to the navigation. A null page, a key outside the table and
// a key that already has a row are ignored. With a factory, the page passed in is an empty
// container whose content is built when its row is first shown.
void ControllerSettingsDialog::registerPage(const QString& key, QWidget* page, bool shown,
                                            std::function<QWidget*(QWidget*)> factory) {
    const int order = tableIndex(key);
    if (!page || order < 0 || navigationRow(key) >= 0)
        return;
    // The page object stays alive but gets neither a stack index nor a row, so its owner can go on
    // using it while the operator can't reach it.
    if (!shown) {
        page->hide();
        return;
    }
    // The stack index follows the order of registration, not that of the rows, which is why it is
    // stored with the item below.
    const int index = m_pages->addWidget(page);
    if (factory)
        m_lazyPages.insert(page, std::move(factory));
    // Finds the first row with a higher rank. When "video_output" (rank 2) is registered after
    // "playlist" (0), "on_air" (1) and "bgm_player" (11), the loop stops at row 2 and the new row
    // goes in before "bgm_player".
    int row = 0;
    while (row < m_navigation->count()
           && tableIndex(m_navigation->item(row)->data(Qt::UserRole).toString()) < order)
        ++row;
    auto* item = new QListWidgetItem;
    // The item carries all that later lookups need: the key in UserRole, the stack index in
    // UserRole + 1 and the text id in UserRole + 2.
    item->setData(Qt::UserRole, key);
    item->setData(Qt::UserRole + 1, index);
    item->setData(Qt::UserRole + 2, QString::fromLatin1(kPageRows[order].textId));
    // Dragging is switched off because the rows have to stay in table order.
    item->setFlags(item->flags() & ~(Qt::ItemIsDragEnabled | Qt::ItemIsDropEnabled));
    item->setText(uiText(kPageRows[order].textId));
    m_navigation->insertItem(row, item);
}

// Makes the common page frame with empty title and description labels; the caller enters them in
// m_texts and registers the page itself. Title and description may be null, but layout is written
// without a check and must point to a variable.
QWidget* ControllerSettingsDialog::createPage(QLabel** title, QLabel** description,
                                              QVBoxLayout** layout) {
    auto* page = new QWidget(m_pages);
    page->setObjectName(QStringLiteral("settingsPage"));
    setSettingsRole(page, "page");
    auto* pageLayout = new QVBoxLayout(page);
    pageLayout->setContentsMargins(0, 0, 0, 0);
    pageLayout->setSpacing(scalePx(8));
    auto* titleLabel = new QLabel(page);
    titleLabel->setObjectName(QStringLiteral("settingsPageTitle"));
    setSettingsRole(titleLabel, "pageTitle");
    pageLayout->addWidget(titleLabel);
    auto* descriptionLabel = new QLabel(page);
    descriptionLabel->setObjectName(QStringLiteral("settingsDescription"));
    descriptionLabel->setWordWrap(true);
    setSettingsRole(descriptionLabel, "description");
    pageLayout->addWidget(descriptionLabel);
    pageLayout->addSpacing(scalePx(12));
    if (title)
        *title = titleLabel;
    if (description)
        *description = descriptionLabel;
    *layout = pageLayout;
    return page;
}

// The card's parent is taken from the layout, so the page layout must already be installed on its
// page. The inner layout is returned for adding controls.
QVBoxLayout* ControllerSettingsDialog::addCard(QVBoxLayout* pageLayout, const char* objectName,
                                               const char* titleId) {
    QGroupBox* card = createSettingsGroup(pageLayout->parentWidget(), titleId);
    card->setObjectName(QString::fromLatin1(objectName));
    card->setAttribute(Qt::WA_StyledBackground);
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(scalePx(20), scalePx(18), scalePx(20), scalePx(18));
    layout->setSpacing(scalePx(12));
    pageLayout->addWidget(card);
    return layout;
}

// The "error" property exists from the start, and code that changes it later has to call
// repolish(), since a style sheet isn't evaluated again by itself when a property changes.
QLabel* ControllerSettingsDialog::addStatusLabel(QWidget* parent, QVBoxLayout* layout,
                                                 const char* objectName) {
    auto* label = new QLabel(parent);
    label->setObjectName(QString::fromLatin1(objectName));
    label->setWordWrap(true);
    setSettingsRole(label, "status");
    label->setProperty("error", false);
    layout->addWidget(label);
    return label;
}

// Builds the playlist, ON AIR and BGM pages. The three local pointers are reused from page to
// page; m_texts keeps copies of the label pointers, so overwriting them does no harm.
void ControllerSettingsDialog::buildPlayerPages() {
    QLabel* title = nullptr;
    QLabel* description = nullptr;
    QVBoxLayout* layout = nullptr;

    QWidget* playlist = createPage(&title, &description, &layout);
    m_texts.append({title, "settings.playlist.title"});
    m_texts.append({description, "settings.playlist.description"});
    QVBoxLayout* card = addCard(layout, "playlistSettingsCard", "settings.category.playlist");
    auto* editLabel = new QLabel(playlist);
    editLabel->setObjectName(QStringLiteral("playlistEditModeFieldLabel"));
    setSettingsRole(editLabel, "fieldLabel");
    m_texts.append({editLabel, "settings.playlist.edit_mode.field"});
    card->addWidget(editLabel);
    m_editMode = new QComboBox(playlist);
    m_editMode->setObjectName(QStringLiteral("playlistEditModeComboBox"));
    // The item data 0 and 1 are what loadPlayerControls() searches for and
    // playlistEditActivationMode() reads. retranslateUi() sets the texts by position, so the order
    // of these two lines counts as well.
    m_editMode->addItem(QString(), 0);
    m_editMode->addItem(QString(), 1);
    card->addWidget(m_editMode);
    m_autoSelectNext = new QCheckBox(playlist);
    m_autoSelectNext->setObjectName(QStringLiteral("playlistAutoSelectNextItemCheckBox"));
    card->addWidget(m_autoSelectNext);
    auto* thumbnailLabel = new QLabel(playlist);
    thumbnailLabel->setObjectName(QStringLiteral("playlistAudioThumbnailFieldLabel"));
    setSettingsRole(thumbnailLabel, "fieldLabel");
    m_texts.append({thumbnailLabel, "settings.playlist.audio_thumbnail.field"});
    card->addWidget(thumbnailLabel);
    m_audioThumbnail = new QComboBox(playlist);
    m_audioThumbnail->setObjectName(QStringLiteral("playlistAudioThumbnailComboBox"));
    // False stands for the waveform and true for the album art; retranslateUi() relies on this
    // order for the texts.
    m_audioThumbnail->addItem(QString(), false);
    m_audioThumbnail->addItem(QString(), true);
    card->addWidget(m_audioThumbnail);
    m_playlistStatus = addStatusLabel(playlist, card, "playlistStatusLabel");
    layout->addStretch();
    registerPage(QStringLiteral("playlist"), playlist);

    QWidget* onAir = createPage(&title, &description, &layout);
    m_texts.append({title, "settings.on_air.title"});
    m_texts.append({description, "settings.on_air.description"});
    card = addCard(layout, "onAirSettingsCard", "settings.category.on_air");
    m_allowRetake = new QCheckBox(onAir);
    m_allowRetake->setObjectName(QStringLiteral("allowSameItemOnAirRetakeCheckBox"));
    m_toggleMode = new QCheckBox(onAir);
    m_toggleMode->setObjectName(QStringLiteral("onAirToggleModeCheckBox"));
    m_showRate = new QCheckBox(onAir);
    m_showRate->setObjectName(QStringLiteral("showPlaybackRateControlsCheckBox"));
    m_disableFtb = new QCheckBox(onAir);
    m_disableFtb->setObjectName(QStringLiteral("disableFtbButtonCheckBox"));
    for (QCheckBox* box : {m_allowRetake, m_toggleMode, m_showRate, m_disableFtb})
        card->addWidget(box);
    m_onAirStatus = addStatusLabel(onAir, card, "onAirStatusLabel");
    layout->addStretch();
    registerPage(QStringLiteral("on_air"), onAir);

    QWidget* bgm = createPage(&title, &description, &layout);
    m_texts.append({title, "settings.bgm_player.title"});
    m_texts.append({description, "settings.bgm_player.description"});
    card = addCard(layout, "bgmPlayerSettingsCard", "settings.category.bgm_player");
    m_showBgm = new QCheckBox(bgm);
    m_showBgm->setObjectName(QStringLiteral("showBgmPlayerControlsCheckBox"));
    card->addWidget(m_showBgm);
    m_bgmStatus = addStatusLabel(bgm, card, "bgmPlayerStatusLabel");
    layout->addStretch();
    registerPage(QStringLiteral("bgm_player"), bgm);

    // Loaded before the signals are connected, so that filling the controls doesn't write the
    // settings file.
    loadPlayerControls();

    connect(m_editMode, &QComboBox::currentIndexChanged, this, [this] { savePlaylistSettings(); });
    connect(m_autoSelectNext, &QCheckBox::toggled, this, [this] { savePlaylistSettings(); });
    connect(m_audioThumbnail, &QComboBox::currentIndexChanged, this,
            [this] { savePlaylistSettings(); });
    connect(m_showRate, &QCheckBox::toggled, this, [this] { saveOnAirSettings(); });
    connect(m_disableFtb, &QCheckBox::toggled, this, [this] { saveOnAirSettings(); });
    // Re-taking the item on air and the one-button toggle exclude each other.
    connect(m_allowRetake, &QCheckBox::toggled, this, [this](bool checked) {
        if (checked) {
            // Clearing the other box silently leaves one save, made below with both boxes in their
            // final state. Unchecking a box doesn't check its counterpart, so both may be off.
            const QSignalBlocker blocker(m_toggleMode);
            m_toggleMode->setChecked(false);
        }
        saveOnAirSettings();
    });
    connect(m_toggleMode, &QCheckBox::toggled, this, [this](bool checked) {
        if (checked) {
            const QSignalBlocker blocker(m_allowRetake);
            m_allowRetake->setChecked(false);
        }
        saveOnAirSettings();
    });
    connect(m_showBgm, &QCheckBox::toggled, this, [this] { saveAudioSettings(); });
}

// The scroll area is what gets registered for the appearance page, while m_appearancePage points
// to the widget inside it for later calls.
void ControllerSettingsDialog::buildAppearanceAndTimePages() {
    auto* scroll = new QScrollArea(m_pages);
    scroll->setObjectName(QStringLiteral("appearanceSettingsScroll"));
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setFrameShape(QFrame::NoFrame);
    m_appearancePage = new AppearanceSettingsPage(scroll);
    m_appearancePage->setTextSizeHandler([this](int step) { applyTextSize(step); });
    scroll->setWidget(m_appearancePage);
    registerPage(QStringLiteral("appearance"), scroll);

    m_timeLanguagePage = new TimeLanguageSettingsPage(m_languageManager, m_pages);
    connect(m_timeLanguagePage, &TimeLanguageSettingsPage::timeSettingsChanged, this,
            &ControllerSettingsDialog::timeSettingsChanged);
    connect(m_timeLanguagePage, &TimeLanguageSettingsPage::timeSynchronizationRequested, this,
            &ControllerSettingsDialog::timeSynchronizationRequested);
    registerPage(QStringLiteral("time_language"), m_timeLanguagePage);
}

void ControllerSettingsDialog::buildShortcutAndMidiPages() {
    m_shortcutPage = new ShortcutSettingsPage(m_pages);
    connect(m_shortcutPage, &ShortcutSettingsPage::shortcutsChanged, this,
            &ControllerSettingsDialog::shortcutsChanged);
    registerPage(QStringLiteral("shortcuts"), m_shortcutPage);

    // The MIDI page starts a device discovery and a timer, so it is built on the first visit.
    auto* container = new QWidget(m_pages);
    container->setObjectName(QStringLiteral("midiSettingsContainer"));
    auto* layout = new QVBoxLayout(container);
    layout->setContentsMargins(0, 0, 0, 0);
    // The factory runs in showCurrentNavigationPage() with this container as its parent argument.
    // It depends on the container having a layout already, since it adds the scroll area to it.
    registerPage(QStringLiteral("midi"), container, true, [this](QWidget* parent) -> QWidget* {
        auto* scroll = new QScrollArea(parent);
        scroll->setObjectName(QStringLiteral("midiSettingsScroll"));
        scroll->setWidgetResizable(true);
        scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        scroll->setFrameShape(QFrame::NoFrame);
        m_midiPage = new MidiControlSettingsPage(scroll);
        // Holds the page at no less than its layout's minimum size, so the scroll area scrolls it
        // instead of squashing its rows.
        m_midiPage->layout()->setSizeConstraint(QLayout::SetMinimumSize);
        // Stores the MIDI record by taking a fresh snapshot of the settings, exchanging the one
        // entry and writing the whole back. Passing the record alone would drop the other entries
        // from what is handed over, and a snapshot taken earlier could bring back old values.
        m_midiPage->setRecordStore([](const QJsonObject& record) {
            QSettings settings = openSettings();
            QJsonObject snapshot = controllerSettingsSnapshot(settings);
            snapshot.insert(QStringLiteral("midi/control"), record);
            return replaceControllerSettings(settings, snapshot);
        });
        // An input set before the first visit was only remembered by setMidiInput(), so it is
        // handed over here.
        m_midiPage->setInput(m_midiInput);
        connect(m_midiPage, &MidiControlSettingsPage::saved, this,
                &ControllerSettingsDialog::midiSettingsChanged);
        scroll->setWidget(m_midiPage);
        parent->layout()->addWidget(scroll);
        return scroll;
    });
}

// Works before and after the MIDI page is built: the pointer is kept for the factory and is also
// passed on at once if the page exists.
void ControllerSettingsDialog::setMidiInput(MidiControlInput* input) {
    m_midiInput = input;
    if (m_midiPage)
        m_midiPage->setInput(input);
}

// Null until the MIDI row has been shown for the first time, so callers have to check the result.
MidiControlSettingsPage* ControllerSettingsDialog::midiPage() const {
    return m_midiPage;
}

void ControllerSettingsDialog::setTimeSynchronizationState(bool inProgress, const QString& text) {
    m_timeLanguagePage->setTimeSynchronizationState(inProgress, text);
}

void ControllerSettingsDialog::applySelectedSkin() {
    m_appearancePage->applySelectedSkin();
}

void ControllerSettingsDialog::setStatusText(const QString& text, bool error) {
    m_appearancePage->setStatusText(text, error);
}

// Switches the running application to another text step. The old scale must be read before
// setUiTextSize(), because the fonts in use are already scaled and are converted by the ratio of
// new to old. A 12 point font going from scale 1.0 to 1.25 becomes 12 * 1.25 / 1.0 = 15 points; an
// unchanged step gives a ratio of 1.
void ControllerSettingsDialog::applyTextSize(int step) {
    const double oldScale = uiTextScale();
    setUiTextSize(step);
    const double newScale = uiTextScale();
    if (auto* application = qobject_cast<QApplication*>(QCoreApplication::instance())) {
        QFont font = QApplication::font();
        // A font that was set in pixels reports a point size of -1, so its pixel size is converted
        // instead and rounded to a whole number: 13 * 1.25 = 16.25 gives 16.
        if (font.pointSizeF() > 0) {
            font.setPointSizeF(font.pointSizeF() * newScale / oldScale);
        } else {
            font.setPixelSize(int(std::lround(font.pixelSize() * newScale / oldScale)));
        }
        QApplication::setFont(font);
        QApplication::setFont(font, "QMenu");
        QApplication::setFont(font, "QMenuBar");
        // The application keeps its unscaled style sheet in this property. Scaling that one anew
        // avoids multiplying sizes that were scaled before; without the property the application's
        // sheet is left as it is.
        const QVariant unscaled = application->property("controllerUnscaledStyleSheet");
        if (unscaled.isValid())
            application->setStyleSheet(scaledStyleSheet(unscaled.toString()));
    }
    // The dialog's own sheet is made again for the new scale before the navigation is measured, as
    // the row widths depend on it.
    setStyleSheet(settingsStyleSheet(objectName()));
    updateNavigationWidth();
    prepareSettingsLayout(this);
    // The text scale is shared by the whole process, so widgets in other windows are repainted
    // too.
    for (QWidget* widget : QApplication::allWidgets())
        widget->update();
}

// Shows the stored player settings in the controls. It blocks no signals itself, so it has to run
// before they are connected, as in buildPlayerPages(), or under blockers, as in
// reloadSavedSettings(); otherwise loading would trigger saves.
void ControllerSettingsDialog::loadPlayerControls() {
    const QSettings settings = openSettings();
    const int mode = static_cast<int>(loadPlaylistEditActivationMode(settings));
    // A stored mode without a matching entry gives -1 here and falls back to the first entry, so
    // the box isn't left without a selection.
    const int modeIndex = m_editMode->findData(mode);
    m_editMode->setCurrentIndex(modeIndex >= 0 ? modeIndex : 0);
    m_autoSelectNext->setChecked(loadAutoSelectNextItemAfterOnAir(settings));
    const int thumbnailIndex = m_audioThumbnail->findData(loadPreferAudioAlbumArt(settings));
    m_audioThumbnail->setCurrentIndex(thumbnailIndex >= 0 ? thumbnailIndex : 0);
    m_allowRetake->setChecked(loadAllowSameItemOnAirRetake(settings));
    m_toggleMode->setChecked(loadOnAirToggleMode(settings));
    m_showRate->setChecked(loadShowPlaybackRateControls(settings));
    m_disableFtb->setChecked(loadDisableFtbButton(settings));
    m_showBgm->setChecked(loadShowBgmPlayerControls(settings));
}

void ControllerSettingsDialog::buildSaveResetPage() {
    QLabel* title = nullptr;
    QLabel* description = nullptr;
    QVBoxLayout* layout = nullptr;
    QWidget* page = createPage(&title, &description, &layout);
    m_texts.append({title, "settings.reset.title"});
    m_texts.append({description, "settings.reset.description"});
    QVBoxLayout* card = addSettingsGroup(layout, "settings.reset.title", false);
    // Captures by reference, which is fine because the helper is used only while this method runs.
    // It places the button in the card, and retranslateUi() gives it its text.
    auto button = [&](const char* name, const char* textId) {
        auto* made = new QPushButton(page);
        made->setObjectName(QString::fromLatin1(name));
        made->setMinimumHeight(scalePx(34));
        m_texts.append({nullptr, textId});
        card->addWidget(made, 0, Qt::AlignLeft);
        return made;
    };
    m_resetButton = button("resetSettingsButton", "settings.reset.button");
    card->addSpacing(scalePx(16));
    m_exportButton = button("exportSettingsButton", "settings.export.button");
    m_importButton = button("importSettingsButton", "settings.import.button");
    m_settingsFileStatus = addStatusLabel(page, card, "settingsFileStatusLabel");
    card->addStretch();
    registerPage(QStringLiteral("save_reset"), page);

    // The reset is done in this class, whereas export and import are only announced by signals;
    // setSettingsFileStatus() lets the receiver show a result beside the buttons.
    connect(m_resetButton, &QPushButton::clicked, this, [this] { resetSettings(); });
    connect(m_exportButton, &QPushButton::clicked, this,
            &ControllerSettingsDialog::exportSettingsRequested);
    connect(m_importButton, &QPushButton::clicked, this,
            &ControllerSettingsDialog::importSettingsRequested);
}

void ControllerSettingsDialog::buildUpdatesPage() {
    QLabel* title = nullptr;
    QLabel* description = nullptr;
    QVBoxLayout* layout = nullptr;
    QWidget* page = createPage(&title, &description, &layout);
    m_texts.append({title, "settings.updates.title"});
    m_texts.append({description, "settings.updates.description"});

    QVBoxLayout* card = addCard(layout, "updateCheckCard", "settings.updates.check_title");
    m_automaticUpdates = new QCheckBox(page);
    m_automaticUpdates->setObjectName(QStringLiteral("automaticUpdateCheckBox"));
    card->addWidget(m_automaticUpdates);
    auto* updateText = new QLabel(page);
    updateText->setObjectName(QStringLiteral("automaticUpdateDescription"));
    updateText->setWordWrap(true);
    setSettingsRole(updateText, "description");
    m_texts.append({updateText, "settings.updates.mac_description"});
    card->addWidget(updateText);

    card = addCard(layout, "activityNoticeCard", "settings.privacy.title");
    m_activityNotice = new QCheckBox(page);
    m_activityNotice->setObjectName(QStringLiteral("activityNoticeCheckBox"));
    card->addWidget(m_activityNotice);
    // Not entered in m_texts because its text takes the host name as an argument; retranslateUi()
    // fills it separately.
    m_activityNoticeText = new QLabel(page);
    m_activityNoticeText->setObjectName(QStringLiteral("activityNoticeDescription"));
    m_activityNoticeText->setWordWrap(true);
    setSettingsRole(m_activityNoticeText, "description");
    card->addWidget(m_activityNoticeText);
    // A failed write is shown here, since the update checker would otherwise act on a value
    // the box no longer shows.
    m_updatesStatus = addStatusLabel(page, layout, "updatesStatusLabel");
    layout->addStretch();
    registerPage(QStringLiteral("updates_notices"), page);

    // The boxes are set before their signals are connected, so opening the dialog doesn't store
    // the defaults.
    loadUpdateControls();
    connect(m_automaticUpdates, &QCheckBox::toggled, this,
            [this] { storeSwitch(m_automaticUpdates, kCheckAutomaticallyKey); });
    connect(m_activityNotice, &QCheckBox::toggled, this,
            [this] { storeSwitch(m_activityNotice, kSendActivityNoticeKey); });
}

// With no stored value the update check is on and the activity notice is off, so the notice needs
// a deliberate choice.
void ControllerSettingsDialog::loadUpdateControls() {
    const QSettings settings = openSettings();
    m_automaticUpdates->setChecked(settings.value(kCheckAutomaticallyKey, true).toBool());
    m_activityNotice->setChecked(settings.value(kSendActivityNoticeKey, false).toBool());
}

// Stores one box and checks that the write succeeded. On failure both the settings value and the
// box return to their former state and the status line shows the error, so the box and the value
// other readers see stay in step.
void ControllerSettingsDialog::storeSwitch(QCheckBox* box, const QString& key) {
    QSettings settings = openSettings();
    // Whether the key existed is noted apart from its value: a key that was absent is removed
    // again on failure, which keeps the default of loadUpdateControls() in force.
    const bool existed = settings.contains(key);
    const QVariant previous = settings.value(key);
    settings.setValue(key, box->isChecked());
    // setValue() changes the value in memory; the write happens in sync(), so the status is worth
    // asking for only after it.
    settings.sync();
    const bool stored = settings.status() == QSettings::NoError;
    if (!stored) {
        // An unwritten value would stay in the process's settings cache, and the update
        // checker would act on it although the box goes back.
        if (existed)
            settings.setValue(key, previous);
        else
            settings.remove(key);
        settings.sync();
    }
    if (stored) {
        m_updatesStatus->clear();
        m_updatesStatus->setProperty("error", false);
        // The style has to be applied again for the changed property to show.
        repolish(m_updatesStatus);
        return;
    }
    {
        // Without the blocker, flipping the box back would call storeSwitch() again for the
        // reverted value.
        const QSignalBlocker blocker(box);
        box->setChecked(!box->isChecked());
    }
    m_updatesStatus->setText(settingsWriteFailedText(uiText("settings.manage.failed")));
    m_updatesStatus->setProperty("error", true);
    repolish(m_updatesStatus);
}

// Replaces the stored settings with an empty record. If that fails, nothing is announced or
// reloaded and the controls stay as they were.
void ControllerSettingsDialog::resetSettings() {
    QSettings settings = openSettings();
    if (!replaceControllerSettings(settings, QJsonObject())) {
        m_settingsFileStatus->setText(settingsWriteFailedText(uiText("settings.manage.failed")));
        return;
    }
    // The network video and DeckLink pages reload through this signal, as reloadSavedSettings()
    // doesn't call them.
    Q_EMIT settingsReplaced();
    reloadSavedSettings();
    m_settingsFileStatus->setText(uiText("settings.reset.succeeded"));
}

// Brings the controls in line with the settings file after its content was replaced. The file
// management and test pattern pages are reloaded first, while signals still flow; the others
// follow under blockers, so that loading a value doesn't save it again.
void ControllerSettingsDialog::reloadSavedSettings() {
    if (m_fileManagementPage)
        m_fileManagementPage->reload();
    if (m_testPatternPage)
        m_testPatternPage->reload();

    std::vector<std::unique_ptr<QSignalBlocker>> blockers;
    // Covers every child object that exists now, including inner ones such as the models of combo
    // boxes, but not the dialog itself. A blocker holds a plain pointer to its object, so the
    // object must not be deleted before its blocker is released.
    const auto objects = findChildren<QObject*>();
    blockers.reserve(objects.size());
    for (QObject* object : objects)
        blockers.push_back(std::make_unique<QSignalBlocker>(object));
    loadUpdateControls();
    loadPlayerControls();
    // The size is only remembered here; it is applied after the blockers are gone.
    const int textSize = m_appearancePage->reload();
    m_timeLanguagePage->reloadTimeSettings();
    m_timeLanguagePage->selectCurrentLanguage();
    m_shortcutPage->reloadShortcutEditors();
    m_switcherPages->reload();
    m_virtualCameraPage->reload();
    m_operatorMonitorPage->reload();
    m_audioOutputPage->reload();
    // A MIDI page that hasn't been built yet has nothing to refresh.
    if (m_midiPage)
        m_midiPage->reload();
    // Signals must flow again before the next two calls: the navigation list, for one, learns of
    // new item texts through its model's signals.
    while (!blockers.empty())
        blockers.pop_back();
    applyTextSize(textSize);
    retranslateUi();
}

// The text stays until the next call or the next reset; a language change doesn't touch it.
void ControllerSettingsDialog::setSettingsFileStatus(const QString& text) {
    m_settingsFileStatus->setText(text);
}

// Gives -1 for a key without a row, which includes a page registered as not shown. registerPage()
// uses that to detect duplicates.
int ControllerSettingsDialog::navigationRow(const QString& key) const {
    for (int row = 0; row < m_navigation->count(); ++row) {
        if (m_navigation->item(row)->data(Qt::UserRole).toString() == key)
            return row;
    }
    return -1;
}

// Brings up the page of the current row, building it first if a factory is waiting for it. A
// missing current item or an index outside the stack leaves the shown page as it is.
void ControllerSettingsDialog::showCurrentNavigationPage() {
    QListWidgetItem* item = m_navigation->currentItem();
    if (!item || !m_pages)
        return;
    bool ok = false;
    const int index = item->data(Qt::UserRole + 1).toInt(&ok);
    if (!ok || index < 0 || index >= m_pages->count())
        return;
    QWidget* page = m_pages->widget(index);
    const auto lazy = m_lazyPages.find(page);
    if (lazy != m_lazyPages.end()) {
        // The logged time covers the factory and the layout preparation that follows it.
        QElapsedTimer timer;
        timer.start();
        // The factory is taken out of the map before it runs, so a nested call for the same row
        // can't build the content twice. It isn't tried again if it returns null.
        const auto factory = std::move(lazy.value());
        m_lazyPages.erase(lazy);
        if (QWidget* built = factory(page)) {
            // Content built this late may have missed the pass that showEvent() makes over the
            // whole dialog, so it is prepared by itself.
            prepareSettingsLayout(built);
            const QString key = item->data(Qt::UserRole).toString();
            const QString elapsed = QString::number(timer.elapsed());
            if (key == QLatin1String("midi"))
                qInfo().noquote() << "MIDI_SETTINGS_CREATE_TIMING elapsedMs=" + elapsed;
            else
                qInfo().noquote() << "SETTINGS_PAGE_CREATE_TIMING key=" + key
                                         + " elapsedMs=" + elapsed;
        }
        m_pages->setCurrentIndex(index);
        // The new content may need more room, and the dialog only ever grows here: at 780 by 540
        // with a minimum of 820 by 500 it becomes 820 by 540.
        resize(size().expandedTo(minimumSizeHint()));
        return;
    }
    m_pages->setCurrentIndex(index);
}

// Fits the pane to its longest row without going below the base width. If both scales are 1, a row
// of 150 gives 150 + 54 = 204, while a row of 120 gives 174 and the pane stays at 190. The added
// 54 has to cover the pane's side margins of 20 and 12.
void ControllerSettingsDialog::updateNavigationWidth() {
    // The list must have its style sheet font before it is measured, or the width would be worked
    // out for another font.
    m_navigation->ensurePolished();
    m_navigationPane->setFixedWidth(
        std::max(scaleTextPx(190), m_navigation->sizeHintForColumn(0) + scalePx(54)));
}

// Sets the texts again after a language change, a reload and at the end of the constructor. It
// can't run earlier, because most page pointers are used without a check.
void ControllerSettingsDialog::retranslateUi() {
    for (int row = 0; row < m_navigation->count(); ++row) {
        QListWidgetItem* item = m_navigation->item(row);
        // The text id comes from the item itself, so rows of optional pages need no special
        // handling.
        item->setText(uiText(item->data(Qt::UserRole + 2).toString().toLatin1().constData()));
    }
    // Has to follow the loop above, since the width depends on the new row texts.
    updateNavigationWidth();
    if (m_testPatternPage)
        m_testPatternPage->retranslate();
    retranslateSettingsGroups(this);
    setWindowTitle(uiText("settings.title"));
    m_title->setText(uiText("settings.title"));
    m_navigation->setAccessibleName(uiText("settings.categories.accessible"));
    m_closeButton->setText(uiText("common.close"));

    // as_const keeps the loop from detaching the container, which would copy it if its data were
    // shared.
    for (const PageText& text : std::as_const(m_texts)) {
        if (text.label)
            text.label->setText(uiText(text.id));
    }
    // Names the host the update checker sends the notice to.
    if (m_activityNoticeText)
        m_activityNoticeText->setText(
            uiText("settings.privacy.activity_description").arg(addons::officialUpdateHost()));
    // The three file buttons get their texts here directly.
    m_resetButton->setText(uiText("settings.reset.button"));
    m_exportButton->setText(uiText("settings.export.button"));
    m_importButton->setText(uiText("settings.import.button"));
    m_automaticUpdates->setText(uiText("settings.updates.check_automatic"));
    m_activityNotice->setText(uiText("settings.privacy.activity_consent"));
    m_switcherPages->retranslate();
    m_gpuCard->refreshGpuSettings();
    m_virtualCameraPage->retranslate();
    m_operatorMonitorPage->retranslate();
    m_audioOutputPage->retranslate();
    m_uvcAudioPage->retranslate();

    // Positions 0 and 1 match the order in which buildPlayerPages() added the entries. Changing an
    // item's text leaves the current index alone, so no save is triggered.
    m_editMode->setItemText(0, uiText("settings.playlist.edit_mode.button"));
    m_editMode->setItemText(1, uiText("settings.playlist.edit_mode.selection"));
    m_editMode->setAccessibleName(uiText("settings.playlist.edit_mode.accessible"));
    m_autoSelectNext->setText(uiText("settings.playlist.auto_select_next"));
    m_autoSelectNext->setAccessibleDescription(
        uiText("settings.playlist.auto_select_next.description"));
    m_audioThumbnail->setItemText(0, uiText("settings.playlist.audio_thumbnail.waveform"));
    m_audioThumbnail->setItemText(1, uiText("settings.playlist.audio_thumbnail.album_art"));
    m_audioThumbnail->setAccessibleName(uiText("settings.playlist.audio_thumbnail.field"));
    m_audioThumbnail->setAccessibleDescription(
        uiText("settings.playlist.audio_thumbnail.description"));
    m_allowRetake->setText(uiText("settings.on_air.allow_same_item_retake"));
    m_allowRetake->setAccessibleDescription(
        uiText("settings.on_air.allow_same_item_retake.description"));
    m_toggleMode->setText(uiText("settings.on_air.toggle_mode"));
    m_showRate->setText(uiText("settings.on_air.show_playback_rate_controls"));
    m_showRate->setAccessibleDescription(
        uiText("settings.on_air.show_playback_rate_controls.description"));
    m_disableFtb->setText(uiText("settings.on_air.disable_ftb_button"));
    m_disableFtb->setAccessibleDescription(
        uiText("settings.on_air.disable_ftb_button.description"));
    m_showBgm->setText(uiText("settings.bgm_player.show"));
    m_showBgm->setAccessibleDescription(uiText("settings.bgm_player.show.description"));

    // Pairs each player status line with its normal text and accessible name, so the loop below
    // can treat the three alike.
    const struct {
        QLabel* label;
        const char* savedId;
        const char* accessibleId;
    } statuses[] = {
        {m_playlistStatus, "settings.playlist.saved_automatically",
         "settings.playlist.status_accessible"},
        {m_onAirStatus, "settings.on_air.saved_automatically", "settings.on_air.status_accessible"},
        {m_bgmStatus, "settings.bgm_player.saved_automatically",
         "settings.bgm_player.status_accessible"},
    };
    for (const auto& status : statuses) {
        status.label->setText(uiText(status.savedId));
        // Going back to the normal text also clears the error mark; a failure message from before
        // doesn't outlast a language change or reload.
        status.label->setProperty("error", false);
        repolish(status.label);
        status.label->setAccessibleName(uiText(status.accessibleId));
    }
}

// Prepares and places the dialog each time it is shown: the GPU card is refreshed, the size is
// raised to what the layout needs, and the frame is centred on the parent window and kept on that
// window's screen. Without a parent the position is left to the platform.
void ControllerSettingsDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    m_gpuCard->refreshGpuSettings();
    prepareSettingsLayout(this);
    // Forces the pending layout pass, so that the minimum size read next is up to date.
    if (layout())
        layout()->activate();
    resize(size().expandedTo(minimumSizeHint()));
    if (QWidget* owner = parentWidget()) {
        // The frame strut is not always known to frameGeometry() yet while showing.
        QSize frameSize = size();
        // Adds the window borders to the client size. With 780 by 540 and margins of 8, 31, 8 and
        // 8 (left, top, right, bottom), the frame is 796 by 579.
        if (const QWindow* window = windowHandle()) {
            const QMargins margins = window->frameMargins();
            frameSize += QSize(margins.left() + margins.right(), margins.top() + margins.bottom());
        }
        // Takes the larger of the two estimates in each direction, so it doesn't matter which of
        // them already knows the borders.
        QRect frame(QPoint(), frameSize.expandedTo(frameGeometry().size()));
        frame.moveCenter(owner->frameGeometry().center());
        // Shifts a frame that sticks out back inside the area free of task bars and docks. On a
        // screen spanning 0 to 1919, a frame 796 wide with its left edge at 1400 would end at
        // 2195; it is moved to end at 1919 and so starts at 1124.
        if (QScreen* screen = owner->screen()) {
            const QRect available = screen->availableGeometry();
            if (frame.left() < available.left())
                frame.moveLeft(available.left());
            if (frame.top() < available.top())
                frame.moveTop(available.top());
            if (frame.right() > available.right())
                frame.moveRight(available.right());
            if (frame.bottom() > available.bottom())
                frame.moveBottom(available.bottom());
        }
        // For a top-level window move() sets the corner of the frame, not of the content, which is
        // why the borders were counted in above.
        move(frame.topLeft());
    }
    raise();
    activateWindow();
    // Focus starts in the list, so the first key press moves between pages and doesn't alter a
    // setting.
    m_navigation->setFocus(Qt::OtherFocusReason);
}

void ControllerSettingsDialog::changeEvent(QEvent* event) {
    QDialog::changeEvent(event);
    if (event->type() == QEvent::LanguageChange)
        retranslateUi();
}

// Shows the outcome of a save in one of the status lines. The property is set before repolish(),
// which is what makes its new value take effect in the style.
void ControllerSettingsDialog::showSaveStatus(QLabel* label, bool saved, const char* savedId,
                                              const char* failedId) {
    label->setProperty("error", !saved);
    label->setText(saved ? uiText(savedId) : settingsWriteFailedText(uiText(failedId)));
    repolish(label);
}

// Writes the three playlist values together, whichever control changed. If the write fails, the
// controls keep the operator's choice and only the status line tells of it.
void ControllerSettingsDialog::savePlaylistSettings() {
    QSettings settings = openSettings();
    // The namespace is needed because this method has the same name as the free function and hides
    // it.
    const bool saved =
        tavrin::savePlaylistSettings(settings, playlistEditActivationMode(),
                                     autoSelectNextItemAfterOnAir(), preferAudioAlbumArt());
    showSaveStatus(m_playlistStatus, saved, "settings.playlist.saved_automatically",
                   "settings.playlist.save_failed");
    // Sent after each successful save of this page, also when another of its controls changed, so
    // a receiver may get the same preference again.
    if (saved)
        Q_EMIT audioThumbnailPreferenceChanged(preferAudioAlbumArt());
}

// Saves the four ON AIR switches in one go. They are passed as plain bools, so the compiler
// wouldn't notice two swapped arguments: retake, rate controls, FTB button, toggle mode.
void ControllerSettingsDialog::saveOnAirSettings() {
    QSettings settings = openSettings();
    const bool saved =
        tavrin::saveOnAirSettings(settings, allowSameItemOnAirRetake(), showPlaybackRateControls(),
                                  disableFtbButton(), onAirToggleMode());
    showSaveStatus(m_onAirStatus, saved, "settings.on_air.saved_automatically",
                   "settings.on_air.save_failed");
}

// Saves the BGM switch and announces it only after a successful write, so listeners don't act on a
// value that wasn't stored.
void ControllerSettingsDialog::saveAudioSettings() {
    QSettings settings = openSettings();
    const bool saved = tavrin::saveAudioSettings(settings, showBgmPlayerControls());
    showSaveStatus(m_bgmStatus, saved, "settings.bgm_player.saved_automatically",
                   "settings.bgm_player.save_failed");
    if (saved)
        Q_EMIT showBgmPlayerControlsChanged(showBgmPlayerControls());
}

// Reads the control, not the file, so after a failed save it can differ from
// savedPlaylistEditActivationMode(). Anything but the entry with data 1, including a missing
// control, counts as the edit button mode.
PlaylistEditActivationMode ControllerSettingsDialog::playlistEditActivationMode() const {
    return m_editMode && m_editMode->currentData().toInt() == 1
               ? PlaylistEditActivationMode::Selection
               : PlaylistEditActivationMode::EditButton;
}

// This and the following getters report the state of their control and answer false while the
// control doesn't exist.
bool ControllerSettingsDialog::autoSelectNextItemAfterOnAir() const {
    return m_autoSelectNext && m_autoSelectNext->isChecked();
}

bool ControllerSettingsDialog::preferAudioAlbumArt() const {
    return m_audioThumbnail && m_audioThumbnail->currentData().toBool();
}

bool ControllerSettingsDialog::allowSameItemOnAirRetake() const {
    return m_allowRetake && m_allowRetake->isChecked();
}

bool ControllerSettingsDialog::onAirToggleMode() const {
    return m_toggleMode && m_toggleMode->isChecked();
}

bool ControllerSettingsDialog::showPlaybackRateControls() const {
    return m_showRate && m_showRate->isChecked();
}

bool ControllerSettingsDialog::disableFtbButton() const {
    return m_disableFtb && m_disableFtb->isChecked();
}

bool ControllerSettingsDialog::showBgmPlayerControls() const {
    return m_showBgm && m_showBgm->isChecked();
}

// The saved... methods read the settings file afresh and don't look at the controls. The temporary
// settings object lives until the load function has returned.
PlaylistEditActivationMode ControllerSettingsDialog::savedPlaylistEditActivationMode() {
    return loadPlaylistEditActivationMode(openSettings());
}

bool ControllerSettingsDialog::savedAutoSelectNextItemAfterOnAir() {
    return loadAutoSelectNextItemAfterOnAir(openSettings());
}

bool ControllerSettingsDialog::savedPreferAudioAlbumArt() {
    return loadPreferAudioAlbumArt(openSettings());
}

bool ControllerSettingsDialog::savedAllowSameItemOnAirRetake() {
    return loadAllowSameItemOnAirRetake(openSettings());
}

bool ControllerSettingsDialog::savedOnAirToggleMode() {
    return loadOnAirToggleMode(openSettings());
}

bool ControllerSettingsDialog::savedShowPlaybackRateControls() {
    return loadShowPlaybackRateControls(openSettings());
}

bool ControllerSettingsDialog::savedDisableFtbButton() {
    return loadDisableFtbButton(openSettings());
}

bool ControllerSettingsDialog::savedShowBgmPlayerControls() {
    return loadShowBgmPlayerControls(openSettings());
}

// The qualified name reaches the free function; without it the method would call itself without
// end.
QColor ControllerSettingsDialog::savedPlayerBackgroundColor() {
    return tavrin::savedPlayerBackgroundColor();
}

// Puts controls made outside this class on the video output page. Controls without a layout go
// above the GPU card; controls with one take the card in and are placed in a scroll area. The
// second way treats the last layout item as the stretch added by buildDevicePages(), so it is
// meant to run once per dialog.
void ControllerSettingsDialog::addVideoOutputControls(QWidget* controls) {
    auto* page = qobject_cast<QVBoxLayout*>(m_videoOutputPage->layout());
    if (!controls || !page)
        return;
    if (!controls->layout()) {
        // The page holds title, description, spacing, GPU card and stretch as items 0 to 4. The
        // controls go in at 3 and push the card to 4; the spacing then goes in at 4 and leaves the
        // card at 5. The index is looked up again because the first insertion moved it.
        page->insertWidget(page->indexOf(m_gpuCard), controls);
        page->insertSpacing(page->indexOf(m_gpuCard), scalePx(8));
        return;
    }
    // The card leaves the page layout before it joins the other one, since a widget should be
    // managed by one layout at a time.
    page->removeWidget(m_gpuCard);
    controls->layout()->addWidget(m_gpuCard);
    auto* scroll = new QScrollArea(m_videoOutputPage);
    scroll->setObjectName(QStringLiteral("videoOutputSettingsScroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setWidget(controls);
    // The page shows through, also in the margin above each group box where its title sits:
    // filled, it would take the skin palette's window colour (light under the hardware skin).
    scroll->viewport()->setAutoFillBackground(false);
    controls->setAutoFillBackground(false);
    // The scroll area takes the place of the trailing stretch.
    delete page->takeAt(page->count() - 1);
    page->addWidget(scroll, 1);
    // The card now sits below these controls, so Tab is led from the full screen box to the card's
    // two controls. If one of the three isn't found, the default order remains.
    if (auto* fullScreen = controls->findChild<QCheckBox*>(
            QStringLiteral("videoOutputControllerFullScreenCheckBox"))) {
        auto* adapter = m_gpuCard->findChild<QWidget*>(QStringLiteral("gpuAdapterComboBox"));
        auto* decoding = m_gpuCard->findChild<QWidget*>(QStringLiteral("softwareDecodingCheckBox"));
        if (adapter && decoding) {
            QWidget::setTabOrder(fullScreen, adapter);
            QWidget::setTabOrder(adapter, decoding);
        }
    }
}

// Builds the pages for video output, switchers, virtual camera, operator monitor and audio.
// Members set here are used without a check in showEvent(), retranslateUi() and the forwarding
// methods, so this has to stay an unconditional part of the constructor.
void ControllerSettingsDialog::buildDevicePages() {
    // The main window's video output controls join the GPU card on this page.
    QLabel* title = nullptr;
    QLabel* description = nullptr;
    QVBoxLayout* layout = nullptr;
    m_videoOutputPage = createPage(&title, &description, &layout);
    m_texts.append({title, "settings.category.video_output"});
    m_texts.append({description, "settings.video_output.description"});
    m_gpuCard = new GpuSettingsCard(m_videoOutputPage);
    layout->addWidget(m_gpuCard);
    layout->addStretch();
    registerPage(QStringLiteral("video_output"), m_videoOutputPage);

    m_switcherPages =
        new SwitcherSettingsPages(m_switcherController, m_languageManager, this, m_pages);
    // Without the add-on the ATEM page gets no row, but the page object remains, so
    // m_switcherPages can be used in the same way in both cases.
    registerPage(QStringLiteral("atem"), m_switcherPages->atemPage(),
                 AtemAddonSwitcher::addonInstalled());
    registerPage(QStringLiteral("switcher"), m_switcherPages->rolandPage());
    connect(m_switcherPages, &SwitcherSettingsPages::switcherControlSettingsChanged, this,
            &ControllerSettingsDialog::switcherControlSettingsChanged);

    m_virtualCameraPage = new VirtualCameraSettingsPage(m_pages);
    registerPage(QStringLiteral("virtual_camera"), m_virtualCameraPage);

    auto* monitorScroll = new QScrollArea(m_pages);
    monitorScroll->setObjectName(QStringLiteral("operatorMonitorSettingsScroll"));
    monitorScroll->setWidgetResizable(true);
    monitorScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    monitorScroll->setFrameShape(QFrame::NoFrame);
    m_operatorMonitorPage = new OperatorMonitorSettingsPage(monitorScroll);
    m_operatorMonitorPage->setChangeCallback([this] { Q_EMIT operatorMonitorSettingsChanged(); });
    // The dialog is modal, so it closes before the request goes out; a window opened in response
    // would otherwise have to compete with it for input.
    m_operatorMonitorPage->setTimerSettingsCallback([this] {
        accept();
        Q_EMIT operatorTimerSettingsRequested();
    });
    monitorScroll->setWidget(m_operatorMonitorPage);
    registerPage(QStringLiteral("operator_monitor"), monitorScroll);

    m_audioOutputPage = new AudioOutputSettingsPage(m_pages);
    connect(m_audioOutputPage, &AudioOutputSettingsPage::programOutputDeviceChanged, this,
            &ControllerSettingsDialog::programOutputDeviceChanged);
    connect(m_audioOutputPage, &AudioOutputSettingsPage::editPflOutputDeviceChanged, this,
            &ControllerSettingsDialog::editPflOutputDeviceChanged);
    registerPage(QStringLiteral("audio_output"), m_audioOutputPage);

    m_uvcAudioPage =
        new UvcAudioSettingsPage(m_uvcMonitor, m_audioMonitor, m_mappingStore, m_pages);
    registerPage(QStringLiteral("uvc_audio"), m_uvcAudioPage);
}

void ControllerSettingsDialog::refreshAudioOutputs() {
    m_audioOutputPage->refreshAudioOutputs();
}

void ControllerSettingsDialog::refreshSavedAudioOutputs() {
    m_audioOutputPage->refreshSavedAudioOutputs();
}

// The page ignores a report that repeats the device and state it already shows, so this can be
// called freely.
void ControllerSettingsDialog::setProgramOutputState(const QString& appliedDeviceId,
                                                     const QString& stateTextId) {
    m_audioOutputPage->setProgramOutputState(appliedDeviceId, stateTextId);
}

// Selecting the row switches the page through the row signal, and the focus is set after that,
// when the selector's page is the current one. Call it once the dialog is shown, because
// showEvent() moves the focus to the navigation list.
void ControllerSettingsDialog::showAudioOutputPage() {
    m_navigation->setCurrentRow(navigationRow(QStringLiteral("audio_output")));
    m_audioOutputPage->focusProgramOutput();
}

void ControllerSettingsDialog::refreshUvcAudioMappings() {
    m_uvcAudioPage->refreshUvcAudioMappings();
}

// Asks the switcher pages of this dialog, unlike savedSwitcherControlSettings(), which goes
// through the load function and needs no page.
SwitcherControlSettings ControllerSettingsDialog::switcherControlSettings() const {
    return m_switcherPages->switcherControlSettings();
}

void ControllerSettingsDialog::saveSwitcherControlSettings() {
    m_switcherPages->saveSwitcherControlSettings();
}

void ControllerSettingsDialog::updateRolandModelControls(const SwitcherControlSettings& settings) {
    m_switcherPages->updateRolandModelControls(settings);
}

void ControllerSettingsDialog::refreshSwitcherConnectionIndicators(bool ready,
                                                                   const QString& detail) {
    m_switcherPages->refreshSwitcherConnectionIndicators(ready, detail);
}

void ControllerSettingsDialog::updateSwitcherConnectionState(bool ready, const QString& detail) {
    m_switcherPages->updateSwitcherConnectionState(ready, detail);
}

SwitcherControlSettings ControllerSettingsDialog::savedSwitcherControlSettings() {
    return loadSwitcherControlSettings();
}

}  // namespace tavrin
