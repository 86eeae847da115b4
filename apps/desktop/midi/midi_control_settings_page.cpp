/*
 * Builds the MIDI settings page and edits a working copy of the bindings, which goes to the record
 * store only through save(). reload() fills the copy from the stored record, selectRow() shows the
 * current action's binding in the editor widgets, and editBinding() writes the widgets back into
 * the copy. receive() shows incoming messages and, while learning is on, puts them into the same
 * editor. The updating flag and signal blockers keep values set by code from being taken for user
 * edits. Device lists come from a discovery object that a timer polls.
 */
#include "midi/midi_control_settings_page.h"

#include "frame/controller_settings_location.h"
#include "frame/ui_scale.h"
#include "frame/ui_text.h"
#include "midi/midi_control_settings.h"
#include "midi/midi_device_discovery.h"
#include "operations/shortcut_settings.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QElapsedTimer>
#include <QEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QStyledItemDelegate>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>

namespace tavrin {

namespace midiControl {

// Volume and fixed actions take their text from the "midi." keys, the others from
// "settings.shortcuts.". Numbered actions share one text with the rest of the id filled in:
// "SelectItem3" gives the SelectItem text with "3", as the prefix is 10 characters long.
QString actionLabel(const QString& id) {
    bool fixed = isVolume(id);
    for (const shortcutSettings::FixedDefinition& definition : shortcutSettings::fixedDefinitions())
        fixed = fixed || definition.key == id;
    if (fixed)
        return uiText(("midi." + id).toUtf8().constData());
    if (id.startsWith(QLatin1String("SelectItem")))
        return uiText("settings.shortcuts.SelectItem").arg(id.mid(10));
    if (id.startsWith(QLatin1String("ActivatePlaylist")))
        return uiText("settings.shortcuts.ActivatePlaylist").arg(id.mid(16));
    return uiText(("settings.shortcuts." + id).toUtf8().constData());
}

// Removes the bindings of other actions that use the same type, channel and number, and returns
// their ids for the status text. The entry of the given id is left alone, since the caller
// overwrites it.
QStringList clearConflictingBindings(QJsonObject& bindings, const QString& id,
                                     const QJsonObject& binding) {
    QStringList removed;
    for (auto it = bindings.begin(); it != bindings.end();) {
        const QJsonObject other = it.value().toObject();
        if (it.key() != id && other.value("type") == binding.value("type")
            && other.value("channel") == binding.value("channel")
            && other.value("number") == binding.value("number")) {
            removed.append(it.key());
            // erase() returns the entry after the removed one, so this branch must not advance the
            // iterator too. The key is read before the erase, while the entry still exists.
            it = bindings.erase(it);
        } else {
            ++it;
        }
    }
    return removed;
}

}  // namespace midiControl

namespace {

// Draws every cell of the current row as selected, whichever cell was clicked.
class RowDelegate : public QStyledItemDelegate {
public:
    explicit RowDelegate(QTableWidget* table) : QStyledItemDelegate(table), table(table) {}

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        // The option is const, so the selected state is added to a copy. The base class then
        // paints the cell from that state.
        QStyleOptionViewItem row(option);
        if (index.row() == table->currentRow())
            row.state |= QStyle::State_Selected;
        QStyledItemDelegate::paint(painter, row, index);
    }

private:
    QTableWidget* table;
};

// The order sets the indexes of the mode box. "absolute" must stay first, because selectRow()
// falls back to index 0 for a binding without a mode.
const char* const kModes[] = {"absolute", "twos-complement", "binary-offset", "signed-bit",
                              "signed-bit-2"};

}  // namespace

struct MidiControlSettingsPage::Impl {
    // Not owned. The pointer becomes null when the input is destroyed, so testing it before use is
    // enough.
    QPointer<MidiControlInput> input;
    QList<QMetaObject::Connection> inputConnections;
    MidiDeviceDiscovery discovery{&MidiControlInput::devices};
    // Empty until setRecordStore() is called; save() reports a failure while it is.
    RecordStore store;
    QStringList actionIds = midiControl::actionIds();
    // The working copy, keyed by action id. It holds unsaved edits and is replaced as a whole by
    // reload().
    QJsonObject bindings;
    // The newest message text, waiting for lastReceivedTimer to put it in the label.
    QString lastReceived;
    // Time since the last note was received; not valid before the first one.
    QElapsedTimer noteShown;
    QTimer lastReceivedTimer;
    QTimer discoveryTimer;
    // The message type accepted while learning, settled when the learn button is switched on.
    QString learnType;
    bool learning = false;
    // True while code sets the editor widgets. editBinding() returns at once then, so their change
    // signals do not alter the bindings.
    bool updating = false;

