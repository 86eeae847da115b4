/*
 * Builds the appearance page with one card for the skin and one for the text size, and writes the
 * choices back. A skin takes effect when the apply button is clicked, while the text size is saved
 * by itself once the slider has rested. The text size goes to the controller's INI file first and
 * is then passed to a handler, or to setUiTextSize() if none is set. reload() brings the controls
 * back to the current skin and the stored size without starting a save. The constructor leaves
 * most texts empty for retranslate() to fill, which also runs on a language change.
 */
#include "settings/appearance_settings.h"

#include "settings/player_settings.h"

#include "frame/controller_settings_location.h"
#include "frame/controller_skin.h"
#include "frame/ui_scale.h"
#include "frame/ui_text.h"
#include "settings/settings_style.h"

#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QSignalBlocker>
#include <QSlider>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace tavrin {

namespace {

// Holds a slider step from 0 to 2, not a font size. Writing and reloading both use this key.
const QString kTextSizeKey = QStringLiteral("accessibility/textSize");

// Returns the layout inside the new card, not the card, so callers add their controls straight to
// it. The page layout must already belong to a widget, since that widget becomes the card's
// parent.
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

// A key without a definition keeps the given fallback; retranslate() passes the entry's present
// text, so such an entry does not go blank.
QString skinText(const QString& key, const QString& fallback) {
    const ControllerSkinDefinition* skin = controllerSkinDefinition(key);
    return skin ? controllerSkinDisplayText(*skin) : fallback;
}

}  // namespace

QColor savedPlayerBackgroundColor() {
    const QSettings settings(controllerSettingsFilePath(), QSettings::IniFormat);
    return loadPlayerBackgroundColor(settings);
}

