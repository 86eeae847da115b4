/*
 * Binds the key choices stored in the controller's settings file to operations of
 * ControllerOperations. The table of triggers sits in the middle: window shortcuts, ambiguous menu
 * keys and outside calls to triggerAction look up a callable there by definition key and run it
 * under a source tag. Bindings have to be read before shortcuts and menu actions are set up, since
 * both take their sequences from them. Panel labels, the focus state and the clash report come
 * last, once the shortcuts exist. A reload goes through the same steps on the existing objects
 * instead of creating new ones.
 */
#include "operations/controller_shortcuts.h"

#include "frame/controller_settings_location.h"
#include "operations/controller_operations.h"
#include "operations/controller_volume_input.h"
#include "operations/shortcut_clashes.h"
#include "operations/shortcut_settings.h"

#include <QAction>
#include <QApplication>
#include <QHash>
#include <QJsonObject>
#include <QMenu>
#include <QPointer>
#include <QSet>
#include <QSettings>
#include <QShortcut>
#include <QShortcutEvent>
#include <QWidget>

#include <cstring>
#include <functional>

namespace ss = tavrin::shortcutSettings;
using Action = ControllerOperations::Action;

namespace {

// Source tag in force while a key press runs its trigger; triggerAction uses the tag of its caller
// instead.
const char* const kShortcutSource = "Shortcut";

// The playlist enumerations belong to the playlist library; the value travels under the meta
// type the handler was bound with, found by its registered name.
QVariant enumerationValue(const char* typeName, int value) {
    // The name is tried as given and then inside the namespace, so "PlaylistEndMode" is looked up
    // a second time as "tavrin::PlaylistEndMode".
    QMetaType type = QMetaType::fromName(typeName);
    if (!type.isValid())
        type = QMetaType::fromName(QByteArray("tavrin::") + typeName);
    if (!type.isValid() || !(type.flags() & QMetaType::IsEnumeration))
        return QVariant(value);  // refused by the registry as a wrong type, and logged there
    // Starts as a default value of the enumeration's own type, whose bytes are then overwritten.
    // The number of bytes copied has to equal the type's size: more would write past the value,
    // fewer would leave part of it unset.
    QVariant variant(type);
    const qint64 wide = value;
    const qsizetype size = type.sizeOf();
    if (size == 8)
        std::memcpy(variant.data(), &wide, 8);
    else if (size == 4)
        std::memcpy(variant.data(), &value, 4);
    else if (size == 2) {
        // Narrowed before copying, because the first two bytes of an int hold its low half only on
        // little-endian machines.
        const qint16 narrow = qint16(value);
        std::memcpy(variant.data(), &narrow, 2);
    } else if (size == 1) {
        const qint8 narrow = qint8(value);
        std::memcpy(variant.data(), &narrow, 1);
    }
    return variant;
}

}  // namespace

// Keeps the bindings together with the objects they were applied to, so that a reload can reach
// them again. Being a QObject, it serves as context for the connections and as event filter for
// the menu actions; Qt drops both when it is destroyed.
class ControllerShortcuts::Impl : public QObject {
public:
    using Callable = std::function<void()>;

    QJsonObject bindings;
    QPointer<QWidget> playlistPanel;
    QPointer<QWidget> programPanel;
    // One entry per install call that had a window. The window is the parent of the shortcuts and
    // may delete them first, hence the guarded pointers and the null checks in the loops over
    // them.
    QList<std::pair<ss::Action, QPointer<QShortcut>>> keyShortcuts;
    // A definition can appear here more than once, for example when both the playlist menu and the
    // on-air menu have an entry for CopyItemState; each entry gets the keys.
    QList<std::pair<ss::Action, QPointer<QAction>>> menuActions;
    // Shortcuts switched off during text input: those in keyShortcuts plus the settings shortcut,
    // which is missing there because its key does not come from the bindings.
    QList<QPointer<QShortcut>> suppressibleShortcuts;
    QHash<QString, Callable> triggers;