    QLabel* title = nullptr;
    QLabel* description = nullptr;
    QCheckBox* enabled = nullptr;
    QLabel* deviceLabel = nullptr;
    QComboBox* device = nullptr;
    QPushButton* refresh = nullptr;
    QLabel* connection = nullptr;
    QLabel* lastReceivedLabel = nullptr;
    QTableWidget* table = nullptr;
    QComboBox* type = nullptr;
    QSpinBox* channel = nullptr;
    QSpinBox* number = nullptr;
    QPushButton* learn = nullptr;
    QPushButton* clear = nullptr;
    QComboBox* mode = nullptr;
    QCheckBox* pickup = nullptr;
    QCheckBox* reverse = nullptr;
    QLabel* range = nullptr;
    QDoubleSpinBox* minimum = nullptr;
    QDoubleSpinBox* maximum = nullptr;
    QLabel* status = nullptr;
    QPushButton* saveButton = nullptr;

    // The widgets that are shown for volume actions and hidden for all others.
    QList<QWidget*> volumeControls() const {
        return {mode, pickup, reverse, range, minimum, maximum};
    }
};

MidiControlSettingsPage::MidiControlSettingsPage(QWidget* parent)
    : QWidget(parent), d(std::make_unique<Impl>()) {
    setObjectName(QStringLiteral("midiControlSettingsPage"));
    setProperty("settingsRole", QStringLiteral("page"));
    setAttribute(Qt::WA_StyledBackground);
    auto role = [](QWidget* widget, const char* name) {
        widget->setProperty("settingsRole", QString::fromLatin1(name));
    };
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(scalePx(20), scalePx(20), scalePx(20), scalePx(20));
    layout->setSpacing(scalePx(10));

    d->title = new QLabel(this);
    role(d->title, "pageTitle");
    layout->addWidget(d->title);
    d->description = new QLabel(this);
    d->description->setWordWrap(true);
    role(d->description, "description");
    layout->addWidget(d->description);
    d->enabled = new QCheckBox(this);
    d->enabled->setObjectName(QStringLiteral("midiEnabled"));
    layout->addWidget(d->enabled);

    auto* deviceRow = new QHBoxLayout;
    d->deviceLabel = new QLabel(this);
    d->device = new QComboBox(this);
    d->device->setObjectName(QStringLiteral("midiInputDevice"));
    d->deviceLabel->setBuddy(d->device);
    d->refresh = new QPushButton(this);
    deviceRow->addWidget(d->deviceLabel);
    deviceRow->addWidget(d->device, 1);
    deviceRow->addWidget(d->refresh);
    layout->addLayout(deviceRow);
    d->connection = new QLabel(this);
    d->connection->setWordWrap(true);
    role(d->connection, "status");
    layout->addWidget(d->connection);
    d->lastReceivedLabel = new QLabel(this);
    d->lastReceivedLabel->setObjectName(QStringLiteral("midiLastReceived"));
    layout->addWidget(d->lastReceivedLabel);

    // One row for each action id, in the same order. selectedId() and updateRows() use the row
    // number directly as an index into actionIds, so the table must not be sorted or have rows
    // moved.
    d->table = new QTableWidget(int(d->actionIds.size()), 3, this);
    d->table->setObjectName(QStringLiteral("midiBindingsTable"));
    d->table->verticalHeader()->hide();
    d->table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    d->table->verticalHeader()->setDefaultSectionSize(scalePx(32));
    d->table->setMinimumHeight(scalePx(220));
    d->table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    d->table->setSelectionMode(QAbstractItemView::SingleSelection);
    d->table->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    d->table->horizontalHeader()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    d->table->horizontalHeader()->setSectionResizeMode(2, QHeaderView::ResizeToContents);
    // A view does not take ownership of its delegate; the table deletes this one because it is
    // also its parent.
    d->table->setItemDelegate(new RowDelegate(d->table));
    // Each cell gets its item now, since updateRows() uses item() without testing for null.
    for (int row = 0; row < d->table->rowCount(); ++row)
        for (int column = 0; column < 3; ++column)
            d->table->setItem(row, column, new QTableWidgetItem);
    layout->addWidget(d->table, 1);

    auto* editorRow = new QHBoxLayout;
    d->type = new QComboBox(this);
    d->type->setObjectName(QStringLiteral("midiMessageType"));
    // Index 0 with empty data means unassigned. The clear button, selectRow() and retranslate()
    // rely on that position.
    d->type->addItem(QString(), QString());
    d->type->addItem(QStringLiteral("Note"), QStringLiteral("note"));
    d->type->addItem(QStringLiteral("CC"), QStringLiteral("cc"));
    d->channel = new QSpinBox(this);
    d->channel->setObjectName(QStringLiteral("midiChannel"));
    d->channel->setPrefix(QStringLiteral("Ch "));
    d->channel->setRange(1, 16);
    d->number = new QSpinBox(this);
    d->number->setObjectName(QStringLiteral("midiNumber"));
    d->number->setPrefix(QStringLiteral("# "));
    d->number->setRange(0, 127);
    d->learn = new QPushButton(this);
    d->learn->setObjectName(QStringLiteral("midiLearnButton"));
    d->learn->setCheckable(true);
    d->clear = new QPushButton(this);
    for (QWidget* widget : {static_cast<QWidget*>(d->type), static_cast<QWidget*>(d->channel),
                            static_cast<QWidget*>(d->number), static_cast<QWidget*>(d->learn),
                            static_cast<QWidget*>(d->clear)})
        editorRow->addWidget(widget);
    layout->addLayout(editorRow);

    auto* volumeRow = new QHBoxLayout;
    d->mode = new QComboBox(this);
    d->mode->setObjectName(QStringLiteral("midiCcMode"));
    for (const char* mode : kModes)
        d->mode->addItem(QString(), QString::fromLatin1(mode));
    d->pickup = new QCheckBox(this);
    d->pickup->setObjectName(QStringLiteral("midiPickup"));
    d->reverse = new QCheckBox(this);
    d->reverse->setObjectName(QStringLiteral("midiReverse"));
    volumeRow->addWidget(d->mode, 1);
    volumeRow->addWidget(d->pickup);
    volumeRow->addWidget(d->reverse);
    layout->addLayout(volumeRow);

    auto* rangeRow = new QHBoxLayout;
    d->range = new QLabel(this);
    d->minimum = new QDoubleSpinBox(this);
    d->minimum->setObjectName(QStringLiteral("midiMinimum"));
    d->maximum = new QDoubleSpinBox(this);
    d->maximum->setObjectName(QStringLiteral("midiMaximum"));
    for (QDoubleSpinBox* box : {d->minimum, d->maximum}) {
        // The boxes show decibels with one decimal, while the record holds tenths: -96.0 to 6.0
        // here is the -960 to 60 that validation accepts.
        box->setRange(-96.0, 6.0);
        box->setDecimals(1);
        box->setSuffix(QStringLiteral(" dB"));
    }
    rangeRow->addWidget(d->range);
    rangeRow->addWidget(d->minimum);
    rangeRow->addWidget(d->maximum);
    rangeRow->addStretch();
    layout->addLayout(rangeRow);
    // The volume-only controls keep their room while hidden, so the page does not jump.
    for (QWidget* widget : d->volumeControls()) {
        QSizePolicy policy = widget->sizePolicy();
        policy.setRetainSizeWhenHidden(true);
        widget->setSizePolicy(policy);
    }

    d->status = new QLabel(this);
    d->status->setObjectName(QStringLiteral("midiSettingsStatus"));
    d->status->setWordWrap(true);
    d->status->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // Room for three lines whatever the text, so a longer message does not push the save button
    // down.
    d->status->setFixedHeight(d->status->fontMetrics().lineSpacing() * 3);
    role(d->status, "status");
    layout->addWidget(d->status);
    auto* saveRow = new QHBoxLayout;
    saveRow->addStretch();
    d->saveButton = new QPushButton(this);
    d->saveButton->setObjectName(QStringLiteral("midiSaveButton"));
    role(d->saveButton, "primaryButton");
    saveRow->addWidget(d->saveButton);
    layout->addLayout(saveRow);

    d->lastReceivedTimer.setSingleShot(true);
    // Limits the label to about 30 updates a second during a burst of messages. The timeout shows
    // whatever text is newest by then; those in between are skipped.
    d->lastReceivedTimer.setInterval(33);
    connect(&d->lastReceivedTimer, &QTimer::timeout, this,
            [this] { d->lastReceivedLabel->setText(d->lastReceived); });
    d->discoveryTimer.setInterval(50);
    // takeResult() gives nothing until a list is ready, so most ticks can end here at once. The
    // refresh button is enabled again when a result is collected.
    connect(&d->discoveryTimer, &QTimer::timeout, this, [this] {
        std::optional<MidiDeviceDiscovery::Devices> devices = d->discovery.takeResult();
        if (!devices)
            return;
        d->refresh->setEnabled(true);
        updateDeviceList(*devices);
    });
    d->discoveryTimer.start();

    connect(d->refresh, &QPushButton::clicked, this, [this] { refreshDevices(); });
    // Runs when the user picks a device. Learning stops, the input is told to monitor the new
    // choice, and selectRow() works out again whether the learn button may be used.
    connect(d->device, &QComboBox::currentIndexChanged, this, [this] {
        setLearning(false);
        if (d->input)
            d->input->monitorDevice(d->device->currentData().toString());
        selectRow();
    });
    connect(d->table, &QTableWidget::currentCellChanged, this, [this] { selectRow(); });
    // Each change in an editor widget goes into the working copy at once; there is no separate
    // step to apply it.
    auto edited = [this] { editBinding(false); };
    connect(d->type, &QComboBox::currentIndexChanged, this, edited);
    connect(d->channel, &QSpinBox::valueChanged, this, edited);
    connect(d->number, &QSpinBox::valueChanged, this, edited);
    connect(d->mode, &QComboBox::currentIndexChanged, this, edited);
    connect(d->pickup, &QCheckBox::toggled, this, edited);
    connect(d->reverse, &QCheckBox::toggled, this, edited);
    connect(d->minimum, &QDoubleSpinBox::valueChanged, this, edited);
    connect(d->maximum, &QDoubleSpinBox::valueChanged, this, edited);
    // Clearing works through the type box: its change signal calls editBinding(), which removes
    // the binding for an empty type. If the box is already at index 0, no signal comes and nothing
    // changes.
    connect(d->clear, &QPushButton::clicked, this, [this] { d->type->setCurrentIndex(0); });
    // Reached when the user clicks the button or setLearning(true) checks it. setLearning(false)
    // blocks this signal, so it leaves the status text alone.
    connect(d->learn, &QPushButton::toggled, this, [this](bool on) {
        d->learning = on;
        if (!on) {
            showStatus(QString());
            return;
        }
        const QString id = selectedId();
        // Volume actions can learn a controller only. Other actions learn what the type box shows,
        // and an unassigned one waits for a note.
        d->learnType = midiControl::isVolume(id) || d->type->currentData().toString() == "cc"
                           ? QStringLiteral("cc")
                           : QStringLiteral("note");
        showStatus(
            uiText(d->learnType == QLatin1String("note") ? "midi.learning_note" : "midi.learning"));
    });
    connect(d->saveButton, &QPushButton::clicked, this, [this] { save(); });

    reload();
    retranslate();
}

