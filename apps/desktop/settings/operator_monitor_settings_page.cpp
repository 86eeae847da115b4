/*
 * Edits the return monitor's display, overlay items and timer switch, storing each change at once.
 * m_record holds the settings last loaded or chosen: reload() fills it from the file and sets the
 * controls, save() takes the controls back into it. The display list is rebuilt from m_record
 * whenever screens come or go, so the choice does not depend on what the combo box held before.
 * Two callbacks link the page to its owner, one run after a successful save and one when the timer
 * settings button is clicked.
 */
#include "settings/operator_monitor_settings_page.h"

#include "frame/controller_settings_location.h"
#include "frame/ui_scale.h"
#include "frame/ui_text.h"
#include "settings/settings_style.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace tavrin {
namespace {

// QSettings cannot be copied; returning the temporary directly builds it in the caller's place.
QSettings openSettings() {
    return QSettings(controllerSettingsFilePath(), QSettings::IniFormat);
}

// Returns the layout inside the new group, not the group itself; callers reach the group through
// parentWidget().
QVBoxLayout* addGroup(QWidget* page, QVBoxLayout* pageLayout, const char* titleId) {
    QGroupBox* group = createSettingsGroup(page, titleId);
    auto* layout = new QVBoxLayout(group);
    layout->setSpacing(scalePx(12));
    pageLayout->addWidget(group);
    return layout;
}

}  // namespace

OperatorMonitorSettingsPage::OperatorMonitorSettingsPage(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("operatorMonitorSettingsPage"));
    setSettingsRole(this, "page");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(scalePx(12));
    m_title = new QLabel(this);
    m_title->setObjectName(QStringLiteral("settingsPageTitle"));
    setSettingsRole(m_title, "pageTitle");
    layout->addWidget(m_title);

    QVBoxLayout* group = addGroup(this, layout, "operator_monitor.settings");
    QWidget* groupWidget = group->parentWidget();
    m_displayLabel = new QLabel(groupWidget);
    setSettingsRole(m_displayLabel, "fieldLabel");
    m_display = new QComboBox(groupWidget);
    m_display->setObjectName(QStringLiteral("operatorMonitorDisplayCombo"));
    // Sizes the box for about 20 characters instead of its longest entry, so a long screen name
    // does not widen the page.
    m_display->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    m_display->setMinimumContentsLength(20);
    m_displayLabel->setBuddy(m_display);
    group->addWidget(m_displayLabel);
    group->addWidget(m_display);
    m_information = new QCheckBox(groupWidget);
    m_information->setObjectName(QStringLiteral("operatorMonitorInformation"));
    group->addWidget(m_information);
    auto* grid = new QGridLayout;
    const QStringList& fields = operatorMonitorFields();
    // The boxes are appended in the order of operatorMonitorFields(), and the other methods pair
    // box and name by index, so the two lists must stay aligned.
    for (int index = 0; index < fields.size(); ++index) {
        auto* box = new QCheckBox(groupWidget);
        box->setObjectName(QStringLiteral("operatorMonitorField_") + fields.at(index));
        // The first three boxes fill column 0 and the rest column 1: index 2 goes to row 2, column
        // 0, and index 3 to row 0, column 1.
        grid->addWidget(box, index < 3 ? index : index - 3, index < 3 ? 0 : 1);
        m_fields.append(box);
    }
    group->addLayout(grid);

    QVBoxLayout* timerGroup = addGroup(this, layout, "operator_timer.title");
    QWidget* timerWidget = timerGroup->parentWidget();
    m_timerButton = new QPushButton(timerWidget);
    m_timerButton->setObjectName(QStringLiteral("operatorMonitorTimerSettingsButton"));
    // In a dialog a push button may become the default one and be pressed by Enter; both settings
    // prevent that here.
    m_timerButton->setAutoDefault(false);
    m_timerButton->setDefault(false);
    timerGroup->addWidget(m_timerButton, 0, Qt::AlignLeft);
    m_timer = new QCheckBox(timerWidget);
    m_timer->setObjectName(QStringLiteral("operatorMonitorTimerEnabled"));
    timerGroup->addWidget(m_timer);

    m_status = new QLabel(this);
    m_status->setObjectName(QStringLiteral("operatorMonitorStatusLabel"));
    m_status->setWordWrap(true);
    setSettingsRole(m_status, "status");
    layout->addWidget(m_status);
    layout->addStretch();

    // `activated` reports only the operator's choice, so refilling the list does not save. The
    // check boxes use `toggled`, which code can trigger too, and reload() blocks it for that
    // reason.
    connect(m_display, &QComboBox::activated, this, [this] { save(); });
    connect(m_information, &QCheckBox::toggled, this, [this] { save(); });
    for (QCheckBox* box : std::as_const(m_fields))
        connect(box, &QCheckBox::toggled, this, [this] { save(); });
    connect(m_timer, &QCheckBox::toggled, this, [this] { save(); });
    connect(m_timerButton, &QPushButton::clicked, this, [this] {
        // The callback is looked up at the click, so it can be set after construction, and the
        // button does nothing while there is none.
        if (m_timerSettings)
            m_timerSettings();
    });
    // Keeps the list current while the page is open. Having the page as receiver ends the
    // connections when it is destroyed.
    if (auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        connect(application, &QGuiApplication::screenAdded, this,
                &OperatorMonitorSettingsPage::refreshDisplays);
        connect(application, &QGuiApplication::screenRemoved, this,
                &OperatorMonitorSettingsPage::refreshDisplays);
    }
    // reload() loads the record that the display list needs; retranslate() then sets the texts and
    // fills the list again.
    reload();
    retranslate();
}

