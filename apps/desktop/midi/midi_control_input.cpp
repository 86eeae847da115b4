/*
 * Runs the link from a chosen MIDI input to the controller's actions. The refresh timer asks for a
 * device list; the poll timer picks up the result, opens or closes the input, takes the queued
 * words and passes each message to processMessage(). There the router names an action, which goes
 * to the button handler, or through the volume mapper to the operations object. Callbacks may
 * reload, stop or delete the object while a batch is being walked, so a generation counter and
 * QPointer guards are checked along the way.
 */
#include "midi/midi_control_input.h"

#include "frame/controller_settings_location.h"
#include "midi/message_queue.h"
#include "midi/midi_control_settings.h"
#include "midi/midi_device_discovery.h"
#include "midi/router.h"
#include "midi/volume_mapper.h"
#include "operations/controller_operations.h"

#include <QApplication>
#include <QDebug>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QPointer>
#include <QSettings>
#include <QTimer>

#include <vector>

namespace tavrin {
namespace {

using Action = ControllerOperations::Action;
using midiControl::Message;
using midiControl::MessageQueue;

constexpr int kPollMs = 10;
constexpr int kRefreshMs = 1500;
constexpr qint64 kControllerTraceMs = 1000;
constexpr qint64 kNoteTraceMs = 50;
constexpr qint64 kTrafficMs = 1000;
constexpr qint64 kSlowEnumerationMs = 250;
constexpr char kSource[] = "MIDI";
constexpr char kReservedText[] = "This MIDI input is reserved for Roland V-8HD control.";

const QString kDisabled = QStringLiteral("midi.disabled");
const QString kSelectDevice = QStringLiteral("midi.select_device");
const QString kSearching = QStringLiteral("midi.searching");
const QString kConnected = QStringLiteral("midi.connected");
const QString kDisconnected = QStringLiteral("midi.disconnected");
const QString kOpenFailed = QStringLiteral("midi.open_failed");
const QString kOverflow = QStringLiteral("midi.overflow");

bool volumeAction(const QString& id, Action* action) {
    static const std::pair<const char*, Action> table[] = {
        {"SetMasterVolume", Action::SetMasterVolume},
        {"SetItemVolume", Action::SetItemVolume},
        {"SetEditVolume", Action::SetEditVolume},
        {"SetBgmVolume", Action::SetBgmVolume},
    };
    for (const auto& [name, value] : table) {
        if (id == QLatin1String(name)) {
            *action = value;
            return true;
        }
    }
    return false;
}

bool modalDialogOpen() {
    // Under a plain QCoreApplication the cast yields null, so the widget query is skipped and the
    // answer is false.
    return qobject_cast<QApplication*>(QCoreApplication::instance())
           && QApplication::activeModalWidget();
}

}  // namespace

struct MidiControlInput::Impl {
    MidiControlInput* owner;
    QPointer<ControllerOperations> operations;
    ButtonHandler buttonHandler;
    VolumeValueProvider volumeProvider;
    QTimer pollTimer;
    QTimer refreshTimer;
    QElapsedTimer controllerTraceClock;
    QElapsedTimer noteTraceClock;
    QElapsedTimer trafficClock;
    quint64 receivedCount = 0;
    quint64 dispatchedCount = 0;
    QJsonObject settings;
    midiControl::Router router;
    midiControl::VolumeMapper volumeMapper;
    QString monitoredDeviceId;
    QString openDeviceId;
    QString statusKey = kDisabled;
    QString errorDetail;
    // Compared together with the id, so a device that returns under the same id but another
    // endpoint is opened again.
    std::uint32_t openEndpoint = 0;
    bool configurationMode = false;
    bool stopped = false;
    // Raised by reload(), setConfigurationMode(), monitorDevice() and stop(). Code that calls out
    // compares it afterwards to learn whether its settings or device choice went stale.
    quint64 generation = 0;
    // Declared before input, which is constructed from it, since members are initialised in
    // declaration order.
    std::shared_ptr<MessageQueue> queue = std::make_shared<MessageQueue>();
    MidiInput input{queue};
    MidiDeviceDiscovery discovery{&MidiControlInput::devices};
    // One batch per nesting level: an action may open a dialog whose event loop polls again
    // while the outer poll still walks its batch. Allocated on first use, kept.
    std::vector<std::unique_ptr<MessageQueue::Batch>> batches;
    int batchDepth = 0;

