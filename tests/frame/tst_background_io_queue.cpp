/*
 * Checks a queue that runs work functions on worker threads and hands each outcome to a completion
 * on the GUI thread from a polling timer. The tests put work and completions in, let the event
 * loop run until the queue reports that nothing is outstanding, then compare a shared event log or
 * counters with the expected order. To look at moments between two ticks, they hold the GUI thread
 * in an event filter on the timer, or hold a worker on a semaphore. Shared state that a worker may
 * touch after its test step is captured through shared pointers.
 */
#include "common/tavrin_test.h"
#include "frame/background_io_queue.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QSemaphore>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace {

// What happened, in order, on the GUI thread and on the workers.
class EventLog {
public:
    // Called from workers and from completions, so the lock both protects the list and fixes a
    // single order across threads.
    void add(const QString& event) {
        std::lock_guard guard(m_lock);
        m_events.append(event);
    }
    // Hands out a copy made under the lock, so the caller can compare it while a worker goes on
    // appending.
    QStringList events() const {
        std::lock_guard guard(m_lock);
        return m_events;
    }
    bool contains(const QString& event) const { return events().contains(event); }

private:
    mutable std::mutex m_lock;
    QStringList m_events;
};

// Spins without running the event loop, so no poll tick can happen meanwhile.
bool spinUntil(const std::function<bool()>& condition) {
    // The limit of 60 seconds turns a condition that never comes true into a false result instead
    // of a hang. Callers must check that result.
    QDeadlineTimer deadline(60000);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        // Gives the processor to the worker being waited for, which matters when there are few
        // cores.
        std::this_thread::yield();
    }
    return true;
}

// Takes the first QTimer among the queue's child objects, so it depends on the timer being
// parented to the queue and existing before the first enqueue. The result is null if there is
// none.
QTimer* pollTimerOf(BackgroundIoQueue& queue) {
    return queue.findChild<QTimer*>();
}

// Calls `onTick` before each tick of the queue's poll timer is delivered.
class TickWatcher : public QObject {
public:
    // Declare a watcher after the queue and after the variables its callback refers to, so that it
    // is destroyed, and its filter removed, before they are.
    TickWatcher(QTimer* timer, std::function<void()> onTick) : m_onTick(std::move(onTick)) {
        timer->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // A QTimer receives its own timeout as a Timer event, and a filter sees an event before
        // its target does. Blocking in the callback therefore delays this tick and everything the
        // queue would do in it.
        if (event->type() == QEvent::Timer)
            m_onTick();
        // The base class returns false, which lets the tick go on to the timer. Returning true
        // would swallow it and the queue would stop making progress.
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void()> m_onTick;
};

// The ways a work function can end in the data-driven failure test. EmptyWork stands for a
// function object with no target, not for one that does nothing.
enum class Outcome {
    Returns,
    ThrowsRuntimeError,
    ThrowsSystemError,
    ThrowsInt,
    ThrowsString,
    EmptyWork
};

}  // namespace

// Lets the enum travel through a QVariant, as a test data column and QFETCH need. The macro has to
// stand outside any namespace.
Q_DECLARE_METATYPE(Outcome)

class TestBackgroundIoQueue : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void tasksRunOneAtATimeInOrder();
    void taskEnqueuedByACompletionStartsInTheSameTick();
    // Qt Test pairs this with the slot of the same name without the suffix and runs that slot once
    // per row, so both must be renamed together.
    void failuresBecomeTexts_data();
    void failuresBecomeTexts();
    void shutdownRefusesNewTasksAndDrainsQueuedOnes();
    void finishedButUndeliveredTaskKeepsShutdownIncomplete();
    void completionWithANestedEventLoopHoldsTheNextTask();
    void pollTimerRunsOnlyWhileThereIsWork();
    void emptyCompletionIsAllowed();
    void destructionDropsWhatIsNotDelivered();
};

