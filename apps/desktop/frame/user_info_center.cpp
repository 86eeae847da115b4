/*
 * Decides which operator message is shown, which ones wait and which are dropped. The show
 * functions for ordinary messages all end in publish, which logs, filters, and then shows, queues
 * or discards; the PFL question goes directly to show. A running display timer means the shown
 * message still has time left, and its timeout calls showNext, which takes the front of the queue
 * or blanks the display. State is updated before messageChanged is emitted, so listeners can query
 * the centre or publish from their slots.
 */
#include "frame/user_info_center.h"

#include <QDebug>
#include <QStringList>
#include <QTimer>

#include <algorithm>
#include <deque>

using tavrin::LocalizedText;

namespace {

// Severities are compared through this rank, so a value cast from outside 1 to 3 counts as 0
// instead of outranking an error.
int rank(UserInfoSeverity severity) {
    const int value = static_cast<int>(severity);
    return value >= 1 && value <= 3 ? value : 0;
}

int rank(const UserInfoCenter::Message& message) {
    return rank(message.severity);
}

// Empty parts are still joined, so an empty detail leaves a trailing space. noquote keeps Qt from
// putting quotes around the line and escaping its characters.
void logNotice(UserInfoSeverity severity, const QString& source, const QString& text,
               const QString& detail) {
    const QString line = QStringList{QStringLiteral("NOTICE"), source, text, detail}.join(u' ');
    switch (severity) {
        case UserInfoSeverity::Warning:
            qWarning().noquote() << line;
            break;
        case UserInfoSeverity::Error:
            qCritical().noquote() << line;
            break;
        default:
            qInfo().noquote() << line;
            break;
    }
}

}  // namespace

// A shown severity of None means that nothing is on display. The timer is a child of the centre,
// which deletes it.
struct UserInfoCenter::Impl {
    Message shown;
    std::deque<Message> pending;
    QTimer* displayTimer = nullptr;
    int displayDurationMs = kDefaultDisplayDurationMs;

    // Equality covers all fields, so the same text with another detail, or with the audio link, is
    // a separate message.
    bool isDuplicate(const Message& message) const {
        return message == shown
               || std::find(pending.begin(), pending.end(), message) != pending.end();
    }

    // With the queue full, the oldest waiting message of the lowest severity gives way; when the
    // new message itself ranks below every waiting one, it is the one that gives way.
    bool makeRoomFor(const Message& message) {
        if (pending.size() < static_cast<size_t>(kMaximumPendingMessages))
            return true;
        // The whole queue is scanned because append does not sort by severity. min_element returns
        // the first of equals, which is the oldest. With 256 waiting and a success among them, a
        // new success or warning pushes out the oldest success.
        const auto lowest =
            std::min_element(pending.begin(), pending.end(),
                             [](const Message& a, const Message& b) { return rank(a) < rank(b); });
        if (rank(message) < rank(*lowest))
            return false;
        pending.erase(lowest);
        return true;
    }

    // Keeps the queue ordered from error to success, in arrival order within one severity.
    void insertBySeverity(Message message) {
        // Room is made first, since erasing from the deque would invalidate a position found
        // earlier.
        if (!makeRoomFor(message))
            return;
        const int messageRank = rank(message);
        // Stopping at the first strictly lower rank puts the message behind its equals: with 3, 2,
        // 2, 1 waiting, a new 2 goes in just before the 1.
        const auto position = std::find_if(pending.begin(), pending.end(),
                                           [&](const Message& m) { return rank(m) < messageRank; });
        pending.insert(position, std::move(message));
    }

    // For messages that arrive while the question is shown; these wait in plain arrival order.
    void append(Message message) {
        if (makeRoomFor(message))
            pending.push_back(std::move(message));
    }
};

UserInfoCenter::UserInfoCenter(QObject* parent) : QObject(parent), d(std::make_unique<Impl>()) {
    // Lets the enum travel as a signal argument through queued connections.
    qRegisterMetaType<UserInfoSeverity>();
    d->displayTimer = new QTimer(this);
    d->displayTimer->setSingleShot(true);
    connect(d->displayTimer, &QTimer::timeout, this, &UserInfoCenter::showNext);
}

UserInfoCenter::~UserInfoCenter() = default;

void UserInfoCenter::showSuccess(const QString& source, const QString& text,
                                 const QString& detail) {
    // fromRaw wraps finished text in the same type as catalogue texts, so both overloads share
    // publish and the queue.
    publish(UserInfoSeverity::Success, source, LocalizedText::fromRaw(text), detail, false);
}

void UserInfoCenter::showSuccess(const QString& source, const LocalizedText& text,
                                 const QString& detail) {
    publish(UserInfoSeverity::Success, source, text, detail, false);
}

void UserInfoCenter::showWarning(const QString& source, const QString& text,
                                 const QString& detail) {
    publish(UserInfoSeverity::Warning, source, LocalizedText::fromRaw(text), detail, false);
}

void UserInfoCenter::showWarning(const QString& source, const LocalizedText& text,
                                 const QString& detail) {
    publish(UserInfoSeverity::Warning, source, text, detail, false);
}

void UserInfoCenter::showError(const QString& source, const QString& text, const QString& detail) {
    publish(UserInfoSeverity::Error, source, LocalizedText::fromRaw(text), detail, false);
}

void UserInfoCenter::showError(const QString& source, const LocalizedText& text,
                               const QString& detail) {
    publish(UserInfoSeverity::Error, source, text, detail, false);
}

void UserInfoCenter::showAudioOutputWarning(const LocalizedText& text, const QString& detail) {
    publish(UserInfoSeverity::Warning, QStringLiteral("SYSTEM"), text, detail, true);
}

