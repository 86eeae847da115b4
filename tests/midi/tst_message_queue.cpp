/*
 * Checks the queue that carries packed MIDI words from a pushing thread to a polling one. Pushed
 * words are sorted into lanes for notes, buttons, relative and absolute controllers, following a
 * class table made from the bindings; take then hands over one period as a batch. The cases pin
 * down what each lane keeps, merges or drops, and how a word is turned into a message. The last
 * case pushes from a second thread while the test thread takes, and checks order and totals.
 */
#include "common/tavrin_test.h"
#include "midi/message_queue.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace mc = tavrin::midiControl;
using Queue = mc::MessageQueue;

namespace {

// Packs the status into the low byte, data1 above it and data2 above that: word(0x90, 60, 100) is
// 0x643C90. The top byte stays 0 for data within 8 bits.
constexpr std::uint32_t word(int status, int data1, int data2) {
    return std::uint32_t(status) | std::uint32_t(data1) << 8 | std::uint32_t(data2) << 16;
}

// Channel 1, controller 20 a button, 21 relative, everything else absolute.
Queue::ClassTable buttonAndRelative() {
    // Controller 7 is bound without a mode and so stays absolute, as does controller 1, which has
    // no binding here.
    return Queue::classTable(QJsonDocument::fromJson(R"({"enabled":true,"device":"","bindings":{
        "TakeOnAir":{"type":"cc","channel":1,"number":20},
        "SetMasterVolume":{"type":"cc","channel":1,"number":21,"mode":"binary-offset"},
        "SetItemVolume":{"type":"cc","channel":1,"number":7}}})")
                                 .object());
}

}  // namespace

class TestMessageQueue : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init();
    void ignoredWordsAreNotCounted_data();
    void ignoredWordsAreNotCounted();
    void noteLaneKeepsOrLosesTheWholePeriod_data();
    void noteLaneKeepsOrLosesTheWholePeriod();
    void buttonsQueueEdgesOnly();
    void absoluteControlsCoalesceInFirstArrivalOrder();
    void relativeControlsQueueEveryTick();
    void wordsBecomeMessages_data();
    void wordsBecomeMessages();
    void pushesFromAnotherThreadLoseNothingOutsideOverflowedLanes();

private:
    std::unique_ptr<Queue> queue;
    std::unique_ptr<Queue::Batch> batch;
};

// Runs before each test function and each data row, so neither queued words nor remembered button
// states carry over. The class table is set before anything is pushed.
void TestMessageQueue::init() {
    queue = std::make_unique<Queue>();
    queue->configure(buttonAndRelative());
    batch = std::make_unique<Queue::Batch>();
}

// Three reasons to be ignored: a status other than note on, note off or controller; a data byte
// above 0x7F; and a bit set above the 24 that a word uses.
void TestMessageQueue::ignoredWordsAreNotCounted_data() {
    QTest::addColumn<quint32>("word");
    QTest::newRow("program change") << quint32(word(0xC0, 5, 0));
    QTest::newRow("pitch bend") << quint32(word(0xE0, 0, 64));
    QTest::newRow("aftertouch") << quint32(word(0xA0, 60, 10));
    QTest::newRow("clock") << quint32(word(0xF8, 0, 0));
    QTest::newRow("data1 0x80") << quint32(word(0x90, 0x80, 10));
    QTest::newRow("data2 0x80") << quint32(word(0xB0, 7, 0x80));
    QTest::newRow("high byte set") << quint32(word(0x90, 60, 10) | 0x01000000u);
}

void TestMessageQueue::ignoredWordsAreNotCounted() {
    // This declares a local variable that hides the helper function of the same name for the rest
    // of the body.
    QFETCH(quint32, word);
    queue->push(word);
    queue->take(*batch);
    QCOMPARE(batch->receivedCount, 0u);
    QCOMPARE(batch->noteCount + batch->buttonCount + batch->relativeCount + batch->absoluteCount,
             0);
    // The conversion refuses the same words by itself, giving a message with an empty type, so it
    // does not depend on the queue having filtered them.
    QVERIFY(mc::messageFromWord(word).type.isEmpty());
    QCOMPARE(mc::messageFromWord(word).windowMinimum, -1);
}

void TestMessageQueue::noteLaneKeepsOrLosesTheWholePeriod_data() {
    QTest::addColumn<int>("notes");
    // The two rows sit on both sides of the lane's capacity.
    QTest::newRow("1,024 arrive") << 1024;
    QTest::newRow("1,025 overflow") << 1025;
}