AppearanceSettingsPage::AppearanceSettingsPage(QWidget* parent) : QWidget(parent) {
    const SettingsPageHeader header = beginSettingsPage(this, "appearanceSettingsPage");
    QVBoxLayout* layout = header.layout;
    m_title = header.title;
    m_description = header.description;

    // The controls are created as children of the page; adding them to a card's layout moves them
    // under that card. The same variable later points to the second card's layout.
    QVBoxLayout* card = addCard(layout, "appearanceSettingsCard", "settings.category.appearance");
    m_skinLabel = new QLabel(this);
    m_skinLabel->setObjectName(QStringLiteral("skinFieldLabel"));
    setSettingsRole(m_skinLabel, "fieldLabel");
    card->addWidget(m_skinLabel);
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(scalePx(10));
    m_skins = new QComboBox(this);
    m_skins->setObjectName(QStringLiteral("controllerSkinComboBox"));
    // The key is stored as item data because the visible name changes with the language; lookups
    // and saving go by the key.
    for (const ControllerSkinDefinition& skin : availableControllerSkins())
        m_skins->addItem(controllerSkinDisplayText(skin), skin.key);
    row->addWidget(m_skins, 1);
    m_apply = new QPushButton(this);
    m_apply->setObjectName(QStringLiteral("applySkinButton"));
    setSettingsRole(m_apply, "primaryButton");
    row->addWidget(m_apply);
    card->addLayout(row);
    m_skinStatus = new QLabel(this);
    m_skinStatus->setObjectName(QStringLiteral("appliedSkinLabel"));
    setSettingsRole(m_skinStatus, "status");
    m_skinStatus->setProperty("error", false);
    card->addWidget(m_skinStatus);

    card = addCard(layout, "accessibilitySettingsCard", "settings.category.accessibility");
    m_accessibilityDescription = new QLabel(this);
    m_accessibilityDescription->setWordWrap(true);
    setSettingsRole(m_accessibilityDescription, "description");
    card->addWidget(m_accessibilityDescription);
    m_sizeLabel = new QLabel(this);
    setSettingsRole(m_sizeLabel, "fieldLabel");
    card->addWidget(m_sizeLabel);
    m_preview = new QLabel(this);
    m_preview->setObjectName(QStringLiteral("uiTextSizePreview"));
    m_preview->setWordWrap(true);
    m_preview->setMinimumHeight(scalePx(90));
    setSettingsRole(m_preview, "preview");
    card->addWidget(m_preview);
    m_slider = new QSlider(Qt::Horizontal, this);
    m_slider->setObjectName(QStringLiteral("uiTextSizeSlider"));
    // The positions are the stored values: 0 small, 1 medium, 2 large. The clamp in reload() and
    // the three step labels depend on the same range.
    m_slider->setRange(0, 2);
    m_slider->setSingleStep(1);
    m_slider->setPageStep(1);
    m_slider->setTickPosition(QSlider::TicksBelow);
    m_slider->setTickInterval(1);
    // Set before valueChanged is connected, so the starting value does not trigger a save.
    m_slider->setValue(uiTextSize());
    m_sizeLabel->setBuddy(m_slider);
    card->addWidget(m_slider);
    auto* steps = new QHBoxLayout;
    // With three equal columns these alignments put the texts under the slider's ends and middle:
    // at 300 pixels, ignoring spacing, the first starts at 0, the second is centred on 150 and the
    // third ends at 300.
    const Qt::Alignment alignments[3] = {Qt::AlignLeft, Qt::AlignHCenter, Qt::AlignRight};
    for (int step = 0; step < 3; ++step) {
        m_stepLabels[step] = new QLabel(this);
        m_stepLabels[step]->setAlignment(alignments[step] | Qt::AlignVCenter);
        steps->addWidget(m_stepLabels[step], 1);
    }
    card->addLayout(steps);
    m_sizeStatus = new QLabel(this);
    m_sizeStatus->setObjectName(QStringLiteral("uiTextSizeStatusLabel"));
    m_sizeStatus->setWordWrap(true);
    setSettingsRole(m_sizeStatus, "status");
    card->addWidget(m_sizeStatus);
    layout->addStretch();

    // Dragging across the steps rescales the whole UI once, after the slider comes to rest.
    m_restTimer = new QTimer(this);
    m_restTimer->setSingleShot(true);
    m_restTimer->setInterval(150);
    connect(m_restTimer, &QTimer::timeout, this, [this] { saveTextSize(); });
    // Pressing the handle cancels a save still pending from an earlier step, so the UI is not
    // rescaled in the middle of a drag.
    connect(m_slider, &QSlider::sliderPressed, m_restTimer, &QTimer::stop);
    // Keyboard and wheel steps arrive with the handle up and restart the wait: two key presses 100
    // ms apart give one save, 150 ms after the second. During a drag the timer stays stopped until
    // the release below.
    connect(m_slider, &QSlider::valueChanged, this, [this] {
        m_restTimer->stop();
        if (!m_slider->isSliderDown())
            m_restTimer->start();
    });
    connect(m_slider, &QSlider::sliderReleased, m_restTimer, qOverload<>(&QTimer::start));
    connect(m_apply, &QPushButton::clicked, this, [this] { applySelectedSkin(); });

    // The selection comes first because retranslate() writes the selected skin's name into the
    // status line.
    selectCurrentSkin();
    retranslate();
}

// A handler replaces the direct setUiTextSize() call, so it has to apply the size itself. An empty
// function brings the direct call back.
void AppearanceSettingsPage::setTextSizeHandler(std::function<void(int)> handler) {
    m_textSizeHandler = std::move(handler);
}

void AppearanceSettingsPage::selectCurrentSkin() {
    const QSignalBlocker blocker(m_skins);
    // findData() gives -1 for a key that is not in the list; the first entry is then selected, as
    // -1 would leave the box without a selection.
    const int index = m_skins->findData(currentControllerSkinKey());
    m_skins->setCurrentIndex(index >= 0 ? index : 0);
}

// Applies before saving, so a skin that cannot be applied is not stored as the preference. If just
// the saving fails, the skin stays applied and the status line reports the error.
void AppearanceSettingsPage::applySelectedSkin() {
    auto* application = qobject_cast<QApplication*>(QCoreApplication::instance());
    const QString key = m_skins->currentData().toString();
    QString error;
    if (!application || !applyControllerSkin(*application, key, &error)) {
        setStatusText(uiText("settings.appearance.apply_failed").arg(error), true);
        return;
    }
    if (!saveControllerSkinPreference(key, &error)) {
        setStatusText(uiText("settings.appearance.save_failed").arg(error), true);
        return;
    }
    setStatusText(uiText("settings.appearance.current_skin").arg(m_skins->currentText()), false);
}

