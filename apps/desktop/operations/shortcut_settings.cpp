/*
 * Holds the table of editable commands with their default keys and turns a stored JSON object into
 * the bindings in effect. load() reads the setting, has validationError() judge it, and returns
 * either resolved() or plain defaults(); sequences() then turns one command's texts back into key
 * sequences. Validation itself runs on the resolved object, so stored keys are also compared with
 * the defaults they sit beside. Sequences are compared as portable text throughout, which works
 * because validation admits a single spelling for each chord. Command numbers are positions in
 * definitions(), so that table and the Action enum must keep the same order.
 */
#include "operations/shortcut_settings.h"

#include "frame/application_log.h"

#include <QHash>
#include <QJsonArray>
#include <QSet>
#include <QSettings>
#include <QStringList>

namespace tavrin::shortcutSettings {

namespace {

QKeySequence keys(QKeyCombination combination) {
    return QKeySequence(combination);
}

// The platform's own binding for the standard key wins. Where the platform defines none, the
// constructed sequence is empty and the fallback is used, so Copy and Paste have a default
// everywhere.
QKeySequence standardKey(QKeySequence::StandardKey key, QKeyCombination fallback) {
    const QKeySequence sequence(key);
    return sequence.isEmpty() ? QKeySequence(fallback) : sequence;
}

// Portable text does not depend on the language or platform, unlike native text, so it can be
// stored and compared as a string.
QString portable(const QKeySequence& sequence) {
    return sequence.toString(QKeySequence::PortableText);
}

// A value of another type becomes an empty array, so the loops over it simply run zero times.
// validationError() does its own isArray() test to tell the two cases apart.
QJsonArray stringsOf(const QJsonValue& value) {
    return value.isArray() ? value.toArray() : QJsonArray();
}

bool isModifierKey(int key) {
    switch (key) {
        case Qt::Key_Shift:
        case Qt::Key_Control:
        case Qt::Key_Meta:
        case Qt::Key_Alt:
        case Qt::Key_AltGr:
        case Qt::Key_CapsLock:
        case Qt::Key_NumLock:
        case Qt::Key_ScrollLock:
        case Qt::Key_Super_L:
        case Qt::Key_Super_R:
        case Qt::Key_Hyper_L:
        case Qt::Key_Hyper_R:
            return true;
        default:
            return false;
    }
}

// Exactly one chord with a real key, written as the toolkit itself writes it.
bool isValidSequenceText(const QJsonValue& element) {
    if (!element.isString())
        return false;
    const QString text = element.toString();
    if (text.isEmpty())
        return false;
    const QKeySequence sequence = QKeySequence::fromString(text, QKeySequence::PortableText);
    // A sequence can hold up to four chords separated by commas: "Ctrl+K, Ctrl+C" has a count of 2
    // and is refused.
    if (sequence.count() != 1)
        return false;
    // key() leaves out the modifiers, so the tests below look at the main key alone.
    const int key = sequence[0].key();
    // A modifier on its own is no key an operator could press as a shortcut.
    if (key == 0 || key == Qt::Key_unknown || isModifierKey(key))
        return false;
    // The round trip refuses other spellings: "ctrl+f" parses, but is written back as "Ctrl+F".
    // Without this, two spellings of one chord would pass the duplicate check in
    // validationError(), which compares strings.
    return portable(sequence) == text;
}

QStringList definitionKeys() {
    QStringList keys;
    for (const Definition& definition : definitions())
        keys.append(definition.key);
    return keys;
}

}  // namespace

// These are five of the eight sequences in fixedDefinitions(), written as portable text because
// validationError() looks them up as strings. A change to one of those fixed keys has to be
// repeated here.
const QStringList& reservedSequences() {
    static const QStringList reserved = {QStringLiteral("Ctrl+Alt+S"), QStringLiteral("Ctrl+Up"),
                                         QStringLiteral("Ctrl+Down"), QStringLiteral("Shift+Up"),
                                         QStringLiteral("Shift+Down")};
    return reserved;
}

// Built once, on the first call. The position of each entry is its Action value, and sequences()
// indexes the list by it, so a new entry needs an enumerator at the same position and a matching
// kDefinitionCount. An entry put in the middle would shift the keys of the commands after it.
const QList<Definition>& definitions() {
    static const QList<Definition> list = [] {
        const auto ctrl = Qt::ControlModifier;
        const auto alt = Qt::AltModifier;
        const auto shift = Qt::ShiftModifier;
        QList<Definition> built = {
            {QStringLiteral("AddFile"), {keys(ctrl | Qt::Key_F)}},
            {QStringLiteral("Exit"), {keys(ctrl | shift | Qt::Key_Q)}},
            {QStringLiteral("TakeOnAir"), {keys(Qt::Key_Return), keys(Qt::Key_Enter)}},
            {QStringLiteral("ToggleOnAirPlayback"), {keys(Qt::Key_Space)}},
            {QStringLiteral("LoadEdit"), {keys(Qt::Key_E)}},
            {QStringLiteral("CopyItemState"), {standardKey(QKeySequence::Copy, ctrl | Qt::Key_C)}},
            {QStringLiteral("PasteItemState"),
             {standardKey(QKeySequence::Paste, ctrl | Qt::Key_V)}},
            {QStringLiteral("DocumentNext"), {keys(Qt::Key_PageUp), keys(Qt::Key_Right)}},
            {QStringLiteral("DocumentPrevious"), {keys(Qt::Key_PageDown), keys(Qt::Key_Left)}},
            {QStringLiteral("ToggleFtb"), {keys(shift | Qt::Key_F)}},
            {QStringLiteral("ToggleDsk"), {keys(shift | Qt::Key_D)}},
            {QStringLiteral("OffAir"), {keys(Qt::Key_Escape)}},
            {QStringLiteral("MasterFadeIn"), {keys(ctrl | Qt::Key_Comma)}},
            {QStringLiteral("MasterFadeOut"), {keys(ctrl | Qt::Key_Period)}},
            {QStringLiteral("ItemFadeIn"), {keys(ctrl | shift | Qt::Key_Comma)}},
            {QStringLiteral("ItemFadeOut"), {keys(ctrl | shift | Qt::Key_Period)}},
            {QStringLiteral("BgmFadeIn"), {keys(alt | shift | Qt::Key_Comma)}},
            {QStringLiteral("BgmFadeOut"), {keys(alt | shift | Qt::Key_Period)}},
        };
        // The pairs interleave just as the enum does: n = 1 fills positions 18 and 19 with
        // SelectItem1 and ActivatePlaylist1, and n = 9 fills 34 and 35.
        for (int n = 1; n <= 9; ++n) {
            // The digit keys have consecutive codes, so Key_0 + 3 is Key_3.
            const auto digit = Qt::Key(Qt::Key_0 + n);
            built.append({QStringLiteral("SelectItem%1").arg(n), {keys(digit)}});
            built.append({QStringLiteral("ActivatePlaylist%1").arg(n), {keys(ctrl | digit)}});
        }
        // The first entry here lands at position 36, PlaylistPlayOnce, which is where the special
        // treatment in resolved() begins.
        built += QList<Definition>{
            {QStringLiteral("PlaylistPlayOnce"), {keys(ctrl | Qt::Key_L)}},
            {QStringLiteral("PlaylistRepeatAll"), {keys(ctrl | Qt::Key_R)}},
            {QStringLiteral("PlaylistShuffle"), {keys(ctrl | shift | Qt::Key_X)}},
            {QStringLiteral("PlaylistBgmMode"), {keys(ctrl | shift | Qt::Key_B)}},
            {QStringLiteral("PlaylistStandardMode"), {keys(ctrl | alt | Qt::Key_B)}},
            {QStringLiteral("PlaylistClear"), {keys(ctrl | shift | Qt::Key_D)}},
            {QStringLiteral("PlaylistUndo"), {keys(ctrl | Qt::Key_Z)}},
            {QStringLiteral("EditToggleStartMode"), {keys(alt | Qt::Key_S)}},
            {QStringLiteral("EditEndStop"), {keys(alt | Qt::Key_O)}},
            {QStringLiteral("EditEndPause"), {keys(alt | Qt::Key_P)}},
            {QStringLiteral("EditEndRepeat"), {keys(alt | Qt::Key_R)}},
            {QStringLiteral("EditEndNext"), {keys(alt | Qt::Key_N)}},
            {QStringLiteral("EditToggleFadeOut"), {keys(alt | shift | Qt::Key_F)}},
            {QStringLiteral("EditReset"), {keys(alt | Qt::Key_C)}},
            {QStringLiteral("EditSetIn"), {keys(alt | shift | Qt::Key_I)}},
            {QStringLiteral("EditSetOut"), {keys(alt | shift | Qt::Key_O)}},
            {QStringLiteral("NextOutputDisplay"), {keys(alt | Qt::Key_W)}},
            {QStringLiteral("PreviewCapture"), {keys(ctrl | shift | Qt::Key_P)}},
            {QStringLiteral("ProgramCapture"), {keys(ctrl | shift | Qt::Key_G)}},
            {QStringLiteral("TogglePfl"), {keys(ctrl | alt | Qt::Key_P)}},
            {QStringLiteral("PlaylistDelete"), {keys(ctrl | shift | Qt::Key_Delete)}},
            {QStringLiteral("OperatorTimerStart"), {keys(ctrl | alt | Qt::Key_T)}},
            {QStringLiteral("OperatorTimerPause"), {keys(ctrl | alt | Qt::Key_Y)}},
            {QStringLiteral("OperatorTimerReset"), {keys(ctrl | alt | Qt::Key_R)}},
            {QStringLiteral("OperatorTimerSettings"), {keys(ctrl | alt | Qt::Key_O)}},
            {QStringLiteral("OpenNominalEq"), {keys(ctrl | alt | Qt::Key_E)}},
            {QStringLiteral("OpenItemEq"), {keys(ctrl | shift | Qt::Key_E)}},
            {QStringLiteral("OpenMasterEq"), {keys(ctrl | alt | Qt::Key_M)}},
        };
        return built;
    }();
    return list;
}

// These commands have one key each and take no part in bindings objects: a stored entry named
// "SelectNextItem" is unknown to validationError() and gets the whole object rejected.
const QList<FixedDefinition>& fixedDefinitions() {
    static const QList<FixedDefinition> list = {
        {QStringLiteral("SelectPreviousItem"), QKeySequence(Qt::Key_Up)},
        {QStringLiteral("SelectNextItem"), QKeySequence(Qt::Key_Down)},
        {QStringLiteral("RemoveSelectedItem"), QKeySequence(Qt::Key_Delete)},
        {QStringLiteral("OpenSettings"),
         QKeySequence(Qt::ControlModifier | Qt::AltModifier | Qt::Key_S)},
        {QStringLiteral("IncreaseItemVolume"), QKeySequence(Qt::ControlModifier | Qt::Key_Up)},
        {QStringLiteral("DecreaseItemVolume"), QKeySequence(Qt::ControlModifier | Qt::Key_Down)},
        {QStringLiteral("IncreaseMasterVolume"), QKeySequence(Qt::ShiftModifier | Qt::Key_Up)},
        {QStringLiteral("DecreaseMasterVolume"), QKeySequence(Qt::ShiftModifier | Qt::Key_Down)},
    };
    return list;
}

// A second ordering of the same 64 commands, each listed once. The values remain positions in
// definitions(), so moving an entry here changes no binding, while a new command has to be added
// here as well.
const QList<Action>& displayOrder() {
    static const QList<Action> order = [] {
        QList<Action> built = {AddFile,
                               Exit,
                               TakeOnAir,
                               ToggleOnAirPlayback,
                               LoadEdit,
                               TogglePfl,
                               OpenNominalEq,
                               CopyItemState,
                               PasteItemState,
                               DocumentNext,
                               DocumentPrevious,
                               ToggleFtb,
                               ToggleDsk,
                               OffAir,
                               OperatorTimerStart,
                               OperatorTimerPause,
                               OperatorTimerReset,
                               OperatorTimerSettings,
                               MasterFadeIn,
                               MasterFadeOut,
                               OpenMasterEq,
                               ItemFadeIn,
                               ItemFadeOut,
                               OpenItemEq,
                               BgmFadeIn,
                               BgmFadeOut};
        // Counts through the enum values 18 to 35, so it relies on the SelectItem and
        // ActivatePlaylist enumerators standing together, and it lists them alternately.
        for (int action = SelectItem1; action <= ActivatePlaylist9; ++action)
            built.append(Action(action));
        built +=
            QList<Action>{PlaylistPlayOnce,     PlaylistRepeatAll, PlaylistShuffle, PlaylistBgmMode,
                          PlaylistStandardMode, PlaylistClear,     PlaylistDelete,  PlaylistUndo};
        // Values 43 to 51, the nine Edit commands; an enumerator inserted between them would show
        // up here too.
        for (int action = EditToggleStartMode; action <= EditSetOut; ++action)
            built.append(Action(action));
        built += QList<Action>{PreviewCapture, ProgramCapture, NextOutputDisplay};
        return built;
    }();
    return order;
}

// Each definition gets an entry, so a bindings object that starts from this one has a value for
// every command.
QJsonObject defaults() {
    QJsonObject bindings;
    for (const Definition& definition : definitions()) {
        QJsonArray texts;
        for (const QKeySequence& sequence : definition.defaultSequences)
            texts.append(portable(sequence));
        bindings.insert(definition.key, texts);
    }
    return bindings;
}

// Does no checking of its own: unknown names and values of the wrong type are carried into the
// result, where validationError() finds them.
QJsonObject resolved(const QJsonObject& stored) {
    QJsonObject bindings = defaults();
    QSet<QString> taken;
    for (auto it = stored.begin(); it != stored.end(); ++it) {
        // A stored entry replaces the default as a whole, so a stored empty array leaves the
        // command without a key. All stored texts are collected before the loop below asks which
        // defaults are still free.
        bindings.insert(it.key(), it.value());
        for (const QJsonValue& element : stringsOf(it.value()))
            if (element.isString())
                taken.insert(element.toString());
    }
    // Definitions added later than a stored object give up the defaults that the operator has
    // already put on another command.
    const QList<Definition>& list = definitions();
    // Only commands from position 36 on give way. With "AddFile" stored as ["Ctrl+L"],
    // PlaylistPlayOnce ends up with an empty array. With "AddFile" stored as ["E"] and no entry
    // for "LoadEdit", at position 4, both hold E and validationError() reports "LoadEdit / AddFile
    // : E".
    for (int action = PlaylistPlayOnce; action < kDefinitionCount; ++action) {
        const Definition& definition = list.at(action);
        if (stored.contains(definition.key))
            continue;
        QJsonArray texts;
        for (const QKeySequence& sequence : definition.defaultSequences) {
            const QString text = portable(sequence);
            // Decided for each sequence separately, so a command with two defaults can lose one
            // and keep the other.
            if (!taken.contains(text))
                texts.append(text);
        }
        bindings.insert(definition.key, texts);
    }
    return bindings;
}

// Stops at the first problem found. Names are checked first, on the stored object, then the shapes
// and clashes on the resolved one.
QString validationError(const QJsonObject& stored) {
    static const QStringList known = definitionKeys();
    for (auto it = stored.begin(); it != stored.end(); ++it)
        if (!known.contains(it.key()))
            return it.key();

    // Checking the resolved object rather than the stored one also catches a stored key that
    // collides with the default of a command the operator never changed.
    const QJsonObject bindings = resolved(stored);
    QHash<QString, QString> owners;
    // Entering the reserved keys as if they already had an owner lets the duplicate lookup below
    // refuse them too, with a text such as "AddFile / reserved : Ctrl+Up".
    for (const QString& text : reservedSequences())
        owners.insert(text, QStringLiteral("reserved"));
    for (auto it = bindings.begin(); it != bindings.end(); ++it) {
        if (!it.value().isArray())
            return it.key();
        const QJsonArray texts = it.value().toArray();
        if (texts.size() >= 3)
            return it.key();
        for (const QJsonValue& element : texts) {
            if (!isValidSequenceText(element))
                return it.key();
            const QString text = element.toString();
            const auto owner = owners.constFind(text);
            // This also catches a text repeated inside one array, where the command is reported as
            // clashing with itself.
            if (owner != owners.constEnd())
                return it.key() + QStringLiteral(" / ") + *owner + QStringLiteral(" : ") + text;
            // Recorded only after the lookup, otherwise each text would clash with itself.
            owners.insert(text, it.key());
        }
    }
    return QString();
}

QJsonObject load(const QSettings& settings) {
    const QVariant value = settings.value(QStringLiteral("shortcuts/bindings"));
    // A missing value or one of another type counts as an empty object, which leads to the
    // defaults.
    const QJsonObject stored = value.typeId() == QMetaType::QVariantMap
                                   ? QJsonObject::fromVariantMap(value.toMap())
                                   : QJsonObject();
    const QString error = validationError(stored);
    if (!error.isEmpty()) {
        // The operator's keys are all gone until the stored value is fixed; say why.
        writeApplicationLog(QStringLiteral("WARN"), QStringLiteral("SHORTCUTS"),
                            QStringLiteral("Stored shortcut bindings rejected (%1); using the "
                                           "default shortcuts")
                                .arg(error));
        // One bad entry discards the stored object as a whole; no part of it is merged in.
        return defaults();
    }
    return resolved(stored);
}

// Expects bindings that went through load() or resolved(). A command missing from the object gives
// an empty list, as does an action number out of range.
QList<QKeySequence> sequences(const QJsonObject& bindings, int action) {
    // QList::at() requires a valid index, so numbers outside 0 to 63 are turned away first.
    if (action < 0 || action >= kDefinitionCount)
        return {};
    QList<QKeySequence> result;
    for (const QJsonValue& element : stringsOf(bindings.value(definitions().at(action).key)))
        result.append(QKeySequence::fromString(element.toString(), QKeySequence::PortableText));
    return result;
}

}  // namespace tavrin::shortcutSettings