    explicit Impl(MidiControlInput* owner) : owner(owner) {}

    // Holds a batch buffer for the length of a scope.
    struct BatchScope {
        Impl& impl;
        MessageQueue::Batch& batch;
        explicit BatchScope(Impl& impl) : impl(impl), batch(impl.acquireBatch()) {}
        ~BatchScope() { --impl.batchDepth; }
    };
    MessageQueue::Batch& acquireBatch() {
        // batchDepth counts the buffers in use and is also the index of the next free one. An
        // outer poll holds batches[0] and a nested one gets batches[1]; growing the vector moves
        // only the pointers, so the outer reference stays valid.
        if (std::size_t(batchDepth) == batches.size())
            batches.push_back(std::make_unique<MessageQueue::Batch>());
        return *batches[std::size_t(batchDepth++)];
    }

    bool enabled() const { return settings.value(QLatin1String("enabled")).toBool(); }

    // An empty result means no device is wanted. Configuration mode follows the monitored device
    // even when MIDI control is disabled in the settings.
    QString requestedDevice() const {
        if (configurationMode)
            return monitoredDeviceId;
        return enabled() ? settings.value(QLatin1String("device")).toString() : QString();
    }

    void setStatus(const QString& key, const QString& detail) {
        if (key == statusKey && detail == errorDetail)
            return;
        statusKey = key;
        errorDetail = detail;
        qInfo().noquote() << "MIDI connection" << key << detail;
        Q_EMIT owner->connectionChanged();
    }

    // Takes and discards what is pending, letting the router's held set follow it.
    void clearQueue() {
        BatchScope scope(*this);
        MessageQueue::Batch& batch = scope.batch;
        queue->take(batch);
        if (batch.noteOverflow)
            router.resetButtons(QStringLiteral("note"));
        if (batch.buttonOverflow || batch.relativeOverflow)
            router.resetButtons(QStringLiteral("cc"));
        const QJsonObject none;
        auto follow = [&](std::uint32_t word) {
            router.process(midiControl::messageFromWord(word), none, false);
        };
        for (int i = 0; i < batch.noteCount; ++i)
            follow(batch.notes[std::size_t(i)]);
        for (int i = 0; i < batch.buttonCount; ++i)
            follow(batch.buttons[std::size_t(i)]);
        for (int i = 0; i < batch.relativeCount; ++i)
            follow(batch.relatives[std::size_t(i)]);
        for (int i = 0; i < batch.absoluteCount; ++i)
            follow(batch.absolutes[std::size_t(i)].word);
    }

    void close() {
        input.close();
        openDeviceId.clear();
        openEndpoint = 0;
        // Clearing feeds the pending words to the router, so the reset must come after it or those
        // words could leave keys held.
        clearQueue();
        router.reset();
        volumeMapper.clear();
    }

    void refresh() {
        refreshDevice();
        // Messages and the device list come only while a device is wanted: without one, the
        // input is not looked at every few milliseconds for nothing.
        const bool listening = !stopped && !requestedDevice().isEmpty();
        if (listening && !pollTimer.isActive())
            pollTimer.start();
        else if (!listening)
            pollTimer.stop();
    }

