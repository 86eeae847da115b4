/*
 * Turns the macro list into JSON and back, and checks it on the way in. Reading tests the key
 * types of each macro and step first, then runs the structural validation that callers can also
 * run alone, so a returned list has passed both. Target references are checked separately because
 * they need the document's ID and its set of items. A settings patch is merged into a copy and
 * judged as a whole before the result is handed out.
 */
#include "macros/macro_document_io.h"

#include <QJsonValue>

#include "macros/macro_settings_patch.h"
#include "playlist/playlist_types.h"

#include <algorithm>
#include <cmath>
#include <iterator>

using namespace tavrin::macros;

namespace {

// Gives false so that a check can report and leave in one statement. With a null `error` the
// message is dropped and the result stays the same.
bool fail(QString* error, const QString& message) {
    if (error) {
        *error = message;
    }
    return false;
}

QString stepPrefix(const MacroDefinition& macro, int stepNumber) {
    return QStringLiteral("Macro %1, step %2: ").arg(macro.name).arg(stepNumber);
}

// A fraction fails because its floor differs, as 1 does from 1.5. Both bounds are allowed values.
bool isIntegerInRange(double value, double low, double high) {
    return std::isfinite(value) && std::floor(value) == value && value >= low && value <= high;
}

// The message of a step's first failing check, empty when it passes.
QString stepProblem(const MacroStep& step, const QSet<QString>& seen) {
    // `seen` holds macro IDs as well, so a step can reuse neither the ID of its own or an earlier
    // macro nor that of an earlier step.
    if (!isValidMacroId(step.id) || seen.contains(step.id)) {
        return QStringLiteral("Invalid or duplicate step ID.");
    }
    const auto type = static_cast<qint32>(step.type);
    // Guards against a number cast to the enumeration. Note has to stay the last enumerator for
    // this bound to hold.
    if (type < 0 || type > static_cast<qint32>(MacroStepType::Note)) {
        return QStringLiteral("Unknown step type.");
    }
    // An empty document ID passes as unassigned. Whether the ID matches the document in use is
    // left to referenceErrors.
    if (!step.documentId.isEmpty() && !isValidMacroId(step.documentId)) {
        return QStringLiteral("Invalid document ID.");
    }
    // The limit is 7 × 86,400,000 = 604,800,000 ms. Durations are checked for each type, so even a
    // note with a negative delay fails; the default of 1000 passes.
    if (step.durationMs < 0 || step.durationMs > kMaxDelayMs) {
        return QStringLiteral("Delay must be between 0 and 7 days.");
    }
    if (step.crossfadeDurationMs < kMinCrossfadeMs || step.crossfadeDurationMs > kMaxCrossfadeMs) {
        return QStringLiteral("Invalid crossfade duration.");
    }
    if (!std::isfinite(step.value)) {
        return QStringLiteral("Value must be finite.");
    }
    if (step.type == MacroStepType::Transport) {
        if (step.operation != QLatin1String("play") && step.operation != QLatin1String("pause")
            && step.operation != QLatin1String("offAir")) {
            return QStringLiteral("Unknown transport operation.");
        }
    } else if (step.type == MacroStepType::RuntimeSetting) {
        const QString& op = step.operation;
        if (op == QLatin1String("mute")) {
            if (step.value != 0.0 && step.value != 1.0) {
                return QStringLiteral("mute must be 0 or 1.");
            }
        } else if (op == QLatin1String("itemVolume") || op == QLatin1String("masterVolume")) {
            // The unit is a tenth of a dB: -960 stands for -96.0 dB and 60 for +6.0 dB, the range
            // the editor's volume field offers.
            if (!isIntegerInRange(step.value, -960, 60)) {
                return QStringLiteral("%1 must be an integer from %2 to %3.")
                    .arg(op, QStringLiteral("-960"), QStringLiteral("60"));
            }
        } else if (op == QLatin1String("playbackRate")) {
            // These rates have exact binary forms, so the plain equality below still holds for a
            // value that was stored and read again. The editor offers the same list; change both
            // together.
            static const double kRates[] = {0.5, 0.75, 1.0, 1.25, 1.5, 2.0, 3.0};
            if (std::find(std::begin(kRates), std::end(kRates), step.value) == std::end(kRates)) {
                return QStringLiteral("Unsupported playback rate.");
            }
        } else {
            return QStringLiteral("Unknown runtime operation: %1.").arg(op);
        }
    }
    // Every step carries a patch that must read, whatever its type.
    PlaylistItemSettings patched;
    QString patchError;
    // Applied to default settings just to learn whether the keys read; the patched copy is
    // dropped. Rules that depend on the item's own values, such as OUT after IN, wait for
    // applySettingsPatch.
    if (!applyPatchKeys(step.settingsPatch, patched, &patchError)) {
        return patchError;
    }
    return {};
}

}  // namespace

