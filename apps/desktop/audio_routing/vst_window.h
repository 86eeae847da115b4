#pragma once

// The plug-in window of one insert point: the plug-in list from the scan, apply, bypass, rescan,
// the plug-in's own editor and the slot's state. It only shows the plug-in service's state and
// forwards the operator's choices to it.

#include "audio_routing/audio_routing_services.h"

#include <QDialog>

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;

namespace tavrin {

class VstWindow : public QDialog {
    Q_OBJECT

public:
    VstWindow(VstSlot slot, QWidget* parent);

    VstSlot slot() const { return slot_; }

    // Re-fills the plug-in list from the catalogue, keeping the operator's current choice.
    void catalog();
    // Shows the slot's and the scan's state.
    void refresh();

protected:
    void changeEvent(QEvent* event) override;

private:
    void apply();
    void resetState();
    void scanOrCancel();
    void openEditor();

    VstSlot slot_;
    bool populated_ = false;
    QLabel* heading_ = nullptr;
    QComboBox* list_ = nullptr;
    QPushButton* apply_ = nullptr;
    QLabel* current_ = nullptr;
    QCheckBox* bypass_ = nullptr;
    QPushButton* scan_ = nullptr;
    QPushButton* open_ = nullptr;
    QLabel* status_ = nullptr;
    QLabel* scanStatus_ = nullptr;
    QLabel* hint_ = nullptr;
    QPushButton* reset_ = nullptr;
};

}  // namespace tavrin