void TestMessageQueue::noteLaneKeepsOrLosesTheWholePeriod() {
    QFETCH(int, notes);
    // Spreads the index over channel and note number so that each word differs: 300 gives status
    // 0x92 and note 44, because 300 = 2 * 128 + 44. A lost or swapped note would show in the
    // comparison below.
    for (int i = 0; i < notes; ++i)
        queue->push(word(0x90 | (i >> 7 & 0xF), i & 0x7F, 100));
    queue->push(word(0xB0, 20, 127));  // other lanes are untouched by the overflow
    queue->take(*batch);
    const bool overflow = notes > Queue::kLaneCapacity;
    QCOMPARE(batch->noteOverflow, overflow);
    // One note too many costs the whole lane, not just the last note: a partial period could hold
    // a press without its release.
    QCOMPARE(batch->noteCount, overflow ? 0 : notes);
    QCOMPARE(batch->buttonCount, 1);
    // Words dropped by the overflow still count as received, so the second row expects 1,026.
    QCOMPARE(batch->receivedCount, quint64(notes + 1));
    for (int i = 0; i < batch->noteCount; ++i)
        QCOMPARE(batch->notes[i], word(0x90 | (i >> 7 & 0xF), i & 0x7F, 100));

    queue->take(*batch);  // the flag is for one period only
    QVERIFY(!batch->noteOverflow);
    QCOMPARE(batch->receivedCount, 0u);
}

void TestMessageQueue::buttonsQueueEdgesOnly() {
    // The first message after configure is an edge even when it is a release.
    queue->push(word(0xB0, 20, 0));
    for (int value : {127, 127, 0, 0})
        queue->push(word(0xB0, 20, value));
    // Of the five words the first release, the first 127 and the first 0 after it are edges; the
    // two repeats are dropped from the lane but still counted.
    queue->take(*batch);
    QCOMPARE(batch->buttonCount, 3);
    QCOMPARE(batch->buttons[0], word(0xB0, 20, 0));
    QCOMPARE(batch->buttons[1], word(0xB0, 20, 127));
    QCOMPARE(batch->buttons[2], word(0xB0, 20, 0));
    QCOMPARE(batch->receivedCount, 5u);

    // A reload forgets the state: the same release is an edge again.
    queue->configure(buttonAndRelative());
    // The last state before configure was this same release, so it would be swallowed if the state
    // had survived.
    queue->push(word(0xB0, 20, 0));
    queue->take(*batch);
    QCOMPARE(batch->buttonCount, 1);
}

// Controller 7 keeps the place of its first arrival although its last word comes after controller
// 1. The batch holds that last word, 41, together with the extremes 10 and 90 seen on the way, so
// a fast sweep is not reduced to its end point.
void TestMessageQueue::absoluteControlsCoalesceInFirstArrivalOrder() {
    for (int value : {10, 90, 40})
        queue->push(word(0xB0, 7, value));
    queue->push(word(0xB0, 1, 5));
    queue->push(word(0xB0, 7, 41));
    queue->take(*batch);
    QCOMPARE(batch->absoluteCount, 2);
    QCOMPARE(batch->absolutes[0].word, word(0xB0, 7, 41));
    QCOMPARE(int(batch->absolutes[0].lowest), 10);
    QCOMPARE(int(batch->absolutes[0].highest), 90);
    QCOMPARE(batch->absolutes[1].word, word(0xB0, 1, 5));
    QCOMPARE(batch->receivedCount, 5u);

    queue->push(word(0xB0, 7, 40));  // a new period starts a new window
    queue->take(*batch);
    QCOMPARE(batch->absoluteCount, 1);
    QCOMPARE(int(batch->absolutes[0].lowest), 40);
    QCOMPARE(int(batch->absolutes[0].highest), 40);
}

// Each word is a step of its own, so five equal values must stay five entries; merging them as for
// a fader would lose four steps.
void TestMessageQueue::relativeControlsQueueEveryTick() {
    for (int i = 0; i < 5; ++i)
        queue->push(word(0xB0, 21, 65));
    queue->take(*batch);
    QCOMPARE(batch->relativeCount, 5);
    QCOMPARE(batch->absoluteCount, 0);
}

