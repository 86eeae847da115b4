/*
 * Exercises the program's update path from end to end: comparing version strings, parsing the
 * update catalog, the network check with its daily activity notice, and the window that shows
 * results or holds them back while the program is busy. The pure functions are fed from data rows,
 * while the checker runs real exchanges with loopback servers: an in-process one driven by a
 * table, python3's http.server and openssl s_server. Checker results arrive through a callback
 * once the event loop runs, so tests collect them in a list and wait. Setup creates a test CA and
 * adds it to the process-wide TLS defaults, which the HTTPS tests depend on. The settings file and
 * the application proxy are shared state too, and are reset after each test.
 */
#include "addons/addon_catalog.h"
#include "common/tavrin_test.h"
#include "main_window/update_notification.h"
#include "playlist/playlist_model.h"

#include <QDate>
#include <QDateTime>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMap>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>

using tavrin::UpdateCheckStatus;
using tavrin::UpdateRelease;

// QTest::addColumn and QFETCH pass values through Qt's meta-type system, so the enum must be
// declared to it before it can be a column type. The macro has to stand at global scope, outside
// the namespace below.
Q_DECLARE_METATYPE(UpdateCheckStatus)

namespace {

// Serves both as the key in the catalogs built here and as the platform id given to the parser and
// the target. The two must be equal for a release to be found.
const QString kLinux = QStringLiteral("linux-x64");

// Builds one release entry. The default arguments form an entry that the parser accepts, so a
// rejection row can change a single field and know that this field is the cause.
QJsonObject release(const QString& version, const QString& publishedAt = "2024-05-01",
                    const QJsonArray& ja = {QStringLiteral("修正")},
                    const QJsonArray& en = {QStringLiteral("Fixes")}) {
    return QJsonObject{{"version", version},
                       {"publishedAt", publishedAt},
                       {"notes", QJsonObject{{"ja", ja}, {"en", en}}}};
}

// Builds the part of the catalog that belongs to one platform. A null version leaves its key out,
// while an empty one is written as "".
QJsonObject platformObject(const QString& stable, const QString& preview,
                           const QJsonArray& releases) {
    QJsonObject object{{"releases", releases}};
    // isNull, not isEmpty: passing {} omits the key, but "" must reach the parser, which the row
    // "neither stable nor preview" depends on.
    if (!stable.isNull())
        object.insert("stable", stable);
    if (!preview.isNull())
        object.insert("preview", preview);
    return object;
}

// The document names a single platform, so parsing it for another id gives a valid catalog that is
// not published for that id. The "platform unavailable" row is built this way.
QByteArray catalogFor(const QString& platform, const QJsonObject& platformObject) {
    return QJsonDocument(QJsonObject{{"schemaVersion", 1},
                                     {"platforms", QJsonObject{{platform, platformObject}}}})
        .toJson(QJsonDocument::Compact);
}

// The stable release comes first. A preview, if given, adds a second release with a later date and
// notes of its own, and both version keys refer to entries that exist in the list.
QByteArray linuxCatalog(const QString& stable, const QString& preview = QString()) {
    QJsonArray releases{release(stable)};
    if (!preview.isEmpty())
        releases.append(release(preview, "2024-06-01", {"試験"}, {"Preview <b>bold</b>"}));
    return catalogFor(kLinux, platformObject(stable, preview, releases));
}

// Assembled from parts so that the host comes from the same function the program uses; the tests
// then follow if that host changes.
QUrl official(const QString& path) {
    QUrl url;
    url.setScheme("https");
    url.setHost(tavrin::addons::officialUpdateHost());
    url.setPath(path);
    return url;
}

// A small HTTP/1.1 server on loopback, plain or TLS, answering each path from a table and
// recording every request. Every answer closes its connection.
class WebServer : public QObject {
public:
    // Filled by position in the tests, in the order status, body, location, sendOnly, so a new
    // field belongs at the end.
    struct Answer {
        int status = 200;
        QByteArray body;
        QByteArray location;
        // When set, only this many bytes of the body are sent and the connection stays open.
        qsizetype sendOnly = -1;
    };
    // One request as received, stored once its header and body are complete.
    struct Request {
        QByteArray method;
        QByteArray path;
        // Names are stored in lower case, so look them up as "accept" or "content-type".
        QMap<QByteArray, QByteArray> headers;
        QByteArray body;
    };

    // Without a TLS configuration the server speaks plain HTTP; with one, the same request
    // handling runs on decrypted sockets, since a QSslSocket is also a QTcpSocket.
    explicit WebServer(const QSslConfiguration* tls = nullptr) {
        if (tls) {
            auto* server = new QSslServer(this);
            server->setSslConfiguration(*tls);
            server_ = server;
        } else {
            server_ = new QTcpServer(this);
        }
        // QSslServer queues a socket after its TLS handshake, which is later than newConnection.
        // This signal comes when the socket is in the queue, so the loop finds it in both modes.
        connect(server_, &QTcpServer::pendingConnectionAvailable, this, [this] {
            while (QTcpSocket* socket = server_->nextPendingConnection())
                serve(socket);
        });
        // No port is given, so the system picks a free one and port() can be used as soon as the
        // constructor returns.
        server_->listen(QHostAddress::LocalHost);
    }

    quint16 port() const { return server_->serverPort(); }
    // Uses the numeric address because the server listens on IPv4 loopback; the name localhost
    // could resolve to ::1 first.
    QUrl url(const QString& path, const QString& scheme = "http") const {
        return QUrl(QStringLiteral("%1://127.0.0.1:%2%3").arg(scheme).arg(port()).arg(path));
    }

    // Looked up when an answer is sent, not when the request arrives, so a test can change an
    // entry between two checks. A path without an entry gets a 404.
    QMap<QByteArray, Answer> answers;
    // In order of arrival. An entry is added before the answer goes out, so a test can wait here
    // for a request that is still being held.
    QList<Request> requests;
    // While set, answers wait until release() is called.
    bool hold = false;

    void release() {
        hold = false;
        const auto waiting = held_;
        // The list is copied and emptied before anything is sent, so a second release() cannot
        // answer the same socket again.
        held_.clear();
        // A client that gave up in the meantime, as the checker does in catalogTimeLimit, may
        // already have had its socket deleted. The QPointer is then null and the entry is skipped.
        for (const auto& [socket, path] : waiting)
            if (socket)
                answer(socket, path);
    }

    // The method is enough to tell the checker's two kinds of request apart: the catalog is
    // fetched with GET and the activity notice is sent with POST.
    int count(const QByteArray& method) const {
        int n = 0;
        for (const Request& request : requests)
            n += request.method == method;
        return n;
    }

private:
    // TCP may deliver a request in pieces, so bytes are gathered per socket and parsing starts
    // over on each arrival until the header and the announced body are both complete.
    void serve(QTcpSocket* socket) {
        auto* buffer = new QByteArray;
        connect(socket, &QObject::destroyed, this, [buffer] { delete buffer; });
        // This deletion is also what turns the QPointer in held_ null after a client has gone.
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket, buffer] {
            *buffer += socket->readAll();
            // A blank line ends the header. Without it the slot returns and keeps the bytes for
            // the next arrival.
            const qsizetype end = buffer->indexOf("\r\n\r\n");
            if (end < 0)
                return;
            Request request;
            const QList<QByteArray> lines = buffer->left(end).split('\n');
            // Splitting at line feeds leaves a carriage return on each line, which trimmed()
            // removes: "GET /a HTTP/1.1" becomes GET, /a and HTTP/1.1. value() gives an empty
            // string for a missing part instead of failing.
            const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
            request.method = first.value(0);
            request.path = first.value(1);
            for (qsizetype i = 1; i < lines.size(); ++i) {
                const qsizetype colon = lines[i].indexOf(':');
                if (colon > 0)
                    request.headers.insert(lines[i].left(colon).trimmed().toLower(),
                                           lines[i].mid(colon + 1).trimmed());
            }
            // A missing header gives an empty value, which converts to 0, so a GET is complete as
            // soon as its header is.
            const int length = request.headers.value("content-length").toInt();
            // The 4 is the length of the blank-line marker. With the marker at offset 200 and the
            // 19-byte body {"version":"1.0.0"}, the request is complete at 223 bytes.
            if (buffer->size() < end + 4 + length)
                return;
            request.body = buffer->mid(end + 4, length);
            buffer->clear();
            requests.append(request);
            // The request is already recorded at this point, so holding delays the answer but not
            // what a test sees in requests.
            if (hold)
                held_.append({QPointer<QTcpSocket>(socket), request.path});
            else
                answer(socket, request.path);
        });
    }

    // Writes a status line, the headers and the body for one path. The reason phrase is a plain X,
    // because clients go by the number.
    void answer(QTcpSocket* socket, const QByteArray& path) {
        const Answer a = answers.value(path, Answer{404, "missing", {}});
        QByteArray head = "HTTP/1.1 " + QByteArray::number(a.status) + " X\r\n";
        if (!a.location.isEmpty())
            head += "Location: " + a.location + "\r\n";
        // A 204 has no body by definition, so neither the body headers nor the body are sent for
        // it.
        if (a.status != 204)
            head += "Content-Type: application/json\r\nContent-Length: "
                    + QByteArray::number(a.body.size()) + "\r\n";
        head += "Connection: close\r\n\r\n";
        socket->write(head);
        // Content-Length has announced the whole body, so after this shortened one the client
        // still expects more. Returning without closing leaves the reply open until the client
        // ends it.
        if (a.sendOnly >= 0) {
            socket->write(a.body.left(a.sendOnly));
            return;
        }
        if (a.status != 204)
            socket->write(a.body);
        // The socket closes after the bytes already written have gone out, so the answer is not
        // cut short.
        socket->disconnectFromHost();
    }

    QTcpServer* server_ = nullptr;
    // Sockets with their request paths, in order of arrival, filled while hold is set. QPointer is
    // used because a client may disconnect before release().
    QList<std::pair<QPointer<QTcpSocket>, QByteArray>> held_;
};

