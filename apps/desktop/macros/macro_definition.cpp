/*
 * Backs the macro records with a table of step-type words, whole-value equality and random UUID
 * identities. The table is read in both directions, so a type written as a word reads back as the
 * same type. The constructors give a new step or macro its own ID while copies keep theirs, so two
 * freshly built steps differ although their other fields match.
 */
#include "macros/macro_definition.h"

#include <QUuid>

#include <array>

namespace {

// A word's position is its enumerator's value: Take is 1 and "take" must stay at index 1.
// Reordering either side alone would change what stored documents mean.
constexpr std::array<const char*, 9> kStepTypeWords = {
    "cue",       "take",       "waitUntil", "delay", "itemSettings", "runtimeSetting",
    "transport", "manualWait", "note"};

// An unset date-time equals only another unset one; set ones compare as instants.
bool sameScheduledTime(const QDateTime& a, const QDateTime& b) {
    if (!a.isValid() || !b.isValid()) {
        return a.isValid() == b.isValid();
    }
    return a == b;
}

}  // namespace

QString macroStepTypeWord(MacroStepType type) {
    const auto index = static_cast<qint32>(type);
    if (index < 0 || index >= static_cast<qint32>(kStepTypeWords.size())) {
        return {};
    }
    return QString::fromLatin1(kStepTypeWords[static_cast<size_t>(index)]);
}

bool parseMacroStepType(const QString& word, MacroStepType* type) {
    for (size_t i = 0; i < kStepTypeWords.size(); ++i) {
        if (word == QLatin1String(kStepTypeWords[i])) {
            // A null `type` only tests the word. Without a match the caller's value is left as it
            // was.
            if (type) {
                *type = static_cast<MacroStepType>(i);
            }
            return true;
        }
    }
    return false;
}

MacroStep::MacroStep() : id(tavrin::macros::newMacroId()) {}

bool operator==(const MacroStep& a, const MacroStep& b) {
    return a.id == b.id && a.enabled == b.enabled && a.type == b.type && a.itemId == b.itemId
           && a.documentId == b.documentId && a.label == b.label
           && sameScheduledTime(a.scheduledAt, b.scheduledAt) && a.durationMs == b.durationMs
           && a.requireReady == b.requireReady && a.crossfade == b.crossfade
           && a.crossfadeDurationMs == b.crossfadeDurationMs && a.settingsPatch == b.settingsPatch
           && a.operation == b.operation && a.value == b.value;
}

MacroDefinition::MacroDefinition() : id(tavrin::macros::newMacroId()) {}

bool operator==(const MacroDefinition& a, const MacroDefinition& b) {
    return a.id == b.id && a.name == b.name && a.steps == b.steps;
}

namespace tavrin::macros {

QString newMacroId() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

bool isValidMacroId(const QString& text) {
    // Text that does not parse yields the nil UUID, so one test rejects both cases.
    const QUuid uuid = QUuid::fromString(text);
    return !uuid.isNull();
}

}  // namespace tavrin::macros
