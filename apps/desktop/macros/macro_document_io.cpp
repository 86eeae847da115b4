#include "macros/macro_document_io.h"

#include <QJsonValue>

#include <algorithm>
#include <cmath>
#include <iterator>

using namespace tavrin::macros;

namespace {

bool fail(QString* error, const QString& message) {
    if (error) {
        *error = message;
    }
    return false;
}

QString stepPrefix(const MacroDefinition& macro, int stepNumber) {
    return QStringLiteral("Macro %1, step %2: ").arg(macro.name).arg(stepNumber);
}

bool isIntegerInRange(double value, double low, double high) {
    return std::isfinite(value) && std::floor(value) == value && value >= low && value <= high;
}

// The message of a step's first failing check, empty when it passes.
QString stepProblem(const MacroStep& step, const QSet<QString>& seen) {
    if (!isValidMacroId(step.id) || seen.contains(step.id)) {
        return QStringLiteral("Invalid or duplicate step ID.");
    }
    const auto type = static_cast<qint32>(step.type);
    if (type < 0 || type > static_cast<qint32>(MacroStepType::Note)) {
        return QStringLiteral("Unknown step type.");
    }
    if (!step.documentId.isEmpty() && !isValidMacroId(step.documentId)) {
        return QStringLiteral("Invalid document ID.");
    }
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
            if (!isIntegerInRange(step.value, -960, 60)) {
                return QStringLiteral("%1 must be an integer from %2 to %3.")
                    .arg(op, QStringLiteral("-960"), QStringLiteral("60"));
            }
        } else if (op == QLatin1String("playbackRate")) {
            static const double kRates[] = {0.5, 0.75, 1.0, 1.25, 1.5, 2.0, 3.0};
            if (std::find(std::begin(kRates), std::end(kRates), step.value) == std::end(kRates)) {
                return QStringLiteral("Unsupported playback rate.");
            }
        } else {
            return QStringLiteral("Unknown runtime operation: %1.").arg(op);
        }
    }
    return {};
}

}  // namespace

bool MacroDocumentIo::validateDefinitions(const QList<MacroDefinition>& macros, QString* error) {
    if (macros.size() > kMaxMacros) {
        return fail(error, QStringLiteral("Too many macros."));
    }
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
            const QString problem = stepProblem(step, seen);
            if (!problem.isEmpty()) {
                return fail(error, stepPrefix(macro, i + 1) + problem);
            }
            seen.insert(step.id);
        }
    }
    if (error) {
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
            if (!step.enabled) {
                continue;
            }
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
            const QJsonValue target = step.settingsPatch.value(QStringLiteral("gotoTargetItemId"));
            if (step.type == MacroStepType::ItemSettings && target.isString()) {
                bool ok = false;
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
