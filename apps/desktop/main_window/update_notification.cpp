/*
 * Checks whether a newer release than the running one exists and shows the answer in a small
 * window. A check fetches a JSON catalog, which is parsed strictly for one platform, and Semantic
 * Versioning precedence picks the release to offer. The checker hands that result to a callback;
 * the notice class takes such results, holds one while the program output is in use, then gives it
 * to a window that it creates once and reuses. A download address is accepted when it equals the
 * platform's fixed page on the official host, and both the checker and the window test this. A
 * once-a-day activity notice goes out beside the checks if the settings and the installation allow
 * it.
 */
#include "main_window/update_notification.h"

#include "addons/addon_catalog.h"
#include "frame/controller_settings_location.h"
#include "platform/platform_profile.h"
#include "playlist/playlist_model.h"
#include "shared/product_identity.h"

#include <QCoreApplication>
#include <QDate>
#include <QDateTime>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QTimer>
#include <QVBoxLayout>

namespace tavrin {
namespace {

// Input beyond these limits is refused, not cut short. kMaxNotes counts the notes of one language
// in one release, and kMaxIdentifierChars applies to one dot-separated part of a pre-release tag.
constexpr int kMaxVersionChars = 128;
constexpr int kMaxIdentifierChars = 32;
constexpr int kMaxReleases = 100;
constexpr int kMaxNotes = 30;
constexpr int kMaxNoteChars = 1000;
constexpr int kNoticeTimeoutMs = 5000;

// The numbers stay as text, so their size cannot overflow an integer. An empty preRelease means a
// release version. Build metadata after "+" is not kept, so it has no part in precedence.
struct Version {
    QString major;
    QString minor;
    QString patch;
    QStringList preRelease;
};

// "1.4.0-beta.2+x7" gives 1, 4, 0 and {"beta", "2"}; "1.4", "v1.4.0" and "01.4.0" give none.
std::optional<Version> parseVersion(const QString& text) {
    if (text.size() > kMaxVersionChars)
        return std::nullopt;
    // The pattern ends in \z because $ would also match before a trailing newline and let
    // "1.0.0\n" through.
    static const QRegularExpression pattern(
        QStringLiteral("^(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)"
                       "(?:-([0-9A-Za-z-]+(?:\\.[0-9A-Za-z-]+)*))?(?:\\+([0-9A-Za-z-]+(?:\\.[0-9A-"
                       "Za-z-]+)*))?\\z"));
    const QRegularExpressionMatch match = pattern.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    Version version{match.captured(1), match.captured(2), match.captured(3), {}};
    if (match.capturedLength(4) > 0) {
        version.preRelease = match.captured(4).split(QLatin1Char('.'));
        static const QRegularExpression digits(QStringLiteral("^[0-9]+\\z"));
        for (const QString& identifier : version.preRelease) {
            if (identifier.size() > kMaxIdentifierChars)
                return std::nullopt;
            // A numeric identifier may not have a leading zero, a rule the pattern does not cover
            // for pre-release parts: "rc.01" is refused, while "rc.0" and "rc.0a" pass.
            if (identifier.size() > 1 && identifier.startsWith(QLatin1Char('0'))
                && digits.match(identifier).hasMatch())
                return std::nullopt;
        }
    }
    return version;
}

// False for empty text, which has no number to compare.
bool allDigits(const QString& text) {
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    }
    return !text.isEmpty();
}

// Numbers of any length, without converting them.
int compareDigits(QString a, QString b) {
    // The last digit stays, so "000" becomes "0" and not an empty string.
    while (a.size() > 1 && a.startsWith(QLatin1Char('0')))
        a.remove(0, 1);
    while (b.size() > 1 && b.startsWith(QLatin1Char('0')))
        b.remove(0, 1);
    // Without leading zeros the longer number is the larger one: "9" against "10" is settled here,
    // where a text comparison would put "9" last. At equal length, text order and numeric order
    // agree.
    if (a.size() != b.size())
        return a.size() < b.size() ? -1 : 1;
    const int order = a.compare(b);
    return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

// Qt's ISO reader takes "2024-01-01<b>x</b>" as a date, so the shape is checked first.
bool strictDate(const QString& text) {
    static const QRegularExpression shape(QStringLiteral("^[0-9]{4}-[0-9]{2}-[0-9]{2}\\z"));
    // The shape alone would accept "2024-02-30"; the QDate conversion refuses days that do not
    // exist.
    return shape.match(text).hasMatch() && QDate::fromString(text, Qt::ISODate).isValid();
}

// All or nothing: one bad note rejects the whole list, and so does an empty list, so a release
// that passes has at least one note to show.
std::optional<QStringList> readNotes(const QJsonValue& value) {
    if (!value.isArray())
        return std::nullopt;
    const QJsonArray array = value.toArray();
    if (array.isEmpty() || array.size() > kMaxNotes)
        return std::nullopt;
    QStringList notes;
    for (const QJsonValue& element : array) {
        if (!element.isString())
            return std::nullopt;
        const QString note = element.toString();
        const QString trimmed = note.trimmed();
        // The length is measured before trimming, so surrounding spaces count towards the limit. A
        // note of spaces alone is refused.
        if (note.size() > kMaxNoteChars || trimmed.isEmpty())
            return std::nullopt;
        notes.append(trimmed);
    }
    return notes;
}

// Absent reads as empty; anything but a string is an error.
bool readOptionalString(const QJsonObject& object, const char* key, QString* out) {
    const QJsonValue value = object.value(QLatin1String(key));
    // A missing key is undefined in Qt's JSON classes, while an explicit null is a value of its
    // own and fails the string test below.
    if (value.isUndefined()) {
        out->clear();
        return true;
    }
    if (!value.isString())
        return false;
    *out = value.toString();
    return true;
}

// An empty path means the platform has no download page. validUpdateDownload() relies on that to
// refuse such a platform whatever the URL is.
QString downloadPagePath(const QString& platformId) {
    if (platformId == QLatin1String("macos-arm64") || platformId == QLatin1String("macos-x64"))
        return QStringLiteral("/tavrin/download/mac/index.html");
    if (platformId == QLatin1String("windows-x64"))
        return QStringLiteral("/tavrin/download/windows/");
    if (platformId == QLatin1String("linux-x64"))
        return QStringLiteral("/tavrin/download/linux/index.html");
    return QString();
}

QUrl officialUrl(const QString& path) {
    QUrl url;
    url.setScheme(QStringLiteral("https"));
    url.setHost(addons::officialUpdateHost());
    url.setPath(path);
    return url;
}

// Both the checker and the window ask this before they offer anything. The catalog URL need only
// be valid and non-empty, while the download page must match its platform exactly.
bool usableTarget(const UpdateTarget& target) {
    return target.catalogUrl.isValid() && !target.catalogUrl.isEmpty()
           && validUpdateDownload(target.platformId, target.downloadPageUrl);
}

// The day in UTC, so a change of the local time zone does not move the boundary between two
// notices.
QString utcToday() {
    return QDateTime::currentDateTimeUtc().date().toString(Qt::ISODate);
}

}  // namespace

// Compares major, minor and patch first and stops at the first difference; the pre-release parts
// matter only when all three are equal. Versions that differ only in build metadata, such as
// "1.0.0+a" and "1.0.0+b", compare as 0.
std::optional<int> compareSemVer(const QString& a, const QString& b) {
    const std::optional<Version> left = parseVersion(a);
    const std::optional<Version> right = parseVersion(b);
    if (!left || !right)
        return std::nullopt;
    for (const auto& [x, y] :
         {std::pair{left->major, right->major}, std::pair{left->minor, right->minor},
          std::pair{left->patch, right->patch}}) {
        if (const int order = compareDigits(x, y); order != 0)
            return order;
    }
    const QStringList& l = left->preRelease;
    const QStringList& r = right->preRelease;
    // A release outranks its own pre-releases: "1.2.0" against "1.2.0-beta.1" gives 1. Two
    // releases with equal numbers give 0.
    if (l.isEmpty() || r.isEmpty()) {
        if (l.isEmpty() == r.isEmpty())
            return 0;
        return l.isEmpty() ? 1 : -1;
    }
    for (qsizetype i = 0; i < qMin(l.size(), r.size()); ++i) {
        const bool ln = allDigits(l[i]);
        const bool rn = allDigits(r[i]);
        int order = 0;
        // Two numeric parts compare as numbers, so "beta.2" comes before "beta.10". A numeric part
        // ranks below one with letters or hyphens, and two of the latter compare by character
        // code, with capitals before small letters.
        if (ln && rn)
            order = compareDigits(l[i], r[i]);
        else if (ln != rn)
            order = ln ? -1 : 1;
        else
            order = l[i].compare(r[i], Qt::CaseSensitive);
        if (order != 0)
            return order < 0 ? -1 : 1;
    }
    if (l.size() == r.size())
        return 0;
    // With the shared parts equal, the shorter list ranks lower: "1.0.0-rc" comes before
    // "1.0.0-rc.1".
    return l.size() < r.size() ? -1 : 1;
}

// Everything is gathered in a local result and copied out just before a true return, which is how
// a rejected document leaves the caller's catalog as it was. One malformed release rejects the
// document rather than being skipped.
bool parseUpdateCatalog(const QByteArray& bytes, UpdateCatalog* catalog,
                        const QString& platformId) {
    if (!catalog || bytes.size() > kMaxUpdateCatalogBytes)
        return false;
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return false;
    const QJsonObject root = document.object();
    const QJsonValue schema = root.value(QLatin1String("schemaVersion"));
    // toInt(-1) falls back to -1 for a number that is not whole, so 1.5 fails here, as do the
    // string "1" and a missing key.
    if ((schema.isDouble() ? schema.toInt(-1) : -1) != 1)
        return false;

    UpdateCatalog result;
    result.published = true;
    result.platformId = platformId;

    QJsonObject platform;
    const QJsonValue platforms = root.value(QLatin1String("platforms"));
    if (!platforms.isUndefined() && !platforms.isObject())
        return false;
    // The platform's own entry wins. Without one, windows-x64 reads the same fields from the top
    // level of the document, and other platforms get a valid catalog with published false, which
    // the checker reports as unavailable rather than failed.
    if (platforms.isObject() && platforms.toObject().contains(platformId)) {
        const QJsonValue member = platforms.toObject().value(platformId);
        if (!member.isObject())
            return false;
        platform = member.toObject();
    } else if (platformId == QLatin1String("windows-x64")) {
        platform = root;
    } else {
        result.published = false;
        *catalog = result;
        return true;
    }

    if (!readOptionalString(platform, "stable", &result.stableVersion)
        || !readOptionalString(platform, "preview", &result.previewVersion))
        return false;
    // A platform entry has to name at least one version; either one alone is enough.
    if (result.stableVersion.isEmpty() && result.previewVersion.isEmpty())
        return false;
    if (!result.stableVersion.isEmpty()) {
        const std::optional<Version> stable = parseVersion(result.stableVersion);
        // The two channels may not be mixed up: a stable version with a pre-release tag is refused
        // here, and a preview version without one below. newerUpdate() relies on this to keep
        // pre-releases from release builds.
        if (!stable || !stable->preRelease.isEmpty())
            return false;
    }
    if (!result.previewVersion.isEmpty()) {
        const std::optional<Version> preview = parseVersion(result.previewVersion);
        if (!preview || preview->preRelease.isEmpty())
            return false;
    }

    const QJsonValue releases = platform.value(QLatin1String("releases"));
    if (!releases.isArray() || releases.toArray().size() > kMaxReleases)
        return false;
    // Holds the version strings exactly as written. It catches duplicates, and after the loop it
    // shows whether the offered versions have an entry.
    QStringList seen;
    for (const QJsonValue& element : releases.toArray()) {
        if (!element.isObject())
            return false;
        const QJsonObject object = element.toObject();
        const QJsonValue version = object.value(QLatin1String("version"));
        const QJsonValue publishedAt = object.value(QLatin1String("publishedAt"));
        const QJsonValue notes = object.value(QLatin1String("notes"));
        if (!version.isString() || !parseVersion(version.toString())
            || seen.contains(version.toString()))
            return false;
        if (!publishedAt.isString() || !strictDate(publishedAt.toString()))
            return false;
        if (!notes.isObject())
            return false;
        const std::optional<QStringList> ja =
            readNotes(notes.toObject().value(QLatin1String("ja")));
        const std::optional<QStringList> en =
            readNotes(notes.toObject().value(QLatin1String("en")));
        if (!ja || !en)
            return false;
        seen.append(version.toString());
        // The catalog supplies no download address, so the URL stays empty until catalogFinished()
        // fills it from the checker's target.
        result.releases.append(UpdateRelease{version.toString(), publishedAt.toString(), *ja, *en,
                                             platformId, QUrl()});
    }
    // A named version without a release entry would leave nothing to show, and newerUpdate() would
    // find no match for its candidate.
    if (!result.stableVersion.isEmpty() && !seen.contains(result.stableVersion))
        return false;
    if (!result.previewVersion.isEmpty() && !seen.contains(result.previewVersion))
        return false;
    *catalog = result;
    return true;
}

// None covers several cases: nothing published, an unreadable running version, or no candidate
// above the running one. catalogFinished() therefore tests the running version itself before it
// reads none as up to date.
std::optional<UpdateRelease> newerUpdate(const UpdateCatalog& catalog,
                                         const QString& runningVersion) {
    const std::optional<Version> running = parseVersion(runningVersion);
    if (!catalog.published || !running)
        return std::nullopt;
    QString candidate = catalog.stableVersion;
    // For a running "1.2.0-beta.1", stable "1.1.0" and preview "1.2.0-beta.2" make the preview the
    // candidate. Once stable is "1.2.0" it outranks that preview and is offered instead. A release
    // build skips this block and keeps the stable candidate.
    if (!running->preRelease.isEmpty() && !catalog.previewVersion.isEmpty()) {
        if (catalog.stableVersion.isEmpty()
            || compareSemVer(catalog.previewVersion, catalog.stableVersion) == 1)
            candidate = catalog.previewVersion;
    }
    // An equal or older candidate is not offered, so a catalog that falls behind the running build
    // does not suggest a downgrade.
    if (candidate.isEmpty() || compareSemVer(candidate, runningVersion) != 1)
        return std::nullopt;
    for (const UpdateRelease& release : catalog.releases) {
        if (release.version == candidate)
            return release;
    }
    return std::nullopt;
}

// A port may be missing or 443, which mean the same for HTTPS. User info, a query or a fragment
// disqualifies the URL.
bool officialUpdateUrl(const QUrl& url) {
    if (!url.isValid() || url.scheme() != QLatin1String("https")
        || url.host() != addons::officialUpdateHost() || (url.port() != -1 && url.port() != 443)
        || !url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment())
        return false;
    // The checks run on the decoded path, so "%2e%2e" is seen as "..". A percent sign that
    // survives decoding points to double encoding, as in "%252e", and is refused too.
    const QString path = url.path(QUrl::FullyDecoded);
    return path.startsWith(QLatin1String("/tavrin/")) && !path.contains(QLatin1String(".."))
           && !path.contains(QLatin1Char('%')) && !path.contains(QLatin1Char('\\'));
}

// The match is exact, not by prefix: for windows-x64 the directory URL passes, but the same URL
// with "index.html" added does not.
bool validUpdateDownload(const QString& platformId, const QUrl& url) {
    const QString path = downloadPagePath(platformId);
    return !path.isEmpty() && officialUpdateUrl(url) && url.path(QUrl::FullyDecoded) == path;
}

// A platform without a download page gets a URL with an empty path. The target then counts as
// unusable, and check() reports PlatformUnavailable without fetching the catalog.
UpdateTarget defaultUpdateTarget() {
    const QString platformId = QString::fromLatin1(platform::kPlatformId);
    return UpdateTarget{platformId, officialUrl(QStringLiteral("/tavrin/updates.json")),
                        officialUrl(downloadPagePath(platformId))};
}

QUrl updateActivityUrl() {
    return officialUrl(QStringLiteral("/tavrin/metrics/activity.php"));
}

// ---------------------------------------------------------------------------------------------

UpdateChecker::UpdateChecker(const QString& runningVersion, ResultCallback callback,
                             QObject* parent)
    : UpdateChecker(runningVersion, std::move(callback), defaultUpdateTarget(), parent) {}

// Replaces just the catalog address; the platform and its download page stay those of this build.
// The lambda builds the changed target before the delegated constructor runs.
UpdateChecker::UpdateChecker(const QString& runningVersion, ResultCallback callback,
                             const QUrl& catalogUrl, QObject* parent)
    : UpdateChecker(
        runningVersion, std::move(callback),
        [&] {
            UpdateTarget target = defaultUpdateTarget();
            target.catalogUrl = catalogUrl;
            return target;
        }(),
        parent) {}

// The network manager is a child of the checker and goes with it. applicationDirPath() needs the
// application object, so that must exist before a checker is made.
UpdateChecker::UpdateChecker(const QString& runningVersion, ResultCallback callback,
                             const UpdateTarget& target, QObject* parent)
    : QObject(parent),
      runningVersion_(runningVersion),
      callback_(std::move(callback)),
      target_(target),
      network_(new QNetworkAccessManager(this)),
      installationDirectory_(QCoreApplication::applicationDirPath()) {}

UpdateChecker::~UpdateChecker() {
    // Replies still in flight die with the manager and must report nothing.
    callback_ = nullptr;
    // The base destructor deletes the manager after this class's members are gone. The readyRead
    // and finished handlers use those members, so they are cut off first.
    if (reply_)
        reply_->disconnect(this);
}

void UpdateChecker::setInstallationDirectory(const QString& directory) {
    installationDirectory_ = directory;
}

// Read when a request starts; one already running keeps its old limit.
void UpdateChecker::setCatalogTimeoutMs(int timeoutMs) {
    catalogTimeoutMs_ = timeoutMs;
}

bool UpdateChecker::targetUsable() const {
    return usableTarget(target_);
}

// An automatic check that the user has turned off ends here without a callback and without the
// activity notice. A manual check ignores that setting. A missing setting counts as on.
void UpdateChecker::check(bool manual) {
    if (!manual) {
        const QSettings settings(controllerSettingsFilePath(), QSettings::IniFormat);
        if (!settings.value(QStringLiteral("updates/checkAutomatically"), true).toBool())
            return;
    }
    if (!targetUsable()) {
        // The zero timer keeps the callback out of check() on this path too, and with the checker
        // as its context it is dropped if the checker is destroyed first.
        QTimer::singleShot(0, this, [this, manual] {
            if (callback_)
                callback_(manual, UpdateCheckStatus::PlatformUnavailable, std::nullopt);
        });
        return;
    }
    // Comes before the test for a running request, so a check that joins one can still send the
    // day's notice.
    sendActivityNoticeIfDue();
    if (reply_) {
        // The call joins the running request instead of starting a second one. If either call was
        // manual, the single result is reported as manual, so a user who asks during an automatic
        // check still gets an answer.
        manualPending_ = manualPending_ || manual;
        return;
    }
    manualPending_ = manual;
    body_.clear();
    bodyTooLarge_ = false;

    QNetworkRequest request(target_.catalogUrl);
    // Redirects are not followed. A 302 arrives as the final reply and fails the test for status
    // 200 in catalogFinished().
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                         QNetworkRequest::AlwaysNetwork);
    request.setTransferTimeout(catalogTimeoutMs_);
    request.setRawHeader("Accept", "application/json");
    QNetworkReply* reply = network_->get(request);
    reply_ = reply;