void UserInfoCenter::showAudioOutputError(const LocalizedText& text, const QString& detail) {
    publish(UserInfoSeverity::Error, QStringLiteral("SYSTEM"), text, detail, true);
}

// The message it replaces is not put back into the queue, while those already waiting stay there.
// Both flags are set because the bar adds the yes and no links only to a message with the audio
// link.
void UserInfoCenter::showPflSameDeviceConfirmation() {
    Message question;
    question.severity = UserInfoSeverity::Warning;
    question.source = QStringLiteral("EDIT");
    question.text = LocalizedText("edit.pfl.same_device_confirm");
    question.audioSettingsAction = true;
    question.pflSameDeviceConfirmation = true;
    show(std::move(question));
}

void UserInfoCenter::setDisplayDuration(int ms) {
    // 0 is the value that makes show leave the timer off. A timer already running is not touched.
    d->displayDurationMs = std::max(ms, 0);
}

int UserInfoCenter::displayDuration() const {
    return d->displayDurationMs;
}

UserInfoSeverity UserInfoCenter::severity() const {
    return d->shown.severity;
}

QString UserInfoCenter::source() const {
    return d->shown.source;
}

QString UserInfoCenter::text() const {
    return d->shown.text.resolve();
}

QString UserInfoCenter::detail() const {
    return d->shown.detail;
}

bool UserInfoCenter::hasAudioSettingsAction() const {
    return d->shown.audioSettingsAction;
}

bool UserInfoCenter::hasPflSameDeviceConfirmation() const {
    return d->shown.pflSameDeviceConfirmation;
}

// The question is taken down before the decision goes out. A listener therefore finds it gone, and
// a message it publishes in reply is not removed by showNext.
void UserInfoCenter::resolvePflSameDeviceConfirmation(bool accepted) {
    if (!d->shown.pflSameDeviceConfirmation)
        return;
    showNext();
    Q_EMIT pflSameDeviceDecision(accepted);
}

void UserInfoCenter::cancelPflSameDeviceConfirmation() {
    if (d->shown.pflSameDeviceConfirmation)
        showNext();
}

void UserInfoCenter::activateAudioSettings() {
    if (!d->shown.audioSettingsAction)
        return;
    // Opening the settings from the question counts as a no; listeners get that decision before
    // the request to open the settings.
    if (d->shown.pflSameDeviceConfirmation) {
        showNext();
        Q_EMIT pflSameDeviceDecision(false);
    }
    Q_EMIT audioSettingsRequested();
}

// Neither the timer nor the queue is touched, so the message keeps its remaining time.
void UserInfoCenter::retranslate() {
    Q_EMIT messageChanged(d->shown.severity, d->shown.source, d->shown.text.resolve(),
                          d->shown.detail);
}

void UserInfoCenter::publish(UserInfoSeverity severity, const QString& source,
                             const LocalizedText& text, const QString& detail, bool audioLink) {
    const QString resolved = text.resolve();
    // Logged before any check, so that blank and duplicate messages leave their trace too.
    logNotice(severity, source, resolved, detail);

    Message message;
    message.severity = severity;
    // Trimmed before the duplicate check, so that " EDIT " and "EDIT" count as one source.
    message.source = source.trimmed();
    if (message.source.isEmpty())
        message.source = QStringLiteral("SYSTEM");
    message.text = text;
    message.detail = detail;
    message.audioSettingsAction = audioLink;

    if (resolved.trimmed().isEmpty() || d->isDuplicate(message))
        return;

    // An active timer is what protects the shown message. The question and messages shown with a
    // duration of 0 have none and are handled below.
    if (d->shown.severity != UserInfoSeverity::None && d->displayTimer->isActive()) {
        const int messageRank = rank(message);
        if (messageRank > rank(d->shown)) {
            // Waiting messages less severe than the new one are dropped, not delayed, and the
            // interrupted message is lost as well. With a success shown and two more waiting, an
            // error empties the queue and appears at once. An equal rank does not interrupt.
            d->pending.erase(
                std::remove_if(d->pending.begin(), d->pending.end(),
                               [&](const Message& m) { return rank(m) < messageRank; }),
                d->pending.end());
            show(std::move(message));
        } else {
            d->insertBySeverity(std::move(message));
        }
        return;
    }
    // Even an error waits here, because the operator has to answer or the question be withdrawn
    // first.
    if (d->shown.pflSameDeviceConfirmation) {
        d->append(std::move(message));
        return;
    }
    // Reached when nothing is shown, or when the shown message has no running timer and so gives
    // way to any newcomer.
    show(std::move(message));
}

void UserInfoCenter::show(Message message) {
    d->shown = std::move(message);
    // The timer is set before the announcement, so that a listener that publishes in reply sees
    // the shown message together with its timer.
    if (d->shown.pflSameDeviceConfirmation || d->displayDurationMs <= 0)
        d->displayTimer->stop();
    else
        d->displayTimer->start(d->displayDurationMs);
    Q_EMIT messageChanged(d->shown.severity, d->shown.source, d->shown.text.resolve(),
                          d->shown.detail);
}

void UserInfoCenter::showNext() {
    if (!d->pending.empty()) {
        // The message leaves the queue before it is announced, since a listener may publish in
        // reply and change the queue.
        Message next = std::move(d->pending.front());
        d->pending.pop_front();
        show(std::move(next));
        return;
    }
    // A fresh Message also clears the two action flags, so a late link click finds nothing to act
    // on.
    d->shown = Message();
    d->displayTimer->stop();
    Q_EMIT messageChanged(UserInfoSeverity::None, QString(), QString(), QString());
}
