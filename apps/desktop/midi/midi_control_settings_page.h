#pragma once

#include "midi/midi_control_input.h"

#include <QJsonObject>
#include <QPointer>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <memory>

// The MIDI page of the settings dialog: MIDI control on or off, the input device, its state and
// the last message, and one binding per action, set by hand or learned from the device. Edits
// stay on the page until Save, which stores the whole "midi/control" record at once.

namespace tavrin {

namespace midiControl {

// The operator's name of a bindable action id.
QString actionLabel(const QString& id);
// Removes every binding other than `id` on the control (type, channel, number) of `binding`;
// answers the removed ids in key order.
QStringList clearConflictingBindings(QJsonObject& bindings, const QString& id,
                                     const QJsonObject& binding);

}  // namespace midiControl

class MidiControlSettingsPage : public QWidget {
    Q_OBJECT

public:
    // Stores a validated record as the "midi/control" member of the whole settings; true when
    // written. The settings dialog hands in its snapshot-and-replace, which lives above this
    // library.
    using RecordStore = std::function<bool(const QJsonObject& record)>;

    explicit MidiControlSettingsPage(QWidget* parent = nullptr);
    ~MidiControlSettingsPage() override;

    void setRecordStore(RecordStore store);
    // The input is not owned; null detaches.
    void setInput(MidiControlInput* input);
    MidiControlInput* input() const;

    void reload();
    void save();
    void retranslate();
    void refreshDevices();
    void updateConnection();
    void selectRow();
    void updateDeviceList(const QList<MidiControlInput::Device>& devices);
    void updateRows();
    // Stores the editors' binding for the current row; answers the actions that lost theirs.
    QStringList editBinding(bool learn);
    QString selectedId() const;

Q_SIGNALS:
    void saved();

protected:
    void changeEvent(QEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void receive(const QString& type, int channel, int number, int value, bool pressed);
    void setLearning(bool on);
    void showStatus(const QString& text);

    struct Impl;
    std::unique_ptr<Impl> d;
};

}  // namespace tavrin