    // The transfer timeout above concerns a stalled connection, so a server that keeps sending a
    // few bytes could outlast it. This timer limits the whole request, and as a child of the reply
    // it goes away with it.
    QTimer* limit = new QTimer(reply);
    limit->setSingleShot(true);
    connect(limit, &QTimer::timeout, reply, [reply] {
        if (!reply->isFinished())
            reply->abort();
    });
    limit->start(catalogTimeoutMs_);

    connect(reply, &QNetworkReply::readyRead, this, [this, reply] {
        if (bodyTooLarge_)
            return;
        body_ += reply->readAll();
        if (body_.size() > kMaxUpdateCatalogBytes) {
            // Set before abort(), because abort() can emit finished and run catalogFinished() from
            // inside this handler, and that method reads the flag. Exactly 262144 bytes are still
            // accepted; one more stops the transfer.
            bodyTooLarge_ = true;
            reply->abort();
        }
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply] { catalogFinished(reply); });
}

void UpdateChecker::catalogFinished(QNetworkReply* reply) {
    // An aborted reply is closed and has nothing left to read.
    if (!bodyTooLarge_ && reply->isOpen())
        body_ += reply->readAll();
    // The request's state is copied and cleared before the callback runs, so a callback that calls
    // check() again starts a new request instead of joining this finished one.
    const bool manual = manualPending_;
    manualPending_ = false;
    reply_.clear();

    UpdateCheckStatus status = UpdateCheckStatus::Failed;
    std::optional<UpdateRelease> release;
    UpdateCatalog catalog;
    const int httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // A result other than Failed needs every one of these conditions. The last one compares the
    // running version with itself to see whether it can be parsed; without it an unreadable
    // version would be shown as up to date.
    if (!bodyTooLarge_ && body_.size() <= kMaxUpdateCatalogBytes
        && reply->error() == QNetworkReply::NoError && httpStatus == 200
        && parseUpdateCatalog(body_, &catalog, target_.platformId)
        && compareSemVer(runningVersion_, runningVersion_).has_value()) {
        if (!catalog.published) {
            status = UpdateCheckStatus::PlatformUnavailable;
        } else {
            release = newerUpdate(catalog, runningVersion_);
            if (release) {
                release->downloadUrl = target_.downloadPageUrl;
                status = UpdateCheckStatus::UpdateAvailable;
            } else {
                status = UpdateCheckStatus::UpToDate;
            }
        }
    }
    body_.clear();
    reply->deleteLater();
    if (callback_)
        callback_(manual, status, release);
}