bool MacroDocumentIo::validateDefinitions(const QList<MacroDefinition>& macros, QString* error) {
    if (macros.size() > kMaxMacros) {
        return fail(error, QStringLiteral("Too many macros."));
    }
    // One set serves the whole list, which makes IDs unique across macros and not only within one.
    QSet<QString> seen;
    for (const MacroDefinition& macro : macros) {
        if (!isValidMacroId(macro.id) || seen.contains(macro.id)) {
            return fail(error,
                        QStringLiteral("Macro ID is invalid or duplicated: %1.").arg(macro.id));
        }
        seen.insert(macro.id);
        if (macro.steps.size() > kMaxStepsPerMacro) {
            return fail(error, QStringLiteral("Too many macro steps."));
        }
        for (int i = 0; i < macro.steps.size(); ++i) {
            const MacroStep& step = macro.steps.at(i);
            // Has to run before the step's ID is inserted below, or each step would count as its
            // own duplicate.
            const QString problem = stepProblem(step, seen);
            if (!problem.isEmpty()) {
                return fail(error, stepPrefix(macro, i + 1) + problem);
            }
            seen.insert(step.id);
        }
    }
    if (error) {
        // Success wipes an earlier message, so a caller can reuse one error string for several
        // calls.
        error->clear();
    }
    return true;
}

QStringList MacroDocumentIo::referenceErrors(const QList<MacroDefinition>& macros,
                                             const QString& documentId,
                                             const QSet<quint64>& itemIds) {
    QStringList problems;
    for (const MacroDefinition& macro : macros) {
        for (int i = 0; i < macro.steps.size(); ++i) {
            const MacroStep& step = macro.steps.at(i);
            // A disabled step may keep a broken target without being reported.
            if (!step.enabled) {
                continue;
            }
            // Item IDs mean something only within their document: the same number may name another
            // item elsewhere, so the item set is consulted only after the documents match.
            const bool sameDocument = step.documentId == documentId;
            if (step.type == MacroStepType::Cue || step.type == MacroStepType::Take
                || step.type == MacroStepType::ItemSettings) {
                if (!sameDocument) {
                    problems.append(stepPrefix(macro, i + 1)
                                    + QStringLiteral("Target belongs to a different or "
                                                     "unassigned document."));
                } else if (step.itemId == 0 || !itemIds.contains(step.itemId)) {
                    problems.append(
                        stepPrefix(macro, i + 1)
                        + QStringLiteral("Target item %1 is missing.").arg(step.itemId));
                }
            }
            // A patch without this key, or with null in it, is not a string and raises no GOTO
            // problem. One step can add two messages, one for its own target and one for its GOTO
            // item.
            const QJsonValue target = step.settingsPatch.value(QStringLiteral("gotoTargetItemId"));
            if (step.type == MacroStepType::ItemSettings && target.isString()) {
                bool ok = false;
                // Text with trailing characters, such as "12x", leaves `ok` false and counts as a
                // missing target.
                const quint64 id = target.toString().toULongLong(&ok, 10);
                if (!sameDocument || !ok || !itemIds.contains(id)) {
                    problems.append(stepPrefix(macro, i + 1)
                                    + QStringLiteral("GOTO target is missing or belongs to "
                                                     "another document."));
                }
            }
        }
    }
    return problems;
}

// --- JSON form -------------------------------------------------------------------------------