// The connected lambdas use d, which is destroyed before the QWidget base would drop the
// connections itself. Disconnecting here ends them while d still exists.
MidiControlSettingsPage::~MidiControlSettingsPage() {
    for (const QMetaObject::Connection& connection : std::as_const(d->inputConnections))
        disconnect(connection);
}

void MidiControlSettingsPage::setRecordStore(RecordStore store) {
    d->store = std::move(store);
}

// May be called again with another input or with null. The old connections go first, so messages
// from a former input no longer reach the page; with null, the learn button is disabled by
// selectRow().
void MidiControlSettingsPage::setInput(MidiControlInput* input) {
    for (const QMetaObject::Connection& connection : std::as_const(d->inputConnections))
        disconnect(connection);
    d->inputConnections.clear();
    d->input = input;
    if (input) {
        d->inputConnections.append(connect(input, &MidiControlInput::connectionChanged, this,
                                           [this] { updateConnection(); }));
        d->inputConnections.append(
            connect(input, &MidiControlInput::received, this,
                    [this](const QString& type, int channel, int number, int value, bool pressed) {
                        receive(type, channel, number, value, pressed);
                    }));
        // A new input starts with the device now chosen on the page, even if that choice is not
        // saved yet.
        input->monitorDevice(d->device->currentData().toString());
    }
    updateConnection();
    selectRow();
}

