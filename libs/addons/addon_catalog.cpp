/*
 * Parses a catalog of downloadable packages from raw JSON bytes and keeps the entries meant for
 * this platform. The checks run from coarse to fine: size, syntax and unique keys, the outer
 * shape, then each row's id, platform, version, digest and address. The first failed check ends
 * the read through a helper that fills the optional error text and returns false. Accepted rows
 * collect in a local list that reaches the caller only after the last row has passed.
 */
#include "addons/addon_catalog.h"

#include "addons/addon_internal.h"
#include "addons/addon_registry.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QUrl>

namespace tavrin::addons {
namespace {

constexpr qsizetype kMaxCatalogBytes = 65536;
constexpr qsizetype kMaxRows = 32;

bool fail(QString* error, const QString& text) {
    if (error)
        *error = text;
    return false;
}

// The platforms a catalog may name: the other builds' and this one's.
bool knownPlatform(const QString& platform) {
    return platform == QLatin1String("windows-x64") || platform == QLatin1String("macos-arm64")
           || platform == QLatin1String("macos-x64") || platform == platformId();
}

bool validAddress(const QUrl& url, const QString& id, const QString& version,
                  const QString& platform) {
    // A port of -1 means that none is written, so even an explicit 443 is refused. The encoded
    // path must repeat the row's own values: version 1.2.0 of tavrin-decklink-addon for
    // windows-x64 has to end in tavrin-decklink-addon-1.2.0-windows-x64.tavrinaddon.
    return url.isValid() && url.scheme() == QLatin1String("https")
           && url.host() == catalogDownloadHost() && url.port() == -1 && url.userInfo().isEmpty()
           && !url.hasQuery() && !url.hasFragment()
           && url.path(QUrl::FullyEncoded)
                  == QStringLiteral("/tavrin/addon/download/%1-%2-%3.tavrinaddon")
                         .arg(id, version, platform);
}

}  // namespace

QString catalogDownloadHost() {
    return QStringLiteral("downloads.tavrin.app");
}

QString officialUpdateHost() {
    return QStringLiteral("downloads.tavrin.app");
}

bool readCatalog(const QByteArray& bytes, QList<CatalogEntry>* entries, QString* error) {
    if (!entries)
        return fail(error, QStringLiteral("No catalog destination."));
    entries->clear();
    QJsonParseError parseError;
    // An oversized input is not parsed and leaves parseError at NoError, which is why the next
    // condition tests the size again.
    const QJsonDocument document = bytes.size() > kMaxCatalogBytes
                                       ? QJsonDocument()
                                       : QJsonDocument::fromJson(bytes, &parseError);
    if (bytes.size() > kMaxCatalogBytes || parseError.error != QJsonParseError::NoError
        || !document.isObject() || !hasUniqueJsonKeys(bytes))
        return fail(error, QStringLiteral("Invalid add-on catalog."));

    const QJsonObject catalog = document.object();
    // A missing or non-numeric version becomes -1 and is refused below, as is any key besides the
    // two expected ones.
    const int format = catalog.value(QLatin1String("formatVersion")).toInt(-1);
    const QJsonValue packages = catalog.value(QLatin1String("packages"));
    if (catalog.size() != 2 || (format != 1 && format != 2) || !packages.isArray()
        || packages.toArray().size() > kMaxRows)
        return fail(error, QStringLiteral("Unsupported add-on catalog."));

    QList<CatalogEntry> result;
    QSet<QString> pairs;
    for (const QJsonValue& value : packages.toArray()) {
        const QString invalidRow = QStringLiteral("Invalid add-on catalog entry.");
        const QJsonObject row = value.toObject();
        // A value that is not an object converts to an empty one and fails here with size 0.
        // Format 2 adds the platform key; a format 1 row has none and counts as windows-x64.
        if (row.size() != (format == 1 ? 4 : 5))
            return fail(error, invalidRow);
        const QString id = row.value(QLatin1String("id")).toString();
        const QString platform = format == 1 ? QStringLiteral("windows-x64")
                                             : row.value(QLatin1String("platform")).toString();
        if (!ids().contains(id) || !knownPlatform(platform))
            return fail(error, invalidRow);
        // An add-on may appear once for each platform, so the duplicate check needs both parts.
        const QString pair = id + QLatin1Char('\n') + platform;
        if (pairs.contains(pair))
            return fail(error, invalidRow);
        const QString version = row.value(QLatin1String("version")).toString();
        const QString sha256 = row.value(QLatin1String("sha256")).toString();
        if (!validVersion(version) || !validSha(sha256))
            return fail(error, invalidRow);
        const QUrl url(row.value(QLatin1String("url")).toString(), QUrl::StrictMode);
        if (!validAddress(url, id, version, platform))
            return fail(error, invalidRow);
        if (id == QLatin1String("tavrin-decklink-addon") && platform == QLatin1String("macos-x64"))
            return fail(error, invalidRow);
        pairs.insert(pair);
        // Rows for other platforms are skipped only after every check, so an error in one of them
        // still refuses the catalog.
        if (platform == platformId())
            result.append(CatalogEntry{id, version, sha256, url.toString()});
    }
    *entries = std::move(result);
    return true;
}

}  // namespace tavrin::addons
