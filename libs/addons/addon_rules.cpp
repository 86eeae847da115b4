/*
 * Hashes bytes and checks the form of digests, versions and paths as pure text tests, without
 * touching the file system.
 */
#include "addons/addon_internal.h"

#include <QCryptographicHash>
#include <QRegularExpression>
#include <QStringList>

namespace tavrin::addons {

QString hash(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// Upper-case digits are refused, so an accepted digest can be compared with the output of hash()
// as plain text.
bool validSha(const QString& text) {
    if (text.size() != 64)
        return false;
    for (const QChar c : text) {
        if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9'))
              || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))))
            return false;
    }
    return true;
}

// Refusing leading zeros, as in 1.02.0, is what lets compareVersions() rank parts by length.
bool validVersion(const QString& text) {
    // Anchored to the very end: "$" alone would also accept a trailing line feed.
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(
        QStringLiteral("(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)")));
    return pattern.match(text).hasMatch();
}

bool validPath(const QString& path) {
    static const QRegularExpression reserved(
        QRegularExpression::anchoredPattern(QStringLiteral("CON|PRN|AUX|NUL|COM[1-9]|LPT[1-9]")),
        QRegularExpression::CaseInsensitiveOption);
    if (path.isEmpty() || path.startsWith(QLatin1Char('/')))
        return false;
    if (path.contains(QLatin1Char('\\')) || path.contains(QLatin1Char(':'))
        || path.contains(QChar(0)))
        return false;
    const QStringList parts = path.split(QLatin1Char('/'));
    for (const QString& part : parts) {
        // A doubled or trailing slash leaves an empty part; ".." would climb out of the directory
        // the path is joined to.
        if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String(".."))
            return false;
        if (part.endsWith(QLatin1Char(' ')) || part.endsWith(QLatin1Char('.')))
            return false;
        for (const QChar c : part) {
            if (c.unicode() < 0x20 || c.unicode() == 0x7f)
                return false;
        }
        // Windows reserves a device name even with an extension, so the text before the first dot
        // decides: "con.txt" is refused, "console.txt" passes.
        if (reserved.match(part.section(QLatin1Char('.'), 0, 0)).hasMatch())
            return false;
    }
    return true;
}

}  // namespace tavrin::addons