void TestBackgroundIoQueue::tasksRunOneAtATimeInOrder() {
    BackgroundIoQueue queue;
    auto log = std::make_shared<EventLog>();
    const Qt::HANDLE guiThread = QThread::currentThreadId();
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    std::atomic<bool> workOnGuiThread{false};
    bool completionOffGuiThread = false;
    for (int i = 1; i <= 3; ++i) {
        const QString n = QString::number(i);
        QVERIFY(queue.enqueue(
            [=, &running, &overlapped, &workOnGuiThread] {
                // fetch_add returns the value before the addition: 0 means this work is alone, 1
                // or more means another one is still between here and the matching fetch_sub.
                if (running.fetch_add(1) != 0)
                    overlapped = true;
                if (QThread::currentThreadId() == guiThread)
                    workOnGuiThread = true;
                log->add(QStringLiteral("work %1").arg(n));
                running.fetch_sub(1);
            },
            [=, &completionOffGuiThread](const QString& error) {
                if (QThread::currentThreadId() != guiThread)
                    completionOffGuiThread = true;
                log->add(QStringLiteral("completion %1 begins, error '%2'").arg(n, error));
                log->add(QStringLiteral("completion %1 ends").arg(n));
            }));
    }
    // The event loop has not run since the tasks were handed in, so no completion can have been
    // delivered, even if the first work is already done.
    QVERIFY(!queue.shutdownComplete());
    QTRY_VERIFY_WITH_TIMEOUT(queue.shutdownComplete(), 60000);

    // A task started before the previous completion had returned could put its "work" entry
    // between "begins" and "ends", which this exact sequence rules out.
    QCOMPARE(log->events(),
             (QStringList{"work 1", "completion 1 begins, error ''", "completion 1 ends", "work 2",
                          "completion 2 begins, error ''", "completion 2 ends", "work 3",
                          "completion 3 begins, error ''", "completion 3 ends"}));
    QVERIFY(!overlapped);
    QVERIFY(!workOnGuiThread);
    QVERIFY(!completionOffGuiThread);
}

void TestBackgroundIoQueue::taskEnqueuedByACompletionStartsInTheSameTick() {
    BackgroundIoQueue queue;
    auto secondStarted = std::make_shared<std::atomic<bool>>(false);
    bool firstCompleted = false;
    bool checked = false;
    bool startedBeforeNextTick = false;
    // The tick after the first completion is held until the second task has started; had it
    // not been started in the first completion's tick, it would wait for this one and never
    // start while the tick is held.
    TickWatcher watcher(pollTimerOf(queue), [&] {
        // The completion runs inside a tick, so the first filter call that sees firstCompleted set
        // belongs to a later tick. The checked flag limits the blocking wait to that one.
        if (firstCompleted && !checked) {
            checked = true;
            startedBeforeNextTick = spinUntil([&] { return secondStarted->load(); });
        }
    });
    QVERIFY(queue.enqueue([] {},
                          [&](const QString&) {
                              QVERIFY(queue.enqueue([secondStarted] { secondStarted->store(true); },
                                                    {}));
                              // Set after the enqueue, so the watcher does not begin waiting for a
                              // task that is not yet in the queue.
                              firstCompleted = true;
                          }));
    QTRY_VERIFY_WITH_TIMEOUT(checked, 60000);
    QVERIFY(startedBeforeNextTick);
    QTRY_VERIFY_WITH_TIMEOUT(queue.shutdownComplete(), 60000);
}

void TestBackgroundIoQueue::failuresBecomeTexts_data() {
    QTest::addColumn<Outcome>("outcome");
    QTest::addColumn<QString>("error");

    QTest::newRow("returns") << Outcome::Returns << QString();
    QTest::newRow("standard exception, UTF-8 message")
        << Outcome::ThrowsRuntimeError << QStringLiteral("Datei „Übung.mov“ fehlt – 日本");
    // The wording of the error depends on the standard library and the system, so the expected
    // text is built from the same exception and not written out.
    QTest::newRow("system error")
        << Outcome::ThrowsSystemError
        << QString::fromUtf8(
               std::system_error(std::make_error_code(std::errc::no_space_on_device), "write")
                   .what());
    // A thrown value that is not a std::exception has no what() to read, so a fixed text is
    // expected. The same holds for the QString below.
    QTest::newRow("non-standard int")
        << Outcome::ThrowsInt << QStringLiteral("Background file operation failed.");
    QTest::newRow("non-standard string")
        << Outcome::ThrowsString << QStringLiteral("Background file operation failed.");
    // Calling an empty std::function throws std::bad_function_call, so a missing work function is
    // expected to arrive as an ordinary failure with that exception's text.
    QTest::newRow("empty work function")
        << Outcome::EmptyWork << QString::fromUtf8(std::bad_function_call().what());
}