// Goes out when no notice is in flight, the installation is a distribution, the user has opted in
// (a missing setting counts as no) and no notice has been recorded for the current UTC day.
void UpdateChecker::sendActivityNoticeIfDue() {
    if (noticeInFlight_)
        return;
    // Development builds never send it.
    if (!isDistributionDirectory(installationDirectory_))
        return;
    const QSettings settings(controllerSettingsFilePath(), QSettings::IniFormat);
    if (!settings.value(QStringLiteral("privacy/sendActivityNotice"), false).toBool())
        return;
    const QString today = utcToday();
    if (settings.value(QStringLiteral("privacy/activityLastSentUtcDay")).toString() == today)
        return;

    QNetworkRequest request(updateActivityUrl());
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    request.setTransferTimeout(kNoticeTimeoutMs);
    // The body holds the running version and nothing else, for example {"version":"1.2.0"}.
    const QByteArray body = QJsonDocument(QJsonObject{{QStringLiteral("version"), runningVersion_}})
                                .toJson(QJsonDocument::Compact);
    QNetworkReply* reply = network_->post(request, body);
    noticeInFlight_ = true;
    // The day is captured when the notice is sent. One sent at 23:59 UTC and answered after
    // midnight is recorded for the earlier day, so the new day still gets its own.
    connect(reply, &QNetworkReply::finished, this, [this, reply, today] {
        noticeInFlight_ = false;
        // Just a 204 reply records the day. After an error, a redirect or another status the day
        // stays unrecorded, and the next check that gets this far tries again.
        if (reply->error() == QNetworkReply::NoError
            && reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 204) {
            QSettings settings(controllerSettingsFilePath(), QSettings::IniFormat);
            settings.setValue(QStringLiteral("privacy/activityLastSentUtcDay"), today);
            settings.sync();
        }
        reply->deleteLater();
    });
}

