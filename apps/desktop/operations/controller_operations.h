#pragma once

#include <QList>
#include <QMetaType>
#include <QObject>
#include <QVariant>

#include <functional>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

// The controller's action bus: every operator input runs one numbered action through it, and
// the component that owns the behaviour binds a handler (with its argument validator) and
// optionally a guard while it is constructed. Requests are checked, announced, run and logged
// as "OP request" / "OP result" pairs. GUI thread only, apart from the refusal of calls made
// from other threads.
class ControllerOperations : public QObject {
    Q_OBJECT

public:
    // Numbers and key names are stable: they appear in the log, in macros, in shortcut
    // definitions and in MIDI mappings.
    enum class Action {
        AddFilesDialog,
        AddFiles,
        Exit,
        TakeSelectedOnAir,
        OffAir,
        ProgramPlay,
        ProgramPause,
        ProgramTogglePlayback,
        ToggleFtb,
        ToggleDsk,
        DskPlay,
        DskPause,
        DocumentNext,
        DocumentPrevious,
        ProgramSeek,
        ProgramPlaybackRate,
        MasterMute,
        EditLoadSelected,
        EditPlay,
        EditPause,
        EditStop,
        EditSeek,
        EditStepFrames,
        EditJumpStart,
        EditJumpIn,
        EditJumpOut,
        EditJumpEnd,
        EditScanBackward,
        EditScanForward,
        EditScanStop,
        EditSetIn,
        EditSetOut,
        EditInTime,
        EditOutTime,
        EditStartMode,
        EditEndMode,
        EditGoto,
        EditRepeat,
        EditFadeIn,
        EditFadeOut,
        EditEndCrossfade,
        SetEditVolume,
        SetItemVolume,
        SetMasterVolume,
        AdjustEditVolume,
        AdjustItemVolume,
        AdjustMasterVolume,
        ResetEditVolume,
        ResetItemVolume,
        ResetMasterVolume,
        ItemFadeIn,
        ItemFadeOut,
        MasterFadeIn,
        MasterFadeOut,
        ActivatePlaylist,
        CreatePlaylist,
        SelectItem,
        SelectItemNumber,
        MoveItem,
        MoveItemToRow,
        TransferItem,
        RemoveItem,
        PlaylistBulk,
        CopySelectedState,
        PasteSelectedState,
        CopyItemState,
        PasteItemState,
        BgmPlay,
        BgmPause,
        BgmStop,
        BgmFadeIn,
        BgmFadeOut,
        RenamePlaylist,
        SetItemDisplayName,
        SetItemColor,
        SetItemSeparatorBelow,
        SetItemStartMode,
        SetItemEndMode,
        SetItemFadeInEnabled,
        SetItemFadeOutEnabled,
        SetItemEndCrossfadeEnabled,
        EditToggleStartMode,
        EditToggleFadeOut,
        EditReset,
        SetBgmVolume,
        AdjustBgmVolume,
        ResetBgmVolume,
        MacroCue,
        MacroTake,
        CancelMacroRequests,
        MacroItemSettings,
        MacroRuntimeSetting,
        MacroTransport,
        NextOutputDisplay,
        PreviewCapture,
        ProgramCapture,
        TogglePfl,
        OperatorTimerStart,
        OperatorTimerPause,
        OperatorTimerReset,
        OperatorTimerSettings,
        OpenNominalEq,
        OpenItemEq,
        OpenMasterEq,
        OpenSettings,
        RemoveSelectedItem,
        SelectRelativeItem,
        BgmFadeInConfigured,
        BgmFadeOutConfigured,
        Count
    };
    Q_ENUM(Action)

    enum class Status { Invoked, Rejected, InvalidArguments, Unavailable, WrongThread };
    Q_ENUM(Status)

    class Result {
    public:
        constexpr Result(Status status = Status::Invoked) noexcept : m_status(status) {}
        constexpr Status status() const noexcept { return m_status; }
        constexpr bool invoked() const noexcept { return m_status == Status::Invoked; }
        friend constexpr bool operator==(Result a, Result b) noexcept {
            return a.m_status == b.m_status;
        }

    private:
        Status m_status;
    };

    using ContextProvider = std::function<QString()>;

    // Sets the calling thread's source tag for a scope and puts the previous one back on every
    // way out, exceptions included.
    class SourceScope {
    public:
        explicit SourceScope(const char* source) : m_previous(inputSource()) {
            inputSource() = source;
        }
        ~SourceScope() { inputSource() = m_previous; }
        SourceScope(const SourceScope&) = delete;
        SourceScope& operator=(const SourceScope&) = delete;

    private:
        const char* m_previous;
    };

    explicit ControllerOperations(QObject* parent = nullptr);
    ~ControllerOperations() override;

    void setContextProvider(ContextProvider provider);
    // Once false (the staged close has begun) every request answers Unavailable.
    void setAcceptingOperations(bool accepting);
    bool acceptingOperations() const;

    // Handler and validator of `action`; the callable's parameter types are the action's
    // argument list and it returns nothing, a bool or a Result. The first binding wins.
    template <typename Callable>
    void bind(Action action, QObject* owner, Callable callable);

