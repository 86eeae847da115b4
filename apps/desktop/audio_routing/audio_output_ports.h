#pragma once

// What the audio output coordination uses of its neighbours: the ON AIR playout controller, the
// EDIT deck controller and the operator message centre, each as a narrow interface with its
// signals. The real controllers implement them; UserInfoCenterAudioMessages adapts the message
// centre.

#include "frame/localized_text.h"

#include <QObject>
#include <QPointer>
#include <QString>

class UserInfoCenter;

namespace tavrin {

class ProgramAudioOutputPort : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    // Switch the program audio output to `id` (empty = system default), asynchronously.
    virtual void requestProgramOutputDevice(const QString& id) = 0;
    // The device the program audio output uses now.
    virtual QString appliedProgramOutputDevice() const = 0;
    // "settings.output.applying", "settings.output.failed", "settings.output.applied" or
    // "settings.output.pending".
    virtual QString programOutputDeviceStatusKey() const = 0;
    virtual bool programAudioOutputReady() const = 0;

Q_SIGNALS:
    void programAudioOutputError(const QString& message);
};

class EditPflPort : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    // Both are handed to the EDIT deck's EditPflOutput; ignored after the deck's shutdown.
    virtual void setPflEnabled(bool on) = 0;
    virtual void setPflOutputDeviceId(const QString& id) = 0;

Q_SIGNALS:
    // The operator's PFL switch on the EDIT panel (false when the deck is reset).
    void pflRequested(bool on);
    // The PFL output's failure text, already shown on the EDIT panel.
    void pflOutputError(const QString& message);
};

class AudioOutputMessagePort : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    virtual void showSuccess(const QString& source, const LocalizedText& text,
                             const QString& detail) = 0;
    // Source "SYSTEM", with the action that opens the audio device settings.
    virtual void showAudioOutputWarning(const LocalizedText& text, const QString& detail) = 0;
    virtual void showAudioOutputError(const LocalizedText& text, const QString& detail) = 0;
    // The yes/no question before PFL plays on the ON AIR device; answered once through
    // pflSameDeviceDecision unless withdrawn.
    virtual void showPflSameDeviceConfirmation() = 0;
    virtual void cancelPflSameDeviceConfirmation() = 0;

Q_SIGNALS:
    void pflSameDeviceDecision(bool accepted);
};

// The message port on the controller's message centre.
class UserInfoCenterAudioMessages : public AudioOutputMessagePort {
    Q_OBJECT

public:
    explicit UserInfoCenterAudioMessages(UserInfoCenter* center, QObject* parent = nullptr);

    void showSuccess(const QString& source, const LocalizedText& text,
                     const QString& detail) override;
    void showAudioOutputWarning(const LocalizedText& text, const QString& detail) override;
    void showAudioOutputError(const LocalizedText& text, const QString& detail) override;
    void showPflSameDeviceConfirmation() override;
    void cancelPflSameDeviceConfirmation() override;

private:
    QPointer<UserInfoCenter> center_;
};

}  // namespace tavrin
