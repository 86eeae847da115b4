// A 300 MiB add-on package downloaded by the add-on page from a loopback HTTPS server, measured
// until the whole body is on disk (before the package review), beside its peer in the same
// run: curl fetching the same address to a file. Figures: wall time and the rise of the
// resident set over the process's level before the request.

#include "addon_test_server.h"
#include "addons/addon_catalog.h"
#include "addons/addon_registry.h"
#include "frame/ui_language_manager.h"
#include "settings/addon_management_page.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPushButton>
#include <QTemporaryDir>
#include <QThread>

#include <atomic>
#include <cstdio>

namespace {

// Builds a package file and a catalog naming it, times curl on that file, then drives the page
// through a catalog refresh and a download. The download runs from the GUI thread's event loop, so
// main keeps processing events while a Sampler thread polls the process status and the temporary
// directory. The two threads share the sampler's atomics and its clock, which has to be started
// before the thread. Curl finishes and the catalog is loaded before the baseline resident size is
// read, so neither counts towards the page's rise.
constexpr qint64 kPackageBytes = 314572800;

// Gives 0 when the status file cannot be opened or has no VmRSS line.
qint64 residentBytes() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n')) {
        // The kernel gives the value in kB: "VmRSS: 2048 kB" yields 2048, returned as 2097152
        // bytes.
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong() * 1024;
    }
    return 0;
}

// The page's temporary package file (found once it exists) holds the whole body.
bool bodyOnDisk(QString* found) {
    // Once a name is found it is kept in the caller's string, so later polls query one file
    // instead of listing the directory.
    if (found->isEmpty()) {
        const QDir temp(QDir::tempPath());
        const QStringList names = temp.entryList({QStringLiteral("tavrin-addon-*")}, QDir::Files);
        if (names.isEmpty())
            return false;
        *found = temp.filePath(names.first());
    }
    return QFileInfo(*found).size() == kPackageBytes;
}

// Samples the resident set until the body is on disk; ends there, before the review.
class Sampler : public QThread {
public:
    std::atomic<qint64> peak{0};
    // Stays at -1 until the whole body has been seen on disk.
    std::atomic<qint64> elapsedMs{-1};
    QElapsedTimer clock;

protected:
    void run() override {
        QString file;
        while (!isInterruptionRequested()) {
            // A plain load, compare and store is enough because only this thread writes the peak.
            // Sampling before the size check guarantees at least one reading.
            peak = std::max<qint64>(peak, residentBytes());
            if (bodyOnDisk(&file)) {
                elapsedMs = clock.elapsed();
                return;
            }
            // The pause limits the resolution: a completion is noticed about 2 ms late at worst
            // plus the polling cost, and a shorter memory spike can be missed.
            QThread::msleep(2);
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    // Qt picks its platform plugin while QApplication is constructed, so this must come first.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    tavrin::UiLanguageManager language(&application);
    language.setLanguage(tavrin::UiLanguage::English);
    QTemporaryDir work;
    addontest::TestServer server;
    const QString host = tavrin::addons::catalogDownloadHost();
    if (!server.start(work.path(), host, QStringLiteral(ADDON_TEST_SERVER))) {
        std::fprintf(stderr, "the loopback server did not start\n");
        return 1;
    }
    addontest::LoopbackNetwork network;
    server.attach(&network);

    const QString id = QStringLiteral("tavrin-network-video-addon");
    const QString version = QStringLiteral("1.0.0");
    const QString packagePath = QStringLiteral("/tavrin/addon/download/%1-%2-%3.tavrinaddon")
                                    .arg(id, version, tavrin::addons::platformId());
    {
        // The enclosing block closes the file, flushing its buffered tail before anything
        // downloads it.
        QFile package(server.filePath(packagePath));
        if (!package.open(QIODevice::WriteOnly))
            return 1;
        QByteArray block(1 << 20, '\0');
        // The bytes run 7, 138, 13 and so on; as 131 is odd, every 256 consecutive bytes hold each
        // value once.
        for (int index = 0; index < block.size(); ++index)
            block[index] = char(index * 131 + 7);
        // The 1 MiB block divides the size exactly, so 300 writes give precisely the length
        // bodyOnDisk compares with.
        for (qint64 written = 0; written < kPackageBytes; written += block.size())
            package.write(block);
    }
    const QString address = QStringLiteral("https://") + host + packagePath;
    const QJsonObject entry{{"id", id},
                            {"version", version},
                            {"platform", tavrin::addons::platformId()},
                            {"sha256", QString(64, QLatin1Char('a'))},
                            {"url", address}};
    server.serve(QStringLiteral("/tavrin/addon/download/catalog-linux.json"),
                 QJsonDocument(QJsonObject{{"formatVersion", 2}, {"packages", QJsonArray{entry}}})
                     .toJson(QJsonDocument::Compact));

    // Peer: curl of the same address into a file.
    QElapsedTimer curlClock;
    // Started before the process, so curl's launch time is included.
    curlClock.start();
    QProcess curl;
    curl.start(
        QStringLiteral("curl"),
        {QStringLiteral("-s"), QStringLiteral("--cacert"), work.path() + "/ca.pem",
         QStringLiteral("--resolve"), host + ":" + QString::number(network.port) + ":127.0.0.1",
         QStringLiteral("-o"), work.path() + "/curl.out",
         QStringLiteral("https://%1:%2%3").arg(host).arg(network.port).arg(packagePath)});
    // -1 removes the default 30 second limit.
    curl.waitForFinished(-1);
    const qint64 curlMs = curlClock.elapsed();
    const qint64 curlBytes = QFileInfo(work.path() + "/curl.out").size();
    QFile::remove(work.path() + "/curl.out");

    tavrin::AddonManagementPage page(nullptr, &network);
    page.refreshCatalog();
    auto* refresh = page.findChild<QPushButton*>(QStringLiteral("addonCatalogRefresh"));
    // The button being enabled again is the signal that the refresh has ended.
    while (!refresh->isEnabled())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);

    const qint64 before = residentBytes();
    Sampler sampler;
    sampler.clock.start();
    sampler.start();
    page.downloadAndQueue(1);
    // Waits for both the sampler and the page, since the page still works after the body is on
    // disk. This call does not block when no events are pending, so the sampler's end is noticed
    // without one.
    while (sampler.isRunning() || !refresh->isEnabled())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    sampler.wait();

    const double mib = 1024.0 * 1024.0;
    std::printf("addon_download: 300 MiB package over loopback HTTPS\n");
    std::printf("  page: %lld ms to the body on disk, RSS rise %.1f MiB\n",
                static_cast<long long>(sampler.elapsedMs.load()), (sampler.peak - before) / mib);
    std::printf("  curl: %lld ms (%lld bytes)\n", static_cast<long long>(curlMs),
                static_cast<long long>(curlBytes));
    // 1500 ms against curl's 1000 ms prints 1.50; a curl time of 0 prints 0.00 instead of dividing
    // by zero.
    std::printf("  time ratio page/curl: %.2f (goal <= 1.5); RSS goal < 64 MiB\n",
                curlMs > 0 ? double(sampler.elapsedMs) / double(curlMs) : 0.0);
    return 0;
}
