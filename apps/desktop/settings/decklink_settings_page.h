#pragma once

#include "outputs/decklink_settings.h"

#include <QStringList>
#include <QWidget>

#include <array>

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QTimer;

namespace tavrin {

class AddonRuntimeStatusWidget;

// The DeckLink page: the channels and formats the runtime discovered for Composite, Fill and
// Key, the fill format and the input format, each change saved at once. A saved choice whose
// hardware is absent stays selected as unavailable, so unplugging a device loses nothing.
class DeckLinkSettingsPage : public QWidget {
    Q_OBJECT

public:
    explicit DeckLinkSettingsPage(QWidget* parent = nullptr);

    void reload();
    void save();
    void updateControls();
    // Refills one output's format list: 0 Composite, 1 Fill, 2 Key.
    void refreshModes(int output);
    void refresh();
    void retranslate();

protected:
    void changeEvent(QEvent* event) override;

private:
    struct OutputRow {
        QCheckBox* enabled = nullptr;
        QLabel* channelLabel = nullptr;
        QComboBox* channel = nullptr;
        QLabel* modeLabel = nullptr;
        QComboBox* mode = nullptr;
    };

    QString& savedChannel(int output);
    std::uint32_t& savedMode(int output);
    void rebuildLists(const DeckLinkState& state);

    DeckLinkSettings m_settings;
    QStringList m_signature;
    AddonRuntimeStatusWidget* m_runtimeStatus = nullptr;
    QLabel* m_title = nullptr;
    QLabel* m_description = nullptr;
    QLabel* m_notice = nullptr;
    QPushButton* m_reportButton = nullptr;
    QLabel* m_noDevices = nullptr;
    QCheckBox* m_outputEnabled = nullptr;
    std::array<OutputRow, 3> m_outputs;
    QLabel* m_fillFormatLabel = nullptr;
    QComboBox* m_fillFormat = nullptr;
    QLabel* m_fillKeyNote = nullptr;
    QCheckBox* m_inputEnabled = nullptr;
    QLabel* m_inputModeLabel = nullptr;
    QComboBox* m_inputMode = nullptr;
    QLabel* m_inputNote = nullptr;
    QLabel* m_status = nullptr;
    QTimer* m_timer = nullptr;
};

}  // namespace tavrin
