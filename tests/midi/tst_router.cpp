/*
 * Feeds short scripts of MIDI messages to the router and checks which action name, if any, each
 * message fires. parse() turns a step such as "cc 1 7 50" into a message, and kBindings supplies
 * the controls that are bound. The router remembers held buttons and last fader values between
 * calls, so the order of steps matters and every test starts with a router of its own. The last
 * two tests check which part of that memory resetButtons, restore and reset drop.
 */
#include "common/tavrin_test.h"
#include "midi/router.h"

#include <QJsonDocument>

namespace mc = tavrin::midiControl;

namespace {

// One message per step: "note 1 60 100", "cc 1 7 50", "cc 1 7 50 20 90" (window), and a
// leading "-" for dispatch off.
mc::Message parse(QString step, bool* dispatch) {
    *dispatch = !step.startsWith(QLatin1Char('-'));
    // The dash has to go before the split, or the type would read "-note".
    if (!*dispatch)
        step.remove(0, 1);
    const QStringList parts = step.split(QLatin1Char(' '));
    mc::Message message;
    // A step needs at least four fields, because at() does not accept an index past the end.
    message.type = parts.at(0);
    message.channel = parts.at(1).toInt();
    message.number = parts.at(2).toInt();
    message.value = parts.at(3).toInt();
    // This stays false for every cc message, so the router has to judge a cc button by its value.
    message.pressed = message.type == QLatin1String("note") && message.value > 0;
    // Only a step of exactly six fields carries a window; otherwise both window members keep the
    // values a new Message has.
    if (parts.size() == 6) {
        message.windowMinimum = parts.at(4).toInt();
        message.windowMaximum = parts.at(5).toInt();
    }
    return message;
}

// One binding for each kind of control: a note button, a cc button, a fader and a relative
// encoder. The OffAir and SetMasterVolume entries differ only in action name and number, yet one
// must act as a button and the other as a fader.
const char* const kBindings = R"({
    "TakeOnAir": {"type": "note", "channel": 1, "number": 60},
    "OffAir": {"type": "cc", "channel": 1, "number": 20},
    "SetMasterVolume": {"type": "cc", "channel": 1, "number": 7},
    "SetItemVolume": {"type": "cc", "channel": 2, "number": 1, "mode": "twos-complement"}})";

}  // namespace

class TestRouter : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void sequences_data();
    void sequences();
    void overflowResetForgetsOneKind();
    void restoreKeepsHeldButtonsAndForgetsValues();
};

void TestRouter::sequences_data() {
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("fired");  // one entry per step, "" when nothing

    // A second note on without a note off between them is still the same press.
    QTest::newRow("note fires once per press")
        << QStringList{"note 1 60 100", "note 1 60 100", "note 1 60 0", "note 1 60 100"}
        << QStringList{"TakeOnAir", "", "", "TakeOnAir"};
    // The button counts as down from 64 upward: 64 fires, 127 is still held, 63 lets go and 100
    // fires again.
    QTest::newRow("cc button fires on the way up only")
        << QStringList{"cc 1 20 0", "cc 1 20 64", "cc 1 20 127", "cc 1 20 63", "cc 1 20 100"}
        << QStringList{"", "OffAir", "", "", "OffAir"};
    // Equal values fire once. In the fourth step the value is still 50, but the window 20 to 90
    // shows that the fader moved in between, so it fires.
    QTest::newRow("fader fires when it moved")
        << QStringList{"cc 1 7 50", "cc 1 7 50", "cc 1 7 50 50 50", "cc 1 7 50 20 90", "cc 1 7 51"}
        << QStringList{"SetMasterVolume", "", "", "SetMasterVolume", "SetMasterVolume"};
    // Each message is one tick of movement, so an equal value is not a repeat here.
    QTest::newRow("relative encoder fires every tick")
        << QStringList{"cc 2 1 1", "cc 2 1 1", "cc 2 1 1"}
        << QStringList{"SetItemVolume", "SetItemVolume", "SetItemVolume"};
    // With dispatch off the press fires nothing but is remembered as held, so the next note on is
    // no new press. Only after the release can the note fire.
    QTest::newRow("held while dispatch was off does not fire")
        << QStringList{"-note 1 60 100", "note 1 60 100", "note 1 60 0", "note 1 60 100"}
        << QStringList{"", "", "", "TakeOnAir"};
    QTest::newRow("fader value seen while dispatch was off") << QStringList{
        "-cc 1 7 30", "cc 1 7 30", "cc 1 7 31"} << QStringList{"", "", "SetMasterVolume"};
    QTest::newRow("unbound control still updates the held set")
        << QStringList{"note 1 61 100", "note 1 62 100"} << QStringList{"", ""};
    // The channel is part of a control's identity: holding note 60 on channel 2 neither fires nor
    // blocks it on channel 1.
    QTest::newRow("other channel is another control")
        << QStringList{"note 2 60 100", "note 1 60 100"} << QStringList{"", "TakeOnAir"};
}

void TestRouter::sequences() {
    QFETCH(QStringList, steps);
    QFETCH(QStringList, fired);
    const QJsonObject bindings = QJsonDocument::fromJson(kBindings).object();
    mc::Router router;
    // One router serves the whole row, so each step sees the state left by those before it. The
    // fired list needs an entry for every step.
    for (int i = 0; i < steps.size(); ++i) {
        bool dispatch = true;
        const mc::Message message = parse(steps.at(i), &dispatch);
        QCOMPARE(router.process(message, bindings, dispatch), fired.at(i));
    }
}

void TestRouter::overflowResetForgetsOneKind() {
    const QJsonObject bindings = QJsonDocument::fromJson(kBindings).object();
    mc::Router router;
    // parse() needs somewhere to write this, but the value is not used: each call passes true
    // itself.
    bool dispatch;
    QCOMPARE(router.process(parse("note 1 60 100", &dispatch), bindings, true), "TakeOnAir");
    QCOMPARE(router.process(parse("cc 1 20 127", &dispatch), bindings, true), "OffAir");
    router.resetButtons(QStringLiteral("note"));  // the note off was lost
    QCOMPARE(router.process(parse("note 1 60 100", &dispatch), bindings, true), "TakeOnAir");
    // Forgetting the notes must leave cc 20 held, so the same value does not fire again until the
    // cc buttons are reset too.
    QCOMPARE(router.process(parse("cc 1 20 127", &dispatch), bindings, true), QString());
    router.resetButtons(QStringLiteral("cc"));
    QCOMPARE(router.process(parse("cc 1 20 127", &dispatch), bindings, true), "OffAir");
    // A message with no fields set must match no binding.
    QVERIFY(router.process(mc::Message{}, bindings, true).isEmpty());
}

void TestRouter::restoreKeepsHeldButtonsAndForgetsValues() {
    const QJsonObject bindings = QJsonDocument::fromJson(kBindings).object();
    mc::Router router;
    bool dispatch;
    router.process(parse("note 1 60 100", &dispatch), bindings, true);
    router.process(parse("cc 1 7 40", &dispatch), bindings, true);
    // Restoring a router from its own held keys keeps note 60 down but drops the last fader
    // values. That is why the repeated value 40 fires below, while the repeated note does not.
    router.restore(router.heldKeys());
    QCOMPARE(router.process(parse("note 1 60 100", &dispatch), bindings, true), QString());
    QCOMPARE(router.process(parse("cc 1 7 40", &dispatch), bindings, true), "SetMasterVolume");
    router.reset();
    QCOMPARE(router.process(parse("note 1 60 100", &dispatch), bindings, true), "TakeOnAir");
}

TAVRIN_TEST(TestRouter)
#include "tst_router.moc"
