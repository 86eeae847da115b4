#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QObject>
#include <QString>
#include <QTimeZone>

#include <memory>
#include <optional>

class QHostInfo;

namespace tavrin {

// The SNTP packet rules, apart from the socket so that the reply reader can be checked on its own
// (a reply is untrusted network input).
namespace ntp {

inline constexpr int kPacketSize = 48;

// Seconds from 1900 (the NTP epoch) to 1970.
inline constexpr qint64 kEpochOffsetSeconds = 2208988800LL;

// The 48-byte client request (version 4, mode 3) carrying `t1Ms` (ms since 1970) as its
// transmit timestamp.
QByteArray buildRequest(qint64 t1Ms);

// An NTP timestamp in ms since 1970. A seconds value without its top bit set lies in the era
// that began on 7 February 2036.
double timestampToMs(quint32 seconds, quint32 fraction);

struct ReplyTimes {
    double receiveMs = 0;   // T2
    double transmitMs = 0;  // T3
};

// The server times of `datagram` when its header, its echo of `expectedOrigin` (the request's
// transmit bytes) and its timestamps pass every check; nothing otherwise.
std::optional<ReplyTimes> readReply(const QByteArray& datagram, const QByteArray& expectedOrigin);

// The network time (ms since 1970) at `t4Ms` from a reply read at `t4Ms` to a request sent at
// `t1Ms`; nothing when the round trip is implausible.
std::optional<qint64> networkTimeMs(qint64 t1Ms, const ReplyTimes& reply, qint64 t4Ms);

}  // namespace ntp

// A wall clock corrected by an NTP server: one SNTP request per server address, resynchronised
// every 30 minutes and on request; until the first valid answer it shows the system clock. GUI
// thread only.
class NetworkTimeClock : public QObject {
    Q_OBJECT

public:
    static constexpr char kDefaultHost[] = "pool.ntp.org";
    static constexpr quint16 kDefaultPort = 123;

    explicit NetworkTimeClock(QObject* parent = nullptr);
    NetworkTimeClock(const QString& host, quint16 port, QObject* parent = nullptr);
    ~NetworkTimeClock() override;

    // Network time (or the system time before the first success) in the display zone.
    QDateTime currentLocalDateTime() const;

    // An invalid zone selects the system zone.
    void setTimeZone(const QTimeZone& zone);
    QTimeZone timeZone() const;

    bool isNetworkSynchronized() const;
    bool isSynchronizationInProgress() const;

public Q_SLOTS:
    // Starts an attempt unless one is running.
    void synchronize();

Q_SIGNALS:
    void networkSynchronizationChanged(bool synchronized);
    void synchronizationStarted();
    void synchronizationFinished(bool succeeded);

private:
    void requestNextAddress();
    void handleHostLookup(const QHostInfo& info);
    void handleResponseTimeout();
    void finishAttemptWithoutNetworkTime();
    void readPendingDatagrams();
    void finishSynchronization(const QDateTime& networkTime);

    struct Impl;
    std::unique_ptr<Impl> d;
};

}  // namespace tavrin