MidiControlInput* MidiControlSettingsPage::input() const {
    return d->input;
}

void MidiControlSettingsPage::showStatus(const QString& text) {
    d->status->setText(text);
}

// The two directions differ on purpose. Switching on goes through the toggled handler, which picks
// the type and shows the prompt. Switching off blocks that handler, because it would clear a
// status message, and must therefore reset the flag itself.
void MidiControlSettingsPage::setLearning(bool on) {
    if (!on) {
        d->learning = false;
        const QSignalBlocker blocker(d->learn);
        d->learn->setChecked(false);
        return;
    }
    d->learn->setChecked(true);
}

// Discards unsaved edits and shows the stored record. The device and bindings have to be in place
// before the list, the rows and the editor are refreshed from them.
void MidiControlSettingsPage::reload() {
    setLearning(false);
    const QSettings settings(controllerSettingsFilePath(), QSettings::IniFormat);
    const QJsonObject record = midiControl::load(settings);
    {
        const QSignalBlocker blocker(d->enabled);
        d->enabled->setChecked(record.value("enabled").toBool(false));
    }
    d->bindings = record.value("bindings").toObject();
    {
        const QSignalBlocker blocker(d->device);
        d->device->clear();
        const QString stored = record.value("device").toString();
        // The stored id becomes the one entry of the box, because updateDeviceList() takes the
        // current entry as the device to remember.
        d->device->addItem(stored, stored);
    }
    // With an empty list the page shows the saved device at once; the requested discovery fills in
    // the others when its result is collected.
    updateDeviceList({});
    d->discovery.request();
    updateRows();
    // Picks the first row when none is current; a later reload keeps the user's row. The signal is
    // blocked because selectRow() follows anyway.
    if (d->table->currentRow() < 0) {
        const QSignalBlocker blocker(d->table);
        d->table->setCurrentCell(0, 0);
    }
    selectRow();
    showStatus(QString());
}