// An HTTP CONNECT proxy that tunnels every request, whatever host it names, to one local port.
class TunnelProxy : public QObject {
public:
    // The target port is fixed here, so the server behind the proxy must already be listening when
    // the proxy is built.
    explicit TunnelProxy(quint16 targetPort) : targetPort_(targetPort) {
        connect(&server_, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* client = server_.nextPendingConnection())
                tunnel(client);
        });
        server_.listen(QHostAddress::LocalHost);
    }
    quint16 port() const { return server_.serverPort(); }
    // The host and port of each CONNECT line as the client wrote them. It shows which host the
    // program meant to reach, although the tunnel leads to loopback.
    QList<QByteArray> targets;

private:
    // Works in two phases: first the client's bytes are collected as the CONNECT header, then,
    // once the upstream socket is connected, they are passed on as they are. TLS runs through the
    // tunnel unread, so the certificate the client checks is the one from the server behind it.
    void tunnel(QTcpSocket* client) {
        // A child of the client socket, so the two ends of a tunnel are deleted together.
        auto* upstream = new QTcpSocket(client);
        auto* head = new QByteArray;
        connect(client, &QObject::destroyed, this, [head] { delete head; });
        connect(client, &QTcpSocket::readyRead, this, [this, client, upstream, head] {
            // The upstream state separates the phases: once it is connected, whatever the client
            // sends belongs to the tunnel.
            if (upstream->state() == QAbstractSocket::ConnectedState) {
                upstream->write(client->readAll());
                return;
            }
            *head += client->readAll();
            const qsizetype end = head->indexOf("\r\n\r\n");
            if (end < 0)
                return;
            // From "CONNECT example.org:443 HTTP/1.1" this keeps the second word, example.org:443.
            targets.append(head->left(head->indexOf("\r\n")).split(' ').value(1));
            // The client is told that the tunnel stands only after upstream has connected. Bytes
            // that followed the CONNECT header go first, so none of the TLS handshake is lost.
            connect(upstream, &QTcpSocket::connected, client, [client, upstream, head, end] {
                client->write("HTTP/1.1 200 Connection established\r\n\r\n");
                upstream->write(head->mid(end + 4));
            });
            upstream->connectToHost(QHostAddress::LocalHost, targetPort_);
        });
        connect(upstream, &QTcpSocket::readyRead, client,
                [client, upstream] { client->write(upstream->readAll()); });
        // An end on the server side is passed to the client, whose own disconnect then deletes
        // both sockets.
        connect(upstream, &QTcpSocket::disconnected, client,
                [client] { client->disconnectFromHost(); });
        connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
    }

    QTcpServer server_;
    quint16 targetPort_;
};

// python3's http.server on loopback, serving a folder, with one path that answers 302. Its
// request log (one line per request, with the Accept header; no error lines) is the record of
// what reached it.
class PythonWebServer {
public:
    // The script serves until it is killed. Waiting for its end keeps the process from outliving
    // the test that started it.
    ~PythonWebServer() {
        process_.kill();
        process_.waitForFinished();
    }

    // Starts python3 in the given folder and returns once it has printed its port. Returns false
    // if it ends or stays silent for 30 seconds, after logging what it printed.
    bool start(const QString& root) {
        // http.server prints its ready line on standard output, while this handler logs to
        // standard error, so start() and log() read separate channels. int(code) prints a plain
        // number, because http.server passes an enum value whose text form can be a name.
        static const char script[] = R"(
import http.server, sys
class Handler(http.server.SimpleHTTPRequestHandler):
    def do_GET(self):
        if self.path == '/tavrin/moved.json':
            self.send_response(302)
            self.send_header('Location', '/tavrin/updates.json')
            self.send_header('Content-Length', '0')
            self.end_headers()
            return
        super().do_GET()
    def log_error(self, *args):
        pass
    def log_request(self, code='-', size='-'):
        code = int(code) if isinstance(code, int) else code
        sys.stderr.write('%s %s %s accept=%s\n' % (self.command, self.path, code,
                                                  self.headers.get('Accept')))
http.server.test(HandlerClass=Handler, port=0, bind='127.0.0.1')
)";
        process_.setWorkingDirectory(root);
        // With -u the output is not buffered; otherwise the ready line could stay inside Python,
        // as it writes to a pipe and not to a terminal.
        process_.start("python3", {"-u", "-c", QString::fromLatin1(script)});
        static const QRegularExpression serving(QStringLiteral("port (\\d+)"));
        QByteArray output;
        while (process_.waitForReadyRead(30000)) {
            output += process_.readAllStandardOutput();
            const QRegularExpressionMatch match = serving.match(QString::fromLatin1(output));
            if (match.hasMatch()) {
                port_ = match.captured(1).toUShort();
                return true;
            }
        }
        qWarning() << output << process_.readAllStandardError();
        return false;
    }

    QUrl url(const QString& path) const {
        return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port_).arg(path));
    }

    // The log lines read so far.
    QStringList log() {
        // Reading takes the bytes out of the process channel, so they are kept in log_ and the
        // whole text is split again. A line that was cut at the end is thereby completed by a
        // later call.
        log_ += process_.readAllStandardError();
        QStringList lines = QString::fromUtf8(log_).split('\n', Qt::SkipEmptyParts);
        return lines;
    }

private:
    QProcess process_;
    quint16 port_ = 0;
    QByteArray log_;
};

// One report of the checker's callback, with its arguments in the same order. release holds a
// value when the status is UpdateAvailable.
struct Result {
    bool manual;
    UpdateCheckStatus status;
    std::optional<UpdateRelease> release;
};

}  // namespace

// The class is declared in a source file, so its Q_OBJECT code comes from the .moc file included
// at the end.
class TestUpdateNotification : public QObject {
    Q_OBJECT

public Q_SLOTS:
    // QDesktopServices calls this by name as the handler for a URL scheme. It is public because
    // QtTest runs private slots as tests.
    void openUrl(const QUrl& url) { openedUrls_.append(url); }

private Q_SLOTS:
    void initTestCase();
    void cleanup();

    void semVerOrder_data();
    void semVerOrder();
    void invalidVersions_data();
    void invalidVersions();

    void rejectedCatalogs_data();
    void rejectedCatalogs();
    void catalogPlatforms();
    void newerUpdateChoice_data();
    void newerUpdateChoice();
    void officialUrls_data();
    void officialUrls();

    void checkerAgainstHttpServer_data();
    void checkerAgainstHttpServer();
    void checkerStatuses_data();
    void checkerStatuses();
    void checkerOverHttps();
    void oversizedBody();
    void catalogTimeLimit();
    void manualJoinsAutomatic();
    void automaticChecksSwitchedOff();
    void unusableTargetAsksNobody();

    void activityNotice();
    void activityNoticeConditions_data();
    void activityNoticeConditions();

    void windowStatuses_data();
    void windowStatuses();
    void windowLanguageAndMarkup();
    void pendingResultWaitsForIdleProgram();
    void laterResultReplacesPending();
    void pendingResultFollowsPlaylist();

private:
    bool makeCertificates();
    void writeSetting(const QString& key, const QVariant& value);
    QVariant setting(const QString& key);
    tavrin::UpdateTarget linuxTarget(const QUrl& catalogUrl) const;
    bool startPythonServer(PythonWebServer* server, const QByteArray& catalog);
    QStringList settledLog(PythonWebServer* server);

    // The file the program code uses for its settings during the tests; writeSetting() and
    // setting() open the same one.
    QString settingsFile_;
    QString certificateDir_;
    // The server's certificate and key for a WebServer in TLS mode. Valid after makeCertificates()
    // has succeeded.
    QSslConfiguration serverTls_;
    QList<QSslCertificate> clientCa_;
    // Filled by openUrl(). The same object serves every data row, so the list has to be cleared
    // before it is used.
    QList<QUrl> openedUrls_;
};

// Runs once, before the tests. If the certificates cannot be made, the failure here stops the
// whole class, as the TLS tests could not work.
void TestUpdateNotification::initTestCase() {
    settingsFile_ = tavrin::test::scratchDirectory() + "/update-user.ini";
    // Redirects the program's settings into the scratch folder, so the tests can steer the checker
    // and read back what it stores without touching a user's own settings.
    qApp->setProperty("tavrin.settingsFile", settingsFile_);
    QVERIFY(makeCertificates());
}

// Runs after each test and each data row. Without the settings file automatic checks are on, which
// the tests calling check(false) rely on. The proxy is reset because the one a test set up ends
// with that test.
void TestUpdateNotification::cleanup() {
    QFile::remove(settingsFile_);
    QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
}

