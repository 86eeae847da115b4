#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>

class QLabel;
class QNetworkAccessManager;
class QNetworkReply;
class QPushButton;
class QTemporaryFile;

namespace tavrin::addons {
struct Package;
}

namespace tavrin {

// The add-ons page: per add-on its installed version, the catalog's offer, a waiting job and
// its runtime status; install or update from the catalog, install a local package, uninstall.
// Every change is only queued; the add-on manager applies it after the controller has exited.
class AddonManagementPage : public QWidget {
    Q_OBJECT

public:
    // Requests go through `network` when given (not owned), else through the page's own.
    explicit AddonManagementPage(QWidget* parent = nullptr,
                                 QNetworkAccessManager* network = nullptr);
    ~AddonManagementPage() override;

    static QString catalogAddress();
    static QString packageBaseAddress();

    void refreshCatalog();
    void reload();
    void retranslate();
    void setMessage(const QString& text);
    void downloadAndQueue(int row);
    bool reviewAndQueue(const QString& packagePath, const QString& expectedId,
                        const QString& expectedVersion, const QString& expectedSha256,
                        QString* error);
    bool confirmAgreement(const addons::Package& package);

public Q_SLOTS:
    void promptRestart();

Q_SIGNALS:
    void restartRequested();

protected:
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    struct Row {
        QString id;
        QLabel* name = nullptr;
        QLabel* description = nullptr;
        QLabel* status = nullptr;
        QPushButton* install = nullptr;
        QPushButton* uninstall = nullptr;
        QString catalogVersion;
        QString catalogAddress;
        QString catalogSha256;
        QString displayName;
    };

    QNetworkReply* get(const QString& address);
    void catalogFinished(QNetworkReply* reply);
    void downloadFinished(int row, QNetworkReply* reply);
    void uninstall(int row);
    void installLocal();
    bool validPackageAddress(const Row& row) const;
    // Whether this installation carries the maker's root certificate; without it every install
    // is refused before anything is downloaded or queued.
    bool verificationRootPresent() const;
    // What the rows show of the catalog and of what can be done without it.
    struct CatalogSummary {
        bool rootPresent = false;
        bool uninstallable = false;  // some add-on can be uninstalled
        int offered = 0;             // add-ons the catalog offers
        int updates = 0;             // installed add-ons it offers a newer version of
    };
    // Why the last catalog was not taken.
    enum class CatalogFailure { None, TooLarge, Http, Network, Invalid };
    // The catalog line as the last check left it, in the current language, with what can still
    // be done when the catalog could not be used.
    QString catalogStatusText(const CatalogSummary& summary) const;

    QString m_executableDirectory;
    QList<Row> m_rows;
    QLabel* m_title = nullptr;
    QLabel* m_description = nullptr;
    QLabel* m_catalogStatus = nullptr;
    QLabel* m_operationStatus = nullptr;
    QLabel* m_noVerificationRoot = nullptr;
    QPushButton* m_refresh = nullptr;
    QPushButton* m_installLocal = nullptr;
    QNetworkAccessManager* m_network = nullptr;
    QPointer<QNetworkReply> m_catalogReply;
    QPointer<QNetworkReply> m_downloadReply;
    QTemporaryFile* m_download = nullptr;
    QByteArray m_downloadChunk;
    bool m_downloadFailed = false;
    bool m_busy = false;
    bool m_catalogInFlight = false;
    bool m_catalogRequested = false;
    // The outcome of the last catalog check: when it ended, and why it failed (with the HTTP
    // status or the network's own words); the line is written from these whenever the page
    // reloads, so it follows the language.
    QDateTime m_catalogCheckedAt;
    CatalogFailure m_catalogFailure = CatalogFailure::None;
    QString m_catalogFailureDetail;
    int m_catalogEntries = 0;
    bool m_catalogTooLarge = false;
};

}  // namespace tavrin