// ---------------------------------------------------------------------------------------------

namespace {

// Platforms without a name of their own here, linux-x64 among them, get the general wording in the
// chosen language.
QString platformLabel(const QString& platformId, bool japanese) {
    if (platformId == QLatin1String("macos-arm64"))
        return QStringLiteral("Mac (Apple Silicon / arm64)");
    if (platformId == QLatin1String("macos-x64"))
        return QStringLiteral("Mac (Intel / x64)");
    if (platformId == QLatin1String("windows-x64"))
        return QStringLiteral("Windows (x64)");
    return japanese ? QStringLiteral("このOS・CPU") : QStringLiteral("this OS and CPU");
}

}  // namespace

UpdateWindow::UpdateWindow(const QString& runningVersion, LanguageCallback japanese,
                           QWidget* parent)
    : UpdateWindow(runningVersion, std::move(japanese), defaultUpdateTarget(), parent) {}

// Qt::Window makes this a separate window even with a parent, while the parent still owns and
// deletes it.
UpdateWindow::UpdateWindow(const QString& runningVersion, LanguageCallback japanese,
                           const UpdateTarget& target, QWidget* parent)
    : QWidget(parent, Qt::Window),
      runningVersion_(runningVersion),
      languageCallback_(std::move(japanese)),
      target_(target) {
    setObjectName(QStringLiteral("updateWindow"));
    setAttribute(Qt::WA_StyledBackground);
    setMinimumSize(480, 160);
    resize(620, 380);

    heading_ = new QLabel(this);
    heading_->setObjectName(QStringLiteral("updateHeading"));
    heading_->setWordWrap(true);
    // Catalog texts are shown as written, never as markup.
    heading_->setTextFormat(Qt::PlainText);
    detail_ = new QLabel(this);
    detail_->setObjectName(QStringLiteral("updateDetail"));
    detail_->setWordWrap(true);
    detail_->setTextFormat(Qt::PlainText);
    notes_ = new QPlainTextEdit(this);
    notes_->setObjectName(QStringLiteral("updateReleaseNotes"));
    notes_->setReadOnly(true);
    downloadButton_ = new QPushButton(this);
    downloadButton_->setObjectName(QStringLiteral("updateDownloadButton"));
    closeButton_ = new QPushButton(this);
    closeButton_->setObjectName(QStringLiteral("updateCloseButton"));

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(heading_);
    layout->addWidget(detail_);
    layout->addWidget(notes_);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(downloadButton_);
    buttons->addWidget(closeButton_);
    layout->addLayout(buttons);

    // Closing by the button hides the window without destroying it, so it can show a later result.
    connect(closeButton_, &QPushButton::clicked, this, &QWidget::hide);
    connect(downloadButton_, &QPushButton::clicked, this, [this] { openDownloadPage(); });

    // Until setResult() is called the window says up to date, or unavailable if the target cannot
    // be used.
    if (!targetUsable())
        status_ = UpdateCheckStatus::PlatformUnavailable;
    retranslate();
}