    void refreshDevice() {
        const QString requested = requestedDevice();
        if (stopped || requested.isEmpty()) {
            close();
            setStatus(configurationMode ? kSelectDevice : kDisabled, QString());
            return;
        }
        if (input.isOpen() && openDeviceId != requested) {
            close();
            setStatus(kSearching, QString());
        }
        // Only asks for the list; poll() collects it and calls connectDevice().
        discovery.request();
        // This step moves just the two idle states to searching, so the refresh every 1,500 ms
        // leaves a connected or failed status in place.
        if (statusKey == kSelectDevice || statusKey == kDisabled)
            setStatus(kSearching, QString());
    }

    void connectDevice(const QList<Device>& devices) {
        // The list arrives later than the request, so the wanted device is read again.
        const QString requested = requestedDevice();
        if (stopped || requested.isEmpty())
            return;
        const Device* found = nullptr;
        for (const Device& device : devices) {
            if (device.id == requested) {
                found = &device;
                break;
            }
        }
        // Later refreshes keep asking, so the device is opened once it appears in a list again.
        if (!found) {
            close();
            setStatus(kDisconnected, QString());
            return;
        }
        // Already open on the same endpoint: reopening at each refresh would discard queued words
        // and held keys.
        if (input.isOpen() && !input.reserved() && openDeviceId == requested
            && openEndpoint == found->endpoint)
            return;
        close();
        const QString error = input.open(*found);
        if (!error.isEmpty()) {
            close();
            setStatus(kOpenFailed, error);
            return;
        }
        openDeviceId = found->id;
        openEndpoint = found->endpoint;
        setStatus(kConnected, QString());
    }

    void trace(const Message& message, const QString& action, const char* result) {
        const bool note = message.type == QLatin1String("note");
        QElapsedTimer& clock = note ? noteTraceClock : controllerTraceClock;
        // Limits the log per kind: a knob that sends every 10 ms is logged about once a second,
        // notes at most every 50 ms. A clock that never started lets the first message through.
        if (clock.isValid() && clock.elapsed() < (note ? kNoteTraceMs : kControllerTraceMs))
            return;
        clock.start();
        qInfo().noquote() << "MIDI input" << message.type << "channel=" << message.channel
                          << "number=" << message.number << "value=" << message.value
                          << "action=" << action << "result=" << result;
    }