void TestBackgroundIoQueue::failuresBecomeTexts() {
    QFETCH(Outcome, outcome);
    QFETCH(QString, error);

    BackgroundIoQueue::Work work;
    switch (outcome) {
        case Outcome::Returns:
            work = [] {};
            break;
        case Outcome::ThrowsRuntimeError:
            // These are the characters of the data row as narrow bytes. They compare equal only if
            // the queue decodes what() as UTF-8; a Latin-1 reading would garble them.
            work = [] { throw std::runtime_error("Datei „Übung.mov“ fehlt – 日本"); };
            break;
        case Outcome::ThrowsSystemError:
            work = [] {
                throw std::system_error(std::make_error_code(std::errc::no_space_on_device),
                                        "write");
            };
            break;
        case Outcome::ThrowsInt:
            work = [] { throw 42; };
            break;
        case Outcome::ThrowsString:
            work = [] { throw QStringLiteral("not an exception"); };
            break;
        case Outcome::EmptyWork:
            break;
    }

    BackgroundIoQueue queue;
    QStringList errors;
    auto record = [&](const QString& text) { errors.append(text); };
    QVERIFY(queue.enqueue(std::move(work), record));
    // A failure never stops the queue.
    QVERIFY(queue.enqueue([] {}, record));
    QTRY_VERIFY_WITH_TIMEOUT(queue.shutdownComplete(), 60000);
    // For ThrowsInt, for example, the list is the fixed failure text followed by an empty string:
    // the second task reports its own success and not the error before it.
    QCOMPARE(errors, (QStringList{error, QString()}));
}

void TestBackgroundIoQueue::shutdownRefusesNewTasksAndDrainsQueuedOnes() {
    BackgroundIoQueue queue;
    // Starts with no permits, so both works are still outstanding when shutdown is requested,
    // whatever the thread timing.
    auto gate = std::make_shared<QSemaphore>();
    auto log = std::make_shared<EventLog>();
    QList<bool> completeDuringCompletion;
    for (int i = 1; i <= 2; ++i) {
        const QString n = QString::number(i);
        QVERIFY(queue.enqueue(
            [=] {
                gate->acquire();
                log->add(QStringLiteral("work %1").arg(n));
            },
            [&, n](const QString& error) {
                log->add(QStringLiteral("completion %1 '%2'").arg(n, error));
                completeDuringCompletion.append(queue.shutdownComplete());
            }));
    }
    queue.requestShutdown();
    // Asking twice must have the same effect as asking once.
    queue.requestShutdown();
    QVERIFY(
        !queue.enqueue([=] { log->add(QStringLiteral("refused work")); },
                       [=](const QString&) { log->add(QStringLiteral("refused completion")); }));
    QVERIFY(!queue.shutdownComplete());

    // One permit for each of the two works; with fewer, the drain would never finish.
    gate->release(2);
    QTRY_VERIFY_WITH_TIMEOUT(queue.shutdownComplete(), 60000);
    QCOMPARE(log->events(),
             (QStringList{"work 1", "completion 1 ''", "work 2", "completion 2 ''"}));
    // Complete only once the last completion has returned.
    QCOMPARE(completeDuringCompletion, (QList<bool>{false, false}));
    // Waits for polling to end, so a refused task that had been kept after all would have had
    // ticks in which to show up as a fifth log entry.
    QTRY_VERIFY_WITH_TIMEOUT(!pollTimerOf(queue)->isActive(), 60000);
    QCOMPARE(log->events().size(), 4);
    // Draining does not reopen the queue: a task is still refused once everything is done.
    QVERIFY(!queue.enqueue([] {}, {}));
}