namespace {

constexpr qint64 kMacroFormatVersion = 1;

bool isIntegerNumber(const QJsonValue& value, qint64 low, qint64 high, qint64* out) {
    // The range test comes before the cast to qint64, so a fraction or a huge number is turned
    // away first and `out` stays untouched.
    if (!value.isDouble() || !isIntegerInRange(value.toDouble(), double(low), double(high))) {
        return false;
    }
    *out = value.toInteger(qint64(value.toDouble()));
    return true;
}

QJsonValue scheduledAtJson(const QDateTime& time) {
    // An unset time is stored as null, which readScheduledAt turns back into an unset time. For a
    // set one only the offset survives, not the zone's name: noon in Tokyo becomes 12:00 with
    // +09:00, still the same instant.
    if (!time.isValid()) {
        return QJsonValue(QJsonValue::Null);
    }
    // A zero offset becomes UTC, which is written with Z.
    return time.toOffsetFromUtc(time.offsetFromUtc()).toString(Qt::ISODateWithMs);
}

// A set time must name its zone: a local time would move with the machine's zone.
std::optional<QDateTime> readScheduledAt(const QJsonValue& value) {
    if (value.isNull()) {
        // The optional separates two cases: an engaged but invalid date-time means "not set",
        // while nullopt means the value could not be read.
        return QDateTime();
    }
    if (!value.isString()) {
        return std::nullopt;
    }
    const QDateTime time = QDateTime::fromString(value.toString(), Qt::ISODateWithMs);
    if (!time.isValid() || time.timeSpec() == Qt::LocalTime) {
        return std::nullopt;
    }
    return time;
}

// Reads one step; a non-empty result is the failure message.
QString readStep(const QJsonValue& value, const QString& invalid, MacroStep& step) {
    if (!value.isObject()) {
        return invalid;
    }
    const QJsonObject o = value.toObject();
    // A missing key comes back as undefined and fails the type tests below like a wrong type does,
    // so a step must carry all its keys. Extra keys are ignored.
    const auto text = [&o](const char* key) { return o.value(QLatin1String(key)); };
    for (const char* key : {"id", "type", "documentId", "label", "operation"}) {
        if (!text(key).isString()) {
            return invalid;
        }
    }
    for (const char* key : {"enabled", "requireReady", "crossfade"}) {
        if (!text(key).isBool()) {
            return invalid;
        }
    }
    // The word is parsed last, once the text test above has passed. From here on `step` may be
    // partly filled when a later check fails; fromJson then discards it.
    if (!text("settingsPatch").isObject() || !text("value").isDouble()
        || !parseMacroStepType(text("type").toString(), &step.type)) {
        return invalid;
    }
    const QJsonValue itemId = text("itemId");
    const std::optional<quint64> id =
        itemId.isString() ? canonicalItemId(itemId.toString()) : std::nullopt;
    if (!id) {
        return QStringLiteral("%1 must be an integer ID string.").arg(QStringLiteral("itemId"));
    }
    if (!isIntegerNumber(text("durationMs"), 0, kMaxDelayMs, &step.durationMs)) {
        return QStringLiteral("%1 must be an integer from %2 to %3.")
            .arg(QStringLiteral("durationMs"), QStringLiteral("0"), QString::number(kMaxDelayMs));
    }
    if (!isIntegerNumber(text("crossfadeDurationMs"), kMinCrossfadeMs, kMaxCrossfadeMs,
                         &step.crossfadeDurationMs)) {
        return QStringLiteral("%1 must be an integer from %2 to %3.")
            .arg(QStringLiteral("crossfadeDurationMs"), QString::number(kMinCrossfadeMs),
                 QString::number(kMaxCrossfadeMs));
    }
    const std::optional<QDateTime> scheduledAt = readScheduledAt(text("scheduledAt"));
    if (!scheduledAt) {
        return invalid;
    }
    step.id = text("id").toString();
    step.enabled = text("enabled").toBool();
    step.itemId = *id;
    step.documentId = text("documentId").toString();
    step.label = text("label").toString();
    step.scheduledAt = *scheduledAt;
    step.requireReady = text("requireReady").toBool();
    step.crossfade = text("crossfade").toBool();
    step.settingsPatch = text("settingsPatch").toObject();
    step.operation = text("operation").toString();
    step.value = text("value").toDouble();
    return {};
}

}  // namespace

QJsonArray MacroDocumentIo::toJson(const QList<MacroDefinition>& macros) {
    QJsonArray result;
    for (const MacroDefinition& macro : macros) {
        QJsonArray steps;
        for (const MacroStep& step : macro.steps) {
            QJsonObject o;
            o.insert(QStringLiteral("id"), step.id);
            o.insert(QStringLiteral("enabled"), step.enabled);
            o.insert(QStringLiteral("type"), macroStepTypeWord(step.type));
            // Written as text because many JSON readers keep numbers as doubles, which are exact
            // only up to 2^53, while an ID uses 64 bits.
            o.insert(QStringLiteral("itemId"), QString::number(step.itemId));
            o.insert(QStringLiteral("documentId"), step.documentId);
            o.insert(QStringLiteral("label"), step.label);
            o.insert(QStringLiteral("scheduledAt"), scheduledAtJson(step.scheduledAt));
            o.insert(QStringLiteral("durationMs"), step.durationMs);
            o.insert(QStringLiteral("requireReady"), step.requireReady);
            o.insert(QStringLiteral("crossfade"), step.crossfade);
            o.insert(QStringLiteral("crossfadeDurationMs"), step.crossfadeDurationMs);
            o.insert(QStringLiteral("settingsPatch"), step.settingsPatch);
            o.insert(QStringLiteral("operation"), step.operation);
            o.insert(QStringLiteral("value"), step.value);
            steps.append(o);
        }
        QJsonObject o;
        // fromJson accepts only version 1, so a new number here needs a matching change in the
        // reader.
        o.insert(QStringLiteral("version"), kMacroFormatVersion);
        o.insert(QStringLiteral("id"), macro.id);
        o.insert(QStringLiteral("name"), macro.name);
        o.insert(QStringLiteral("steps"), steps);
        result.append(o);
    }
    return result;
}