bool UpdateWindow::targetUsable() const {
    return usableTarget(target_);
}

void UpdateWindow::openDownloadPage() {
    // Tested again at the click, not just when the button was shown. canDownload() also proves
    // that the release's address equals the one opened here.
    if (canDownload())
        QDesktopServices::openUrl(target_.downloadPageUrl);
}

// Asks the callback each time and stores nothing, so retranslate() picks up a changed language.
// Without a callback the window is in English.
bool UpdateWindow::japanese() const {
    return languageCallback_ ? languageCallback_() : false;
}

// The release must carry the same platform and address as the window's target, so a result made
// for another target cannot enable the button.
bool UpdateWindow::canDownload() const {
    return status_ == UpdateCheckStatus::UpdateAvailable && release_.has_value() && targetUsable()
           && release_->platformId == target_.platformId
           && release_->downloadUrl == target_.downloadPageUrl
           && validUpdateDownload(target_.platformId, release_->downloadUrl);
}

// The status and release are stored first because canDownload() reads both. An update that cannot
// be downloaded here is turned into PlatformUnavailable, and so is any status when the target is
// unusable.
void UpdateWindow::setResult(UpdateCheckStatus status,
                             const std::optional<UpdateRelease>& release) {
    status_ = status;
    release_ = release;
    if (!targetUsable())
        status_ = UpdateCheckStatus::PlatformUnavailable;
    else if (status_ == UpdateCheckStatus::UpdateAvailable && !canDownload())
        status_ = UpdateCheckStatus::PlatformUnavailable;
    // Keeps the rule that a release is held only together with UpdateAvailable, so stale notes
    // cannot reappear.
    if (status_ != UpdateCheckStatus::UpdateAvailable)
        release_.reset();
    retranslate();
    switch (status_) {
        case UpdateCheckStatus::PlatformUnavailable:
            resize(620, 260);
            break;
        case UpdateCheckStatus::UpdateAvailable:
            resize(620, 380);
            break;
        default:
            resize(500, 180);
            break;
    }
}

