/*
 * Calls made through the overridden port methods land in plain public members, while fail,
 * operatorSwitch, outputFails and answer emit the port signals, so a test plays the operator and
 * the devices from the other side. Nothing here reacts on its own: a requested device does not
 * become the applied one, and a question stays open until an answer or a cancel closes it.
 */
#pragma once

// Small stand-ins for the ON AIR and EDIT controllers and the message centre, recording every
// call the coordinator makes.

#include "audio_routing/audio_output_ports.h"

#include <QStringList>

namespace audiorouting_test {

class FakeProgramOutput : public tavrin::ProgramAudioOutputPort {
public:
    QStringList requested;
    QString applied;
    QString statusKey = QStringLiteral("settings.output.applied");
    bool ready = true;

    void requestProgramOutputDevice(const QString& id) override { requested << id; }
    QString appliedProgramOutputDevice() const override { return applied; }
    QString programOutputDeviceStatusKey() const override { return statusKey; }
    bool programAudioOutputReady() const override { return ready; }
    void fail(const QString& message) { Q_EMIT programAudioOutputError(message); }
};

class FakeEditDeck : public tavrin::EditPflPort {
public:
    QList<bool> pflSwitches;  // every setPflEnabled, in order
    QStringList deviceIds;
    // The last recorded switch is the state; with none recorded PFL counts as off.
    bool pflOn() const { return !pflSwitches.isEmpty() && pflSwitches.last(); }

    void setPflEnabled(bool on) override { pflSwitches << on; }
    void setPflOutputDeviceId(const QString& id) override { deviceIds << id; }
    // Records nothing itself, so pflOn changes only if the coordinator answers through
    // setPflEnabled.
    void operatorSwitch(bool on) { Q_EMIT pflRequested(on); }
    void outputFails(const QString& message) { Q_EMIT pflOutputError(message); }
};

// Each message as "severity source id(arguments) [detail]".
class FakeMessages : public tavrin::AudioOutputMessagePort {
public:
    QStringList shown;
    bool questionOpen = false;

    static QString form(const char* severity, const QString& source,
                        const tavrin::LocalizedText& text, const QString& detail) {
        QString line = QStringLiteral("%1 %2 ").arg(QLatin1String(severity), source);
        // A text without an id is listed by its raw text, which is how a passed-on error message
        // appears.
        line += text.id().isEmpty() ? text.rawText() : QString::fromLatin1(text.id());
        if (!text.arguments().isEmpty())
            line += QLatin1Char('(') + text.arguments().join(QLatin1Char(',')) + QLatin1Char(')');
        if (!detail.isEmpty())
            line += QStringLiteral(" [") + detail + QLatin1Char(']');
        return line;
    }
    void showSuccess(const QString& source, const tavrin::LocalizedText& text,
                     const QString& detail) override {
        shown << form("success", source, text, detail);
    }
    void showAudioOutputWarning(const tavrin::LocalizedText& text, const QString& detail) override {
        // This call carries no source, so SYSTEM is filled in to keep the line's form.
        shown << form("warning", QStringLiteral("SYSTEM"), text, detail);
    }
    void showAudioOutputError(const tavrin::LocalizedText& text, const QString& detail) override {
        shown << form("error", QStringLiteral("SYSTEM"), text, detail);
    }
    void showPflSameDeviceConfirmation() override {
        questionOpen = true;
        shown << QStringLiteral("question EDIT edit.pfl.same_device_confirm");
    }
    void cancelPflSameDeviceConfirmation() override { questionOpen = false; }
    void answer(bool accepted) {
        // Closed before the signal goes out, since a handler may open the next question at once
        // and that one must stay recorded as open.
        questionOpen = false;
        Q_EMIT pflSameDeviceDecision(accepted);
    }
    // Empties the list as it hands it over, so each comparison covers only what came since the
    // last take.
    QStringList take() { return std::exchange(shown, {}); }
};

}  // namespace audiorouting_test