void TestMessageQueue::wordsBecomeMessages_data() {
    QTest::addColumn<quint32>("word");
    QTest::addColumn<QString>("type");
    QTest::addColumn<int>("channel");
    QTest::addColumn<int>("number");
    QTest::addColumn<int>("value");
    QTest::addColumn<bool>("pressed");
    // Channels count from 1 in a message and from 0 in the status byte: 0x99 gives 10 and, further
    // down, 0xBF gives 16.
    QTest::newRow("note on") << quint32(word(0x99, 36, 100)) << "note" << 10 << 36 << 100 << true;
    // A note on with velocity 0 is a release by MIDI convention, so it must not appear as pressed.
    QTest::newRow("note on velocity 0")
        << quint32(word(0x90, 60, 0)) << "note" << 1 << 60 << 0 << false;
    QTest::newRow("note off") << quint32(word(0x80, 60, 64)) << "note" << 1 << 60 << 64 << false;
    // Pressed belongs to notes; a controller at its full value still reports false.
    QTest::newRow("cc") << quint32(word(0xBF, 7, 127)) << "cc" << 16 << 7 << 127 << false;
}

void TestMessageQueue::wordsBecomeMessages() {
    QFETCH(quint32, word);
    const mc::Message message = mc::messageFromWord(word);
    QTEST(message.type, "type");
    QTEST(message.channel, "channel");
    QTEST(message.number, "number");
    QTEST(message.value, "value");
    QTEST(message.pressed, "pressed");
    // A single word carries no record of a sweep, and -1 marks both ends of the window as absent.
    QCOMPARE(message.windowMinimum, -1);
    QCOMPARE(message.windowMaximum, -1);
}

// Notes carry a running number; a period whose note lane did not overflow must hand over every
// note pushed since the previous take, in order. A fader beside them always ends on its last
// value.
void TestMessageQueue::pushesFromAnotherThreadLoseNothingOutsideOverflowedLanes() {
    constexpr int kPushes = 1000000;
    std::atomic<bool> done{false};
    std::thread writer([this, &done] {
        for (int i = 0; i < kPushes; ++i) {
            // Alternate floods (lanes overflow) with paced stretches (periods arrive whole).
            if ((i / 50000) % 2 == 1 && i % 100 == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // One push in 64 is the fader, and its number is missing from the notes: 62 is
            // followed by 64.
            if (i % 64 == 63)
                queue->push(word(0xB0, 7, (i / 64) & 0x7F));
            else
                queue->push(word(0x90 | (i >> 14 & 0xF), i >> 7 & 0x7F, i & 0x7F));
        }
        // Set after the last push, so a reader that sees it knows that one more take empties the
        // queue.
        done = true;
    });
    quint64 received = 0;
    int expectedNext = 0;  // running number of the next note
    int overflowedPeriods = 0;
    int intactPeriods = 0;
    int lastFader = -1;
    // A failed check returns from this lambda only, not from the test, which is why the loop below
    // asks for the failure itself.
    auto check = [&] {
        queue->take(*batch);
        // Added before the overflow branch, since lost notes are part of the total too.
        received += batch->receivedCount;
        QVERIFY(batch->absoluteCount <= 1);
        // The top byte is 0, so the shift leaves just the controller value.
        if (batch->absoluteCount == 1)
            lastFader = int(batch->absolutes[0].word >> 16);
        if (batch->noteOverflow) {
            ++overflowedPeriods;
            expectedNext = -1;  // unknown until the next intact period
            return;
        }
        if (batch->noteCount > 0)
            ++intactPeriods;
        for (int i = 0; i < batch->noteCount; ++i) {
            const std::uint32_t note = batch->notes[i];
            // Reverses the packing in the writer: channel, note and velocity become one 18-bit
            // number again.
            const int number = int((note & 0xF) << 14 | ((note >> 8) & 0x7F) << 7 | (note >> 16));
            if (expectedNext >= 0)
                QCOMPARE(number, expectedNext);
            // Steps over the fader's number: after 62 comes 64. The mask wraps with the writer's:
            // 262,142 is followed by 0.
            expectedNext = (number + 1 + (number % 64 == 62 ? 1 : 0)) & 0x3FFFF;  // 18 bits carried
        }
    };
    while (!done) {
        QThread::msleep(10);
        check();
        if (QTest::currentTestFailed())
            break;
    }
    // Reached after a failure as well. The writer uses the queue and a local flag, and destroying
    // a thread that is still joinable would end the process.
    writer.join();
    // Takes what was pushed between the last check and the end of the writer.
    check();
    QCOMPARE(received, quint64(kPushes));
    // The last push, 999,999, is a fader word because 1,000,000 is a multiple of 64; its value is
    // 15,624 & 0x7F = 8.
    QCOMPARE(lastFader, ((kPushes - 1) / 64) & 0x7F);
    // Without both kinds of period the run would have shown nothing about either order or loss, so
    // it has to contain each.
    QVERIFY(intactPeriods > 0);
    QVERIFY(overflowedPeriods > 0);
}

TAVRIN_TEST(TestMessageQueue)
#include "tst_message_queue.moc"
