#include "operations/controller_operations.h"

#include "operations/action_catalogue.h"

#include <QDateTime>
#include <QDebug>
#include <QElapsedTimer>
#include <QMetaEnum>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <array>
#include <atomic>
#include <cmath>
#include <cstring>

namespace {

using Action = ControllerOperations::Action;
using Status = ControllerOperations::Status;
using Result = ControllerOperations::Result;

constexpr int kActionCount = int(Action::Count);
constexpr int kSummaryDelayMs = 250;

std::atomic<quint64> requestSequence{0};

enum class ValueRule { None, NonNegative, Finite, Below };

struct ArgumentRule {
    int typeId = 0;
    ValueRule rule = ValueRule::None;
    quint64 limit = 0;
    qsizetype size = 0;
};

// The playlist enumerations are known here by name only, so that the registry does not depend
// on the playlist library whose panels bind into it.
quint64 enumerationLimit(QMetaType type) {
    static const std::pair<QByteArray, quint64> limits[] = {
        {QByteArrayLiteral("PlaylistStartMode"), 2},
        {QByteArrayLiteral("PlaylistEndMode"), 5},
        {QByteArrayLiteral("PlaylistRepeatEndMode"), 4},
    };
    for (const auto& [name, limit] : limits)
        if (tavrin::metaTypeMatchesName(type, name))
            return limit;
    return 0;
}

ArgumentRule ruleFor(QMetaType type) {
    ArgumentRule rule;
    rule.typeId = type.id();
    rule.size = type.sizeOf();
    if (type == QMetaType::fromType<qint64>()) {
        rule.rule = ValueRule::NonNegative;
    } else if (type == QMetaType::fromType<double>()) {
        rule.rule = ValueRule::Finite;
    } else if (type.flags() & QMetaType::IsEnumeration) {
        if (const quint64 limit = enumerationLimit(type)) {
            rule.rule = ValueRule::Below;
            rule.limit = limit;
        }
    }
    return rule;
}

// An enumeration's stored value read as an unsigned number of its own width, so that negative
// values fail an upper limit too.
quint64 unsignedValue(const void* data, qsizetype size) {
    switch (size) {
        case 1: {
            quint8 v;
            std::memcpy(&v, data, 1);
            return v;
        }
        case 2: {
            quint16 v;
            std::memcpy(&v, data, 2);
            return v;
        }
        case 4: {
            quint32 v;
            std::memcpy(&v, data, 4);
            return v;
        }
        default: {
            quint64 v;
            std::memcpy(&v, data, 8);
            return v;
        }
    }
}

bool argumentsValid(const QList<ArgumentRule>& rules, const QVariantList& arguments) {
    if (arguments.size() != rules.size())
        return false;
    for (qsizetype i = 0; i < rules.size(); ++i) {
        const ArgumentRule& rule = rules.at(i);
        const QVariant& value = arguments.at(i);
        if (value.metaType().id() != rule.typeId)
            return false;
        switch (rule.rule) {
            case ValueRule::None:
                break;
            case ValueRule::NonNegative:
                if (*static_cast<const qint64*>(value.constData()) < 0)
                    return false;
                break;
            case ValueRule::Finite:
                if (!std::isfinite(*static_cast<const double*>(value.constData())))
                    return false;
                break;
            case ValueRule::Below:
                if (unsignedValue(value.constData(), rule.size) >= rule.limit)
                    return false;
                break;
        }
    }
    return true;
}

QByteArray signatureText(const QList<QMetaType>& types) {
    QByteArrayList names;
    for (const QMetaType& type : types)
        names.append(QByteArray(type.name()));
    return names.join(", ");
}

bool matchesCatalogue(Action action, const QList<QMetaType>& types) {
    const QByteArrayList& expected = tavrin::actionArgumentTypeNames(action);
    if (expected.size() != types.size())
        return false;
    for (qsizetype i = 0; i < types.size(); ++i)
        if (!tavrin::metaTypeMatchesName(types.at(i), expected.at(i)))
            return false;
    return true;
}

const std::array<QString, kActionCount + 1>& actionNames() {
    static const std::array<QString, kActionCount + 1> names = [] {
        std::array<QString, kActionCount + 1> built;
        const QMetaEnum meta = QMetaEnum::fromType<Action>();
        for (int i = 0; i <= kActionCount; ++i)
            built[std::size_t(i)] = QString::fromLatin1(meta.valueToKey(i));
        return built;
    }();
    return names;
}

QString statusName(Status status) {
    return QString::fromLatin1(QMetaEnum::fromType<Status>().valueToKey(int(status)));
}

// Qt's debug form of a string: quoted, with quotes, backslashes and control characters escaped.
void appendQuoted(QString& line, const QString& text) {
    QDebug(&line).nospace() << text;
}

void appendArguments(QString& line, const QVariantList& arguments) {
    if (arguments.isEmpty()) {
        line += QLatin1String("QList()");
        return;
    }
    QDebug(&line).nospace() << arguments;
}

}  // namespace

