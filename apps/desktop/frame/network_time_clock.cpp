/*
 * Keeps a wall clock on network time by sending SNTP requests and checking the replies. An attempt
 * resolves the host, then asks one address after another until a reply passes the sender, packet
 * and round-trip checks, or until addresses or time run out. Both ways of finishing stop the
 * attempt's timers, close the socket and clear the in-progress flag that the handlers test, so
 * late events do nothing. After a success the clock runs on an elapsed timer from the last network
 * time, which a later failed attempt leaves in place.
 */
#include "frame/network_time_clock.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QHostInfo>
#include <QList>
#include <QNetworkDatagram>
#include <QTimer>
#include <QUdpSocket>

#include <cmath>

namespace tavrin {

namespace ntp {

namespace {

// Byte positions of 8-byte timestamps, each 32 bits of seconds followed by 32 bits of fraction,
// both big-endian.
constexpr int kTransmitOffset = 40;
constexpr int kOriginOffset = 24;
constexpr int kReceiveOffset = 32;
constexpr double kTwoTo32 = 4294967296.0;
// Local times are whole milliseconds while server times carry fractions, so a very short trip can
// come out just below zero: sent and answered within the same millisecond, with 0.4 ms spent in
// the server, gives -0.4.
constexpr double kMinRoundTripMs = -10;
constexpr double kMaxRoundTripMs = 5000;

void writeBigEndian32(QByteArray& out, int offset, quint32 value) {
    out[offset] = char(value >> 24);
    out[offset + 1] = char(value >> 16);
    out[offset + 2] = char(value >> 8);
    out[offset + 3] = char(value);
}

quint32 readBigEndian32(const QByteArray& in, int offset) {
    // The step through quint8 matters where char is signed: a byte of 0x80 or more would otherwise
    // extend its sign over the higher bytes.
    const auto byte = [&](int i) { return quint32(quint8(in[offset + i])); };
    return (byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
}

double readTimestampMs(const QByteArray& in, int offset) {
    return timestampToMs(readBigEndian32(in, offset), readBigEndian32(in, offset + 4));
}

// All 64 bits zero is NTP's "no time" value, not the first instant of the 2036 era.
bool isUnsetTimestamp(const QByteArray& in, int offset) {
    return readBigEndian32(in, offset) == 0 && readBigEndian32(in, offset + 4) == 0;
}

}  // namespace

QByteArray buildRequest(qint64 t1Ms) {
    QByteArray request(kPacketSize, '\0');
    // In bits 00 100 011: no leap warning, version 4, client mode 3.
    request[0] = char(0x23);
    // Rounds down before 1970 as well, so the millisecond part stays within 0 to 999: -1 ms
    // becomes second -1 plus 999 ms.
    const qint64 wholeSeconds = t1Ms >= 0 ? t1Ms / 1000 : -((-t1Ms + 999) / 1000);
    const qint64 seconds = wholeSeconds + kEpochOffsetSeconds;
    const qint64 milliseconds = t1Ms - wholeSeconds * 1000;
    writeBigEndian32(request, kTransmitOffset, quint32(quint64(seconds) & 0xffffffffU));
    // Converts milliseconds to units of 1/2^32 second: 500 becomes 2147483648, half the range.
    // Shifting in 64 bits before dividing keeps the precision.
    writeBigEndian32(request, kTransmitOffset + 4, quint32((quint64(milliseconds) << 32) / 1000));
    return request;
}

double timestampToMs(quint32 seconds, quint32 fraction) {
    // Seconds below 2^31 would be 1900-1968, long before any server ran: they belong to the
    // era that starts when the 32-bit count wraps in 2036.
    qint64 sinceEpoch = qint64(seconds);
    if ((seconds & 0x80000000U) == 0)
        sinceEpoch += qint64(1) << 32;
    // Seconds 0 become 4294967296 - 2208988800 = 2085978496 s after 1970, in February 2036; a
    // fraction of 2147483648 adds 500 ms.
    return double(sinceEpoch - kEpochOffsetSeconds) * 1000.0 + double(fraction) * 1000.0 / kTwoTo32;
}

std::optional<ReplyTimes> readReply(const QByteArray& datagram, const QByteArray& expectedOrigin) {
    // Guarantees that the fixed offsets read below exist. Longer datagrams are accepted and their
    // extra bytes ignored.
    if (datagram.size() < kPacketSize || expectedOrigin.size() != 8)
        return std::nullopt;
    const quint8 header = quint8(datagram[0]);
    const int leap = header >> 6;
    const int version = (header >> 3) & 0x7;
    const int mode = header & 0x7;
    const int stratum = quint8(datagram[1]);
    // Leap 3 means the server's own clock is not synchronised, mode 4 marks a server reply, and
    // usable strata run from 1 to 15. A first byte of 0x24 splits into leap 0, version 4, mode 4.
    if (leap == 3 || mode != 4 || (version != 3 && version != 4) || stratum < 1 || stratum > 15)
        return std::nullopt;
    // A server copies the request's transmit timestamp here, so a late answer to a request with
    // another timestamp is dropped.
    if (datagram.mid(kOriginOffset, 8) != expectedOrigin)
        return std::nullopt;
    // Tested on the raw bytes, because once converted a zero timestamp is a positive time in 2036
    // and would pass the range checks below.
    if (isUnsetTimestamp(datagram, kReceiveOffset) || isUnsetTimestamp(datagram, kTransmitOffset))
        return std::nullopt;
    ReplyTimes times;
    times.receiveMs = readTimestampMs(datagram, kReceiveOffset);
    times.transmitMs = readTimestampMs(datagram, kTransmitOffset);
    if (!std::isfinite(times.receiveMs) || !std::isfinite(times.transmitMs) || times.receiveMs <= 0
        || times.transmitMs <= 0 || times.transmitMs < times.receiveMs)
        return std::nullopt;
    return times;
}

// Assumes equal travel time both ways. With t1 = 1000, T2 = 1540, T3 = 1550 and t4 = 1100 the
// round trip is 100 - 10 = 90, the offset (540 + 450) / 2 = 495 and the result 1595.
std::optional<qint64> networkTimeMs(qint64 t1Ms, const ReplyTimes& reply, qint64 t4Ms) {
    const double t1 = double(t1Ms);
    const double t4 = double(t4Ms);
    const double roundTrip = (t4 - t1) - (reply.transmitMs - reply.receiveMs);
    // Written as a negated range so that NaN, which fails every comparison, is rejected too.
    if (!(roundTrip >= kMinRoundTripMs && roundTrip <= kMaxRoundTripMs))
        return std::nullopt;
    const double networkTime = t4 + ((reply.receiveMs - t1) + (reply.transmitMs - t4)) / 2.0;
    return qint64(std::llround(networkTime));
}

}  // namespace ntp

namespace {

constexpr int kResyncIntervalMs = 30 * 60 * 1000;
constexpr int kResponseTimeoutMs = 1600;
// Covers the host lookup and all addresses together, so at 1600 ms each there is time for about
// five silent addresses.
constexpr int kAttemptTimeoutMs = 8000;

}  // namespace

struct NetworkTimeClock::Impl {
    QTimeZone timeZone = QTimeZone::systemTimeZone();
    QString host;
    quint16 port = NetworkTimeClock::kDefaultPort;
    QUdpSocket* socket = nullptr;
    QTimer* resyncTimer = nullptr;
    QTimer* responseTimer = nullptr;
    QTimer* attemptTimer = nullptr;
    QList<QHostAddress> addresses;
    // Stands before the first address, since requestNextAddress() advances it before use.
    qsizetype addressIndex = -1;
    QHostAddress currentAddress;
    QByteArray expectedOrigin;
    qint64 requestTimeMs = 0;
    int lookupId = -1;
    bool synchronizationInProgress = false;
    bool networkSynchronized = false;
    QDateTime referenceTime;
    QElapsedTimer sinceReference;

