#pragma once

// A loopback HTTPS server (python3 ssl) with a test CA, and a network access manager that
// sends the page's requests for the maker's host to it with the TLS peer name kept.

#include <QDir>
#include <QFile>
#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QString>
#include <QStringList>

namespace addontest {

class LoopbackNetwork : public QNetworkAccessManager {
public:
    int port = 0;
    QList<QSslCertificate> authorities;

protected:
    QNetworkReply* createRequest(Operation operation, const QNetworkRequest& original,
                                 QIODevice* data) override {
        QNetworkRequest request(original);
        QUrl url = request.url();
        request.setPeerVerifyName(url.host());
        url.setHost(QStringLiteral("127.0.0.1"));
        url.setPort(port);
        request.setUrl(url);
        QSslConfiguration ssl = request.sslConfiguration();
        ssl.setCaCertificates(authorities);
        request.setSslConfiguration(ssl);
        return QNetworkAccessManager::createRequest(operation, request, data);
    }
};

class TestServer {
public:
    // `directory` holds the served files, the log and the certificates. `script` is the server.
    bool start(const QString& directory, const QString& host, const QString& script) {
        dir_ = directory;
        QDir().mkpath(dir_ + "/files");
        QFile::remove(logPath());
        const QString ext = dir_ + "/server.ext";
        QFile extFile(ext);
        if (!extFile.open(QIODevice::WriteOnly))
            return false;
        extFile.write("subjectAltName=DNS:" + host.toUtf8() + "\n");
        extFile.close();
        const auto run = [&](const QStringList& arguments) {
            QProcess process;
            process.setWorkingDirectory(dir_);
            process.start("openssl", arguments);
            return process.waitForFinished(60000) && process.exitCode() == 0;
        };
        if (!run({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out",
                  "ca.pem", "-subj", "/CN=Tavrin Test Download CA", "-days", "2"})
            || !run({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out",
                     "server.csr", "-subj", "/CN=" + host})
            || !run({"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                     "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", ext}))
            return false;
        process_.start("python3", {script, dir_ + "/files", logPath(), dir_ + "/server.pem",
                                   dir_ + "/server.key"});
        if (!process_.waitForReadyRead(30000))
            return false;
        port_ = process_.readLine().trimmed().toInt();
        return port_ > 0;
    }
    ~TestServer() {
        process_.kill();
        process_.waitForFinished(5000);
    }
    void attach(LoopbackNetwork* network) const {
        network->port = port_;
        network->authorities = QSslCertificate::fromPath(caPath());
    }
    // Serves `contents` at the request path `path`.
    bool serve(const QString& path, const QByteArray& contents, const char* suffix = "") const {
        QFile file(filePath(path) + suffix);
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate)
               && file.write(contents) == contents.size();
    }
    QString filePath(const QString& path) const {
        QString name = path;
        while (name.startsWith('/'))
            name.remove(0, 1);
        return dir_ + "/files/" + name.replace('/', '_');
    }
    void clearFiles() const {
        QDir files(dir_ + "/files");
        for (const QString& name : files.entryList(QDir::Files))
            files.remove(name);
        QFile::remove(logPath());
    }
    QStringList requests() const {
        QFile file(logPath());
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
    }
    QString logPath() const { return dir_ + "/requests.log"; }
    int port() const { return port_; }
    QString caPath() const { return dir_ + "/ca.pem"; }

private:
    QString dir_;
    int port_ = 0;
    QProcess process_;
};

}  // namespace addontest
