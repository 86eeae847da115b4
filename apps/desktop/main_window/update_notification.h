#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <optional>

class PlaylistModel;
class QLabel;
class QNetworkAccessManager;
class QNetworkReply;
class QPlainTextEdit;
class QPushButton;

// The update check: the maker's catalog of releases, version precedence, the checker that
// fetches the catalog, and the small window that shows one result.
namespace tavrin {

enum class UpdateCheckStatus {
    Failed = 0,
    UpToDate = 1,
    UpdateAvailable = 2,
    PlatformUnavailable = 3
};

// Where this build looks for updates.
struct UpdateTarget {
    QString platformId;
    QUrl catalogUrl;
    QUrl downloadPageUrl;
};

struct UpdateRelease {
    QString version;      // as written in the catalog
    QString publishedAt;  // YYYY-MM-DD, as written
    QStringList notesJa;  // trimmed
    QStringList notesEn;
    QString platformId;
    QUrl downloadUrl;  // empty until the checker offers the release
};

// The catalog as read for one platform.
struct UpdateCatalog {
    QString stableVersion;
    QString previewVersion;
    QList<UpdateRelease> releases;
    QString platformId;
    bool published = false;
};

inline constexpr qsizetype kMaxUpdateCatalogBytes = 262144;
inline constexpr int kUpdateCatalogTimeoutMs = 10000;

// False rejects the document and leaves `catalog` untouched; true with published == false means
// the document is valid but has nothing for the platform.
bool parseUpdateCatalog(const QByteArray& bytes, UpdateCatalog* catalog, const QString& platformId);

// -1, 0 or +1 by Semantic Versioning precedence; none when either string is not a valid version.
std::optional<int> compareSemVer(const QString& a, const QString& b);

// The release the running build should be offered: stable versions for a release build, the
// newer of stable and preview for a pre-release build.
std::optional<UpdateRelease> newerUpdate(const UpdateCatalog& catalog,
                                         const QString& runningVersion);

// HTTPS on the official update host under "/tavrin/", nothing else.
bool officialUpdateUrl(const QUrl& url);
// An official URL whose path is exactly the platform's download page.
bool validUpdateDownload(const QString& platformId, const QUrl& url);
UpdateTarget defaultUpdateTarget();
// The activity notice's fixed address.
QUrl updateActivityUrl();

// Fetches the catalog, one request at a time, and reports one result per request through the
// callback, always from the event loop, never from inside check().
class UpdateChecker : public QObject {
public:
    using ResultCallback =
        std::function<void(bool manual, UpdateCheckStatus status, std::optional<UpdateRelease>)>;

    UpdateChecker(const QString& runningVersion, ResultCallback callback,
                  QObject* parent = nullptr);
    UpdateChecker(const QString& runningVersion, ResultCallback callback,
                  const UpdateTarget& target, QObject* parent = nullptr);
    UpdateChecker(const QString& runningVersion, ResultCallback callback, const QUrl& catalogUrl,
                  QObject* parent = nullptr);
    ~UpdateChecker() override;

    void check(bool manual);
    void sendActivityNoticeIfDue();

    // The program directory whose distribution marker allows the activity notice; the
    // application's own by default.
    void setInstallationDirectory(const QString& directory);
    // The catalog request's time limit, 10 s as shipped; tests shorten it instead of waiting.
    void setCatalogTimeoutMs(int timeoutMs);

private:
    bool targetUsable() const;
    void catalogFinished(QNetworkReply* reply);

    QString runningVersion_;
    ResultCallback callback_;
    UpdateTarget target_;
    QNetworkAccessManager* network_ = nullptr;
    QPointer<QNetworkReply> reply_;
    QByteArray body_;
    bool bodyTooLarge_ = false;
    bool manualPending_ = false;
    bool noticeInFlight_ = false;
    QString installationDirectory_;
    int catalogTimeoutMs_ = kUpdateCatalogTimeoutMs;
};

// Shows one check result in English or Japanese.
class UpdateWindow : public QWidget {
public:
    using LanguageCallback = std::function<bool()>;  // true: Japanese

    UpdateWindow(const QString& runningVersion, LanguageCallback japanese,
                 QWidget* parent = nullptr);
    UpdateWindow(const QString& runningVersion, LanguageCallback japanese,
                 const UpdateTarget& target, QWidget* parent = nullptr);

    void setResult(UpdateCheckStatus status, const std::optional<UpdateRelease>& release);
    void retranslate();
    bool canDownload() const;
    bool japanese() const;

    UpdateCheckStatus status() const { return status_; }

private:
    bool targetUsable() const;
    void openDownloadPage();

    QString runningVersion_;
    LanguageCallback languageCallback_;
    UpdateTarget target_;
    UpdateCheckStatus status_ = UpdateCheckStatus::UpToDate;
    std::optional<UpdateRelease> release_;
    QLabel* heading_ = nullptr;
    QLabel* detail_ = nullptr;
    QPlainTextEdit* notes_ = nullptr;
    QPushButton* downloadButton_ = nullptr;
    QPushButton* closeButton_ = nullptr;
};

// The result the controller keeps until the program output is idle: an automatic "available"
// result or any manual result waits while an ON AIR, DSK or BGM item is in use, and a later
// result replaces it. The controller supplies what it knows through the callables.
class PendingUpdateNotice : public QObject {
public:
    struct Context {
        QString runningVersion;
        std::function<bool()> closing;           // the staged close has begun
        std::function<QWidget*()> parentWindow;  // null once the controller window is gone
        std::function<bool()> programInUse;      // ON AIR, DSK or BGM item in use
        UpdateWindow::LanguageCallback japanese;
        std::optional<UpdateTarget> target;  // default target when empty
    };

    explicit PendingUpdateNotice(Context context, QObject* parent = nullptr);

    // The checker's result; false when it was dropped (closing, or an automatic result that
    // offers nothing).
    bool takeResult(bool manual, UpdateCheckStatus status, std::optional<UpdateRelease> release);
    void showPending();
    // Queues showPending() for the next turn of the event loop; for the state-change signals.
    void retryLater();
    // Retries whenever the model's ON AIR, DSK or BGM item changes, so a waiting result opens
    // as soon as the last of them is released.
    void followPlaylist(::PlaylistModel* model);

    bool hasPending() const { return pending_.has_value(); }
    UpdateWindow* window() const { return window_; }

private:
    struct Pending {
        UpdateCheckStatus status;
        std::optional<UpdateRelease> release;
        bool manual;
    };
    Context context_;
    std::optional<Pending> pending_;
    QPointer<UpdateWindow> window_;
};

}  // namespace tavrin
