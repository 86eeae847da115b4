/*
 * Builds and checks the record that ties an operator's acceptance to one exact package.
 * consentReceipt writes the package's id, version and digest, the digest of each agreement and the
 * time; validConsent later compares such a record with a package read anew. Both build the
 * agreement list with agreementDigests, so the two sides match only if the documents agree.
 */
#include "addons/consent_receipt.h"

#include "addons/addon_internal.h"
#include "addons/addon_package.h"

#include <QDateTime>
#include <QJsonArray>
#include <QRegularExpression>

namespace tavrin::addons {

// Order counts: JSON arrays compare element by element, so the same documents in another order do
// not match.
QJsonArray agreementDigests(const Package& package) {
    QJsonArray digests;
    for (const File& document : package.agreements)
        digests.append(QJsonObject{{QStringLiteral("path"), document.path},
                                   {QStringLiteral("sha256"), document.sha256}});
    return digests;
}

QJsonObject consentReceipt(const Package& package) {
    // A missing or non-numeric formatVersion becomes -1 and is refused like a wrong one.
    if (package.manifest.value(QLatin1String("formatVersion")).toInt(-1) != 2
        || package.agreements.isEmpty())
        return {};
    return QJsonObject{
        {QStringLiteral("id"), package.manifest.value(QLatin1String("id")).toString()},
        {QStringLiteral("version"), package.manifest.value(QLatin1String("version")).toString()},
        {QStringLiteral("packageSha256"), package.sha256},
        {QStringLiteral("agreements"), agreementDigests(package)},
        {QStringLiteral("acceptedAtUtc"),
         QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs)},
    };
}

bool validConsent(const Package& package, const QJsonObject& receipt) {
    // Exactly the five keys written by consentReceipt; an extra key makes the receipt invalid.
    if (package.manifest.value(QLatin1String("formatVersion")).toInt(-1) != 2
        || package.agreements.isEmpty() || receipt.size() != 5)
        return false;
    if (receipt.value(QLatin1String("id")).toString()
            != package.manifest.value(QLatin1String("id")).toString()
        || receipt.value(QLatin1String("version")).toString()
               != package.manifest.value(QLatin1String("version")).toString()
        || receipt.value(QLatin1String("packageSha256")).toString() != package.sha256
        || receipt.value(QLatin1String("agreements")) != agreementDigests(package))
        return false;
    // Qt's ISO parser tolerates trailing text, so the form is checked before parsing.
    static const QRegularExpression form(QRegularExpression::anchoredPattern(
        QStringLiteral("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z")));
    const QString accepted = receipt.value(QLatin1String("acceptedAtUtc")).toString();
    if (!form.match(accepted).hasMatch())
        return false;
    // The pattern checks digits alone: month 13 fits it, but gives no valid moment here.
    const QDateTime moment = QDateTime::fromString(accepted, Qt::ISODateWithMs);
    return moment.isValid() && moment.timeSpec() == Qt::UTC;
}

}  // namespace tavrin::addons