// Checks the record, then the device, then stores it. Each failure returns with a message and
// keeps the edits in the working copy.
void MidiControlSettingsPage::save() {
    const QJsonObject record{{"enabled", d->enabled->isChecked()},
                             {"device", d->device->currentData().toString()},
                             {"bindings", d->bindings}};
    QString error = midiControl::validationError(record);
    if (!error.isEmpty()) {
        // A duplicate is reported as two ids joined by " / ". This is read before the ids are
        // replaced, as a translated label could contain the same characters.
        const bool duplicate = error.contains(QLatin1String(" / "));
        // Longer ids first, so "SelectItem1" does not eat the start of a longer id.
        QStringList ids = d->actionIds;
        std::sort(ids.begin(), ids.end(),
                  [](const QString& a, const QString& b) { return a.size() > b.size(); });
        for (const QString& id : std::as_const(ids))
            error.replace(id, midiControl::actionLabel(id));
        showStatus(uiText(duplicate ? "midi.duplicate" : "midi.conflict").arg(error));
        return;
    }
    // An empty device passes validation, so it is checked here, and just when MIDI is enabled: a
    // disabled record may be saved without a device.
    if (d->enabled->isChecked() && d->device->currentData().toString().isEmpty()) {
        showStatus(uiText("midi.select_device"));
        return;
    }
    if (!d->store || !d->store(record)) {
        showStatus(uiText("settings.manage.failed"));
        return;
    }
    setLearning(false);
    // Sent before the final message, since a directly connected slot that calls reload() would
    // clear the status text.
    Q_EMIT saved();
    showStatus(uiText("midi.saved"));
}