// Creates a CA, then a server key and signing request, then the server certificate signed by that
// CA. The order is fixed, as each step reads files the earlier ones wrote.
bool TestUpdateNotification::makeCertificates() {
    certificateDir_ = tavrin::test::scratchDirectory() + "/update-tls";
    QDir().mkpath(certificateDir_);
    // False if openssl is missing, runs longer than 30 seconds or reports an error. The relative
    // file names in the arguments resolve inside certificateDir_.
    const auto run = [this](const QStringList& arguments) {
        QProcess process;
        process.setWorkingDirectory(certificateDir_);
        process.start("openssl", arguments);
        return process.waitForFinished(30000) && process.exitCode() == 0;
    };
    QFile ext(certificateDir_ + "/ext.cnf");
    if (!ext.open(QIODevice::WriteOnly))
        return false;
    ext.write("subjectAltName=DNS:" + tavrin::addons::officialUpdateHost().toLatin1()
              + ",IP:127.0.0.1\n");
    // Closing writes the buffered text to disk, where the signing step reads it.
    ext.close();
    // -nodes leaves the keys unencrypted, so openssl asks for no passphrase and the key file can
    // be loaded below as it is. The key type has to match QSsl::Ec there.
    const QStringList ec{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    // The || chain stops at the first step that fails, so no step runs on files that were not
    // written.
    if (!run(QStringList{"req", "-x509"} + ec
             + QStringList{"-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj",
                           "/CN=Update Test CA"})
        || !run(QStringList{"req", "-new"} + ec
                + QStringList{"-keyout", "server.key", "-out", "server.csr", "-subj",
                              "/CN=update test server"})
        || !run({"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                 "-CAcreateserial", "-days", "2", "-extfile", "ext.cnf", "-out", "server.pem"}))
        return false;
    clientCa_ = QSslCertificate::fromPath(certificateDir_ + "/ca.pem");
    const QList<QSslCertificate> chain = QSslCertificate::fromPath(certificateDir_ + "/server.pem");
    QFile keyFile(certificateDir_ + "/server.key");
    if (clientCa_.isEmpty() || chain.isEmpty() || !keyFile.open(QIODevice::ReadOnly))
        return false;
    serverTls_ = QSslConfiguration::defaultConfiguration();
    serverTls_.setLocalCertificate(chain.first());
    serverTls_.setPrivateKey(QSslKey(keyFile.readAll(), QSsl::Ec));
    // The server asks its clients for no certificate. The client's check of the server is a
    // separate setting and stays on.
    serverTls_.setPeerVerifyMode(QSslSocket::VerifyNone);
    QSslConfiguration client = QSslConfiguration::defaultConfiguration();
    client.addCaCertificates(clientCa_);
    // The default applies to requests that name no TLS configuration of their own, so the checker
    // accepts the test certificate without being told about it. serverTls_ was copied earlier and
    // does not contain the added CA.
    QSslConfiguration::setDefaultConfiguration(client);
    // QSslKey does not report a parse error; a key that could not be read is simply null.
    return !serverTls_.privateKey().isNull();
}

// sync() writes the value to disk at once rather than at some later point.
void TestUpdateNotification::writeSetting(const QString& key, const QVariant& value) {
    QSettings settings(settingsFile_, QSettings::IniFormat);
    settings.setValue(key, value);
    settings.sync();
}

// An absent key gives an invalid QVariant, which activityNotice uses to show that nothing was
// stored.
QVariant TestUpdateNotification::setting(const QString& key) {
    return QSettings(settingsFile_, QSettings::IniFormat).value(key);
}

// The catalog may come from a loopback address, but the download page has to be the official one:
// with a foreign page the checker asks nobody, as unusableTargetAsksNobody shows.
tavrin::UpdateTarget TestUpdateNotification::linuxTarget(const QUrl& catalogUrl) const {
    return {kLinux, catalogUrl, official("/tavrin/download/linux/index.html")};
}

// Puts the catalog where the path /tavrin/updates.json will find it and starts the server on that
// folder.
bool TestUpdateNotification::startPythonServer(PythonWebServer* server, const QByteArray& catalog) {
    const QString root = tavrin::test::scratchDirectory() + "/update-python-www";
    // Clears what an earlier row left, so the server cannot hand out an old catalog.
    QDir(root).removeRecursively();
    QFile file(root + "/tavrin/updates.json");
    // The folder must exist before the file can be opened for writing, and || evaluates the two in
    // that order.
    if (!QDir().mkpath(root + "/tavrin") || !file.open(QIODevice::WriteOnly))
        return false;
    file.write(catalog);
    // Closed before the start so that the server reads a complete file.
    file.close();
    return server->start(root);
}

// The server's log once every earlier request is in it: a probe of our own goes last, and its
// line marks the end.
QStringList TestUpdateNotification::settledLog(PythonWebServer* server) {
    QNetworkAccessManager network;
    QNetworkReply* probe = network.get(QNetworkRequest(server->url("/probe")));
    // A reply finishes through the event loop, not inside get(), so a spy attached here does not
    // miss the signal.
    QSignalSpy done(probe, &QNetworkReply::finished);
    if (!done.wait(30000))
        return {"probe failed"};
    probe->deleteLater();
    QStringList lines;
    // The reply and the log line travel through different channels, so the line may come after the
    // reply is finished. There is no file called probe, but the 404 is logged as well.
    if (!QTest::qWaitFor([&] { return (lines = server->log()).filter("GET /probe ").size() == 1; },
                         30000))
        return {"no probe in the log"};
    // Leaves just the requests of the code under test, so callers can compare the whole list.
    lines.removeIf([](const QString& line) { return line.contains("GET /probe "); });
    return lines;
}

// ---- versions -------------------------------------------------------------------------------

void TestUpdateNotification::semVerOrder_data() {
    QTest::addColumn<QString>("lower");
    QTest::addColumn<QString>("higher");
    // Ordered from lowest to highest. Neighbours are paired, so these eight versions give seven
    // rows.
    const QStringList chain{"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                            "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0"};
    for (int i = 0; i + 1 < chain.size(); ++i)
        QTest::addRow("%s<%s", qPrintable(chain[i]), qPrintable(chain[i + 1]))
            << chain[i] << chain[i + 1];
    // Both numbers are too long for a 64-bit integer, and as plain text the longer one, starting
    // with 1, would sort first. Digit strings of this size have to be compared by length before
    // content.
    QTest::newRow("21 against 22 digits") << "1.0.0-alpha.999999999999999999999"
                                          << "1.0.0-alpha.1000000000000000000000";
    QTest::newRow("long core numbers") << "99999999999999999999999.0.0"
                                       << "100000000000000000000000.0.0";
    // An identifier of digits ranks below one with letters, although the character 0 comes before
    // 9.
    QTest::newRow("numeric below text") << "1.0.0-9"
                                        << "1.0.0-0a";
    // Upper case B has a lower character code than b, so a comparison that ignores case would call
    // these equal.
    QTest::newRow("case-sensitive text") << "1.0.0-Beta"
                                         << "1.0.0-beta";
    // 10 is greater than 9 as a number, while a text comparison would put 1.10.0 first.
    QTest::newRow("minor decides") << "1.9.9"
                                   << "1.10.0";
}

// Checks both directions and equality. The result has to be exactly -1, 0 or 1, wrapped in an
// optional that is empty for an invalid version.
void TestUpdateNotification::semVerOrder() {
    QFETCH(QString, lower);
    QFETCH(QString, higher);
    QCOMPARE(tavrin::compareSemVer(lower, higher), std::optional<int>(-1));
    QCOMPARE(tavrin::compareSemVer(higher, lower), std::optional<int>(1));
    QCOMPARE(tavrin::compareSemVer(lower, lower), std::optional<int>(0));
}

void TestUpdateNotification::invalidVersions_data() {
    QTest::addColumn<QString>("version");
    QTest::addColumn<bool>("valid");
    QTest::newRow("leading zero") << "01.0.0" << false;
    QTest::newRow("two parts") << "1.0" << false;
    QTest::newRow("numeric identifier with zero") << "1.0.0-01" << false;
    QTest::newRow("129 characters") << "1.0.0-" + QString(123, 'a') << false;
    // The prefix has 6 characters, so the length is 6 + 32 + 1 + 32 + 1 + 32 + 1 + 23 = 128. The
    // text is split at dots because a single identifier may have at most 32 characters.
    QTest::newRow("128 characters") << "1.0.0-" + QString(32, 'a') + "." + QString(32, 'b') + "."
                                           + QString(32, 'c') + "." + QString(23, 'd')
                                    << true;
    QTest::newRow("33-character identifier") << "1.0.0-" + QString(33, 'x') << false;
    QTest::newRow("32-character identifier") << "1.0.0-" + QString(32, 'x') << true;
    // The ban on leading zeros concerns identifiers made of digits alone, so 0a passes while 01
    // above does not.
    QTest::newRow("0a is text") << "1.0.0-0a" << true;
    QTest::newRow("empty identifier") << "1.0.0-alpha..1" << false;
    QTest::newRow("development tag") << "dev-build" << false;
    // In a regular expression, $ also matches before a final line feed, so a pattern that ends
    // with it would let this version through.
    QTest::newRow("trailing newline") << "1.0.0\n" << false;
    QTest::newRow("build metadata") << "1.0.0+20240101.sha-1" << true;
}

void TestUpdateNotification::invalidVersions() {
    QFETCH(QString, version);
    QFETCH(bool, valid);
    QCOMPARE(tavrin::compareSemVer(version, version).has_value(), valid);
    // One invalid operand is enough to leave the result empty, even when the other side is a
    // proper version.
    QCOMPARE(tavrin::compareSemVer(version, "1.0.0").has_value(), valid);
    if (!valid)
        return;
    // Build metadata is allowed in a version but plays no part in the order, so +a and +b compare
    // as equal.
    QCOMPARE(tavrin::compareSemVer("1.0.0+a", "1.0.0+b"), std::optional<int>(0));
}

// ---- catalog --------------------------------------------------------------------------------

void TestUpdateNotification::rejectedCatalogs_data() {
    QTest::addColumn<QByteArray>("document");
    QJsonArray many;
    // The versions run from 1.0.0 to 1.0.100 and are all different, and the stable 1.0.0 is among
    // them, so the number of entries is what gets the catalog refused.
    for (int i = 0; i < 101; ++i)
        many.append(release(QStringLiteral("1.0.%1").arg(i)));
    QJsonArray thirtyOne;
    for (int i = 0; i < 31; ++i)
        thirtyOne.append("n");
    // Takes the stable version from the release itself, so the reference between the two holds and
    // the content of the entry is what the parser judges.
    const auto one = [](const QJsonObject& r) {
        return catalogFor(kLinux, platformObject(r.value("version").toString(), {}, {r}));
    };
    QTest::newRow("101 releases") << catalogFor(kLinux, platformObject("1.0.0", {}, many));
    QTest::newRow("duplicate version")
        << catalogFor(kLinux, platformObject("1.0.0", {}, {release("1.0.0"), release("1.0.0")}));
    QTest::newRow("31 ja notes") << one(release("1.0.0", "2024-01-01", thirtyOne));
    QTest::newRow("1001-character note")
        << one(release("1.0.0", "2024-01-01", {"ok"}, {QString(1001, 'e')}));
    QTest::newRow("blank note") << one(release("1.0.0", "2024-01-01", {"   "}));
    QTest::newRow("empty en") << one(release("1.0.0", "2024-01-01", {"x"}, QJsonArray{}));
    QTest::newRow("note not a string") << one(release("1.0.0", "2024-01-01", {"x"}, {3}));
    // The release that stable names does exist here, so the refusal comes from its pre-release
    // suffix. The next row is the mirror case for preview.
    QTest::newRow("stable with pre-release")
        << catalogFor(kLinux, platformObject("2.0.0-rc.1", {}, {release("2.0.0-rc.1")}));
    QTest::newRow("preview without pre-release")
        << catalogFor(kLinux, platformObject({}, "2.0.0", {release("2.0.0")}));
    QTest::newRow("stable without release")
        << catalogFor(kLinux, platformObject("2.0.0", {}, {release("1.0.0")}));
    // The keys are present but empty, which counts as naming no version at all.
    QTest::newRow("neither stable nor preview")
        << catalogFor(kLinux, platformObject("", "", {release("1.0.0")}));
    QTest::newRow("date with trailing markup") << one(release("1.0.0", "2024-01-01<b>x</b>"));
    // 2023 is not a leap year. catalogPlatforms has the accepted counterpart, 2024-02-29.
    QTest::newRow("date not a day") << one(release("1.0.0", "2023-02-29"));
    QTest::newRow("date with line feed") << one(release("1.0.0", "2024-01-01\n"));
    QTest::newRow("date with time") << one(release("1.0.0", "2024-01-01T00:00:00"));
    QTest::newRow("invalid release version")
        << catalogFor(kLinux, platformObject("1.0.0", {}, {release("1.0.0"), release("1.0")}));
    QTest::newRow("schema 2") << QByteArray(R"({"schemaVersion":2,"platforms":{}})");
    QTest::newRow("schema as text") << QByteArray(R"({"schemaVersion":"1","platforms":{}})");
    QTest::newRow("platforms array") << QByteArray(R"({"schemaVersion":1,"platforms":[]})");
    QTest::newRow("platform not object")
        << QByteArray(R"({"schemaVersion":1,"platforms":{"linux-x64":3}})");
    QTest::newRow("root array") << QByteArray("[]");
    QTest::newRow("broken json") << QByteArray(R"({"schemaVersion":1,)");
    QByteArray padded = linuxCatalog("1.0.0");
    // Spaces after a JSON document are allowed, so size is its only flaw. A catalog of 200 bytes
    // gets 262,144 + 1 - 200 = 261,945 spaces.
    padded += QByteArray(tavrin::kMaxUpdateCatalogBytes + 1 - padded.size(), ' ');
    QTest::newRow("262145 bytes") << padded;
}

void TestUpdateNotification::rejectedCatalogs() {
    QFETCH(QByteArray, document);
    tavrin::UpdateCatalog catalog;
    // A marker value: a refused document must leave the caller's catalog as it was, so a failed
    // parse cannot leave it half filled.
    catalog.stableVersion = "untouched";
    QVERIFY(!tavrin::parseUpdateCatalog(document, &catalog, kLinux));
    QCOMPARE(catalog.stableVersion, QString("untouched"));
    // A valid document with nowhere to store the result is a failure too, not a crash.
    QVERIFY(!tavrin::parseUpdateCatalog(linuxCatalog("1.0.0"), nullptr, kLinux));
}

void TestUpdateNotification::catalogPlatforms() {
    // The root object serves Windows only; a missing platform is valid but unpublished.
    const QByteArray rootOnly =
        QJsonDocument(QJsonObject{{"schemaVersion", 1},
                                  {"stable", "2.1.0"},
                                  {"releases", QJsonArray{release("2.1.0", "2024-02-29",
                                                                  {"  日本語  "}, {" English "})}},
                                  {"platforms", QJsonObject{}}})
            .toJson();
    // The platforms object is empty here, so the values come from the root. The parser also fills
    // in the platform id, which the release entries do not carry.
    tavrin::UpdateCatalog windows;
    QVERIFY(tavrin::parseUpdateCatalog(rootOnly, &windows, "windows-x64"));
    QVERIFY(windows.published);
    QCOMPARE(windows.stableVersion, QString("2.1.0"));
    QCOMPARE(windows.releases.size(), 1);
    // Spaces around a note are removed, while the text itself is kept.
    QCOMPARE(windows.releases[0].notesJa, QStringList{"日本語"});
    QCOMPARE(windows.releases[0].notesEn, QStringList{"English"});
    QCOMPARE(windows.releases[0].platformId, QString("windows-x64"));
    QCOMPARE(windows.releases[0].publishedAt, QString("2024-02-29"));

    tavrin::UpdateCatalog linux;
    // A leftover value from an earlier use. Unlike a refused document, a valid one without this
    // platform has to clear it.
    linux.stableVersion = "old";
    QVERIFY(tavrin::parseUpdateCatalog(rootOnly, &linux, kLinux));
    QVERIFY(!linux.published);
    QVERIFY(linux.stableVersion.isEmpty());
    QVERIFY(linux.releases.isEmpty());

    const QByteArray macOnly =
        catalogFor("macos-arm64", platformObject("1.0.0", {}, {release("1.0.0")}));
    QVERIFY(tavrin::parseUpdateCatalog(macOnly, &linux, kLinux));
    QVERIFY(!linux.published);

    tavrin::UpdateCatalog both;
    QVERIFY(tavrin::parseUpdateCatalog(linuxCatalog("3.0.0", "3.1.0-beta.1"), &both, kLinux));
    QVERIFY(both.published);
    QCOMPARE(both.previewVersion, QString("3.1.0-beta.1"));
    QCOMPARE(both.releases.size(), 2);

    QByteArray exact = linuxCatalog("1.0.0");
    // Padded to exactly the size limit, which is still accepted; the last row of
    // rejectedCatalogs_data is one byte longer.
    exact += QByteArray(tavrin::kMaxUpdateCatalogBytes - exact.size(), ' ');
    QVERIFY(tavrin::parseUpdateCatalog(exact, &both, kLinux));
}

void TestUpdateNotification::newerUpdateChoice_data() {
    QTest::addColumn<QString>("stable");
    QTest::addColumn<QString>("preview");
    QTest::addColumn<QString>("running");
    // An empty value in this column means that no update is offered.
    QTest::addColumn<QString>("offered");
    QTest::newRow("pre-release build gets newer preview") << "3.0.0"
                                                          << "3.1.0-beta.1"
                                                          << "3.0.0-beta.2"
                                                          << "3.1.0-beta.1";
    // 3.1.0-beta.1 is higher than the running 3.0.0, but previews are offered only to builds that
    // are pre-releases themselves.
    QTest::newRow("release build gets no preview") << "3.0.0"
                                                   << "3.1.0-beta.1"
                                                   << "3.0.0"
                                                   << "";
    QTest::newRow("release build gets stable") << "3.0.0"
                                               << "3.1.0-beta.1"
                                               << "2.9.9"
                                               << "3.0.0";
    // A pre-release build gets the higher of the two versions. 3.0.0 ranks above 3.0.0-rc.1, so
    // here that is the stable one.
    QTest::newRow("preview older than stable") << "3.0.0"
                                               << "3.0.0-rc.1"
                                               << "3.0.0-beta.1"
                                               << "3.0.0";
    QTest::newRow("preview only") << ""
                                  << "1.0.0-rc.1"
                                  << "1.0.0-beta"
                                  << "1.0.0-rc.1";
    QTest::newRow("preview only, release build") << ""
                                                 << "1.0.0-rc.1"
                                                 << "0.9.0"
                                                 << "";
    // A version that cannot be compared leads to no offer instead of counting as older.
    QTest::newRow("invalid running version") << "3.0.0"
                                             << ""
                                             << "dev"
                                             << "";
    QTest::newRow("running newer") << "3.0.0"
                                   << ""
                                   << "4.0.0"
                                   << "";
}

void TestUpdateNotification::newerUpdateChoice() {
    QFETCH(QString, stable);
    QFETCH(QString, preview);
    QFETCH(QString, running);
    QFETCH(QString, offered);
    QJsonArray releases;
    // No entry is added for an empty version, but platformObject still writes its key as "". The
    // parser has to read that as absent as long as the other version is given.
    if (!stable.isEmpty())
        releases.append(release(stable));
    if (!preview.isEmpty())
        releases.append(release(preview));
    tavrin::UpdateCatalog catalog;
    QVERIFY(tavrin::parseUpdateCatalog(
        catalogFor(kLinux, platformObject(stable, preview, releases)), &catalog, kLinux));
    const std::optional<UpdateRelease> choice = tavrin::newerUpdate(catalog, running);
    // No choice becomes an empty string, which matches the empty offered column.
    QCOMPARE(choice ? choice->version : QString(), offered);
    // The versions stay in the catalog, so this shows that the published flag alone is enough to
    // stop an offer.
    catalog.published = false;
    QVERIFY(!tavrin::newerUpdate(catalog, running));
}

// The official column tells whether the address lies on the official host under the product path,
// the download column whether it is also the page of the given platform. The second is the
// narrower test.
void TestUpdateNotification::officialUrls_data() {
    QTest::addColumn<QString>("platform");
    QTest::addColumn<QUrl>("url");
    QTest::addColumn<bool>("official");
    QTest::addColumn<bool>("download");
    const QString host = tavrin::addons::officialUpdateHost();
    const QString page = "/tavrin/download/linux/index.html";
    // arg() replaces the lowest numbered marker, so in the "encoded dots" row just %1 becomes the
    // host and the %2E parts reach QUrl unchanged.
    const auto at = [&](const QString& text) { return QUrl(text.arg(host)); };
    QTest::newRow("linux page") << kLinux << official(page) << true << true;
    // 443 is the default port of https, so writing it out names the same address; other ports are
    // refused.
    QTest::newRow("port 443") << kLinux << at("https://%1:443" + page) << true << true;
    QTest::newRow("query") << kLinux << at("https://%1" + page + "?a=1") << false << false;
    QTest::newRow("fragment") << kLinux << at("https://%1" + page + "#x") << false << false;
    QTest::newRow("port 8443") << kLinux << at("https://%1:8443" + page) << false << false;
    QTest::newRow("user info") << kLinux << at("https://u@%1" + page) << false << false;
    QTest::newRow("encoded dots") << kLinux
                                  << at("https://%1/tavrin/%2E%2E/tavrin/download/linux/index.html")
                                  << false << false;
    QTest::newRow("plain http") << kLinux << at("http://%1" + page) << false << false;
    QTest::newRow("other host") << kLinux << QUrl("https://example.org" + page) << false << false;
    QTest::newRow("outside product path") << kLinux << at("https://%1/other/") << false << false;
    // The catalog is an official address but not a page to open for a download.
    QTest::newRow("catalog") << kLinux << at("https://%1/tavrin/updates.json") << true << false;
    QTest::newRow("mac page") << "macos-arm64" << at("https://%1/tavrin/download/mac/index.html")
                              << true << true;
    QTest::newRow("windows page") << "windows-x64" << at("https://%1/tavrin/download/windows/")
                                  << true << true;
    // An official page of another platform must not be offered to this one.
    QTest::newRow("linux page for windows") << "windows-x64" << official(page) << true << false;
    QTest::newRow("unknown platform") << "linux-arm64" << official(page) << true << false;
}

void TestUpdateNotification::officialUrls() {
    QFETCH(QString, platform);
    QFETCH(QUrl, url);
    // Within this function the name refers to the bool, not to the helper official().
    QFETCH(bool, official);
    QFETCH(bool, download);
    QCOMPARE(tavrin::officialUpdateUrl(url), official);
    QCOMPARE(tavrin::validUpdateDownload(platform, url), download);
}

// ---- checker --------------------------------------------------------------------------------

void TestUpdateNotification::checkerAgainstHttpServer_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("catalog");
    QTest::addColumn<QString>("running");
    QTest::addColumn<UpdateCheckStatus>("status");
    const QByteArray offer = linuxCatalog("2.0.0");
    QTest::newRow("available") << "/tavrin/updates.json" << offer << "1.0.0"
                               << UpdateCheckStatus::UpdateAvailable;
    QTest::newRow("up to date") << "/tavrin/updates.json" << offer << "2.0.0"
                                << UpdateCheckStatus::UpToDate;
    QTest::newRow("platform unavailable")
        << "/tavrin/updates.json"
        << catalogFor("windows-x64", platformObject("2.0.0", {}, {release("2.0.0")})) << "1.0.0"
        << UpdateCheckStatus::PlatformUnavailable;
    // The redirect leads to a valid catalog on the same server, so following it would give
    // UpdateAvailable. Failed therefore shows that the checker stopped at the 302.
    QTest::newRow("redirect") << "/tavrin/moved.json" << offer << "1.0.0"
                              << UpdateCheckStatus::Failed;
    // The catalog is still fetched with status 200; the check fails because dev-42 cannot be
    // compared with the offered version.
    QTest::newRow("not semver running")
        << "/tavrin/updates.json" << offer << "dev-42" << UpdateCheckStatus::Failed;
}

// Runs one check against a server that is not part of this code, then reads that server's log to
// see what was really asked.
void TestUpdateNotification::checkerAgainstHttpServer() {
    QFETCH(QString, path);
    QFETCH(QByteArray, catalog);
    QFETCH(QString, running);
    QFETCH(UpdateCheckStatus, status);
    PythonWebServer server;
    QVERIFY(startPythonServer(&server, catalog));
    // Declared before the checker, whose callback writes into it, so the list still exists while
    // the checker is being destroyed.
    QList<Result> results;
    tavrin::UpdateChecker checker(
        running,
        [&](bool m, UpdateCheckStatus s, auto r) {
            results.append({m, s, r});
        },
        linuxTarget(server.url(path)));
    checker.check(true);
    QVERIFY(results.isEmpty());  // never from inside check()
    QTRY_COMPARE_WITH_TIMEOUT(results.size(), 1, 30000);
    QCOMPARE(results[0].status, status);
    QVERIFY(results[0].manual);
    QCOMPARE(results[0].release.has_value(), status == UpdateCheckStatus::UpdateAvailable);
    if (results[0].release) {
        QCOMPARE(results[0].release->version, QString("2.0.0"));
        QCOMPARE(results[0].release->platformId, kLinux);
        // The catalog holds no address at all. The download URL comes from the target, so a
        // catalog cannot choose where the user is sent.
        QCOMPARE(results[0].release->downloadUrl, official("/tavrin/download/linux/index.html"));
    }
    // One request, redirects never followed.
    const QString code = path.contains("moved") ? "302" : "200";
    // For the first row the log must be exactly "GET /tavrin/updates.json 200
    // accept=application/json"; an additional request would make the list longer and fail the
    // comparison.
    QCOMPARE(settledLog(&server),
             QStringList{"GET " + path + " " + code + " accept=application/json"});
}

void TestUpdateNotification::checkerStatuses_data() {
    QTest::addColumn<QByteArray>("answerPath");
    QTest::addColumn<int>("httpStatus");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("running");
    QTest::addColumn<UpdateCheckStatus>("status");
    // The status 500 row sends this valid catalog too, so the failure there comes from the status
    // and not from the body.
    const QByteArray offer = linuxCatalog("2.0.0");
    QTest::newRow("status 500") << QByteArray("/tavrin/updates.json") << 500 << offer << "1.0.0"
                                << UpdateCheckStatus::Failed;
    QTest::newRow("rejected catalog") << QByteArray("/tavrin/updates.json") << 200
                                      << QByteArray("{}") << "1.0.0" << UpdateCheckStatus::Failed;
    // The answer is registered under another path, so the request for the catalog misses the table
    // and gets the server's 404.
    QTest::newRow("404") << QByteArray("/elsewhere") << 200 << offer << "1.0.0"
                         << UpdateCheckStatus::Failed;
    QTest::newRow("available") << QByteArray("/tavrin/updates.json") << 200 << offer << "1.0.0"
                               << UpdateCheckStatus::UpdateAvailable;
}

void TestUpdateNotification::checkerStatuses() {
    QFETCH(QByteArray, answerPath);
    QFETCH(int, httpStatus);
    QFETCH(QByteArray, body);
    QFETCH(QString, running);
    QFETCH(UpdateCheckStatus, status);
    WebServer server;
    server.answers.insert(answerPath, {httpStatus, body, {}});
    QList<Result> results;
    tavrin::UpdateChecker checker(
        running,
        [&](bool m, UpdateCheckStatus s, auto r) {
            results.append({m, s, r});
        },
        linuxTarget(server.url("/tavrin/updates.json")));
    checker.check(true);
    QVERIFY(results.isEmpty());  // never from inside check()
    QTRY_COMPARE(results.size(), 1);
    QCOMPARE(results[0].status, status);
    QVERIFY(results[0].manual);
    QCOMPARE(results[0].release.has_value(), status == UpdateCheckStatus::UpdateAvailable);
    if (results[0].release) {
        QCOMPARE(results[0].release->version, QString("2.0.0"));
        QCOMPARE(results[0].release->downloadUrl, official("/tavrin/download/linux/index.html"));
    }
    // One request whatever the outcome: a failed check is not repeated on its own.
    QCOMPARE(server.requests.size(), 1);
    QCOMPARE(server.requests[0].method, QByteArray("GET"));
    QCOMPARE(server.requests[0].headers.value("accept"), QByteArray("application/json"));
}

// The catalog from openssl's own web server, trusted through the test CA.
void TestUpdateNotification::checkerOverHttps() {
    const QString www = tavrin::test::scratchDirectory() + "/update-www";
    QVERIFY(QDir().mkpath(www + "/tavrin"));
    QFile catalog(www + "/tavrin/updates.json");
    QVERIFY(catalog.open(QIODevice::WriteOnly));
    // The file is the whole answer (-HTTP): with its length given the reply ends without waiting
    // for the server's TLS close. Under -WWW the answer has no length and s_server keeps the
    // connection open, so the reply would only end at the checker's time limit.
    const QByteArray body = linuxCatalog("9.0.0");
    catalog.write("HTTP/1.0 200 ok\r\nContent-Type: application/json\r\nContent-Length: "
                  + QByteArray::number(body.size()) + "\r\n\r\n" + body);
    catalog.close();
    // s_server is given its port on the command line, so a listening socket first obtains a free
    // number from the system. It is closed again so that s_server can bind the port.
    QTcpServer probe;
    QVERIFY(probe.listen(QHostAddress::LocalHost));
    const quint16 port = probe.serverPort();
    probe.close();
    QProcess server;
    server.setWorkingDirectory(www);
    // Merging the channels puts error messages into output as well, and a failed start then shows
    // them in the message of QVERIFY2.
    server.setProcessChannelMode(QProcess::MergedChannels);
    server.start("openssl", {"s_server", "-accept", QStringLiteral("127.0.0.1:%1").arg(port),
                             "-cert", certificateDir_ + "/server.pem", "-key",
                             certificateDir_ + "/server.key", "-HTTP"});
    QByteArray output;
    // s_server prints ACCEPT when it is ready for connections; checking earlier could meet a
    // closed port. The loop also ends if nothing is printed for ten seconds.
    while (!output.contains("ACCEPT") && server.waitForReadyRead(10000))
        output += server.readAll();
    QVERIFY2(output.contains("ACCEPT"), output.constData());

    QList<Result> results;
    tavrin::UpdateChecker checker(
        "1.0.0",
        [&](bool m, UpdateCheckStatus s, auto r) {
            results.append({m, s, r});
        },
        linuxTarget(QUrl(QStringLiteral("https://127.0.0.1:%1/tavrin/updates.json").arg(port))));
    checker.check(false);
    QTRY_COMPARE(results.size(), 1);
    server.kill();
    server.waitForFinished();
    QCOMPARE(results[0].status, UpdateCheckStatus::UpdateAvailable);
    QCOMPARE(results[0].release->version, QString("9.0.0"));
    QVERIFY(!results[0].manual);
}

// The oversized answer stops after 262,145 bytes and keeps its connection open: only the
// checker's own abort can end the reply, since its time limit is set far beyond the test's wait.
void TestUpdateNotification::oversizedBody() {
    WebServer server;
    QByteArray big = linuxCatalog("1.0.0");
    big += QByteArray(300000 - big.size(), ' ');
    // The header announces 300,000 bytes but only 262,145 are sent, one more than the checker
    // accepts.
    server.answers.insert("/big", {200, big, {}, tavrin::kMaxUpdateCatalogBytes + 1});
    QByteArray exact = linuxCatalog("1.0.0");
    // The counterpart at exactly 262,144 bytes must go through, which fixes the limit from both
    // sides.
    exact += QByteArray(tavrin::kMaxUpdateCatalogBytes - exact.size(), ' ');
    server.answers.insert("/exact", {200, exact, {}});
    QList<Result> results;
    const auto collect = [&](bool m, UpdateCheckStatus s, auto r) { results.append({m, s, r}); };
    tavrin::UpdateChecker bigChecker("1.0.0", collect, linuxTarget(server.url("/big")));
    // 24 hours are 86,400,000 ms, which still fits an int.
    bigChecker.setCatalogTimeoutMs(24 * 3600 * 1000);
    tavrin::UpdateChecker exactChecker("1.0.0", collect, linuxTarget(server.url("/exact")));
    bigChecker.check(true);
    QTRY_COMPARE_WITH_TIMEOUT(results.size(), 1, 60000);
    QCOMPARE(results[0].status, UpdateCheckStatus::Failed);
    // Started after the first checker has reported, so the position in results tells the two
    // apart.
    exactChecker.check(true);
    QTRY_COMPARE_WITH_TIMEOUT(results.size(), 2, 60000);
    QCOMPARE(results[1].status, UpdateCheckStatus::UpToDate);
}

// A host that never answers: the time limit ends the request as a failure. The limit is
// shortened through the checker's own setting; the shipped one is ten seconds.
void TestUpdateNotification::catalogTimeLimit() {
    WebServer server;
    server.answers.insert("/tavrin/updates.json", {200, linuxCatalog("2.0.0"), {}});
    // The request is accepted and recorded but gets no answer, so from the checker's side the
    // connection is open and silent.
    server.hold = true;
    QList<Result> results;
    tavrin::UpdateChecker checker(
        "1.0.0",
        [&](bool m, UpdateCheckStatus s, auto r) {
            results.append({m, s, r});
        },
        linuxTarget(server.url("/tavrin/updates.json")));
    checker.setCatalogTimeoutMs(200);
    checker.check(false);
    QTRY_COMPARE_WITH_TIMEOUT(results.size(), 1, 60000);
    QCOMPARE(results[0].status, UpdateCheckStatus::Failed);
    QVERIFY(!results[0].manual);

    // The next check is a request of its own and, answered in time, succeeds.
    server.release();
    server.hold = false;
    // Back to the normal limit, so that a slow machine does not turn the second check into another
    // timeout.
    checker.setCatalogTimeoutMs(tavrin::kUpdateCatalogTimeoutMs);
    checker.check(true);
    QTRY_COMPARE_WITH_TIMEOUT(results.size(), 2, 60000);
    QCOMPARE(results[1].status, UpdateCheckStatus::UpdateAvailable);
}

// A manual check made during an automatic one shares its request, and the single report counts as
// manual.
void TestUpdateNotification::manualJoinsAutomatic() {
    WebServer server;
    server.answers.insert("/tavrin/updates.json", {200, linuxCatalog("1.0.0"), {}});
    server.hold = true;
    QList<Result> results;
    tavrin::UpdateChecker checker(
        "1.0.0",
        [&](bool m, UpdateCheckStatus s, auto r) {
            results.append({m, s, r});
        },
        linuxTarget(server.url("/tavrin/updates.json")));
    checker.check(false);
    // Waiting until the server has the request makes sure the automatic check is under way when
    // the manual one is made; the held answer keeps it there.
    QTRY_COMPARE(server.requests.size(), 1);
    checker.check(true);
    server.release();
    QTRY_COMPARE(results.size(), 1);
    QVERIFY(results[0].manual);
    QCOMPARE(results[0].status, UpdateCheckStatus::UpToDate);
    // A later check is a request of its own; the joined one never reported twice.
    checker.check(false);
    QTRY_COMPARE(results.size(), 2);
    QVERIFY(!results[1].manual);
    // One request for the joined pair and one for the later check.
    QCOMPARE(server.requests.size(), 2);
}

// The setting stops automatic checks, not those a person asks for. Two checkers with separate
// lists show which of them reported.
void TestUpdateNotification::automaticChecksSwitchedOff() {
    writeSetting("updates/checkAutomatically", false);
    WebServer server;
    server.answers.insert("/tavrin/updates.json", {200, linuxCatalog("2.0.0"), {}});
    QList<Result> automatic;
    QList<Result> manual;
    tavrin::UpdateChecker off(
        "1.0.0",
        [&](bool m, UpdateCheckStatus s, auto r) {
            automatic.append({m, s, r});
        },
        linuxTarget(server.url("/tavrin/updates.json")));
    tavrin::UpdateChecker asked(
        "1.0.0",
        [&](bool m, UpdateCheckStatus s, auto r) {
            manual.append({m, s, r});
        },
        linuxTarget(server.url("/tavrin/updates.json")));
    // The automatic check goes first, so the completed manual one gives it time to act. The single
    // recorded request then belongs to the manual check.
    off.check(false);
    asked.check(true);
    QTRY_COMPARE(manual.size(), 1);
    QCOMPARE(manual[0].status, UpdateCheckStatus::UpdateAvailable);
    QCOMPARE(server.requests.size(), 1);
    QVERIFY(automatic.isEmpty());
}

void TestUpdateNotification::unusableTargetAsksNobody() {
    WebServer server;
    QList<Result> results;
    tavrin::UpdateTarget target = linuxTarget(server.url("/tavrin/updates.json"));
    // The host is foreign although the path is right. The checker looks at the target before it
    // sends anything, so the server must stay without requests.
    target.downloadPageUrl = QUrl("https://example.org/tavrin/download/linux/index.html");
    tavrin::UpdateChecker checker(
        "1.0.0",
        [&](bool m, UpdateCheckStatus s, auto r) {
            results.append({m, s, r});
        },
        target);
    checker.check(false);
    // Even an outcome known at once is reported later through the event loop, so callers can rely
    // on the callback not running inside check().
    QVERIFY(results.isEmpty());
    QTRY_COMPARE(results.size(), 1);
    QCOMPARE(results[0].status, UpdateCheckStatus::PlatformUnavailable);
    QVERIFY(server.requests.isEmpty());
}

// ---- activity notice ------------------------------------------------------------------------

// The default target and the activity address both name the official host; a proxy tunnels
// them to the local TLS server.
void TestUpdateNotification::activityNotice() {
    WebServer server(&serverTls_);
    server.answers.insert("/tavrin/updates.json", {200, linuxCatalog("1.0.0"), {}});
    server.answers.insert("/tavrin/metrics/activity.php", {200, {}, {}});
    TunnelProxy proxy(server.port());
    // The checker's network manager has no proxy of its own and so uses the application's. For
    // https it sends CONNECT, which TunnelProxy answers.
    QNetworkProxy::setApplicationProxy(
        QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", proxy.port()));
    QTemporaryDir installation;
    // This file in the installation folder marks a distributed build; without it no notice is
    // sent, as activityNoticeConditions shows.
    QFile marker(installation.path() + "/tavrin-distribution.txt");
    QVERIFY(marker.open(QIODevice::WriteOnly));
    marker.write("Tavrin3\n");
    // Closed so that the text is on disk before the checker looks for it.
    marker.close();
    writeSetting("privacy/sendActivityNotice", true);

    QList<Result> results;
    // Given no target, the checker takes the default one. The catalog served here covers linux-x64
    // alone, so the UpToDate below needs a default target for that platform.
    tavrin::UpdateChecker checker("1.0.0", [&](bool m, UpdateCheckStatus s, auto r) {
        results.append({m, s, r});
    });
    checker.setInstallationDirectory(installation.path());
    auto* network = checker.findChild<QNetworkAccessManager*>();
    QVERIFY(network);
    QList<QNetworkAccessManager::Operation> finished;
    // The callback reports the catalog and says nothing about the notice, so the manager's own
    // signal is used to learn when a POST has ended.
    connect(network, &QNetworkAccessManager::finished, this,
            [&](QNetworkReply* reply) { finished.append(reply->operation()); });
    const auto noticesFinished = [&] {
        return finished.count(QNetworkAccessManager::PostOperation);
    };

    // 200 is not an acceptance: nothing is stored and the next check tries again.
    checker.check(false);
    QTRY_COMPARE(noticesFinished(), 1);
    QTRY_COMPARE(results.size(), 1);
    QCOMPARE(results[0].status, UpdateCheckStatus::UpToDate);
    QVERIFY(!setting("privacy/activityLastSentUtcDay").isValid());
    QCOMPARE(server.count("POST"), 1);
    // The count above is 1, so the search finds an entry and its result may be dereferenced. It is
    // copied because later requests can move the list's storage.
    const WebServer::Request notice =
        *std::find_if(server.requests.begin(), server.requests.end(),
                      [](const WebServer::Request& r) { return r.method == "POST"; });
    QCOMPARE(notice.path, QByteArray("/tavrin/metrics/activity.php"));
    // The version is the whole content of the notice.
    QCOMPARE(notice.body, QByteArray(R"({"version":"1.0.0"})"));
    QCOMPARE(notice.headers.value("content-type"), QByteArray("application/json"));
    QVERIFY(proxy.targets.contains(tavrin::addons::officialUpdateHost().toLatin1() + ":443"));

    // 204 stores today's UTC day; one notice per UTC day after that.
    server.answers["/tavrin/metrics/activity.php"] = {204, {}, {}};
    checker.check(false);
    QTRY_COMPARE(noticesFinished(), 2);
    QCOMPARE(setting("privacy/activityLastSentUtcDay").toString(),
             QDateTime::currentDateTimeUtc().date().toString(Qt::ISODate));
    QTRY_COMPARE(results.size(), 2);
    // A manual check on the same UTC day sends no second notice either, so the count stays at 2.
    checker.check(true);
    QTRY_COMPARE(results.size(), 3);
    QCOMPARE(server.count("POST"), 2);

    // A day stored under yesterday's UTC date is due again.
    writeSetting("privacy/activityLastSentUtcDay",
                 QDateTime::currentDateTimeUtc().date().addDays(-1).toString(Qt::ISODate));
    checker.check(true);
    QTRY_COMPARE(noticesFinished(), 3);
    QCOMPARE(server.count("POST"), 3);
    QTRY_COMPARE(results.size(), 4);
}

void TestUpdateNotification::activityNoticeConditions_data() {
    QTest::addColumn<bool>("marker");
    // The value for privacy/sendActivityNotice. Each row meets one of the two conditions, so
    // neither is enough alone.
    QTest::addColumn<bool>("allowed");
    QTest::newRow("development build") << false << true;
    QTest::newRow("not allowed") << true << false;
}

// Without either condition the notice is never sent, even by a manual check.
void TestUpdateNotification::activityNoticeConditions() {
    QFETCH(bool, marker);
    QFETCH(bool, allowed);
    WebServer server(&serverTls_);
    server.answers.insert("/tavrin/updates.json", {200, linuxCatalog("1.0.0"), {}});
    // The server would accept a notice, so none arriving means that none was sent.
    server.answers.insert("/tavrin/metrics/activity.php", {204, {}, {}});
    TunnelProxy proxy(server.port());
    QNetworkProxy::setApplicationProxy(
        QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", proxy.port()));
    QTemporaryDir installation;
    if (marker) {
        QFile file(installation.path() + "/tavrin-distribution.txt");
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("Tavrin3\n");
    }
    writeSetting("privacy/sendActivityNotice", allowed);
    QList<Result> results;
    tavrin::UpdateChecker checker("1.0.0", [&](bool m, UpdateCheckStatus s, auto r) {
        results.append({m, s, r});
    });
    checker.setInstallationDirectory(installation.path());
    checker.check(true);
    QTRY_COMPARE(results.size(), 1);
    QCOMPARE(results[0].status, UpdateCheckStatus::UpToDate);
    QCOMPARE(server.count("POST"), 0);
    // The catalog request went through the same proxy and server, which shows that a POST could
    // have arrived.
    QCOMPARE(server.count("GET"), 1);
}

// ---- window ---------------------------------------------------------------------------------

void TestUpdateNotification::windowStatuses_data() {
    QTest::addColumn<UpdateCheckStatus>("given");
    QTest::addColumn<QUrl>("releaseUrl");
    QTest::addColumn<UpdateCheckStatus>("shown");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<bool>("download");
    const QUrl page = official("/tavrin/download/linux/index.html");
    QTest::newRow("available") << UpdateCheckStatus::UpdateAvailable << page
                               << UpdateCheckStatus::UpdateAvailable << QSize(620, 380) << true;
    // The address is official but belongs to the Mac, so the window falls back to
    // PlatformUnavailable and offers no download.
    QTest::newRow("other download url")
        << UpdateCheckStatus::UpdateAvailable << official("/tavrin/download/mac/index.html")
        << UpdateCheckStatus::PlatformUnavailable << QSize(620, 260) << false;
    QTest::newRow("up to date") << UpdateCheckStatus::UpToDate << page
                                << UpdateCheckStatus::UpToDate << QSize(500, 180) << false;
    QTest::newRow("failed") << UpdateCheckStatus::Failed << page << UpdateCheckStatus::Failed
                            << QSize(500, 180) << false;
    QTest::newRow("unavailable") << UpdateCheckStatus::PlatformUnavailable << page
                                 << UpdateCheckStatus::PlatformUnavailable << QSize(620, 260)
                                 << false;
}

void TestUpdateNotification::windowStatuses() {
    QFETCH(UpdateCheckStatus, given);
    QFETCH(QUrl, releaseUrl);
    QFETCH(UpdateCheckStatus, shown);
    QFETCH(QSize, size);
    QFETCH(bool, download);
    // With no language function the window is in English, hence the note "Fixes" below.
    tavrin::UpdateWindow window("1.0.0", nullptr);
    QCOMPARE(window.objectName(), QString("updateWindow"));
    QCOMPARE(window.size(), QSize(620, 380));
    UpdateRelease offered{"2.0.0", "2024-05-01", {"修正"}, {"Fixes"}, kLinux, releaseUrl};
    // A release is passed along with every status, so rows other than "available" also show that
    // it does not bring up a download by itself.
    window.setResult(given, offered);
    // Shown before the checks, because isVisible() is false for the children of a hidden window.
    window.show();
    QCOMPARE(window.status(), shown);
    QCOMPARE(window.size(), size);
    QCOMPARE(window.canDownload(), download);
    auto* button = window.findChild<QPushButton*>("updateDownloadButton");
    QVERIFY(button);
    QCOMPARE(button->isVisible(), download);
    auto* notes = window.findChild<QPlainTextEdit*>("updateReleaseNotes");
    // The notes box is also used for the explanations of the failed and unavailable states; up to
    // date is the one state without it.
    QCOMPARE(notes->isVisible(), shown != UpdateCheckStatus::UpToDate);
    if (shown == UpdateCheckStatus::UpdateAvailable)
        QCOMPARE(notes->toPlainText(), QString("• Fixes"));

    // The page opened is always the target's own, never the release's.
    openedUrls_.clear();
    // While the handler is set, https addresses go to openUrl() instead of a browser.
    QDesktopServices::setUrlHandler("https", this, "openUrl");
    // Clicked in every row, even where the button is hidden; no page may open then.
    QTest::mouseClick(button, Qt::LeftButton);
    QDesktopServices::unsetUrlHandler("https");
    QCOMPARE(openedUrls_,
             download ? QList<QUrl>{official("/tavrin/download/linux/index.html")} : QList<QUrl>{});
    QTest::mouseClick(window.findChild<QPushButton*>("updateCloseButton"), Qt::LeftButton);
    QVERIFY(!window.isVisible());

    // A target that is not this build's official page never offers a download.
    tavrin::UpdateTarget foreign = tavrin::defaultUpdateTarget();
    foreign.downloadPageUrl = QUrl("https://example.org/tavrin/download/linux/index.html");
    tavrin::UpdateWindow elsewhere("1.0.0", nullptr, foreign);
    // The target is judged on construction, before any result, and the setResult() below cannot
    // lift that state whatever it is given.
    QCOMPARE(elsewhere.status(), UpdateCheckStatus::PlatformUnavailable);
    elsewhere.setResult(
        given, UpdateRelease{"2.0.0", "2024-05-01", {"a"}, {"b"}, kLinux, foreign.downloadPageUrl});
    QCOMPARE(elsewhere.status(), UpdateCheckStatus::PlatformUnavailable);
    QVERIFY(!elsewhere.canDownload());
}

void TestUpdateNotification::windowLanguageAndMarkup() {
    // Captured by reference, so the test switches the language by changing it and having the
    // window build its texts again.
    bool japanese = true;
    tavrin::UpdateWindow window("1.0.0", [&] { return japanese; });
    auto* heading = window.findChild<QLabel*>("updateHeading");
    auto* detail = window.findChild<QLabel*>("updateDetail");
    auto* notes = window.findChild<QPlainTextEdit*>("updateReleaseNotes");
    window.setResult(UpdateCheckStatus::UpdateAvailable,
                     UpdateRelease{"2.0.0",
                                   "2024-05-01",
                                   {"<b>太字</b>", "二行目"},
                                   {"<b>bold</b>"},
                                   kLinux,
                                   official("/tavrin/download/linux/index.html")});
    QCOMPARE(window.windowTitle(), QString("Tavrin の更新"));
    QCOMPARE(heading->text(), QString("新しいバージョンを利用できます"));
    QCOMPARE(detail->text(), QString("現在: 1.0.0   新版: 2.0.0   公開日: 2024-05-01"));
    // Each note gets its own bullet line, and the markup appears as literal characters.
    QCOMPARE(notes->toPlainText(), QString("• <b>太字</b>\n• 二行目"));
    // The label default, AutoText, would render strings that look like HTML, so the format is
    // fixed to plain text.
    QCOMPARE(heading->textFormat(), Qt::PlainText);
    QCOMPARE(detail->textFormat(), Qt::PlainText);
    QCOMPARE(window.findChild<QPushButton*>("updateDownloadButton")->text(),
             QString("ダウンロードページを開く"));

    japanese = false;
    // Rebuilds the texts from the result the window already has; setResult() is not called again.
    window.retranslate();
    QCOMPARE(window.windowTitle(), QString("Tavrin Updates"));
    QCOMPARE(detail->text(), QString("Current: 1.0.0   New: 2.0.0   Published: 2024-05-01"));
    QCOMPARE(notes->toPlainText(), QString("• <b>bold</b>"));

    japanese = true;
    // No release is needed for this status, and the texts of the earlier one must be gone.
    window.setResult(UpdateCheckStatus::PlatformUnavailable, std::nullopt);
    QCOMPARE(heading->text(), QString("このOS・CPU向けの更新はまだ提供されていません"));
    QCOMPARE(detail->text(), QString("現在のバージョン: 1.0.0   対象: このOS・CPU"));
    japanese = false;
    window.retranslate();
    QCOMPARE(detail->text(), QString("Current version: 1.0.0   Platform: this OS and CPU"));
    window.setResult(UpdateCheckStatus::Failed, std::nullopt);
    QCOMPARE(heading->text(), QString("Could not check for updates"));
    QCOMPARE(notes->toPlainText(), QString("Check your network connection and try again later."));

    // A Mac target names its platform in every detail line.
    tavrin::UpdateWindow mac("1.0.0", nullptr,
                             tavrin::UpdateTarget{"macos-arm64", official("/tavrin/updates.json"),
                                                  official("/tavrin/download/mac/index.html")});
    mac.setResult(UpdateCheckStatus::UpToDate, std::nullopt);
    QCOMPARE(mac.findChild<QLabel*>("updateDetail")->text(),
             QString("Current version: 1.0.0   Platform: Mac (Apple Silicon / arm64)"));
    mac.setResult(UpdateCheckStatus::PlatformUnavailable, std::nullopt);
    QCOMPARE(mac.findChild<QLabel*>("updateHeading")->text(),
             QString("Updates for this computer are not available yet"));
}

void TestUpdateNotification::pendingResultWaitsForIdleProgram() {
    QWidget controllerWindow;
    bool onAir = true;
    bool dsk = false;
    bool bgm = false;
    bool closing = false;
    // Filled by position: the running version, whether the program is closing, the parent window,
    // whether something is on air, the language choice and an optional target. The functions are
    // called when needed, so changing the variables above changes the answers.
    tavrin::PendingUpdateNotice notice(
        {"1.0.0", [&] { return closing; }, [&] { return &controllerWindow; },
         [&] { return onAir || dsk || bgm; }, nullptr, std::nullopt});
    const UpdateRelease offered{
        "2.0.0", "2024-05-01", {"a"}, {"b"}, kLinux, official("/tavrin/download/linux/index.html")};

    // Automatic results that offer nothing are dropped.
    QVERIFY(!notice.takeResult(false, UpdateCheckStatus::UpToDate, std::nullopt));
    QVERIFY(!notice.takeResult(false, UpdateCheckStatus::Failed, std::nullopt));
    QVERIFY(!notice.hasPending());

    // True means accepted, even though the window has to wait while the program is on air.
    QVERIFY(notice.takeResult(false, UpdateCheckStatus::UpdateAvailable, offered));
    QVERIFY(!notice.window());
    QVERIFY(notice.hasPending());

    // OFF AIR with a DSK item still up: the result keeps waiting.
    onAir = false;
    dsk = true;
    // Asks at once, and the busy function still says yes because of the DSK item, so the result
    // goes back to waiting. The next attempt does the same for BGM.
    notice.showPending();
    QVERIFY(!notice.window());
    dsk = false;
    bgm = true;
    notice.showPending();
    QVERIFY(!notice.window());
    bgm = false;
    // Makes its attempt through the event loop, so the window is awaited here and not expected at
    // once.
    notice.retryLater();
    QTRY_VERIFY(notice.window());
    QVERIFY(!notice.hasPending());
    QVERIFY(notice.window()->isVisible());
    // An automatic result must not take the keyboard away from someone working in the main window.
    QVERIFY(notice.window()->testAttribute(Qt::WA_ShowWithoutActivating));
    QCOMPARE(notice.window()->parentWidget(), &controllerWindow);
    QCOMPARE(notice.window()->status(), UpdateCheckStatus::UpdateAvailable);

    // A manual result reuses the window and takes focus; nothing opens while closing.
    tavrin::UpdateWindow* first = notice.window();
    // Hidden but not deleted, so the next result can be shown in the same window object.
    first->hide();
    QVERIFY(notice.takeResult(true, UpdateCheckStatus::UpToDate, std::nullopt));
    QCOMPARE(notice.window(), first);
    // The attribute set for the automatic result has to be cleared again, or the manual one would
    // open without focus.
    QVERIFY(!first->testAttribute(Qt::WA_ShowWithoutActivating));
    QVERIFY(first->isVisible());
    first->hide();
    closing = true;
    QVERIFY(!notice.takeResult(true, UpdateCheckStatus::Failed, std::nullopt));
    QVERIFY(!first->isVisible());
}

// One result waits at a time. The later one replaces the earlier, even when an offer gives way to
// a failure, and brings its own manual flag along.
void TestUpdateNotification::laterResultReplacesPending() {
    QWidget controllerWindow;
    bool onAir = true;
    // This language function returns true, which selects Japanese and so the title checked at the
    // end.
    tavrin::PendingUpdateNotice notice({"1.0.0", [] { return false; },
                                        [&] { return &controllerWindow; }, [&] { return onAir; },
                                        [] { return true; }, std::nullopt});
    notice.takeResult(false, UpdateCheckStatus::UpdateAvailable,
                      UpdateRelease{"2.0.0",
                                    "2024-05-01",
                                    {"a"},
                                    {"b"},
                                    kLinux,
                                    official("/tavrin/download/linux/index.html")});
    notice.takeResult(true, UpdateCheckStatus::Failed, std::nullopt);
    onAir = false;
    notice.showPending();
    QVERIFY(notice.window());
    // Failed and not UpdateAvailable: the offer taken first is gone.
    QCOMPARE(notice.window()->status(), UpdateCheckStatus::Failed);
    QVERIFY(!notice.window()->testAttribute(Qt::WA_ShowWithoutActivating));
    QCOMPARE(notice.window()->windowTitle(), QString("Tavrin の更新"));
}

// The retries come from the playlist model's own state changes: a result waiting behind ON
// AIR, DSK and BGM opens, without taking focus, once the last of them is released.
void TestUpdateNotification::pendingResultFollowsPlaylist() {
    QWidget controllerWindow;
    PlaylistModel model;
    QList<PlaylistItemRegistration> registrations;
    // Three entries, one each for the on-air, DSK and BGM roles. The test needs their ids and does
    // not play the files.
    for (const char* name : {"clip.mp4", "logo.png", "music.wav"}) {
        const QString path = tavrin::test::scratchDirectory() + "/" + name;
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("media");
        PlaylistItemRegistration registration;
        registration.filePath = path;
        registration.mediaType = PlaylistMediaType::Video;
        registration.playlistNumber = 1;
        registrations.append(registration);
    }
    // Returns the ids in a list; three of them means that each registration became an item.
    const QList<quint64> ids = model.addItemsAtomically(registrations);
    QCOMPARE(ids.size(), 3);
    // The busy function reads the model directly. An empty optional counts as false, so the
    // program is idle when none of the three roles has an item.
    tavrin::PendingUpdateNotice notice(
        {"1.0.0", [] { return false; }, [&] { return &controllerWindow; },
         [&] { return model.onAirItemId() || model.dskItemId() || model.bgmItemId(); }, nullptr,
         std::nullopt});
    // Connects the notice to the model, so from here on the test calls neither showPending() nor
    // retryLater().
    notice.followPlaylist(&model);
    // Everything queued before this call has run when it returns.
    const auto drain = [&] {
        bool drained = false;
        QTimer::singleShot(0, &notice, [&] { drained = true; });
        QTRY_VERIFY(drained);
    };

    model.setOnAirItemId(ids[0]);
    QVERIFY(notice.takeResult(false, UpdateCheckStatus::UpdateAvailable,
                              UpdateRelease{"2.0.0",
                                            "2024-05-01",
                                            {"a"},
                                            {"b"},
                                            kLinux,
                                            official("/tavrin/download/linux/index.html")}));
    QVERIFY(!notice.window());

    // DSK and BGM are occupied before the on-air item is cleared, so there is no moment in between
    // at which the program counts as idle.
    model.setDskItemId(ids[1]);
    model.setBgmItemId(ids[2]);
    model.clearOnAirItem();
    // A queued retry has to run before the check; otherwise a missing window would only mean that
    // nothing had been tried yet.
    drain();
    QVERIFY(!notice.window());
    model.clearDskItem();
    drain();
    QVERIFY(!notice.window());
    QVERIFY(notice.hasPending());

    // The last of the three is released, and the model's change alone has to bring up the window.
    model.clearBgmItem();
    QTRY_VERIFY(notice.window() && notice.window()->isVisible());
    QVERIFY(notice.window()->testAttribute(Qt::WA_ShowWithoutActivating));
    QCOMPARE(notice.window()->status(), UpdateCheckStatus::UpdateAvailable);
    QVERIFY(!notice.hasPending());
}

TAVRIN_TEST(TestUpdateNotification)
#include "tst_update_notification.moc"