    QPointer<ControllerOperations> operations;
    QPointer<QWidget> window;
    // Descriptions of the clashes already logged, used by reportClashes to stay quiet about them
    // after a reload.
    QSet<QString> reportedClashes;

    Impl(QWidget* window, QWidget* playlistPanel, QWidget* programPanel,
         ControllerOperations* operations, QAction* addFilesAction, QAction* exitAction);

    // Captures a guarded copy of the pointer rather than this, so a callable that outlives the
    // operations object does nothing instead of calling into freed memory.
    Callable executes(Action action, QVariantList arguments = {}) const {
        QPointer<ControllerOperations> registry = operations;
        return [registry, action, arguments] {
            if (registry)
                registry->dispatch(action, arguments);
        };
    }
    // The variant is built on each call, not when the key is bound, so the enumeration type may be
    // registered after construction. Only the pointer to typeName is kept: pass a string literal
    // or something else that outlives the callable.
    Callable executesEnumeration(Action action, const char* typeName, int value) const {
        QPointer<ControllerOperations> registry = operations;
        return [registry, action, typeName, value] {
            if (registry)
                registry->dispatch(action, {enumerationValue(typeName, value)});
        };
    }

    void install(ss::Action definition, QWidget* window, Callable callable);
    void configureMenuAction(ss::Action definition, QAction* action);
    void fire(const QString& key);
    void reportClashes();
    // A menu entry that only shows a window shortcut's key is live too while the menu bar has
    // the focus; the key is then ambiguous and reaches one of the two, which runs it.
    bool eventFilter(QObject* watched, QEvent* event) override;
    QString label(ss::Action definition) const;
    void updateEnabledState(QWidget* focus);
    void applyLabels();
    void reload();
    void readBindings() {
        const QSettings settings(tavrin::controllerSettingsFilePath(), QSettings::IniFormat);
        bindings = ss::load(settings);
    }
};