void TestBackgroundIoQueue::finishedButUndeliveredTaskKeepsShutdownIncomplete() {
    BackgroundIoQueue queue;
    auto started = std::make_shared<std::atomic<bool>>(false);
    auto gate = std::make_shared<QSemaphore>();
    // The worker drops its work function only after it has marked the task finished.
    auto workReleased = std::make_shared<std::atomic<bool>>(false);
    // A shared_ptr runs its deleter even for a null pointer, so the flag is set exactly when the
    // last copy goes away.
    auto sentinel = std::shared_ptr<void>(nullptr, [workReleased](void*) { *workReleased = true; });
    bool delivered = false;
    QVERIFY(queue.enqueue(
        [started, gate, sentinel] {
            *started = true;
            gate->acquire();
        },
        [&](const QString&) { delivered = true; }));
    // Gives up the test's own reference, which leaves the copy captured by the work function to
    // decide when the deleter runs.
    sentinel.reset();
    queue.requestShutdown();

    // Before the tick that could deliver the outcome: let the work finish and look.
    bool checked = false;
    // Starts as true so that a timed-out wait in the watcher, which skips the assignment, fails
    // the test.
    bool completeWhileUndelivered = true;
    TickWatcher watcher(pollTimerOf(queue), [&] {
        // Ticks before the work has started pass through untouched. They can deliver nothing,
        // because the gate is still closed.
        if (checked || !started->load())
            return;
        checked = true;
        // Opened while this tick is being held, so the work finishes at a point where the GUI
        // thread cannot yet have delivered its outcome.
        gate->release();
        if (spinUntil([&] { return workReleased->load(); }))
            completeWhileUndelivered = queue.shutdownComplete();
    });
    QTRY_VERIFY_WITH_TIMEOUT(delivered, 60000);
    QVERIFY(checked);
    QVERIFY(!completeWhileUndelivered);
    QVERIFY(queue.shutdownComplete());
}

void TestBackgroundIoQueue::completionWithANestedEventLoopHoldsTheNextTask() {
    BackgroundIoQueue queue;
    auto log = std::make_shared<EventLog>();
    int ticksInNestedLoop = 0;
    QEventLoop* nested = nullptr;
    TickWatcher watcher(pollTimerOf(queue), [&] {
        // Counts only while the nested loop is set: ticks 1 and 2 pass, tick 3 ends the loop. That
        // gives the queue several chances to start the second task too early.
        if (nested && ++ticksInNestedLoop == 3)
            nested->quit();
    });
    QVERIFY(queue.enqueue([=] { log->add(QStringLiteral("work 1")); },
                          [&](const QString&) {
                              log->add(QStringLiteral("completion 1 begins"));
                              // As a modal dialog would; meanwhile another part of the program
                              // hands in a task, which restarts the poll timer.
                              QEventLoop loop;
                              nested = &loop;
                              QTimer::singleShot(0, &loop, [&] {
                                  QVERIFY(queue.enqueue([=] { log->add(QStringLiteral("work 2")); },
                                                        {}));
                              });
                              // Fallback for a poll timer that does not tick in the nested loop.
                              // The loop then ends with a count below 3 and the comparison fails
                              // instead of the test hanging.
                              QTimer::singleShot(60000, &loop, &QEventLoop::quit);
                              loop.exec();
                              // The loop object is about to go out of scope. Clearing the pointer
                              // keeps later ticks from calling quit on it and from raising the
                              // count.
                              nested = nullptr;
                              log->add(QStringLiteral("completion 1 ends"));
                          }));
    QTRY_VERIFY_WITH_TIMEOUT(log->contains(QStringLiteral("work 2")), 60000);
    QCOMPARE(ticksInNestedLoop, 3);
    QCOMPARE(log->events(),
             (QStringList{"work 1", "completion 1 begins", "completion 1 ends", "work 2"}));
}

