#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QMetaType>
#include <QString>

// The macro records that travel inside the playlist document. Plain values: the playlist model
// copies, compares and stores lists of them whole.

enum class MacroStepType : qint32 {
    Cue = 0,
    Take = 1,
    WaitUntil = 2,
    Delay = 3,
    ItemSettings = 4,
    RuntimeSetting = 5,
    Transport = 6,
    ManualWait = 7,
    Note = 8,
};

// The JSON word of a step type ("cue", "take", ...); empty for a value outside the enumeration.
QString macroStepTypeWord(MacroStepType type);
// The step type of a JSON word, compared exactly; false for any other text.
bool parseMacroStepType(const QString& word, MacroStepType* type);

struct MacroStep {
    MacroStep();

    QString id;
    bool enabled = true;
    MacroStepType type = MacroStepType::Note;
    quint64 itemId = 0;
    QString documentId;
    QString label;
    QDateTime scheduledAt;
    qint64 durationMs = 1000;
    bool requireReady = false;
    bool crossfade = false;
    qint64 crossfadeDurationMs = 1000;
    QJsonObject settingsPatch;
    QString operation;
    double value = 0.0;

    friend bool operator==(const MacroStep& a, const MacroStep& b);
};

struct MacroDefinition {
    MacroDefinition();

    QString id;
    QString name;
    QList<MacroStep> steps;

    friend bool operator==(const MacroDefinition& a, const MacroDefinition& b);
};

namespace tavrin::macros {

inline constexpr int kMaxMacros = 1000;
inline constexpr int kMaxStepsPerMacro = 10000;
inline constexpr qint64 kMaxDelayMs = 604800000;
inline constexpr qint64 kMinCrossfadeMs = 100;
inline constexpr qint64 kMaxCrossfadeMs = 60000;

// A new random UUID in the 36-character form without braces.
QString newMacroId();

// True when `text` parses as a UUID (with or without braces) that is not the nil UUID.
bool isValidMacroId(const QString& text);

}  // namespace tavrin::macros

Q_DECLARE_METATYPE(MacroDefinition)