ControllerShortcuts::Impl::Impl(QWidget* window, QWidget* playlistPanel, QWidget* programPanel,
                                ControllerOperations* operations, QAction* addFilesAction,
                                QAction* exitAction)
    : playlistPanel(playlistPanel),
      programPanel(programPanel),
      operations(operations),
      window(window) {
    readBindings();

    const std::pair<ss::Action, Action> plain[] = {
        {ss::TakeOnAir, Action::TakeSelectedOnAir},
        {ss::ToggleOnAirPlayback, Action::ProgramTogglePlayback},
        {ss::LoadEdit, Action::EditLoadSelected},
        {ss::CopyItemState, Action::CopySelectedState},
        {ss::PasteItemState, Action::PasteSelectedState},
        {ss::DocumentNext, Action::DocumentNext},
        {ss::DocumentPrevious, Action::DocumentPrevious},
        {ss::ToggleFtb, Action::ToggleFtb},
        {ss::ToggleDsk, Action::ToggleDsk},
        {ss::OffAir, Action::OffAir},
        {ss::MasterFadeIn, Action::MasterFadeIn},
        {ss::MasterFadeOut, Action::MasterFadeOut},
        {ss::ItemFadeIn, Action::ItemFadeIn},
        {ss::ItemFadeOut, Action::ItemFadeOut},
        {ss::BgmFadeIn, Action::BgmFadeInConfigured},
        {ss::BgmFadeOut, Action::BgmFadeOutConfigured},
    };
    for (const auto& [definition, action] : plain)
        install(definition, window, executes(action));

    QMenu* playlistMenu =
        playlistPanel ? playlistPanel->findChild<QMenu*>(QStringLiteral("playlistMenu")) : nullptr;
    // Entries shown in a menu need not be its children, so the menu's action list is searched
    // first; findChild then covers actions parented below the menu. Without a menu or a match the
    // result is null, which configureMenuAction ignores.
    const auto playlistMenuAction = [playlistMenu](const QString& name) -> QAction* {
        if (!playlistMenu)
            return nullptr;
        for (QAction* action : playlistMenu->actions())
            if (action->objectName() == name)
                return action;
        return playlistMenu->findChild<QAction*>(name);
    };
    configureMenuAction(ss::CopyItemState,
                        playlistMenuAction(QStringLiteral("playlistMenuCopyStateAction")));
    configureMenuAction(ss::PasteItemState,
                        playlistMenuAction(QStringLiteral("playlistMenuPasteStateAction")));

    // The number serves twice: it is the PlaylistBulkOperation value sent to the operation and the
    // data value by which the menu entry is recognised. The rows are not in numeric order, so keep
    // each number with its definition.
    const std::pair<ss::Action, int> bulk[] = {
        {ss::PlaylistPlayOnce, 0}, {ss::PlaylistRepeatAll, 1},    {ss::PlaylistShuffle, 2},
        {ss::PlaylistBgmMode, 3},  {ss::PlaylistStandardMode, 4}, {ss::PlaylistClear, 5},
        {ss::PlaylistDelete, 7},   {ss::PlaylistUndo, 6}};
    for (const auto& [definition, operation] : bulk) {
        install(definition, window,
                executesEnumeration(Action::PlaylistBulk, "PlaylistBulkOperation", operation));
        if (!playlistMenu)
            continue;
        for (QAction* action : playlistMenu->actions()) {
            bool isNumber = false;
            const QVariant data = action->data();
            // The flag matters for operation 0: data that is not a number also converts to 0 and
            // would pass for PlaylistPlayOnce. It has to stand to the right of the comparison,
            // since toInt sets it there.
            if (data.isValid() && data.toInt(&isNumber) == operation && isNumber) {
                configureMenuAction(definition, action);
                break;
            }
        }
    }

    const std::pair<ss::Action, Action> panels[] = {
        {ss::PreviewCapture, Action::PreviewCapture},
        {ss::ProgramCapture, Action::ProgramCapture},
        {ss::TogglePfl, Action::TogglePfl},
        {ss::OperatorTimerStart, Action::OperatorTimerStart},
        {ss::OperatorTimerPause, Action::OperatorTimerPause},
        {ss::OperatorTimerReset, Action::OperatorTimerReset},
        {ss::OperatorTimerSettings, Action::OperatorTimerSettings},
        {ss::OpenNominalEq, Action::OpenNominalEq},
        {ss::OpenItemEq, Action::OpenItemEq},
        {ss::OpenMasterEq, Action::OpenMasterEq},
    };
    for (const auto& [definition, action] : panels)
        install(definition, window, executes(action));

    if (window)
        configureMenuAction(
            ss::OperatorTimerSettings,
            window->findChild<QAction*>(QStringLiteral("operatorTimerSettingsAction")));
    configureMenuAction(ss::AddFile, addFilesAction);

    const std::pair<ss::Action, Action> edit[] = {
        {ss::EditToggleStartMode, Action::EditToggleStartMode},
        {ss::EditToggleFadeOut, Action::EditToggleFadeOut},
        {ss::EditReset, Action::EditReset},
        {ss::EditSetIn, Action::EditSetIn},
        {ss::EditSetOut, Action::EditSetOut},
    };
    for (const auto& [definition, action] : edit)
        install(definition, window, executes(action));
    // These numbers are sent as PlaylistEndMode values, so they must stay in step with that
    // enumeration.
    const std::pair<ss::Action, int> endModes[] = {
        {ss::EditEndStop, 0}, {ss::EditEndPause, 1}, {ss::EditEndRepeat, 2}, {ss::EditEndNext, 3}};
    for (const auto& [definition, mode] : endModes)
        install(definition, window,
                executesEnumeration(Action::EditEndMode, "PlaylistEndMode", mode));

    if (window) {
        const QList<ss::Definition>& definitions = ss::definitions();
        // Walks the enumeration by number, which requires the edit definitions from
        // EditToggleStartMode to EditSetOut to be consecutive and the definition list to be in
        // enumeration order. The menu entry is found by its object name, "editMenu" followed by
        // the definition key.
        for (int definition = ss::EditToggleStartMode; definition <= ss::EditSetOut; ++definition)
            configureMenuAction(ss::Action(definition),
                                window->findChild<QAction*>(QStringLiteral("editMenu")
                                                            + definitions.at(definition).key));
        // Tries every editable definition; those without an on-air menu entry give a null action
        // and are skipped.
        for (int definition = 0; definition < ss::kDefinitionCount; ++definition)
            configureMenuAction(ss::Action(definition),
                                window->findChild<QAction*>(QStringLiteral("onAirMenu")
                                                            + definitions.at(definition).key));
    }

    configureMenuAction(ss::Exit, exitAction);
    install(ss::AddFile, window, executes(Action::AddFilesDialog));
    install(ss::Exit, window, executes(Action::Exit));
    install(ss::NextOutputDisplay, window, executes(Action::NextOutputDisplay));

    // The fixed definitions are served by the playlist panel, the settings shortcut and the
    // volume filter; only MIDI triggers them from here.
    triggers.insert(QStringLiteral("SelectPreviousItem"),
                    executes(Action::SelectRelativeItem, {QVariant(-1)}));
    triggers.insert(QStringLiteral("SelectNextItem"),
                    executes(Action::SelectRelativeItem, {QVariant(1)}));
    triggers.insert(QStringLiteral("RemoveSelectedItem"), executes(Action::RemoveSelectedItem));
    triggers.insert(QStringLiteral("OpenSettings"), executes(Action::OpenSettings));
    // Ten is the amount ControllerVolumeInput sends for one key press or wheel notch, so a MIDI
    // trigger moves the volume by the same step.
    triggers.insert(QStringLiteral("IncreaseItemVolume"),
                    executes(Action::AdjustItemVolume, {QVariant(10)}));
    triggers.insert(QStringLiteral("DecreaseItemVolume"),
                    executes(Action::AdjustItemVolume, {QVariant(-10)}));
    triggers.insert(QStringLiteral("IncreaseMasterVolume"),
                    executes(Action::AdjustMasterVolume, {QVariant(10)}));
    triggers.insert(QStringLiteral("DecreaseMasterVolume"),
                    executes(Action::AdjustMasterVolume, {QVariant(-10)}));

    if (window) {
        // This key is fixed, so neither the action nor the shortcut is entered in the lists that
        // reload goes through, and a reload leaves both as they are.
        const QKeySequence settingsKey(Qt::ControlModifier | Qt::AltModifier | Qt::Key_S);
        const QString settingsOwner = QStringLiteral("OpenSettings");
        if (auto* settingsAction = window->findChild<QAction*>(QStringLiteral("settingsAction"))) {
            settingsAction->setShortcut(settingsKey);
            settingsAction->setShortcutContext(Qt::WidgetShortcut);
            settingsAction->setAutoRepeat(false);
            settingsAction->setProperty(tavrin::kShortcutOwnerProperty, settingsOwner);
            settingsAction->installEventFilter(this);
        }
        auto* settingsShortcut = new QShortcut(settingsKey, window);
        settingsShortcut->setContext(Qt::WindowShortcut);
        settingsShortcut->setAutoRepeat(false);
        settingsShortcut->setProperty(tavrin::kShortcutOwnerProperty, settingsOwner);
        const auto openSettings = [this, settingsOwner] { fire(settingsOwner); };
        connect(settingsShortcut, &QShortcut::activated, this, openSettings);
        // Qt emits this signal instead of activated when several shortcuts match the key. With
        // only the first connection, the key would do nothing while a menu entry showing it
        // competes.
        connect(settingsShortcut, &QShortcut::activatedAmbiguously, this, openSettings);
        suppressibleShortcuts.append(settingsShortcut);

        for (int n = 1; n <= 9; ++n) {
            // The factor 2 relies on the two series alternating in the enumeration. For n = 3 the
            // offsets are 4, giving SelectItem1 + 4 and ActivatePlaylist1 + 4, and both callables
            // receive the number 3.
            install(ss::Action(ss::SelectItem1 + 2 * (n - 1)), window,
                    executes(Action::SelectItemNumber, {QVariant(n)}));
            install(ss::Action(ss::ActivatePlaylist1 + 2 * (n - 1)), window,
                    executes(Action::ActivatePlaylist, {QVariant(n)}));
        }
    }

    applyLabels();

    connect(qApp, &QApplication::focusChanged, this,
            [this](QWidget*, QWidget* now) { updateEnabledState(now); });
    // The signal reports only later changes, so the widget that has the focus now is handled by
    // hand.
    updateEnabledState(QApplication::focusWidget());

    // Owned through the parent argument. It installs itself on the application and needs no
    // further call from here, so no pointer is kept.
    new ControllerVolumeInput(operations, window, this);
    reportClashes();
}