// Rebuilds the visible text and the button's state from the stored result, so it can be called
// again after a language change without a new check.
void UpdateWindow::retranslate() {
    const bool ja = japanese();
    const auto pick = [ja](const char* japaneseText, const char* englishText) {
        return QString::fromUtf8(ja ? japaneseText : englishText);
    };
    setWindowTitle(pick("Tavrin の更新", "Tavrin Updates"));
    closeButton_->setText(pick("閉じる", "Close"));
    downloadButton_->setText(pick("ダウンロードページを開く", "Open Download Page"));
    const bool downloadable = canDownload();
    downloadButton_->setVisible(downloadable);
    downloadButton_->setEnabled(downloadable);

    const QString label = platformLabel(target_.platformId, ja);
    const bool mac = target_.platformId.startsWith(QLatin1String("macos-"));
    const QString currentOnly =
        pick("現在のバージョン: %1", "Current version: %1").arg(runningVersion_);
    QString heading;
    QString detail;
    QString notes;
    switch (status_) {
        case UpdateCheckStatus::UpdateAvailable:
            // setResult() does not leave this status without a release. If there were none, the
            // case would fall through to the up-to-date text rather than read an empty optional.
            if (release_) {
                heading = pick("新しいバージョンを利用できます", "A new version is available");
                detail = pick("現在: %1   新版: %2   公開日: %3",
                              "Current: %1   New: %2   Published: %3")
                             .arg(runningVersion_, release_->version, release_->publishedAt);
                QStringList lines;
                for (const QString& note : ja ? release_->notesJa : release_->notesEn)
                    lines.append(QStringLiteral("• ") + note);
                notes = lines.join(QLatin1Char('\n'));
                break;
            }
            [[fallthrough]];
        case UpdateCheckStatus::UpToDate:
            heading = pick("最新のバージョンです", "You are up to date");
            detail = currentOnly;
            break;
        case UpdateCheckStatus::Failed:
            heading = pick("更新を確認できませんでした", "Could not check for updates");
            detail = currentOnly;
            notes = pick("ネットワーク接続を確認して、後でもう一度お試しください。",
                         "Check your network connection and try again later.");
            break;
        case UpdateCheckStatus::PlatformUnavailable:
            heading = mac ? pick("このコンピューター向けの更新はまだ提供されていません",
                                 "Updates for this computer are not available yet")
                          : pick("このOS・CPU向けの更新はまだ提供されていません",
                                 "Updates for this OS and CPU are not available yet");
            detail = pick("現在のバージョン: %1   対象: %2", "Current version: %1   Platform: %2")
                         .arg(runningVersion_, label);
            notes = pick(
                "このOS・CPUに対応する更新版はまだ公開されていません。現在のアプリは引き続き使用"
                "できます。",
                "An update for this OS and CPU has not been published yet. You can continue "
                "using the current application.");
            break;
    }
    // The unavailable text already names the platform, so adding it there would show it twice.
    if (status_ != UpdateCheckStatus::PlatformUnavailable && mac)
        detail += pick("   対象: ", "   Platform: ") + label;
    heading_->setText(heading);
    detail_->setText(detail);
    notes_->setPlainText(notes);
    // The up-to-date result sets no notes, and the box would be empty.
    notes_->setVisible(status_ != UpdateCheckStatus::UpToDate);
}

