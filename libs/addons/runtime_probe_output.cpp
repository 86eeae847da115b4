/*
 * Turns a finished probe run into one outcome: a JSON object with a known status word passes
 * through, and everything else becomes the same "error" result.
 */
#include "addons/runtime_probe_output.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

namespace tavrin::addons {
namespace {

constexpr qsizetype kMaxDetailCharacters = 2048;

bool knownStatus(const QString& status) {
    static const QStringList statuses{
        QStringLiteral("ready"),        QStringLiteral("missing"),
        QStringLiteral("incompatible"), QStringLiteral("addon_missing"),
        QStringLiteral("addon_error"),  QStringLiteral("check_unavailable"),
        QStringLiteral("error"),
    };
    return statuses.contains(status);
}

}  // namespace

RuntimeProbeOutcome readRuntimeProbeOutput(const QByteArray& output, int exitCode,
                                           bool normalExit) {
    const RuntimeProbeOutcome failed{QStringLiteral("error"), QString()};
    if (!normalExit || exitCode != 0 || output.size() > kMaxRuntimeProbeOutputBytes)
        return failed;
    // Output that is not JSON, or whose root is no object, yields an empty object here, and a
    // missing or non-string status yields an empty string; knownStatus() has neither, so both end
    // as "error".
    const QJsonObject object = QJsonDocument::fromJson(output).object();
    const QString status = object.value(QLatin1String("status")).toString();
    if (!knownStatus(status))
        return failed;
    return {status, object.value(QLatin1String("detail")).toString().left(kMaxDetailCharacters)};
}

}  // namespace tavrin::addons
