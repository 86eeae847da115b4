#pragma once

#include <QColor>
#include <QWidget>

#include <functional>

class QComboBox;
class QLabel;
class QPushButton;
class QSlider;
class QTimer;

// The appearance page: the controller skin (applied on Apply) and the UI text size (saved once
// the slider rests), and the reader of the ON AIR player's background colour.

namespace tavrin {

// "player/backgroundColor" (default "#000000") as an opaque colour; black for an unparsable text.
QColor savedPlayerBackgroundColor();

class AppearanceSettingsPage : public QWidget {
    Q_OBJECT

public:
    explicit AppearanceSettingsPage(QWidget* parent = nullptr);

    // Runs the running application at a new text step after it was saved; the dialog rescales
    // itself there.
    void setTextSizeHandler(std::function<void(int step)> handler);

    void applySelectedSkin();
    void setStatusText(const QString& text, bool error);
    // Shows the skin in use and the stored text size; answers that size (0...2).
    int reload();
    void retranslate();

protected:
    void changeEvent(QEvent* event) override;

private:
    void selectCurrentSkin();
    void saveTextSize();

    std::function<void(int)> m_textSizeHandler;
    QLabel* m_title = nullptr;
    QLabel* m_description = nullptr;
    QLabel* m_skinLabel = nullptr;
    QComboBox* m_skins = nullptr;
    QPushButton* m_apply = nullptr;
    QLabel* m_skinStatus = nullptr;
    QLabel* m_accessibilityDescription = nullptr;
    QLabel* m_sizeLabel = nullptr;
    QLabel* m_preview = nullptr;
    QSlider* m_slider = nullptr;
    QLabel* m_stepLabels[3] = {};
    QLabel* m_sizeStatus = nullptr;
    QTimer* m_restTimer = nullptr;
};

}  // namespace tavrin