// Registers the trigger before looking at the window, so triggerAction can run the definition even
// where no shortcut can exist. Installing a key twice would replace the callable but leave two
// shortcuts on the window.
void ControllerShortcuts::Impl::install(ss::Action definition, QWidget* window, Callable callable) {
    const QString key = ss::definitions().at(definition).key;
    triggers.insert(key, std::move(callable));
    if (!window)
        return;
    auto* shortcut = new QShortcut(window);
    // With no sequences the shortcut simply matches nothing; the object is kept so that a later
    // reload can give it keys.
    shortcut->setKeys(ss::sequences(bindings, definition));
    shortcut->setProperty(tavrin::kShortcutOwnerProperty, key);
    keyShortcuts.append({definition, shortcut});
    shortcut->setContext(Qt::WindowShortcut);
    // Holding the key down runs the action once rather than repeatedly, which matters for toggles
    // such as ToggleFtb.
    shortcut->setAutoRepeat(false);
    connect(shortcut, &QShortcut::activated, this, [this, key] { fire(key); });
    connect(shortcut, &QShortcut::activatedAmbiguously, this, [this, key] { fire(key); });
    suppressibleShortcuts.append(shortcut);
}

// Accepts null so that callers can pass the result of a search straight in. The action is
// remembered for reload, which replaces its keys but leaves the context, owner property and filter
// set here.
void ControllerShortcuts::Impl::configureMenuAction(ss::Action definition, QAction* action) {
    if (!action)
        return;
    action->setShortcuts(ss::sequences(bindings, definition));
    menuActions.append({definition, action});
    // The menu shows the keys; the window's shortcut is what fires for them.
    action->setShortcutContext(Qt::WidgetShortcut);
    action->setAutoRepeat(false);
    // The event filter reads this property to learn which trigger belongs to the action.
    action->setProperty(tavrin::kShortcutOwnerProperty, ss::definitions().at(definition).key);
    action->installEventFilter(this);
}