// The callback runs after a successful save; a failed one does not call it.
void OperatorMonitorSettingsPage::setChangeCallback(std::function<void()> callback) {
    m_changed = std::move(callback);
}

void OperatorMonitorSettingsPage::setTimerSettingsCallback(std::function<void()> callback) {
    m_timerSettings = std::move(callback);
}

void OperatorMonitorSettingsPage::reload() {
    m_record = loadOperatorMonitorSettings(openSettings());
    const auto set = [](QCheckBox* box, bool value) {
        // Unblocked, the first changed box would call save() and store the old states of the boxes
        // not yet set.
        const QSignalBlocker blocker(box);
        box->setChecked(value);
    };
    set(m_information, m_record.information);
    set(m_timer, m_record.timerEnabled);
    const QStringList& fields = operatorMonitorFields();
    for (int index = 0; index < fields.size(); ++index)
        set(m_fields.at(index), m_record.fieldValue(fields.at(index)));
    // The blocked signals did not reach save(), so the enabled states are brought up to date here.
    updateEnabledControls();
    refreshDisplays();
}

void OperatorMonitorSettingsPage::updateEnabledControls() {
    const bool information = m_information->isChecked();
    const bool timer = m_timer->isChecked();
    const QStringList& fields = operatorMonitorFields();
    for (int index = 0; index < fields.size(); ++index) {
        const bool pages = fields.at(index) == QLatin1String("pages");
        // The pages item needs only the overlay, while the others also need the timer to be off.
        // With both switched on, just the pages box can be changed; with the overlay off, none
        // can. Disabled boxes keep their ticks and are still saved.
        m_fields.at(index)->setEnabled(pages ? information : information && !timer);
    }
}

void OperatorMonitorSettingsPage::refreshDisplays() {
    // Clearing and refilling moves the current index, which should not look like a change to
    // listeners.
    const QSignalBlocker blocker(m_display);
    m_display->clear();
    // The window choice carries an empty name, the same value the record uses for it.
    m_display->addItem(uiText("operator_monitor.window"), QString());
    for (QScreen* screen : QGuiApplication::screens()) {
        const QSize size = screen->geometry().size();
        m_display->addItem(
            QStringLiteral("%1 (%2 × %3)").arg(screen->name()).arg(size.width()).arg(size.height()),
            screen->name());
    }
    int index = m_display->findData(m_record.screen, Qt::UserRole,
                                    Qt::MatchExactly | Qt::MatchCaseSensitive);
    // The stored screen is not connected. An entry carrying its name keeps the choice, so a save
    // caused by another control does not replace it. When the screen returns, the rebuild drops
    // this entry and selects the real one.
    if (index < 0) {
        m_display->addItem(uiText("operator_monitor.missing_display").arg(m_record.screen),
                           m_record.screen);
        index = m_display->count() - 1;
    }
    m_display->setCurrentIndex(index);
}

// Starts from the stored record and overwrites just the values this page has controls for. The
// enabled states are updated before the write, so they match the boxes even when it fails.
void OperatorMonitorSettingsPage::save() {
    QSettings settings = openSettings();
    // The timer's duration, warnings and colours are kept as stored.
    OperatorMonitorSettings record = loadOperatorMonitorSettings(settings);
    record.screen = m_display->currentData().toString();
    record.information = m_information->isChecked();
    const QStringList& fields = operatorMonitorFields();
    for (int index = 0; index < fields.size(); ++index)
        *record.field(fields.at(index)) = m_fields.at(index)->isChecked();
    record.timerEnabled = m_timer->isChecked();
    m_record = record;
    updateEnabledControls();
    if (!saveOperatorMonitorSettings(settings, record)) {
        m_status->setText(uiText("settings.manage.failed"));
        return;
    }
    // Removes an earlier failure message before the owner is told of the change.
    m_status->clear();
    if (m_changed)
        m_changed();
}

void OperatorMonitorSettingsPage::retranslate() {
    retranslateSettingsGroups(this);
    m_title->setText(uiText("operator_monitor.settings"));
    m_displayLabel->setText(uiText("operator_monitor.display"));
    m_information->setText(uiText("operator_monitor.information"));
    m_timer->setText(uiText("operator_timer.enable"));
    m_timerButton->setText(uiText("operator_timer.open_settings"));
    const QStringList& fields = operatorMonitorFields();
    for (int index = 0; index < fields.size(); ++index) {
        // The text id is made from the field name: "remaining" gives "operator_monitor.remaining".
        // The byte array is a named variable so that the pointer passed on stays valid during the
        // call.
        const QByteArray id = ("operator_monitor." + fields.at(index)).toLatin1();
        m_fields.at(index)->setText(uiText(id.constData()));
    }
    // The window and missing-screen entries hold translated text, so the list has to be built
    // again.
    refreshDisplays();
}

}  // namespace tavrin