// Sets all texts again in the current language. Changing the text of a combo box entry does not
// change its index, so no binding is edited by this.
void MidiControlSettingsPage::retranslate() {
    d->title->setText(uiText("midi.title"));
    d->description->setText(uiText("midi.description"));
    d->enabled->setText(uiText("midi.enable"));
    d->deviceLabel->setText(uiText("midi.device"));
    if (d->device->count() > 0 && d->device->itemData(0).toString().isEmpty())
        d->device->setItemText(0, uiText("midi.select_device"));
    d->refresh->setText(uiText("midi.refresh"));
    // Filled in just while the label is empty, so a message already shown is not replaced by the
    // waiting text.
    if (d->lastReceivedLabel->text().isEmpty())
        d->lastReceivedLabel->setText(uiText("midi.waiting"));
    d->table->setHorizontalHeaderLabels({uiText("settings.shortcuts.action"),
                                         uiText("settings.category.shortcuts"),
                                         uiText("midi.assignment")});
    d->type->setItemText(0, uiText("midi.unassigned"));
    d->type->setAccessibleName(uiText("midi.type"));
    d->channel->setAccessibleName(uiText("midi.channel"));
    d->number->setAccessibleName(uiText("midi.number"));
    d->learn->setText(uiText("midi.learn"));
    d->clear->setText(uiText("midi.remove"));
    for (int index = 0; index < d->mode->count(); ++index)
        d->mode->setItemText(
            index,
            uiText(("midi.mode." + d->mode->itemData(index).toString()).toUtf8().constData()));
    d->mode->setAccessibleName(uiText("midi.cc_mode"));
    d->pickup->setText(uiText("midi.pickup"));
    d->pickup->setToolTip(uiText("midi.pickup.help"));
    d->reverse->setText(uiText("midi.reverse"));
    d->range->setText(uiText("midi.range"));
    d->minimum->setAccessibleName(uiText("midi.minimum"));
    d->maximum->setAccessibleName(uiText("midi.maximum"));
    d->saveButton->setText(uiText("settings.shortcuts.save"));
    updateRows();
    // The placeholder and saved-device entries contain translated text. The new result rebuilds
    // the whole list and so renews them too.
    d->discovery.request();
    updateConnection();
}

// The button stays disabled until the timer in the constructor collects the result.
void MidiControlSettingsPage::refreshDevices() {
    d->refresh->setEnabled(false);
    d->discovery.request();
}

void MidiControlSettingsPage::updateConnection() {
    if (!d->input) {
        d->connection->setText(uiText("midi.disabled"));
        return;
    }
    // The status key doubles as the text key. Just the open-failed text gets the error detail
    // filled in.
    const QString key = d->input->statusKey();
    QString text = uiText(key.toUtf8().constData());
    if (key == QLatin1String("midi.open_failed"))
        text = text.arg(d->input->errorDetail());
    d->connection->setText(text);
}

QString MidiControlSettingsPage::selectedId() const {
    const int row = d->table->currentRow();
    // The current row is -1 when no cell is current, which gives an empty id. Callers treat that
    // as no action selected.
    return row >= 0 && row < d->actionIds.size() ? d->actionIds.at(row) : QString();
}

// Loads the current action's binding into the editor. Learning ends first, so a message cannot be
// learned for a different action than the one it was started for.
void MidiControlSettingsPage::selectRow() {
    setLearning(false);
    // The setters below emit change signals one by one. Without the flag, the first would write a
    // mixture of the old row's values and the new ones into the new row's binding.
    d->updating = true;
    const QString id = selectedId();
    // An action without a binding gives an empty object, so the fallbacks below apply: unassigned,
    // channel 1, number 0, "absolute" and -96.0 to 6.0 dB.
    const QJsonObject binding = d->bindings.value(id).toObject();
    const int typeIndex = d->type->findData(binding.value("type").toString());
    d->type->setCurrentIndex(typeIndex >= 0 && binding.contains("type") ? typeIndex : 0);
    d->channel->setValue(binding.value("channel").toInt(1));
    d->number->setValue(binding.value("number").toInt(0));
    const int modeIndex = d->mode->findData(binding.value("mode").toString());
    d->mode->setCurrentIndex(modeIndex >= 0 ? modeIndex : 0);
    d->pickup->setChecked(binding.value("pickup").toBool(false));
    d->reverse->setChecked(binding.value("reverse").toBool(false));
    // Tenths to decibels: a stored -600 is shown as -60.0.
    d->minimum->setValue(binding.value("minimum").toDouble(-960) / 10.0);
    d->maximum->setValue(binding.value("maximum").toDouble(60) / 10.0);
    const bool volume = midiControl::isVolume(id);
    for (QWidget* widget : d->volumeControls())
        widget->setVisible(volume);
    // Pickup can be changed in absolute mode only; editBinding() repeats this after each edit.
    d->pickup->setEnabled(d->mode->currentData().toString() == QLatin1String("absolute"));
    // Learning needs an input, a selected action and a chosen device.
    d->learn->setEnabled(d->input && !id.isEmpty()
                         && !d->device->currentData().toString().isEmpty());
    d->updating = false;
}