// ---------------------------------------------------------------------------------------------

PendingUpdateNotice::PendingUpdateNotice(Context context, QObject* parent)
    : QObject(parent), context_(std::move(context)) {}

// True means the result was accepted, not that it is on screen: showPending() is tried at once but
// may leave it waiting. While closing, manual results are dropped too.
bool PendingUpdateNotice::takeResult(bool manual, UpdateCheckStatus status,
                                     std::optional<UpdateRelease> release) {
    if (context_.closing && context_.closing())
        return false;
    // Automatic checks speak only when they found something.
    if (status != UpdateCheckStatus::UpdateAvailable && !manual)
        return false;
    pending_ = Pending{status, std::move(release), manual};
    showPending();
    return true;
}

void PendingUpdateNotice::retryLater() {
    // The delay lets the code that emitted the signal finish before programInUse() is asked.
    // Several queued calls do no harm, since the first that succeeds empties pending_ and the rest
    // return at once.
    QTimer::singleShot(0, this, [this] { showPending(); });
}

// The model is not stored; the connections end when the model or this object is destroyed.
void PendingUpdateNotice::followPlaylist(::PlaylistModel* model) {
    connect(model, &::PlaylistModel::onAirStateChanged, this, [this] { retryLater(); });
    connect(model, &::PlaylistModel::dskStateChanged, this, [this] { retryLater(); });
    connect(model, &::PlaylistModel::bgmStateChanged, this, [this] { retryLater(); });
}