    template <typename Owner, typename Return, typename... Args>
    void bindMember(Action action, Owner* owner, Return (Owner::*member)(Args...)) {
        bind(action, owner, [owner, member](Args... values) {
            return (owner->*member)(std::forward<Args>(values)...);
        });
    }
    template <typename Owner, typename Return, typename... Args>
    void bindMember(Action action, Owner* owner, Return (Owner::*member)(Args...) const) {
        bind(action, owner, [owner, member](Args... values) {
            return (owner->*member)(std::forward<Args>(values)...);
        });
    }

    // The predicate takes the action's typed arguments and returns true when allowed. The
    // first guard wins; it may be set before or after the handler.
    template <typename Predicate>
    void setGuard(Action action, QObject* owner, Predicate predicate);

    // Each value travels as a QVariant of exactly its own type.
    template <typename... Values>
    Result execute(Action action, const Values&... values) {
        QVariantList arguments;
        arguments.reserve(sizeof...(Values));
        (arguments.append(QVariant::fromValue(values)), ...);
        return dispatch(action, arguments);
    }

    template <typename... Values>
    Result executeFrom(const char* source, Action action, const Values&... values) {
        SourceScope scope(source);
        return execute(action, values...);
    }

    Result dispatch(Action action, const QVariantList& arguments);

    // The signal's parameter list must equal the action's argument list.
    template <typename Sender, typename SignalClass, typename... Args>
    QMetaObject::Connection connectInput(const Sender* sender, void (SignalClass::*signal)(Args...),
                                         Action action) {
        if constexpr (sizeof...(Args) == 0)
            return connect(sender, signal, this, [this, action] { dispatch(action, {}); });
        else
            return connect(sender, signal, this, [this, action](Args... values) {
                execute(action, static_cast<const std::decay_t<Args>&>(values)...);
            });
    }

    // The calling thread's source tag ("UI" until someone sets another).
    static const char*& inputSource();

    // Key name of an action as written in the log ("Unknown" for a value without one).
    static QString actionName(Action action);

Q_SIGNALS:
    void operationAboutToExecute(ControllerOperations::Action action, const QVariantList& arguments,
                                 const QString& source);

private:
    using Invoker = std::function<Result(const QVariantList&)>;
    enum class Slot { Handler, Guard };

    template <typename F>
    struct CallableTraits : CallableTraits<decltype(&F::operator())> {};
    template <typename R, typename... A>
    struct CallableTraits<R (*)(A...)> {
        using Return = R;
        using Arguments = std::tuple<std::decay_t<A>...>;
    };
    template <typename C, typename R, typename... A>
    struct CallableTraits<R (C::*)(A...)> : CallableTraits<R (*)(A...)> {};
    template <typename C, typename R, typename... A>
    struct CallableTraits<R (C::*)(A...) const> : CallableTraits<R (*)(A...)> {};
    template <typename C, typename R, typename... A>
    struct CallableTraits<R (C::*)(A...) noexcept> : CallableTraits<R (*)(A...)> {};
    template <typename C, typename R, typename... A>
    struct CallableTraits<R (C::*)(A...) const noexcept> : CallableTraits<R (*)(A...)> {};

    template <typename Tuple>
    struct SignatureOf;
    template <typename... A>
    struct SignatureOf<std::tuple<A...>> {
        static QList<QMetaType> types() { return {QMetaType::fromType<A>()...}; }
    };

    // Called only after the arguments have been checked against the signature.
    template <typename Return, typename Tuple, typename F, std::size_t... I>
    static Result call(F& callable, const QVariantList& arguments, std::index_sequence<I...>) {
        if constexpr (std::is_void_v<Return>) {
            callable(*static_cast<const std::tuple_element_t<I, Tuple>*>(
                arguments.at(I).constData())...);
            return Status::Invoked;
        } else if constexpr (std::is_same_v<Return, bool>) {
            return callable(*static_cast<const std::tuple_element_t<I, Tuple>*>(
                       arguments.at(I).constData())...)
                       ? Status::Invoked
                       : Status::Rejected;
        } else {
            static_assert(std::is_same_v<Return, Result>,
                          "a handler returns nothing, a bool or a Result");
            return callable(*static_cast<const std::tuple_element_t<I, Tuple>*>(
                arguments.at(I).constData())...);
        }
    }

    template <typename Callable>
    static Invoker makeInvoker(Callable callable) {
        using Traits = CallableTraits<Callable>;
        using Arguments = typename Traits::Arguments;
        return [callable = std::move(callable)](const QVariantList& arguments) mutable {
            return call<typename Traits::Return, Arguments>(
                callable, arguments, std::make_index_sequence<std::tuple_size_v<Arguments>>());
        };
    }

    void store(Slot slot, Action action, QObject* owner, const QList<QMetaType>& signature,
               Invoker invoker);

    struct Impl;
    std::unique_ptr<Impl> d;
};

template <typename Callable>
void ControllerOperations::bind(Action action, QObject* owner, Callable callable) {
    using Arguments = typename CallableTraits<Callable>::Arguments;
    store(Slot::Handler, action, owner, SignatureOf<Arguments>::types(),
          makeInvoker(std::move(callable)));
}

template <typename Predicate>
void ControllerOperations::setGuard(Action action, QObject* owner, Predicate predicate) {
    using Traits = CallableTraits<Predicate>;
    static_assert(std::is_same_v<typename Traits::Return, bool>, "a guard returns a bool");
    store(Slot::Guard, action, owner, SignatureOf<typename Traits::Arguments>::types(),
          makeInvoker(std::move(predicate)));
}