void MidiControlSettingsPage::updateDeviceList(const QList<MidiControlInput::Device>& devices) {
    // Read before the box is cleared, as this is the one place the current choice is taken from.
    const QString remembered = d->device->currentData().toString();
    {
        // Without the blocker, clear() and the first addItem() would run the device handler and
        // monitor the wrong device for a moment. The monitored device is therefore set explicitly
        // at the end.
        const QSignalBlocker blocker(d->device);
        d->device->clear();
        d->device->addItem(uiText("midi.select_device"), QString());
        bool listed = false;
        for (const MidiControlInput::Device& device : devices) {
            d->device->addItem(device.name, device.id);
            listed = listed || device.id == remembered;
        }
        // A device that is not in the list, for example an unplugged one, keeps an entry of its
        // own. Otherwise the choice would fall back to empty and the next save would lose it.
        if (!remembered.isEmpty() && !listed) {
            QString name = remembered;
            // An id starting with "coremidi:" is shown as it is. Any other is read as a JSON array
            // whose first element is the name, so ["Keys", 1] shows "Keys"; text that is not such
            // an array falls back to the general device word.
            if (!remembered.startsWith(QLatin1String("coremidi:"))) {
                const QJsonArray parts = QJsonDocument::fromJson(remembered.toUtf8()).array();
                name = parts.isEmpty() ? QString() : parts.at(0).toString();
                if (name.isEmpty())
                    name = uiText("midi.device");
            }
            d->device->addItem(uiText("midi.saved_device").arg(name), remembered);
        }
        // An empty remembered id finds the placeholder at index 0, because that entry has empty
        // data.
        const int index = d->device->findData(remembered);
        d->device->setCurrentIndex(index >= 0 ? index : 0);
    }
    if (d->input)
        d->input->monitorDevice(d->device->currentData().toString());
}

// Rewrites all three columns from the settings file and the working copy. The shortcut column
// therefore shows stored shortcuts, while the assignment column includes unsaved edits.
void MidiControlSettingsPage::updateRows() {
    namespace ss = shortcutSettings;
    const QSettings settings(controllerSettingsFilePath(), QSettings::IniFormat);
    const QJsonObject shortcuts = ss::load(settings);
    for (int row = 0; row < d->table->rowCount(); ++row) {
        const QString id = d->actionIds.at(row);
        d->table->item(row, 0)->setText(midiControl::actionLabel(id));
        QStringList keys;
        // The position in definitions() is also the action number that sequences() expects, hence
        // the loop by index.
        for (int action = 0; action < ss::definitions().size(); ++action) {
            if (ss::definitions().at(action).key != id)
                continue;
            for (const QKeySequence& key : ss::sequences(shortcuts, action))
                keys.append(key.toString(QKeySequence::NativeText));
        }
        for (const ss::FixedDefinition& fixed : ss::fixedDefinitions())
            if (fixed.key == id)
                keys.append(fixed.sequence.toString(QKeySequence::NativeText));
        d->table->item(row, 1)->setText(keys.join(QStringLiteral(" / ")));
        const QJsonObject binding = d->bindings.value(id).toObject();
        // Controller 7 on channel 1 reads "CC  Ch 1  #7". Presence is tested with contains(),
        // since the empty object of a missing binding would otherwise be shown as a note.
        d->table->item(row, 2)->setText(
            !d->bindings.contains(id)
                ? uiText("midi.unassigned")
                : QStringLiteral("%1  Ch %2  #%3")
                      .arg(binding.value("type").toString() == QLatin1String("cc")
                               ? QStringLiteral("CC")
                               : QStringLiteral("Note"))
                      .arg(binding.value("channel").toInt())
                      .arg(binding.value("number").toInt()));
    }
}

