/*
 * Lets the operator choose an audio input for each UVC camera. Device changes and retranslation
 * both lead to refreshUvcAudioMappings(), which rebuilds all rows from the two monitors and the
 * mapping store. A choice goes the other way, through saveUvcAudioMapping() into the store under
 * the camera's id. The page keeps no copy of the mappings, and it works with any of its three
 * pointers null.
 */
#include "settings/uvc_audio_settings_page.h"

#include "capture/device_monitors.h"
#include "capture/uvc_audio_mapping_store.h"
#include "frame/ui_scale.h"
#include "frame/ui_text.h"
#include "settings/settings_style.h"

#include <QComboBox>
#include <QGroupBox>
#include <QHash>
#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>

namespace tavrin {

UvcAudioSettingsPage::UvcAudioSettingsPage(UvcDeviceMonitor* cameras,
                                           AudioInputDeviceMonitor* inputs,
                                           UvcAudioMappingStore* store, QWidget* parent)
    : QWidget(parent), m_cameras(cameras), m_inputs(inputs), m_store(store) {
    const SettingsPageHeader header = beginSettingsPage(this, "settingsPage");
    m_title = header.title;
    m_title->setObjectName(QStringLiteral("settingsPageTitle"));
    m_description = header.description;
    m_description->setObjectName(QStringLiteral("settingsDescription"));
    header.layout->addSpacing(scalePx(12));

    QGroupBox* card = createSettingsGroup(this, "settings.category.audio");
    card->setObjectName(QStringLiteral("uvcAudioMappingCard"));
    card->setAttribute(Qt::WA_StyledBackground);
    auto* cardLayout = new QVBoxLayout(card);
    cardLayout->setContentsMargins(scalePx(12), scalePx(12), scalePx(8), scalePx(12));
    cardLayout->setSpacing(scalePx(8));
    auto* scroll = new QScrollArea(card);
    scroll->setObjectName(QStringLiteral("uvcAudioMappingScrollArea"));
    // The rows widget takes the width of the scroll area. Since the horizontal bar is off,
    // anything wider would be out of reach.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* rows = new QWidget(scroll);
    rows->setObjectName(QStringLiteral("uvcAudioMappingRows"));
    m_rows = new QVBoxLayout(rows);
    m_rows->setContentsMargins(scalePx(8), scalePx(6), scalePx(10), scalePx(6));
    m_rows->setSpacing(scalePx(12));
    scroll->setWidget(rows);
    cardLayout->addWidget(scroll, 1);
    m_status = new QLabel(card);
    m_status->setObjectName(QStringLiteral("uvcAudioMappingStatusLabel"));
    m_status->setWordWrap(true);
    setSettingsRole(m_status, "status");
    cardLayout->addWidget(m_status);
    header.layout->addWidget(card, 1);

    // Either monitor can trigger a full rebuild: a new camera adds a row, and a new audio input
    // changes the choices in each row.
    if (m_cameras) {
        connect(m_cameras, &UvcDeviceMonitor::devicesChanged, this,
                &UvcAudioSettingsPage::refreshUvcAudioMappings);
    }
    if (m_inputs) {
        connect(m_inputs, &AudioInputDeviceMonitor::devicesChanged, this,
                &UvcAudioSettingsPage::refreshUvcAudioMappings);
    }
    // Also builds the rows for the first time, so m_rows and m_status must exist by now.
    retranslate();
}

void UvcAudioSettingsPage::refreshUvcAudioMappings() {
    // takeAt() hands over the layout item but does not delete its widget, so both are deleted
    // here. Deleting a row takes its label and selector along, so this must not run from a
    // selector's own signal. The stretch at the end has neither widget nor layout; only its item
    // is deleted.
    while (QLayoutItem* item = m_rows->takeAt(0)) {
        if (QWidget* widget = item->widget())
            delete widget;
        else if (QLayout* layout = item->layout()) {
            while (QLayoutItem* inner = layout->takeAt(0)) {
                delete inner->widget();
                delete inner;
            }
        }
        delete item;
    }
    // A missing monitor counts as an empty list, so the code that builds the rows needs no null
    // checks for it.
    const QList<UvcDevice> cameras = m_cameras ? m_cameras->devices() : QList<UvcDevice>();
    const QList<AudioInputDevice> inputs =
        m_inputs ? m_inputs->devices() : QList<AudioInputDevice>();
    QWidget* parent = m_rows->parentWidget();
    if (cameras.isEmpty()) {
        auto* empty = new QLabel(uiText("settings.audio.no_uvc_devices"), parent);
        empty->setObjectName(QStringLiteral("noUvcDevicesLabel"));
        empty->setWordWrap(true);
        setSettingsRole(empty, "emptyState");
        m_rows->addWidget(empty);
    } else {
        // Names are counted first so that only repeated ones get a number: two cameras named "Cam"
        // show as "Cam (1)" and "Cam (2)", while a single "Desk" stays as it is. The numbers
        // follow the order of the device list; mappings use the id, not the shown name.
        QHash<QString, int> perName;
        for (const UvcDevice& camera : cameras)
            ++perName[camera.name];
        QHash<QString, int> seen;
        for (const UvcDevice& camera : cameras) {
            QString shown = camera.name;
            if (perName.value(camera.name) > 1)
                shown += QStringLiteral(" (%1)").arg(++seen[camera.name]);
            auto* row = new QWidget(parent);
            auto* rowLayout = new QVBoxLayout(row);
            rowLayout->setContentsMargins(0, 0, 0, 0);
            rowLayout->setSpacing(scalePx(5));
            auto* label = new QLabel(shown, row);
            label->setObjectName(QStringLiteral("uvcVideoDeviceLabel"));
            label->setToolTip(camera.id);
            setSettingsRole(label, "fieldLabel");
            auto* selector = new QComboBox(row);
            selector->setObjectName(QStringLiteral("uvcAudioDeviceComboBox"));
            // Read back by saveUvcAudioMapping() to find the camera this selector belongs to.
            selector->setProperty("uvcDevicePath", camera.id);
            selector->setAccessibleName(uiText("settings.audio.input_for").arg(shown));
            label->setBuddy(selector);
            // The empty id stands for no audio and matches an empty stored value, so a camera
            // without a mapping selects this item.
            selector->addItem(uiText("settings.audio.no_audio"), QString());
            for (const AudioInputDevice& input : inputs) {
                selector->addItem(input.name, input.id);
                selector->setItemData(selector->count() - 1, input.id, Qt::ToolTipRole);
            }
            const QString stored = m_store ? m_store->audioDeviceIdFor(camera.id) : QString();
            int index = selector->findData(stored);
            // A stored input that is not in the list gets its own item, so the mapping remains
            // visible and selected. Otherwise the row would show "no audio" while the store still
            // held an id.
            if (index < 0 && !stored.isEmpty()) {
                selector->addItem(uiText("settings.audio.unavailable_input").arg(stored), stored);
                index = selector->count() - 1;
            }
            selector->setCurrentIndex(std::max(index, 0));
            // Connected after the selection is set, so rebuilding the rows writes nothing to the
            // store.
            connect(selector, &QComboBox::currentIndexChanged, this,
                    [this, selector] { saveUvcAudioMapping(selector); });
            rowLayout->addWidget(label);
            rowLayout->addWidget(selector);
            m_rows->addWidget(row);
        }
    }
    // Takes up the spare height and keeps the rows at the top.
    m_rows->addStretch();

    // The first match wins, so trouble with the cameras hides trouble with the audio inputs.
    if (!m_cameras)
        setMappingStatusText(uiText("settings.audio.uvc_monitor_unavailable"), true);
    else if (!m_cameras->isAvailable())
        setMappingStatusText(m_cameras->errorDetail(), true);
    else if (!m_inputs)
        setMappingStatusText(uiText("settings.audio.input_monitor_unavailable"), true);
    else if (!m_inputs->isAvailable())
        setMappingStatusText(m_inputs->errorDetail(), true);
    else
        setMappingStatusText(uiText("settings.audio.saved_automatically"), false);
}

// An empty audio id is passed on when "no audio" is chosen. The rows are not rebuilt here, so the
// selector that sent the signal stays alive; only the status line changes.
void UvcAudioSettingsPage::saveUvcAudioMapping(QComboBox* selector) {
    if (!selector || !m_store)
        return;
    const QString camera = selector->property("uvcDevicePath").toString();
    const QString audio = selector->currentData().toString();
    QString error;
    if (m_store->setAudioDeviceIdFor(camera, audio, &error))
        setMappingStatusText(uiText("settings.audio.saved_automatically"), false);
    else
        setMappingStatusText(error, true);
}

void UvcAudioSettingsPage::setMappingStatusText(const QString& text, bool error) {
    // Set before the repolish, which applies the style that depends on it.
    m_status->setProperty("error", error);
    m_status->setText(text);
    repolish(m_status);
}

void UvcAudioSettingsPage::retranslate() {
    retranslateSettingsGroups(this);
    m_title->setText(uiText("settings.audio.title"));
    m_description->setText(uiText("settings.audio.description"));
    m_status->setAccessibleName(uiText("settings.audio.status_accessible"));
    // The rows contain translated texts, such as the "no audio" item, and are rebuilt rather than
    // relabelled. This renews the status text as well.
    refreshUvcAudioMappings();
}

}  // namespace tavrin