void TestBackgroundIoQueue::pollTimerRunsOnlyWhileThereIsWork() {
    BackgroundIoQueue queue;
    QTimer* timer = pollTimerOf(queue);
    QVERIFY(timer);
    QVERIFY(!timer->isActive());
    QCOMPARE(timer->interval(), 20);
    // True on a new queue without any shutdown request: the answer depends on outstanding tasks
    // and not on whether shutdown was asked for.
    QVERIFY(queue.shutdownComplete());

    int completions = 0;
    QVERIFY(queue.enqueue([] {}, [&](const QString&) { ++completions; }));
    QVERIFY(timer->isActive());
    QTRY_VERIFY_WITH_TIMEOUT(!timer->isActive(), 60000);
    QCOMPARE(completions, 1);

    // A second round shows that a timer which has stopped is started again by the next task.
    QVERIFY(queue.enqueue([] {}, [&](const QString&) { ++completions; }));
    QVERIFY(timer->isActive());
    QTRY_VERIFY_WITH_TIMEOUT(!timer->isActive(), 60000);
    QCOMPARE(completions, 2);
}

void TestBackgroundIoQueue::emptyCompletionIsAllowed() {
    BackgroundIoQueue queue;
    auto ran = std::make_shared<std::atomic<int>>(0);
    QVERIFY(queue.enqueue([ran] { ++*ran; }, {}));
    QVERIFY(queue.enqueue([ran] { throw std::runtime_error("dropped"); }, {}));
    // A marker that differs from the empty success text, so the final comparison also proves that
    // the completion was called.
    QString last = QStringLiteral("not called");
    QVERIFY(queue.enqueue([ran] { ++*ran; }, [&](const QString& error) { last = error; }));
    QTRY_VERIFY_WITH_TIMEOUT(queue.shutdownComplete(), 60000);
    // The first and third works count up and the second throws instead, which makes 2. Its error,
    // having no completion to go to, must not reach the third one.
    QCOMPARE(ran->load(), 2);
    QCOMPARE(last, QString());
}

void TestBackgroundIoQueue::destructionDropsWhatIsNotDelivered() {
    auto gate = std::make_shared<QSemaphore>();
    auto log = std::make_shared<EventLog>();
    auto workerDone = std::make_shared<std::atomic<bool>>(false);
    // The running work keeps what it captured alive after the queue is gone.
    auto payload = std::make_shared<QString>(QStringLiteral("still here"));
    {
        BackgroundIoQueue queue;
        QVERIFY(queue.enqueue(
            [=] {
                log->add(QStringLiteral("work 1 started"));
                gate->acquire();
                log->add(QStringLiteral("work 1 sees '%1'").arg(*payload));
                workerDone->store(true);
            },
            [=](const QString&) { log->add(QStringLiteral("completion 1")); }));
        QVERIFY(queue.enqueue([=] { log->add(QStringLiteral("work 2")); },
                              [=](const QString&) { log->add(QStringLiteral("completion 2")); }));
        // Makes sure the first work is blocked on the gate, with the second behind it, when the
        // queue is destroyed at the end of this scope. The gate opens later, so a destructor that
        // waited for the work would hang here.
        QTRY_VERIFY_WITH_TIMEOUT(log->contains(QStringLiteral("work 1 started")), 60000);
    }
    // Leaves the work function's capture as the owner of the string that it reads after the gate
    // opens.
    payload.reset();
    gate->release();
    // The flag is set last in the work, so both of its log entries are present by then.
    QVERIFY(spinUntil([&] { return workerDone->load(); }));
    // Gives a completion that was still pending for this thread the chance to run and spoil the
    // log before it is compared.
    QCoreApplication::processEvents();
    QCOMPARE(log->events(), (QStringList{"work 1 started", "work 1 sees 'still here'"}));
}

TAVRIN_TEST(TestBackgroundIoQueue)
#include "tst_background_io_queue.moc"