struct ControllerOperations::Impl {
    struct Entry {
        QPointer<QObject> owner;
        QList<ArgumentRule> rules;
        Invoker invoker;
    };
    using EntryPointer = std::shared_ptr<const Entry>;

    ContextProvider contextProvider;
    std::array<EntryPointer, kActionCount> handlers;
    std::array<EntryPointer, kActionCount> validators;
    std::array<EntryPointer, kActionCount> guards;
    std::array<QTimer*, kActionCount> summaryTimers{};
    bool accepting = true;

    static Result check(const Entry& entry, const QVariantList& arguments) {
        const QObject* owner = entry.owner.data();
        if (!owner)
            return Status::Unavailable;
        if (owner->thread() != QThread::currentThread())
            return Status::WrongThread;
        if (!argumentsValid(entry.rules, arguments))
            return Status::InvalidArguments;
        return Status::Invoked;
    }

    static Result run(const Entry& entry, const QVariantList& arguments) {
        const Result checked = check(entry, arguments);
        if (!checked.invoked() || !entry.invoker)
            return checked;
        return entry.invoker(arguments);
    }
};

ControllerOperations::ControllerOperations(QObject* parent)
    : QObject(parent), d(std::make_unique<Impl>()) {}

ControllerOperations::~ControllerOperations() {
    for (QTimer* timer : d->summaryTimers) {
        if (!timer || !timer->isActive())
            continue;
        const QString request = timer->property("request").toString();
        const QString result = timer->property("result").toString();
        qInfo("%s (last continuous value at shutdown)", qUtf8Printable(request));
        qInfo("%s", qUtf8Printable(result));
    }
    d->guards = {};
    d->handlers = {};
    d->validators = {};
    d->contextProvider = nullptr;
}

void ControllerOperations::setContextProvider(ContextProvider provider) {
    d->contextProvider = std::move(provider);
}

void ControllerOperations::setAcceptingOperations(bool accepting) {
    d->accepting = accepting;
}

bool ControllerOperations::acceptingOperations() const {
    return d->accepting;
}

const char*& ControllerOperations::inputSource() {
    thread_local const char* source = "UI";
    return source;
}

QString ControllerOperations::actionName(Action action) {
    const int index = int(action);
    if (index < 0 || index > kActionCount)
        return QStringLiteral("Unknown");
    return actionNames()[std::size_t(index)];
}

void ControllerOperations::store(Slot slot, Action action, QObject* owner,
                                 const QList<QMetaType>& signature, Invoker invoker) {
    using Entry = Impl::Entry;
    if (!owner || QThread::currentThread() != thread())
        return;
    const int index = int(action);
    if (index < 0 || index >= kActionCount || owner->thread() != thread())
        return;
    auto& table = slot == Slot::Handler ? d->handlers : d->guards;
    if (table[std::size_t(index)])
        return;
    // A callable whose parameters differ from the action's argument list could never be reached
    // by the shortcuts, macros and MIDI that send the catalogue's types.
    if (!matchesCatalogue(action, signature)) {
        qWarning("OP bind refused action=%s: takes (%s), the action takes (%s)",
                 qUtf8Printable(actionName(action)), signatureText(signature).constData(),
                 tavrin::actionArgumentTypeNames(action).join(", ").constData());
        return;
    }
    QList<ArgumentRule> rules;
    rules.reserve(signature.size());
    for (const QMetaType& type : signature)
        rules.append(ruleFor(type));
    if (slot == Slot::Handler) {
        auto validator = std::make_shared<Entry>();
        validator->owner = owner;
        validator->rules = rules;
        d->validators[std::size_t(index)] = std::move(validator);
    }
    auto entry = std::make_shared<Entry>();
    entry->owner = owner;
    entry->rules = std::move(rules);
    entry->invoker = std::move(invoker);
    table[std::size_t(index)] = std::move(entry);
}

