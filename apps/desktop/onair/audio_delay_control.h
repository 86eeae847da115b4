#pragma once

// A compact audio delay control: a spin box of whole video frames (0 = off, 1 to 6 at 30 fps)
// with an up and a down arrow. The host reads and sets the spin box's value.

#include <QWidget>

class QSpinBox;
class QToolButton;

namespace tavrin {

class AudioDelayControl : public QWidget {
public:
    AudioDelayControl(QWidget* parent, const QString& name);

    QSpinBox* spinBox() const { return spinBox_; }
    QToolButton* increaseButton() const { return increaseButton_; }
    QToolButton* decreaseButton() const { return decreaseButton_; }

    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QSpinBox* spinBox_ = nullptr;
    QToolButton* increaseButton_ = nullptr;
    QToolButton* decreaseButton_ = nullptr;
};

// Accessible names and tooltips of a delay spin box and of its arrows, from one text id.
void retranslateAudioDelayControl(QSpinBox* spinBox, const char* textId);

}  // namespace tavrin