// Writes the editor widgets into the working copy for the current action. The result lists the
// actions that lost their binding, which can happen only when learn is true.
QStringList MidiControlSettingsPage::editBinding(bool learn) {
    const QString id = selectedId();
    if (d->updating || id.isEmpty())
        return {};
    // An edit by hand ends learning. For a learned message, receive() ends it after this call.
    if (!learn)
        setLearning(false);
    const bool volume = midiControl::isVolume(id);
    QString type = d->type->currentData().toString();
    // Volume actions cannot use notes, so the box is switched to CC. The flag keeps that change
    // from calling this method again.
    if (volume && type == QLatin1String("note")) {
        d->updating = true;
        d->type->setCurrentIndex(d->type->findData(QStringLiteral("cc")));
        d->updating = false;
        type = QStringLiteral("cc");
    }
    QStringList removed;
    if (type.isEmpty()) {
        d->bindings.remove(id);
    } else {
        // Built afresh from the widgets, so members the editor does not show for this action are
        // dropped.
        QJsonObject binding{
            {"type", type}, {"channel", d->channel->value()}, {"number", d->number->value()}};
        if (volume) {
            // Marks the range as current for normalized(). Without it, a chosen range of -60.0 to
            // 0.0 dB would be widened to the full one at the next load.
            binding.insert("scale", QStringLiteral("fader"));
            binding.insert("mode", d->mode->currentData().toString());
            binding.insert("pickup", d->pickup->isChecked());
            binding.insert("reverse", d->reverse->isChecked());
            // Rounds instead of cutting: a product of -122.99999 becomes -123, where a plain cast
            // would give -122.
            binding.insert("minimum", int(std::lround(d->minimum->value() * 10)));
            binding.insert("maximum", int(std::lround(d->maximum->value() * 10)));
        }
        // Only learning takes a control away from other actions. Stepping the number by hand from
        // 5 to 8 passes 6 and 7 and would clear their bindings on the way; duplicates made by hand
        // are reported by save().
        if (learn)
            removed = midiControl::clearConflictingBindings(d->bindings, id, binding);
        d->bindings.insert(id, binding);
    }
    d->pickup->setEnabled(d->mode->currentData().toString() == QLatin1String("absolute"));
    updateRows();
    showStatus(uiText("midi.pending"));
    return removed;
}

// Learning is handled before the display, so a controller message that is kept off the label just
// after a note can still be learned.
void MidiControlSettingsPage::receive(const QString& type, int channel, int number, int value,
                                      bool pressed) {
    const bool note = type == QLatin1String("note");
    // Releasing a note does not count, and a message of the other type is ignored while learning
    // goes on.
    if (d->learning && ((note && pressed) || type == QLatin1String("cc")) && type == d->learnType) {
        // Holds back the signals of the three setters, so that the single editBinding(true) below
        // sees type, channel and number together.
        d->updating = true;
        d->type->setCurrentIndex(d->type->findData(type));
        d->channel->setValue(channel);
        d->number->setValue(number);
        d->updating = false;
        const QStringList removed = editBinding(true);
        // Learning stops after the first accepted message. The texts below replace the pending
        // message that editBinding() has just shown.
        setLearning(false);
        if (removed.isEmpty()) {
            showStatus(uiText("midi.learned"));
        } else {
            QStringList labels;
            for (const QString& id : removed)
                labels.append(midiControl::actionLabel(id));
            // Both values go into one arg() call, so a "%2" inside a label is not taken for a
            // placeholder.
            showStatus(uiText("midi.reassigned")
                           .arg(labels.join(QStringLiteral(" / ")),
                                midiControl::actionLabel(selectedId())));
        }
    }

    // A fader moved right after a note would hide the note at once.
    if (!note && d->noteShown.isValid() && d->noteShown.elapsed() < 1000)
        return;
    d->lastReceived =
        uiText("midi.received")
            .arg(note ? (pressed ? QStringLiteral("Note On") : QStringLiteral("Note Off"))
                      : QStringLiteral("CC"))
            .arg(channel)
            .arg(number)
            .arg(value);
    // Pressing and releasing both restart the 1000 ms during which controller messages are kept
    // off the label.
    if (note)
        d->noteShown.start();
    // A running timer is left alone. Restarting it for each message would delay the label for as
    // long as messages come faster than every 33 ms.
    if (!d->lastReceivedTimer.isActive())
        d->lastReceivedTimer.start();
}

void MidiControlSettingsPage::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::LanguageChange)
        retranslate();
}

void MidiControlSettingsPage::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // A hidden page must not turn the next incoming message into a binding.
    setLearning(false);
}

}  // namespace tavrin