    void poll() {
        const QPointer<MidiControlInput> guard(owner);
        // Checked before the queue is taken, so close() discards the words still waiting from this
        // input.
        if (input.isOpen() && input.reserved()) {
            close();
            setStatus(kOpenFailed, QString::fromLatin1(kReservedText));
        }
        if (std::optional<QList<Device>> devices = discovery.takeResult())
            connectDevice(*devices);

        BatchScope scope(*this);
        MessageQueue::Batch& batch = scope.batch;
        queue->take(batch);
        // The lost lane may have held releases, so the router's button state for that type may be
        // out of date. Buttons and relative ticks are both of type cc.
        if (batch.noteOverflow)
            router.resetButtons(QStringLiteral("note"));
        if (batch.buttonOverflow || batch.relativeOverflow)
            router.resetButtons(QStringLiteral("cc"));
        if (batch.noteOverflow || batch.buttonOverflow || batch.relativeOverflow)
            setStatus(kOverflow, QString());

        // 50 moves of one absolute control within a poll count as 50 received but 1 dispatched.
        receivedCount += batch.receivedCount;
        dispatchedCount += quint64(batch.noteCount + batch.buttonCount + batch.relativeCount
                                   + batch.absoluteCount);
        if (!trafficClock.isValid())
            trafficClock.start();
        // A quiet period logs nothing and leaves the clock running, so the next report can cover
        // much more than a second.
        if (receivedCount != 0 && trafficClock.elapsed() >= kTrafficMs) {
            qInfo().noquote() << "MIDI_TRAFFIC received=" << receivedCount
                              << "dispatched=" << dispatchedCount
                              << "intervalMs=" << trafficClock.elapsed();
            receivedCount = dispatchedCount = 0;
            trafficClock.restart();
        }

        const quint64 started = generation;
        // A message can trigger a reload, a stop or the owner's deletion. The rest of the batch is
        // then dropped, because it belongs to the earlier settings or device.
        auto carryOn = [&] { return guard && generation == started && !stopped; };
        const std::uint32_t* lanes[] = {batch.notes.data(), batch.buttons.data(),
                                        batch.relatives.data()};
        const int counts[] = {batch.noteCount, batch.buttonCount, batch.relativeCount};
        // Arrival order holds only inside a lane: notes run first, then buttons and relative
        // ticks, and absolute controls last.
        for (int lane = 0; lane < 3; ++lane) {
            for (int i = 0; i < counts[lane]; ++i) {
                owner->processMessage(midiControl::messageFromWord(lanes[lane][i]));
                if (!carryOn())
                    return;
            }
        }
        for (int i = 0; i < batch.absoluteCount; ++i) {
            const MessageQueue::AbsoluteEntry& entry = batch.absolutes[std::size_t(i)];
            owner->processMessage(
                midiControl::messageFromWord(entry.word, entry.lowest, entry.highest));
            if (!carryOn())
                return;
        }
    }
};

MidiControlInput::MidiControlInput(ControllerOperations* operations, ButtonHandler buttonHandler,
                                   QObject* parent)
    : QObject(parent), d(std::make_unique<Impl>(this)) {
    d->operations = operations;
    d->buttonHandler = std::move(buttonHandler);
    d->pollTimer.setInterval(kPollMs);
    d->refreshTimer.setInterval(kRefreshMs);
    connect(&d->pollTimer, &QTimer::timeout, this, [this] { pollMessages(); });
    connect(&d->refreshTimer, &QTimer::timeout, this, [this] { d->refresh(); });
    d->refreshTimer.start();
    // Comes last because it reads the members set above and may start the poll timer. A status set
    // here is signalled before anyone can connect, so a listener has to read statusKey() for the
    // first state.
    reload();
}

MidiControlInput::~MidiControlInput() {
    d->pollTimer.stop();
    d->refreshTimer.stop();
    d->input.close();
}

QList<MidiControlInput::Device> MidiControlInput::devices() {
    QElapsedTimer elapsed;
    elapsed.start();
    QList<Device> devices = MidiInput::devices();
    if (elapsed.elapsed() >= kSlowEnumerationMs)
        qInfo().noquote() << "MIDI device enumeration elapsedMs=" << elapsed.elapsed()
                          << "count=" << devices.size();
    return devices;
}

void MidiControlInput::reload() {
    const QString previousOpen = d->openDeviceId;
    {
        const QSettings settings(controllerSettingsFilePath(), QSettings::IniFormat);
        d->settings = midiControl::load(settings);
    }
    qInfo().noquote() << "MIDI settings enabled="
                      << (d->enabled() ? QStringLiteral("true") : QStringLiteral("false"))
                      << "device=" << d->settings.value(QLatin1String("device")).toString()
                      << "actions="
                      << d->settings.value(QLatin1String("bindings")).toObject().keys();
    ++d->generation;
    // Drained while the old class table still applies; the held keys are read afterwards so they
    // reflect presses and releases that were waiting.
    d->clearQueue();
    const QSet<QString> held = d->router.heldKeys();
    d->queue->configure(MessageQueue::classTable(d->settings));
    d->volumeMapper.clear();
    d->refresh();
    // refresh() may have closed the input and reset the router. The held keys are handed back only
    // if the open device is still the same.
    if (d->openDeviceId == previousOpen)
        d->router.restore(held);
}

void MidiControlInput::setConfigurationMode(bool on) {
    if (on == d->configurationMode)
        return;
    d->configurationMode = on;
    // Leaving goes through reload(), which picks up what was saved meanwhile and returns to the
    // saved device.
    if (!on) {
        reload();
        return;
    }
    if (d->monitoredDeviceId.isEmpty())
        d->monitoredDeviceId = d->settings.value(QLatin1String("device")).toString();
    ++d->generation;
    d->clearQueue();
    d->volumeMapper.clear();
    d->refresh();
}

void MidiControlInput::monitorDevice(const QString& deviceId) {
    if (deviceId == d->monitoredDeviceId)
        return;
    d->monitoredDeviceId = deviceId;
    // The raised generation stops a running batch. Outside configuration mode the id is only
    // remembered, since requestedDevice() ignores it there.
    ++d->generation;
    d->refresh();
}

QString MidiControlInput::statusKey() const {
    return d->statusKey;
}

QString MidiControlInput::errorDetail() const {
    return d->errorDetail;
}

void MidiControlInput::setVolumeValueProvider(VolumeValueProvider provider) {
    d->volumeProvider = std::move(provider);
}

void MidiControlInput::stop() {
    // Set before closing so that a poll or message in progress further up the call stack ends at
    // its next check.
    d->stopped = true;
    ++d->generation;
    d->pollTimer.stop();
    d->refreshTimer.stop();
    d->close();
}

void MidiControlInput::enqueueMessage(std::uint32_t word) {
    d->queue->push(word);
    // Polling may be off because no device is wanted. It is started here so the word is handled,
    // and the next refresh stops it again.
    if (!d->stopped && !d->pollTimer.isActive())
        d->pollTimer.start();
}

void MidiControlInput::pollMessages() {
    d->poll();
}

void MidiControlInput::processMessage(const midiControl::Message& message) {
    if (d->stopped || message.type.isEmpty())
        return;
    const quint64 started = d->generation;
    const bool modal = modalDialogOpen();
    const bool enabled = d->enabled();
    const bool dispatch = !d->configurationMode && !modal && enabled;
    const QJsonObject bindings = d->settings.value(QLatin1String("bindings")).toObject();
    // The router sees the message even when dispatch is off, so its held keys stay in step during
    // dialogs and configuration.
    const QString action = d->router.process(message, bindings, dispatch);

    const QPointer<MidiControlInput> guard(this);
    // Listeners get the message in every mode. A slot may delete, reload or stop this object,
    // which the next check covers.
    Q_EMIT received(message.type, message.channel, message.number, message.value, message.pressed);
    if (!guard || d->generation != started || d->stopped)
        return;

    if (action.isEmpty() || !d->operations) {
        d->trace(message, action,
                 d->configurationMode ? "settings"
                 : modal              ? "modal"
                 : enabled            ? "unassigned-or-repeat"
                                      : "disabled");
        return;
    }
    Action volume;
    if (!volumeAction(action, &volume)) {
        d->trace(message, action, d->buttonHandler ? "button" : "no-button-handler");
        // The handler comes last because it may open a dialog or delete this object; nothing here
        // is touched after it.
        if (d->buttonHandler)
            d->buttonHandler(action);
        return;
    }
    if (!d->volumeProvider) {
        d->trace(message, action, "no-volume-provider");
        return;
    }
    const int current = d->volumeProvider(action);
    if (!guard || d->generation != started || d->stopped)
        return;
    // The window carries the extremes of the poll: a fader passing 20, 90 and 60 arrives as value
    // 60 with 20 and 90, so the mapper is told of levels it swept past.
    const std::optional<int> level =
        d->volumeMapper.map(action, message.value, bindings.value(action).toObject(), current,
                            message.windowMinimum, message.windowMaximum);
    if (!level) {
        d->trace(message, action, "pickup-wait");
        return;
    }
    const ControllerOperations::Result result = d->operations->executeFrom(kSource, volume, *level);
    if (!guard)
        return;
    d->trace(message, action, result.invoked() ? "invoked" : "unavailable");
    // The level was not applied, so the mapper's state for this action is dropped instead of
    // serving the next message.
    if (!result.invoked())
        d->volumeMapper.forget(action);
}

}  // namespace tavrin