// Runs the trigger of a definition key and ignores keys that are not in the table.
void ControllerShortcuts::Impl::fire(const QString& key) {
    const auto trigger = triggers.constFind(key);
    if (trigger == triggers.constEnd())
        return;
    // Has to be alive during the call below, since the tag applies only for the life of the scope
    // object.
    ControllerOperations::SourceScope scope(kShortcutSource);
    (*trigger)();
}

bool ControllerShortcuts::Impl::eventFilter(QObject* watched, QEvent* event) {
    // The type is tested first because the cast is valid only for shortcut events. An unambiguous
    // one is passed on and handled by the action itself.
    if (event->type() != QEvent::Shortcut || !static_cast<QShortcutEvent*>(event)->isAmbiguous())
        return QObject::eventFilter(watched, event);
    fire(watched->property(tavrin::kShortcutOwnerProperty).toString());
    // Keeps the event from the action, which on an ambiguous key would only print a warning and
    // not trigger.
    return true;
}

// Logged once per clash for the life of the window; the same clash after a reload is not
// logged again.
void ControllerShortcuts::Impl::reportClashes() {
    if (!window)
        return;
    // Keys the window serves without a shortcut object: the playlist's Up and Down and the
    // volume keys. Del is the playlist list's own shortcut, Ctrl+Alt+S the settings shortcut.
    QList<std::pair<QKeySequence, QString>> served;
    for (const ss::FixedDefinition& fixed : ss::fixedDefinitions()) {
        if (fixed.key != QLatin1String("OpenSettings")
            && fixed.key != QLatin1String("RemoveSelectedItem"))
            served.append({fixed.sequence, fixed.key});
    }
    for (const tavrin::ShortcutClash& clash : tavrin::shortcutClashes(window, served)) {
        // The description doubles as the identity of the clash: two clashes with the same text
        // count as one, and a changed text is logged anew.
        const QString text = tavrin::describeShortcutClash(clash);
        if (reportedClashes.contains(text))
            continue;
        reportedClashes.insert(text);
        qWarning("SHORTCUT clash %s", qUtf8Printable(text));
    }
}