std::optional<QList<MacroDefinition>> MacroDocumentIo::fromJson(const QJsonValue& value,
                                                                QString* error) {
    // A document without the member is valid and simply has no macros. An explicit null is not an
    // array and fails below.
    if (value.isUndefined()) {
        if (error) {
            error->clear();
        }
        return QList<MacroDefinition>();
    }
    if (!value.isArray()) {
        fail(error, QStringLiteral("macros must be an array."));
        return std::nullopt;
    }
    const QJsonArray array = value.toArray();
    QList<MacroDefinition> macros;
    // Caps the memory reserved up front by an oversized array; the count itself is refused later
    // by validateDefinitions.
    macros.reserve(qMin<qsizetype>(array.size(), kMaxMacros + 1));
    for (const QJsonValue& element : array) {
        const QJsonObject o = element.toObject();
        const QJsonValue version = o.value(QLatin1String("version"));
        if (!element.isObject() || !version.isDouble() || version.toDouble() != 1.0
            || !o.value(QLatin1String("id")).isString()
            || !o.value(QLatin1String("name")).isString()
            || !o.value(QLatin1String("steps")).isArray()) {
            fail(error, QStringLiteral("Invalid or unsupported macro document format."));
            return std::nullopt;
        }
        MacroDefinition macro;
        macro.id = o.value(QLatin1String("id")).toString();
        macro.name = o.value(QLatin1String("name")).toString();
        const QJsonArray steps = o.value(QLatin1String("steps")).toArray();
        for (int i = 0; i < steps.size(); ++i) {
            // The constructor gives a random ID here, which readStep replaces with the stored one.
            MacroStep step;
            const QString invalid =
                QStringLiteral("Invalid macro step %1 in %2.").arg(i + 1).arg(macro.name);
            const QString problem = readStep(steps.at(i), invalid, step);
            if (!problem.isEmpty()) {
                fail(error, problem);
                return std::nullopt;
            }
            macro.steps.append(step);
        }
        macros.append(macro);
    }
    // Covers what reading the keys does not: duplicate IDs, the count limits, operation words with
    // their values, and the patch contents.
    if (!validateDefinitions(macros, error)) {
        return std::nullopt;
    }
    return macros;
}

bool MacroDocumentIo::applySettingsPatch(const PlaylistItemSettings& base, const QJsonObject& patch,
                                         PlaylistItemSettings* out, QString* error) {
    if (!out) {
        return fail(error, QStringLiteral("No settings output was supplied."));
    }
    // All work happens on a copy, so a failure leaves `out` as it was and `out` may even point at
    // `base`.
    PlaylistItemSettings patched = base;
    if (!applyPatchKeys(patch, patched, error)) {
        return false;
    }
    // Tested on the merged settings, not on the patch alone: moving only IN to 5000 fails on an
    // item whose OUT is 4000. Equal points fail too, and an item without OUT skips the test.
    if (patched.outPointMs && *patched.outPointMs <= patched.inPointMs) {
        return fail(error, QStringLiteral("OUT must be after IN."));
    }
    // A repeat count of 0 repeats without end, so what follows the repeats is never reached and
    // needs no target. Three repeats followed by goto do need one.
    const bool needsTarget =
        patched.endMode == PlaylistEndMode::Goto
        || (patched.endMode == PlaylistEndMode::Repeat && patched.repeatCount != 0
            && patched.repeatEndMode == PlaylistRepeatEndMode::Goto);
    if (needsTarget && patched.gotoTargetItemId == 0) {
        return fail(error, QStringLiteral("GOTO requires a target item."));
    }
    *out = patched;
    if (error) {
        error->clear();
    }
    return true;
}