ControllerOperations::Result ControllerOperations::dispatch(Action action,
                                                            const QVariantList& arguments) {
    const quint64 id = ++requestSequence;
    const QString& name = actionName(action);
    const bool onOwnThread = QThread::currentThread() == thread();
    const bool continuous = onOwnThread && tavrin::isContinuousAction(action);
    const char* tag = inputSource();
    const QString source = tag ? QString::fromUtf8(tag) : QString();

    QString request;
    request.reserve(192);
    request += QLatin1String("OP request id=");
    request += QString::number(id);
    request += QLatin1String(" action=");
    request += name;
    request += QLatin1String(" requestedAt=");
    appendQuoted(request, QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs));
    request += QLatin1String(" source=");
    request += source;
    request += QLatin1String(" args=");
    appendArguments(request, arguments);
    request += QLatin1String(" context=");
    appendQuoted(request, onOwnThread && d->contextProvider ? d->contextProvider() : QString());

    if (continuous)
        qDebug("%s", qUtf8Printable(request));
    else
        qInfo("%s", qUtf8Printable(request));

    QElapsedTimer elapsed;
    elapsed.start();

    const int index = int(action);
    auto checks = [&]() -> Result {
        if (QThread::currentThread() != thread())
            return Status::WrongThread;
        if (!d->accepting || index < 0 || index >= kActionCount || !d->handlers[index])
            return Status::Unavailable;
        const Result valid = Impl::check(*d->validators[index], arguments);
        if (!valid.invoked())
            return valid;
        if (const Impl::EntryPointer guard = d->guards[index]) {
            const Result allowed = Impl::run(*guard, arguments);
            if (!allowed.invoked())
                return allowed;
        }
        return Status::Invoked;
    };

    Result result = checks();
    if (result.invoked()) {
        Q_EMIT operationAboutToExecute(action, arguments, source);
        result = checks();
        if (result.invoked()) {
            const Impl::EntryPointer handler = d->handlers[index];
            result = Impl::run(*handler, arguments);
        }
    }

    const QString resultLine = QLatin1String("OP result id=") + QString::number(id)
                               + QLatin1String(" status=") + statusName(result.status())
                               + QLatin1String(" elapsedMs=") + QString::number(elapsed.elapsed());

    // A refusal is the owner's answer that the action does not apply now (OFF AIR with nothing
    // on air, a move past the end): an expected outcome, not a fault. A warning is kept for what
    // went wrong: an action nobody serves, wrong arguments, the wrong thread.
    const bool expected = result.invoked() || result.status() == Status::Rejected;
    if (!continuous) {
        if (expected)
            qInfo("%s", qUtf8Printable(resultLine));
        else
            qWarning("%s", qUtf8Printable(resultLine));
    } else if (result.invoked()) {
        qDebug("%s", qUtf8Printable(resultLine));
        QTimer*& timer = d->summaryTimers[std::size_t(index)];
        if (!timer) {
            timer = new QTimer(this);
            timer->setSingleShot(true);
            timer->setInterval(kSummaryDelayMs);
            connect(timer, &QTimer::timeout, this, [timer] {
                qInfo("%s (last value in continuous operation)",
                      qUtf8Printable(timer->property("request").toString()));
                qInfo("%s", qUtf8Printable(timer->property("result").toString()));
            });
        }
        timer->setProperty("request", request);
        timer->setProperty("result", resultLine);
        timer->start();
    } else {
        qInfo("%s", qUtf8Printable(request));
        if (expected)
            qInfo("%s", qUtf8Printable(resultLine));
        else
            qWarning("%s", qUtf8Printable(resultLine));
    }
    return result;
}