// Joins all keys of a definition in the platform's notation: with F5 and F6 bound the result is
// "F5 / F6", with nothing bound it is empty.
QString ControllerShortcuts::Impl::label(ss::Action definition) const {
    QStringList texts;
    for (const QKeySequence& sequence : ss::sequences(bindings, definition))
        texts.append(sequence.toString(QKeySequence::NativeText));
    return texts.join(QStringLiteral(" / "));
}

// Either sign of text input is enough to switch the shortcuts off: the widget attribute or the
// widget's own answer to the input method query. With no focus widget they stay on. A disabled
// shortcut no longer matches its key, which then reaches the focused widget.
void ControllerShortcuts::Impl::updateEnabledState(QWidget* focus) {
    bool enabled = true;
    if (focus)
        enabled = !focus->testAttribute(Qt::WA_InputMethodEnabled)
                  && !focus->inputMethodQuery(Qt::ImEnabled).toBool();
    for (const QPointer<QShortcut>& shortcut : std::as_const(suppressibleShortcuts))
        if (shortcut)
            shortcut->setEnabled(enabled);
}

void ControllerShortcuts::Impl::applyLabels() {
    // The methods are found by name and argument types at run time, so renaming one in a panel
    // still compiles but breaks the call. The order is LoadEdit first, then TakeOnAir.
    if (playlistPanel)
        QMetaObject::invokeMethod(playlistPanel, "setShortcutLabels", Qt::DirectConnection,
                                  Q_ARG(QString, label(ss::LoadEdit)),
                                  Q_ARG(QString, label(ss::TakeOnAir)));
    if (programPanel)
        QMetaObject::invokeMethod(programPanel, "setPlayPauseShortcutLabel", Qt::DirectConnection,
                                  Q_ARG(QString, label(ss::ToggleOnAirPlayback)));
}

// New keys are set on the existing shortcuts and actions, so their connections and filters stay in
// place. The bindings must be read first, as the sequences and labels below are derived from them.
void ControllerShortcuts::Impl::reload() {
    readBindings();
    for (const auto& [definition, shortcut] : std::as_const(keyShortcuts))
        if (shortcut)
            shortcut->setKeys(ss::sequences(bindings, definition));
    for (const auto& [definition, action] : std::as_const(menuActions))
        if (action)
            action->setShortcuts(ss::sequences(bindings, definition));
    applyLabels();
    updateEnabledState(QApplication::focusWidget());
    reportClashes();
}

ControllerShortcuts::ControllerShortcuts(QWidget* window, QWidget* playlistPanel,
                                         QWidget* programPanel, ControllerOperations* operations,
                                         QAction* addFilesAction, QAction* exitAction,
                                         QObject* /*viewMenu*/)
    : d(std::make_unique<Impl>(window, playlistPanel, programPanel, operations, addFilesAction,
                               exitAction)) {}

// Defined here because the unique_ptr needs the complete Impl type to delete it.
ControllerShortcuts::~ControllerShortcuts() = default;

void ControllerShortcuts::reloadSavedSettings() {
    d->reload();
}

// Goes straight to the table, so it also works while text input has the shortcuts disabled. True
// means that a trigger was found, not that the operation succeeded: it is returned even when the
// operations object is gone.
bool ControllerShortcuts::triggerAction(const QString& key, const char* source) {
    const auto trigger = d->triggers.constFind(key);
    if (trigger == d->triggers.constEnd())
        return false;
    // A copy: the callable may run code that reloads the table.
    const Impl::Callable callable = *trigger;
    ControllerOperations::SourceScope scope(source);
    callable();
    return true;
}
