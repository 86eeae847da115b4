#pragma once

#include <QJsonObject>
#include <QKeySequence>
#include <QList>
#include <QString>

class QSettings;

// The operator commands that can carry a keyboard shortcut, their default keys and the rules
// that turn the stored choice ("shortcuts/bindings") into effective bindings. A bindings object
// maps each definition key to an array of 0 to 2 single-chord sequences in portable text.
namespace tavrin::shortcutSettings {

struct Definition {
    QString key;
    QList<QKeySequence> defaultSequences;
};

struct FixedDefinition {
    QString key;
    QKeySequence sequence;
};

// An editable definition by its position in definitions().
enum Action : int {
    AddFile,
    Exit,
    TakeOnAir,
    ToggleOnAirPlayback,
    LoadEdit,
    CopyItemState,
    PasteItemState,
    DocumentNext,
    DocumentPrevious,
    ToggleFtb,
    ToggleDsk,
    OffAir,
    MasterFadeIn,
    MasterFadeOut,
    ItemFadeIn,
    ItemFadeOut,
    BgmFadeIn,
    BgmFadeOut,
    SelectItem1,
    ActivatePlaylist1,
    SelectItem2,
    ActivatePlaylist2,
    SelectItem3,
    ActivatePlaylist3,
    SelectItem4,
    ActivatePlaylist4,
    SelectItem5,
    ActivatePlaylist5,
    SelectItem6,
    ActivatePlaylist6,
    SelectItem7,
    ActivatePlaylist7,
    SelectItem8,
    ActivatePlaylist8,
    SelectItem9,
    ActivatePlaylist9,
    PlaylistPlayOnce,
    PlaylistRepeatAll,
    PlaylistShuffle,
    PlaylistBgmMode,
    PlaylistStandardMode,
    PlaylistClear,
    PlaylistUndo,
    EditToggleStartMode,
    EditEndStop,
    EditEndPause,
    EditEndRepeat,
    EditEndNext,
    EditToggleFadeOut,
    EditReset,
    EditSetIn,
    EditSetOut,
    NextOutputDisplay,
    PreviewCapture,
    ProgramCapture,
    TogglePfl,
    PlaylistDelete,
    OperatorTimerStart,
    OperatorTimerPause,
    OperatorTimerReset,
    OperatorTimerSettings,
    OpenNominalEq,
    OpenItemEq,
    OpenMasterEq,
};
constexpr int kDefinitionCount = 64;

// Sequences no definition may take: they are served by the settings shortcut and the volume
// keys.
const QStringList& reservedSequences();

const QList<Definition>& definitions();
const QList<FixedDefinition>& fixedDefinitions();
const QList<Action>& displayOrder();

QJsonObject defaults();
// The stored object completed with defaults.
QJsonObject resolved(const QJsonObject& stored);
// Empty when `stored` is acceptable; else the offending key, or for a key taken twice
// "<member> / <owner> : <sequence>".
QString validationError(const QJsonObject& stored);
// The effective bindings from "shortcuts/bindings"; an invalid stored value gives the defaults.
QJsonObject load(const QSettings& settings);
QList<QKeySequence> sequences(const QJsonObject& bindings, int action);

}  // namespace tavrin::shortcutSettings
