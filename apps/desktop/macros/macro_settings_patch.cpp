#include "macros/macro_settings_patch.h"

#include <QJsonValue>

#include <cmath>

#include "playlist/playlist_types.h"

namespace tavrin::macros {

namespace {

constexpr qint64 kMaxMilliseconds = 9007199254740991LL;  // 2^53 - 1, exact in a JSON number

bool fail(QString* error, const QString& message) {
    if (error) {
        *error = message;
    }
    return false;
}

bool rangeFailure(QString* error, const QString& key, qint64 low, qint64 high) {
    return fail(error, QStringLiteral("%1 must be an integer from %2 to %3.")
                           .arg(key, QString::number(low), QString::number(high)));
}

// A finite, integral JSON number within [low, high].
bool readInteger(const QJsonValue& value, qint64 low, qint64 high, qint64* out) {
    if (!value.isDouble()) {
        return false;
    }
    const double number = value.toDouble();
    if (!std::isfinite(number) || std::floor(number) != number || number < double(low)
        || number > double(high)) {
        return false;
    }
    *out = value.toInteger(qint64(number));
    return *out >= low && *out <= high;
}

bool applyInteger(const QJsonValue& value, const QString& key, qint64 low, qint64 high, qint64* out,
                  QString* error) {
    if (!readInteger(value, low, high, out)) {
        return rangeFailure(error, key, low, high);
    }
    return true;
}

bool applyFade(const QJsonValue& value, const QString& key, bool* enabled, qint64* durationMs,
               QString* error) {
    if (!value.isObject()) {
        return fail(error, key + QStringLiteral(" must be an object."));
    }
    const QJsonObject fade = value.toObject();
    for (auto it = fade.begin(); it != fade.end(); ++it) {
        const QString inner = it.key();
        if (inner == QLatin1String("enabled")) {
            if (!it.value().isBool()) {
                return fail(error, key + QStringLiteral(".enabled must be boolean."));
            }
            *enabled = it.value().toBool();
        } else if (inner == QLatin1String("durationMs")) {
            if (!applyInteger(it.value(), key + QStringLiteral(".durationMs"),
                              tavrin::playlist::kMinFadeDurationMs,
                              tavrin::playlist::kMaxFadeDurationMs, durationMs, error)) {
                return false;
            }
        } else {
            return fail(error, QStringLiteral("Unknown setting %1.%2.").arg(key, inner));
        }
    }
    return true;
}

bool applyKey(const QString& key, const QJsonValue& value, PlaylistItemSettings& s,
              QString* error) {
    using namespace tavrin::playlist;
    qint64 number = 0;
    auto integer = [&](qint64 low, qint64 high) {
        return applyInteger(value, key, low, high, &number, error);
    };
    if (key == QLatin1String("inPointMs")) {
        if (!integer(0, kMaxMilliseconds)) {
            return false;
        }
        s.inPointMs = number;
    } else if (key == QLatin1String("outPointMs")) {
        if (value.isNull()) {
            s.outPointMs.reset();
        } else if (!integer(0, kMaxMilliseconds)) {
            return false;
        } else {
            s.outPointMs = number;
        }
    } else if (key == QLatin1String("startMode")) {
        if (!value.isString() || !parseStartMode(value.toString(), &s.startMode)) {
            return fail(error, QStringLiteral("startMode must be pause or play."));
        }
    } else if (key == QLatin1String("endMode")) {
        if (!parseEndMode(value.toString(), &s.endMode)) {
            return fail(error, QStringLiteral("Unsupported endMode."));
        }
    } else if (key == QLatin1String("repeatCount")) {
        if (value.isNull()) {
            s.repeatCount = 0;
        } else if (!integer(1, kMaxRepeatCount)) {
            return false;
        } else {
            s.repeatCount = qint32(number);
        }
    } else if (key == QLatin1String("repeatEndMode")) {
        if (!value.isString() || !parseRepeatEndMode(value.toString(), &s.repeatEndMode)) {
            return fail(error, QStringLiteral("Unsupported repeatEndMode."));
        }
    } else if (key == QLatin1String("gotoTargetItemId")) {
        if (value.isNull()) {
            s.gotoTargetItemId = 0;
        } else {
            const quint64 id = value.isString() ? canonicalItemId(value.toString()).value_or(0) : 0;
            if (id == 0) {
                return fail(error, QStringLiteral("%1 must be an integer ID string.").arg(key));
            }
            s.gotoTargetItemId = id;
        }
    } else if (key == QLatin1String("nominalVolumeTenthsDb")) {
        if (!integer(kMinVolumeTenthsDb, kMaxVolumeTenthsDb)) {
            return false;
        }
        s.nominalVolumeTenthsDb = qint32(number);
    } else if (key == QLatin1String("nominalAudioDelayFrames")) {
        if (!integer(0, kMaxAudioDelayFrames)) {
            return false;
        }
        s.nominalAudioDelayFrames = qint32(number);
    } else if (key == QLatin1String("nominalEqLowTenthsDb")
               || key == QLatin1String("nominalEqMidTenthsDb")
               || key == QLatin1String("nominalEqHighTenthsDb")) {
        if (!integer(-kMaxEqTenthsDb, kMaxEqTenthsDb)) {
            return false;
        }
        qint32& gain = key == QLatin1String("nominalEqLowTenthsDb")   ? s.nominalEqLowTenthsDb
                       : key == QLatin1String("nominalEqMidTenthsDb") ? s.nominalEqMidTenthsDb
                                                                      : s.nominalEqHighTenthsDb;
        gain = qint32(number);
    } else if (key == QLatin1String("fadeIn")) {
        return applyFade(value, key, &s.fadeInEnabled, &s.fadeInDurationMs, error);
    } else if (key == QLatin1String("fadeOut")) {
        return applyFade(value, key, &s.fadeOutEnabled, &s.fadeOutDurationMs, error);
    } else if (key == QLatin1String("endCrossfade")) {
        return applyFade(value, key, &s.endCrossfadeEnabled, &s.endCrossfadeDurationMs, error);
    } else {
        return fail(error, QStringLiteral("Unknown item setting: %1.").arg(key));
    }
    return true;
}

}  // namespace

std::optional<quint64> canonicalItemId(const QString& text) {
    bool ok = false;
    const quint64 id = text.toULongLong(&ok, 10);
    if (!ok || QString::number(id) != text) {
        return std::nullopt;
    }
    return id;
}

bool applyPatchKeys(const QJsonObject& patch, PlaylistItemSettings& settings, QString* error) {
    // QJsonObject iterates in ascending key order.
    for (auto it = patch.begin(); it != patch.end(); ++it) {
        if (!applyKey(it.key(), it.value(), settings, error)) {
            return false;
        }
    }
    return true;
}

}  // namespace tavrin::macros