    void abortLookup() {
        if (lookupId != -1)
            QHostInfo::abortHostLookup(lookupId);
        lookupId = -1;
    }
};

NetworkTimeClock::NetworkTimeClock(QObject* parent)
    : NetworkTimeClock(QString::fromLatin1(kDefaultHost), kDefaultPort, parent) {}

NetworkTimeClock::NetworkTimeClock(const QString& host, quint16 port, QObject* parent)
    : QObject(parent), d(std::make_unique<Impl>()) {
    d->host = host;
    d->port = port;
    d->socket = new QUdpSocket(this);
    d->resyncTimer = new QTimer(this);
    d->responseTimer = new QTimer(this);
    d->attemptTimer = new QTimer(this);
    d->responseTimer->setSingleShot(true);
    d->attemptTimer->setSingleShot(true);
    d->resyncTimer->setInterval(kResyncIntervalMs);
    d->resyncTimer->start();
    connect(d->resyncTimer, &QTimer::timeout, this, &NetworkTimeClock::synchronize);
    connect(d->responseTimer, &QTimer::timeout, this, &NetworkTimeClock::handleResponseTimeout);
    connect(d->attemptTimer, &QTimer::timeout, this,
            &NetworkTimeClock::finishAttemptWithoutNetworkTime);
    connect(d->socket, &QUdpSocket::readyRead, this, &NetworkTimeClock::readPendingDatagrams);
    // Deferred to the event loop, so the creator can connect to the signals before the first
    // attempt starts.
    QTimer::singleShot(0, this, &NetworkTimeClock::synchronize);
}

NetworkTimeClock::~NetworkTimeClock() {
    d->abortLookup();
}

QDateTime NetworkTimeClock::currentLocalDateTime() const {
    // The reference is kept in UTC and the zone applied only here, so a zone change needs no new
    // synchronisation.
    if (d->networkSynchronized && d->sinceReference.isValid())
        return d->referenceTime.addMSecs(d->sinceReference.elapsed()).toTimeZone(d->timeZone);
    return QDateTime::currentDateTimeUtc().toTimeZone(d->timeZone);
}

void NetworkTimeClock::setTimeZone(const QTimeZone& zone) {
    d->timeZone = zone.isValid() ? zone : QTimeZone::systemTimeZone();
}

QTimeZone NetworkTimeClock::timeZone() const {
    return d->timeZone;
}

bool NetworkTimeClock::isNetworkSynchronized() const {
    return d->networkSynchronized;
}

bool NetworkTimeClock::isSynchronizationInProgress() const {
    return d->synchronizationInProgress;
}

void NetworkTimeClock::synchronize() {
    if (d->synchronizationInProgress)
        return;
    // Set before the signal goes out, so a slot that calls synchronize() again returns at once.
    d->synchronizationInProgress = true;
    d->addresses.clear();
    d->addressIndex = -1;
    d->currentAddress.clear();
    d->expectedOrigin.clear();
    d->socket->close();
    d->attemptTimer->start(kAttemptTimeoutMs);
    Q_EMIT synchronizationStarted();

    QHostAddress literal;
    if (literal.setAddress(d->host)) {
        d->addresses.append(literal);
        requestNextAddress();
        return;
    }
    d->lookupId = QHostInfo::lookupHost(d->host, this, &NetworkTimeClock::handleHostLookup);
}

void NetworkTimeClock::handleHostLookup(const QHostInfo& info) {
    d->lookupId = -1;
    if (!d->synchronizationInProgress)
        return;
    if (info.error() != QHostInfo::NoError) {
        finishAttemptWithoutNetworkTime();
        return;
    }
    const QList<QHostAddress> found = info.addresses();
    // Puts IPv4 addresses ahead of IPv6 ones, keeping the resolver's order within each family and
    // dropping duplicates.
    for (const auto protocol : {QAbstractSocket::IPv4Protocol, QAbstractSocket::IPv6Protocol}) {
        for (const QHostAddress& address : found) {
            if (address.protocol() == protocol && !d->addresses.contains(address))
                d->addresses.append(address);
        }
    }
    if (d->addresses.isEmpty()) {
        finishAttemptWithoutNetworkTime();
        return;
    }
    requestNextAddress();
}

void NetworkTimeClock::requestNextAddress() {
    // A send that fails outright moves on at once; a loop keeps that from recursing.
    for (;;) {
        // Otherwise the previous address's timeout could cut short the wait for the next one.
        d->responseTimer->stop();
        ++d->addressIndex;
        if (!d->synchronizationInProgress)
            return;
        if (d->addressIndex >= d->addresses.size()) {
            finishAttemptWithoutNetworkTime();
            return;
        }
        d->currentAddress = d->addresses.at(d->addressIndex);
        // Taken right before sending, because delay between this reading and the send would count
        // as travel time.
        d->requestTimeMs = QDateTime::currentMSecsSinceEpoch();
        const QByteArray request = ntp::buildRequest(d->requestTimeMs);
        d->expectedOrigin = request.mid(40, 8);
        if (d->socket->writeDatagram(request, d->currentAddress, d->port) == ntp::kPacketSize) {
            d->responseTimer->start(kResponseTimeoutMs);
            return;
        }
    }
}

void NetworkTimeClock::handleResponseTimeout() {
    if (d->synchronizationInProgress)
        requestNextAddress();
}

void NetworkTimeClock::finishAttemptWithoutNetworkTime() {
    if (!d->synchronizationInProgress)
        return;
    d->abortLookup();
    d->responseTimer->stop();
    d->attemptTimer->stop();
    d->socket->close();
    // Cleared before the signal, so a connected slot may start a new attempt. The synchronised
    // flag is not touched: an earlier network time stays in use.
    d->synchronizationInProgress = false;
    Q_EMIT synchronizationFinished(false);
}

void NetworkTimeClock::readPendingDatagrams() {
    while (d->socket->hasPendingDatagrams()) {
        const QNetworkDatagram datagram = d->socket->receiveDatagram();
        if (!datagram.isValid() || !d->synchronizationInProgress)
            continue;
        // The tolerant comparison treats an IPv4 address and its IPv6-mapped form as the same
        // sender.
        if (!datagram.senderAddress().isEqual(d->currentAddress, QHostAddress::TolerantConversion)
            || datagram.senderPort() != int(d->port))
            continue;
        const std::optional<ntp::ReplyTimes> reply =
            ntp::readReply(datagram.data(), d->expectedOrigin);
        // A rejected datagram does not end the wait; the response timer keeps running and a valid
        // reply can still follow.
        if (!reply)
            continue;
        const qint64 t4 = QDateTime::currentMSecsSinceEpoch();
        const std::optional<qint64> networkTime = ntp::networkTimeMs(d->requestTimeMs, *reply, t4);
        if (!networkTime)
            continue;
        finishSynchronization(QDateTime::fromMSecsSinceEpoch(*networkTime, Qt::UTC));
        return;
    }
}

void NetworkTimeClock::finishSynchronization(const QDateTime& networkTime) {
    d->responseTimer->stop();
    d->attemptTimer->stop();
    d->socket->close();
    d->synchronizationInProgress = false;
    // Reference and elapsed timer are set together and before the signals, so a slot that asks for
    // the time gets the corrected one.
    d->referenceTime = networkTime;
    d->sinceReference.start();
    // Announced on the first success only, as nothing resets the flag; later successes just move
    // the reference.
    if (!d->networkSynchronized) {
        d->networkSynchronized = true;
        Q_EMIT networkSynchronizationChanged(true);
    }
    Q_EMIT synchronizationFinished(true);
}

}  // namespace tavrin