void AppearanceSettingsPage::setStatusText(const QString& text, bool error) {
    m_skinStatus->setText(text);
    m_skinStatus->setProperty("error", error);
    // Qt does not re-evaluate style sheet selectors when a dynamic property changes, so the label
    // has to be polished again to take on the new look.
    repolish(m_skinStatus);
}

void AppearanceSettingsPage::saveTextSize() {
    const int step = m_slider->value();
    // A drag in progress will restart the timer on release, so nothing is lost by leaving. Moving
    // from 1 to 2 and back to 1 within the wait ends here without a write.
    if (m_slider->isSliderDown() || step == uiTextSize())
        return;
    QSettings settings(controllerSettingsFilePath(), QSettings::IniFormat);
    // Kept apart from the value so that a failed write can tell a key that was absent, and must be
    // removed, from one whose old value must return.
    const bool existed = settings.contains(kTextSizeKey);
    const QVariant previous = settings.value(kTextSizeKey);
    settings.setValue(kTextSizeKey, step);
    // Forces the write now; otherwise status() could not yet tell whether the file took the value.
    settings.sync();
    if (settings.status() != QSettings::NoError) {
        // The unwritten value would otherwise stay in the process's settings cache.
        if (existed)
            settings.setValue(kTextSizeKey, previous);
        else
            settings.remove(kTextSizeKey);
        settings.sync();
        {
            // Puts the handle back on the size in use: with 0 active and a failed change to 2, it
            // returns to 0. The blocked signal keeps this move from starting the rest timer again.
            const QSignalBlocker blocker(m_slider);
            m_slider->setValue(uiTextSize());
        }
        m_sizeStatus->setText(
            settingsWriteFailedText(uiText("settings.accessibility.save_failed")));
        m_sizeStatus->setProperty("error", true);
        repolish(m_sizeStatus);
        return;
    }
    m_sizeStatus->clear();
    m_sizeStatus->setProperty("error", false);
    repolish(m_sizeStatus);
    // Reached after the value is stored, so a handler that reads the settings finds the new step.
    if (m_textSizeHandler)
        m_textSizeHandler(step);
    else
        setUiTextSize(step);
}

// Drops a slider change that is still waiting to be saved and returns the stored step without
// applying it; that is left to the caller.
int AppearanceSettingsPage::reload() {
    m_restTimer->stop();
    selectCurrentSkin();
    const QSettings settings(controllerSettingsFilePath(), QSettings::IniFormat);
    // Out-of-range values are pulled to the nearest step, so 7 becomes 2 and -1 becomes 0; a
    // missing or non-numeric entry gives 0.
    const int step = std::clamp(settings.value(kTextSizeKey, 0).toInt(), 0, 2);
    const QSignalBlocker blocker(m_slider);
    m_slider->setValue(step);
    return step;
}

void AppearanceSettingsPage::retranslate() {
    m_title->setText(uiText("settings.category.appearance"));
    m_description->setText(uiText("settings.appearance.description"));
    m_skinLabel->setText(uiText("settings.appearance.skin"));
    m_skins->setAccessibleName(uiText("settings.appearance.skin"));
    m_apply->setText(uiText("common.apply"));
    m_apply->setAccessibleDescription(uiText("settings.appearance.apply_accessible"));
    m_skinStatus->setAccessibleName(uiText("settings.appearance.status_accessible"));
    m_accessibilityDescription->setText(uiText("settings.accessibility.description"));
    m_sizeLabel->setText(uiText("settings.accessibility.text_size"));
    m_slider->setAccessibleName(m_sizeLabel->text());
    m_preview->setText(uiText("settings.accessibility.preview"));
    m_stepLabels[0]->setText(uiText("settings.accessibility.small"));
    m_stepLabels[1]->setText(uiText("settings.accessibility.medium"));
    m_stepLabels[2]->setText(uiText("settings.accessibility.large"));
    // Renames the entries in place, which keeps their keys and the selection. It has to precede
    // the status line below, which takes its skin name from the selected entry.
    for (int index = 0; index < m_skins->count(); ++index)
        m_skins->setItemText(
            index, skinText(m_skins->itemData(index).toString(), m_skins->itemText(index)));
    setStatusText(uiText("settings.appearance.current_skin").arg(m_skins->currentText()), false);
}

void AppearanceSettingsPage::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::LanguageChange)
        retranslate();
}

}  // namespace tavrin
