#pragma once

#include "frame/localized_text.h"

#include <QMetaType>
#include <QObject>
#include <QString>

#include <memory>

// How much a message demands of the operator. Values outside 1...3 rank below Success and show
// nothing.
enum class UserInfoSeverity : int { None = 0, Success = 1, Warning = 2, Error = 3 };

Q_DECLARE_METATYPE(UserInfoSeverity)

// The one path by which the controller tells the operator something: one message at a time,
// shown for the display duration, waiting messages ordered by severity, exact duplicates dropped,
// a more severe message replacing a less severe one at once. Every publish is also logged as a
// "NOTICE" line. GUI thread only.
class UserInfoCenter : public QObject {
    Q_OBJECT

public:
    struct Message {
        UserInfoSeverity severity = UserInfoSeverity::None;
        QString source;
        tavrin::LocalizedText text;
        QString detail;
        bool audioSettingsAction = false;
        bool pflSameDeviceConfirmation = false;

        friend bool operator==(const Message& a, const Message& b) {
            return a.severity == b.severity && a.source == b.source && a.text == b.text
                   && a.detail == b.detail && a.audioSettingsAction == b.audioSettingsAction
                   && a.pflSameDeviceConfirmation == b.pflSameDeviceConfirmation;
        }
    };

    // Waiting messages beyond this many push out the oldest of the lowest severity.
    static constexpr int kMaximumPendingMessages = 256;
    static constexpr int kDefaultDisplayDurationMs = 5000;

    explicit UserInfoCenter(QObject* parent = nullptr);
    ~UserInfoCenter() override;

    // Raw texts are shown as they are and do not follow a language change.
    void showSuccess(const QString& source, const QString& text, const QString& detail = {});
    void showSuccess(const QString& source, const tavrin::LocalizedText& text,
                     const QString& detail = {});
    void showWarning(const QString& source, const QString& text, const QString& detail = {});
    void showWarning(const QString& source, const tavrin::LocalizedText& text,
                     const QString& detail = {});
    void showError(const QString& source, const QString& text, const QString& detail = {});
    void showError(const QString& source, const tavrin::LocalizedText& text,
                   const QString& detail = {});

    // Source "SYSTEM", with the link that opens the audio device settings.
    void showAudioOutputWarning(const tavrin::LocalizedText& text, const QString& detail = {});
    void showAudioOutputError(const tavrin::LocalizedText& text, const QString& detail = {});

    // The yes/no question asked before PFL plays on the ON AIR output device. It replaces the
    // shown message at once and stays until answered or withdrawn; later messages wait behind it.
    void showPflSameDeviceConfirmation();

    // A negative value counts as 0: a message stays until another one replaces it. Applies from
    // the next shown message.
    void setDisplayDuration(int ms);
    int displayDuration() const;

    UserInfoSeverity severity() const;
    QString source() const;
    QString text() const;  // resolved in the current language
    QString detail() const;
    bool hasAudioSettingsAction() const;
    bool hasPflSameDeviceConfirmation() const;

public Q_SLOTS:
    // Answers the question when it is shown; otherwise nothing happens.
    void resolvePflSameDeviceConfirmation(bool accepted);
    // Withdraws the question without an answer.
    void cancelPflSameDeviceConfirmation();
    // The audio link of the shown message; on the question it also answers no.
    void activateAudioSettings();
    // Announces the shown message again, resolved in the current language.
    void retranslate();

Q_SIGNALS:
    void messageChanged(UserInfoSeverity severity, const QString& source, const QString& text,
                        const QString& detail);
    void audioSettingsRequested();
    void pflSameDeviceDecision(bool accepted);

private:
    struct Impl;
    std::unique_ptr<Impl> d;

    void publish(UserInfoSeverity severity, const QString& source,
                 const tavrin::LocalizedText& text, const QString& detail, bool audioLink);
    void show(Message message);
    void showNext();
};