// Each early return leaves pending_ in place, so a later call can try again. A callable that was
// not supplied does not hold the result back, except parentWindow, without which there is nothing
// to open the window on.
void PendingUpdateNotice::showPending() {
    if (!pending_ || (context_.closing && context_.closing()))
        return;
    QWidget* parent = context_.parentWindow ? context_.parentWindow() : nullptr;
    if (!parent)
        return;
    if (context_.programInUse && context_.programInUse())
        return;
    // The parent owns the window, and the QPointer turns null if it is deleted, so the next result
    // makes a new one. A window that was merely hidden is used again.
    if (!window_) {
        window_ = context_.target
                      ? new UpdateWindow(context_.runningVersion, context_.japanese,
                                         *context_.target, parent)
                      : new UpdateWindow(context_.runningVersion, context_.japanese, parent);
    }
    window_->setResult(pending_->status, pending_->release);
    // Has to be set before show() to take effect. An automatic result appears without taking the
    // keyboard focus; a manual one clears the attribute, which the reused window may still have
    // from before.
    window_->setAttribute(Qt::WA_ShowWithoutActivating, !pending_->manual);
    window_->show();
    if (pending_->manual) {
        window_->raise();
        window_->activateWindow();
    }
    // Cleared last because the lines above still read it. From here on, further retries do nothing
    // until a new result arrives.
    pending_.reset();
}

}  // namespace tavrin
