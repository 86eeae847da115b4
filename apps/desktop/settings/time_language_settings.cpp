/*
 * Builds the language and time page and moves values between its controls and the settings. A
 * change in a time control runs saveTimeSettings(), which writes all four time values and
 * announces them; a change of language goes to the language manager instead. Loading runs the
 * other way with signals blocked, so that filling the controls saves nothing. Combo box items
 * carry the stored value as data, which lets retranslate() replace their texts freely.
 */
#include "settings/time_language_settings.h"

#include "frame/controller_settings_location.h"
#include "frame/ui_language_manager.h"
#include "frame/ui_scale.h"
#include "frame/ui_text.h"
#include "settings/saved_time_settings.h"
#include "settings/settings_style.h"

#include <QComboBox>
#include <QEvent>
#include <QFontComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QTimeZone>
#include <QVBoxLayout>

namespace tavrin {

namespace {

// The page layout must already belong to a widget, because that widget becomes the card's parent.
// The returned layout is the one inside the card.
QVBoxLayout* addCard(QVBoxLayout* pageLayout, const char* objectName, const char* titleId) {
    QGroupBox* card = createSettingsGroup(pageLayout->parentWidget(), titleId);
    card->setObjectName(QString::fromLatin1(objectName));
    card->setAttribute(Qt::WA_StyledBackground);
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(scalePx(20), scalePx(18), scalePx(20), scalePx(18));
    layout->setSpacing(scalePx(10));
    pageLayout->addWidget(card);
    return layout;
}

// The "error" property exists from the start so that a style sheet can select on it. Code that
// changes it later has to repolish the label.
QLabel* statusLabel(QWidget* parent, const char* objectName) {
    auto* label = new QLabel(parent);
    label->setObjectName(QString::fromLatin1(objectName));
    label->setWordWrap(true);
    setSettingsRole(label, "status");
    label->setProperty("error", false);
    return label;
}

}  // namespace

TimeLanguageSettingsPage::TimeLanguageSettingsPage(UiLanguageManager* languageManager,
                                                   QWidget* parent)
    : QWidget(parent), m_languageManager(languageManager) {
    const SettingsPageHeader header = beginSettingsPage(this, "timeLanguageSettingsPage");
    QVBoxLayout* layout = header.layout;
    m_title = header.title;
    m_description = header.description;

    QVBoxLayout* card = addCard(layout, "languageSettingsCard", "settings.category.language");
    m_languageDescription = new QLabel(this);
    m_languageDescription->setWordWrap(true);
    setSettingsRole(m_languageDescription, "description");
    card->addWidget(m_languageDescription);
    m_languageLabel = new QLabel(this);
    m_languageLabel->setObjectName(QStringLiteral("languageFieldLabel"));
    setSettingsRole(m_languageLabel, "fieldLabel");
    card->addWidget(m_languageLabel);
    m_language = new QComboBox(this);
    m_language->setObjectName(QStringLiteral("languageComboBox"));
    // The language value is stored as an int, the form in which selectCurrentLanguage() searches
    // for it and applySelectedLanguage() casts it back.
    for (const UiLanguageDefinition& language : availableUiLanguages())
        m_language->addItem(language.nativeName, int(language.language));
    m_languageLabel->setBuddy(m_language);
    card->addWidget(m_language);
    m_languageStatus = statusLabel(this, "languageStatusLabel");
    card->addWidget(m_languageStatus);

    card = addCard(layout, "timeSettingsCard", "settings.time.title");
    auto* form = new QFormLayout;
    auto fieldLabel = [this] {
        auto* label = new QLabel(this);
        setSettingsRole(label, "fieldLabel");
        return label;
    };
    m_zoneLabel = fieldLabel();
    m_zone = new QComboBox(this);
    m_zone->setObjectName(QStringLiteral("timeZoneCombo"));
    // The box is sized for 24 characters instead of its longest zone name, which keeps long names
    // from widening the page.
    m_zone->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    m_zone->setMinimumContentsLength(24);
    // Item 0 stands for the system's zone and carries an empty string as data. Its text is set by
    // retranslate(), so it must stay first.
    m_zone->addItem(QString(), QString());
    for (const QByteArray& id : QTimeZone::availableTimeZoneIds()) {
        const QString text = QString::fromUtf8(id);
        m_zone->addItem(text, text);
    }
    form->addRow(m_zoneLabel, m_zone);
    m_sync = new QPushButton(this);
    m_sync->setObjectName(QStringLiteral("timeSyncButton"));
    form->addRow(m_sync);
    m_remainingLabel = fieldLabel();
    m_remaining = new QComboBox(this);
    m_remaining->setObjectName(QStringLiteral("timeRemainingDefaultCombo"));
    // The order matters: reloadTimeSettings() selects index 0 for false and 1 for true, and
    // retranslate() names the items by index.
    m_remaining->addItem(QString(), false);
    m_remaining->addItem(QString(), true);
    form->addRow(m_remainingLabel, m_remaining);
    m_fontLabel = fieldLabel();
    m_font = new QFontComboBox(this);
    m_font->setObjectName(QStringLiteral("currentTimeFontCombo"));
    form->addRow(m_fontLabel, m_font);
    m_sizeLabel = fieldLabel();
    m_size = new QSpinBox(this);
    m_size->setObjectName(QStringLiteral("currentTimeFontSize"));
    // The spin box clamps what it is given: a loaded size of 60 shows as 48, and the next save
    // writes 48.
    m_size->setRange(8, 48);
    m_size->setSuffix(QStringLiteral(" pt"));
    form->addRow(m_sizeLabel, m_size);
    m_zoneLabel->setBuddy(m_zone);
    m_remainingLabel->setBuddy(m_remaining);
    m_fontLabel->setBuddy(m_font);
    m_sizeLabel->setBuddy(m_size);
    card->addLayout(form);
    m_timeStatus = statusLabel(this, "timeStatusLabel");
    card->addWidget(m_timeStatus);
    layout->addStretch();

    // Keyboard focus passes through the time controls first and reaches the language selector
    // last, although the language card is at the top.
    setTabOrder(m_zone, m_sync);
    setTabOrder(m_sync, m_remaining);
    setTabOrder(m_remaining, m_font);
    setTabOrder(m_font, m_size);
    setTabOrder(m_size, m_language);

    selectCurrentLanguage();
    reloadTimeSettings();

    // Connected only after the controls are filled. Adding the first item to a combo box selects
    // it, and setRange(8, 48) lifts the spin box from 0 to 8; both emit change signals that would
    // save a half-built page.
    connect(m_zone, &QComboBox::currentIndexChanged, this, [this] { saveTimeSettings(); });
    connect(m_remaining, &QComboBox::currentIndexChanged, this, [this] { saveTimeSettings(); });
    connect(m_font, &QFontComboBox::currentFontChanged, this, [this] { saveTimeSettings(); });
    connect(m_size, &QSpinBox::valueChanged, this, [this] { saveTimeSettings(); });
    connect(m_sync, &QPushButton::clicked, this,
            &TimeLanguageSettingsPage::timeSynchronizationRequested);
    connect(m_language, &QComboBox::currentIndexChanged, this, [this] { applySelectedLanguage(); });

    // Needs every widget to exist, and gives the items added with empty texts their names.
    retranslate();
}

void TimeLanguageSettingsPage::selectCurrentLanguage() {
    if (!m_languageManager)
        return;
    // Without the blocker, falling back to index 0 for an unknown language would count as a choice
    // and switch the language.
    const QSignalBlocker blocker(m_language);
    const int index = m_language->findData(int(m_languageManager->currentLanguage()));
    m_language->setCurrentIndex(index >= 0 ? index : 0);
}

// All four signals are blocked because saveTimeSettings() writes every value at once. Setting the
// zone would otherwise store the old font and size over the saved ones before they are read below.
void TimeLanguageSettingsPage::reloadTimeSettings() {
    const QSignalBlocker zoneBlocker(m_zone);
    const QSignalBlocker remainingBlocker(m_remaining);
    const QSignalBlocker fontBlocker(m_font);
    const QSignalBlocker sizeBlocker(m_size);
    const QSettings settings(controllerSettingsFilePath(), QSettings::IniFormat);
    // The default applies only when the key is missing. A stored empty string selects item 0, the
    // system's zone.
    const QString zone =
        settings.value(QStringLiteral("time/timeZone"), QStringLiteral("Asia/Tokyo")).toString();
    const int zoneIndex = m_zone->findData(zone);
    // An unknown zone id also shows as item 0. The stored id remains until the next save, which
    // replaces it with an empty string.
    m_zone->setCurrentIndex(zoneIndex >= 0 ? zoneIndex : 0);
    m_remaining->setCurrentIndex(savedRemainingTotal() ? 1 : 0);
    const QFont font = savedClockFont();
    m_font->setCurrentFont(font);
    m_size->setValue(font.pointSize());
}

void TimeLanguageSettingsPage::saveTimeSettings() {
    // Taken before the writes, so that the signal at the end can tell whether this setting changed
    // or another one did.
    const bool oldTotal = savedRemainingTotal();
    const bool newTotal = m_remaining->currentData().toBool();
    QSettings settings(controllerSettingsFilePath(), QSettings::IniFormat);
    settings.setValue(QStringLiteral("time/timeZone"), m_zone->currentData().toString());
    settings.setValue(QStringLiteral("time/remainingTotal"), newTotal);
    settings.setValue(QStringLiteral("time/fontFamily"), m_font->currentFont().family());
    settings.setValue(QStringLiteral("time/fontSize"), m_size->value());
    settings.sync();
    // Errors are known only after the sync. On failure the signal is not emitted, so listeners are
    // not told of values that were not stored.
    if (settings.status() != QSettings::NoError) {
        showTimeStatus(settingsWriteFailedText(uiText("settings.time.save_failed")), true);
        return;
    }
    showTimeStatus(QString(), false);
    Q_EMIT timeSettingsChanged(oldTotal != newTotal);
}

void TimeLanguageSettingsPage::showTimeStatus(const QString& text, bool error) {
    m_timeStatus->setText(text);
    m_timeStatus->setProperty("error", error);
    // Changing a property does not make Qt apply style sheet rules again, so the label is
    // repolished.
    repolish(m_timeStatus);
}

void TimeLanguageSettingsPage::applySelectedLanguage() {
    if (!m_languageManager)
        return;
    const auto language = UiLanguage(m_language->currentData().toInt());
    // Choosing the language already in use ends here, without touching the status text.
    if (language == m_languageManager->currentLanguage())
        return;
    const QString chosen = m_language->currentText();
    QString error;
    const bool succeeded = m_languageManager->setLanguage(language, &error);
    // The manager's language decides, not the return value. If it switched but reported an error,
    // the selector stays and the error is shown as it is. If it did not switch, the selector goes
    // back to the language in use.
    if (m_languageManager->currentLanguage() == language) {
        m_languageStatus->setProperty("error", !succeeded);
        m_languageStatus->setText(succeeded ? uiText("settings.language.changed").arg(chosen)
                                            : error);
    } else {
        selectCurrentLanguage();
        m_languageStatus->setProperty("error", true);
        m_languageStatus->setText(uiText("settings.language.change_failed").arg(error));
    }
    repolish(m_languageStatus);
    m_languageStatus->update();
}

// The given text is ignored while synchronization runs. The button stays disabled until a call
// with inProgress false.
void TimeLanguageSettingsPage::setTimeSynchronizationState(bool inProgress, const QString& text) {
    m_sync->setEnabled(!inProgress);
    showTimeStatus(inProgress ? uiText("settings.time.syncing") : text, false);
}

void TimeLanguageSettingsPage::retranslate() {
    m_title->setText(uiText("settings.category.time_language"));
    m_description->setText(uiText("settings.time_language.description"));
    m_zoneLabel->setText(uiText("settings.time.zone"));
    m_remainingLabel->setText(uiText("settings.time.remaining"));
    m_fontLabel->setText(uiText("settings.time.font"));
    m_sizeLabel->setText(uiText("settings.time.size"));
    // Only item 0 is translated; the other items show zone ids. Changing an item's text leaves the
    // current index alone, so nothing is saved.
    m_zone->setItemText(0, uiText("settings.time.system"));
    m_remaining->setItemText(0, uiText("settings.time.item"));
    m_remaining->setItemText(1, uiText("settings.time.total"));
    m_sync->setText(uiText("settings.time.sync"));
    m_languageDescription->setText(uiText("settings.language.description"));
    m_languageLabel->setText(uiText("settings.language.field"));
    m_language->setAccessibleName(uiText("settings.language.combo_accessible"));
}

void TimeLanguageSettingsPage::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // Qt sends this event to widgets when a translator is installed or removed, so the page
    // follows a language switch without being called directly.
    if (event->type() == QEvent::LanguageChange)
        retranslate();
}

}  // namespace tavrin
