#include "common/tavrin_test.h"

#include "levels/program_levels.h"

#include <QtTest>

#include <atomic>
#include <thread>

using namespace tavrin::levels;

namespace {

constexpr int64_t kMs = 1000000;

TakeRecord cutTo(int incoming, int leaving, int64_t atNs) {
    TakeRecord take;
    take.ownerDeck = int8_t(incoming);
    take.upper = int8_t(incoming);
    take.lower = int8_t(leaving);
    take.incoming = int8_t(incoming);
    take.leaving = int8_t(leaving);
    take.mix = LevelRamp::step(0.0f, 1.0f, atNs);
    return take;
}

}  // namespace

// The records the compositor and the program audio both read: which version holds at a time,
// what each deck's sound gets of a take, and how a level set at once reaches the sound.
class TestProgramLevels : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void versionsHoldFromTheirOwnStart() {
        ProgramLevels levels;
        levels.setTake(cutTo(0, -1, 100 * kMs));
        const uint32_t second = levels.setTake(cutTo(1, 0, 200 * kMs));
        // Before the first take its "before" holds; each take from its start on.
        QCOMPARE(levels.pictureAt(50 * kMs).upperDeckOpacity, 0.0f);
        QCOMPARE(levels.pictureAt(150 * kMs).upperDeck, 0);
        QCOMPARE(levels.pictureAt(250 * kMs).upperDeck, 1);
        QCOMPARE(levels.pictureAt(250 * kMs).lowerDeck, 0);
        QCOMPARE(levels.pictureAt(250 * kMs).lowerDeckOpacity, 0.0f);
        // A take not yet begun can be taken back; one that has begun cannot.
        QVERIFY(!levels.retractTake(second, 200 * kMs));
        QVERIFY(levels.retractTake(second, 199 * kMs));
        QCOMPARE(levels.pictureAt(250 * kMs).upperDeck, 0);
        // A take replaces the versions of its own deck that start after it, and no other deck's.
        levels.setTake(cutTo(1, 0, 400 * kMs));
        levels.setTake(cutTo(0, 1, 300 * kMs));
        QCOMPARE(levels.pictureAt(350 * kMs).upperDeck, 0);
        QCOMPARE(levels.pictureAt(500 * kMs).upperDeck, 1);
        levels.setTake(cutTo(1, 0, 350 * kMs));
        QCOMPARE(levels.takes().count, uint32_t(3));
        QCOMPARE(levels.pictureAt(320 * kMs).upperDeck, 0);
        QCOMPARE(levels.pictureAt(360 * kMs).upperDeck, 1);
    }

    // Deck 0 is on air with a switch to deck 1 armed at its end (2 s); a take written after the
    // switch that starts before it. Another deck's take leaves the switch as it was: what each
    // deck's sound gets from the switch on is the switch's. Deck 1's own take replaces its switch,
    // and the switch can still be taken back after another deck's take was written.
    void aTakeReplacesOnlyItsOwnDecksPendingTakes_data() {
        QTest::addColumn<int>("laterDeck");
        QTest::addColumn<qint64>("laterCrossfadeMs");
        QTest::addColumn<bool>("takeBackSwitch");
        QTest::addColumn<QList<qint64>>("atMs");
        QTest::addColumn<QList<float>>("deck0");
        QTest::addColumn<QList<float>>("deck1");
        const QList<qint64> at{900, 1500, 1990, 2010, 2030, 2500, 4000};
        // Deck 0's sound brought in again at 1 s (its item played after a pause).
        QTest::newRow("deck 0's take, then the switch")
            << 0 << qint64(0) << false << at << QList<float>{1, 1, 1, 0.5f, 0, 0, 0}
            << QList<float>{0, 0, 0, 1, 1, 1, 1};
        QTest::newRow("deck 0's take, the switch taken back")
            << 0 << qint64(0) << true << at << QList<float>{1, 1, 1, 1, 1, 1, 1}
            << QList<float>{0, 0, 0, 0, 0, 0, 0};
        // Deck 1 brought in by a crossfade of 2 s from 1 s instead of the cut at 2 s.
        QTest::newRow("deck 1's crossfade replaces its switch")
            << 1 << qint64(2000) << false << at
            << QList<float>{1, 0.75f, 0.505f, 0.495f, 0.485f, 0.25f, 0}
            << QList<float>{0, 0.25f, 0.495f, 0.505f, 0.515f, 0.75f, 1};
    }
    void aTakeReplacesOnlyItsOwnDecksPendingTakes() {
        QFETCH(int, laterDeck);
        QFETCH(qint64, laterCrossfadeMs);
        QFETCH(bool, takeBackSwitch);
        QFETCH(QList<qint64>, atMs);
        QFETCH(QList<float>, deck0);
        QFETCH(QList<float>, deck1);
        ProgramLevels levels;
        levels.setTake(cutTo(0, -1, 0));
        TakeRecord atEnd = cutTo(1, 0, 2000 * kMs);
        atEnd.joinsAtStart = true;
        const uint32_t armed = levels.setTake(atEnd);
        TakeRecord later = cutTo(laterDeck, laterDeck == 0 ? -1 : 0, 1000 * kMs);
        if (laterCrossfadeMs > 0)
            later.mix = {0.0f, 1.0f, 1000 * kMs, laterCrossfadeMs * kMs, RampCurve::Linear};
        levels.setTake(later);
        if (takeBackSwitch)
            QVERIFY(levels.retractTake(armed, 1500 * kMs));
        // Replaced by its own deck's take, nothing of the switch is left to take back.
        if (laterDeck == 1)
            QVERIFY(!levels.retractTake(armed, 1500 * kMs));
        const TakeHistory takes = levels.takes();
        for (qsizetype i = 0; i < atMs.size(); ++i) {
            const int64_t t = atMs[i] * kMs;
            QVERIFY2(qAbs(soundShareOf(takes, 0, t, -1) - deck0[i]) < 0.001f,
                     qPrintable(QStringLiteral("deck 0 at %1 ms: %2")
                                    .arg(atMs[i])
                                    .arg(soundShareOf(takes, 0, t, -1))));
            QVERIFY2(qAbs(soundShareOf(takes, 1, t, -1) - deck1[i]) < 0.001f,
                     qPrintable(QStringLiteral("deck 1 at %1 ms: %2")
                                    .arg(atMs[i])
                                    .arg(soundShareOf(takes, 1, t, -1))));
            // The picture follows the same take.
            QCOMPARE(levels.pictureAt(t).upperDeck, deck1[i] > 0.0f ? 1 : 0);
        }
    }

    void soundSharesOfATake_data() {
        QTest::addColumn<bool>("crossfade");
        QTest::addColumn<bool>("joins");
        QTest::addColumn<qint64>("incomingAudioMs");
        QTest::addColumn<qint64>("atMs");
        QTest::addColumn<float>("incoming");
        QTest::addColumn<float>("leaving");
        // A cut at 100 ms: both decks move through the 20 ms take ramp from there.
        QTest::newRow("cut before") << false << false << qint64(-1) << qint64(90) << 0.0f << 1.0f;
        QTest::newRow("cut midway") << false << false << qint64(-1) << qint64(110) << 0.5f << 0.5f;
        QTest::newRow("cut after") << false << false << qint64(-1) << qint64(130) << 1.0f << 0.0f;
        // The incoming deck started late: its sound comes in with its first audio.
        QTest::newRow("late audio") << false << false << qint64(130) << qint64(140) << 0.5f << 0.0f;
        // A switch at the end: the incoming deck's first sample sounds in full; a deck that plays
        // on past it still goes through the take ramp.
        QTest::newRow("join") << false << true << qint64(-1) << qint64(101) << 1.0f << 0.95f;
        // A crossfade of 1 s from 100 ms follows its mix exactly.
        QTest::newRow("crossfade") << true << false << qint64(-1) << qint64(350) << 0.25f << 0.75f;
    }

    void soundSharesOfATake() {
        QFETCH(bool, crossfade);
        QFETCH(bool, joins);
        QFETCH(qint64, incomingAudioMs);
        QFETCH(qint64, atMs);
        QFETCH(float, incoming);
        QFETCH(float, leaving);
        TakeRecord take = cutTo(1, 0, 100 * kMs);
        take.joinsAtStart = joins;
        if (crossfade)
            take.mix = {0.0f, 1.0f, 100 * kMs, 1000 * kMs, RampCurve::Linear};
        const int64_t audio = incomingAudioMs < 0 ? -1 : incomingAudioMs * kMs;
        QCOMPARE(take.soundShare(1, atMs * kMs, audio), incoming);
        QCOMPARE(take.soundShare(0, atMs * kMs, audio), leaving);
    }

    // A switch armed at an item's end, written ahead of it. Into sound at its level the leaving
    // deck keeps its share up to the switch; into anything else its take ramp ends at the switch,
    // beginning a ramp's length before it under the take still in force; the incoming deck is
    // not touched by that.
    void aSwitchAtTheEndTakesTheLeavingSoundOutUpToIt_data() {
        QTest::addColumn<bool>("endsLeaving");
        QTest::addColumn<int>("deck");
        QTest::addColumn<qint64>("atMs");
        QTest::addColumn<float>("share");
        for (const bool ends : {false, true}) {
            const char* how = ends ? "into silence" : "into sound";
            QTest::addRow("%s, leaving, a ramp before", how) << ends << 0 << qint64(975) << 1.0f;
            QTest::addRow("%s, leaving, half a ramp before", how)
                << ends << 0 << qint64(990) << (ends ? 0.5f : 1.0f);
            // Into sound the ramp begins at the switch, where the leaving sound has ended.
            QTest::addRow("%s, leaving, at the switch", how)
                << ends << 0 << qint64(1000) << (ends ? 0.0f : 1.0f);
            QTest::addRow("%s, incoming, half a ramp before", how)
                << ends << 1 << qint64(990) << 0.0f;
            QTest::addRow("%s, incoming, at the switch", how) << ends << 1 << qint64(1000) << 1.0f;
        }
    }
    void aSwitchAtTheEndTakesTheLeavingSoundOutUpToIt() {
        QFETCH(bool, endsLeaving);
        QFETCH(int, deck);
        QFETCH(qint64, atMs);
        QFETCH(float, share);
        TakeHistory takes;
        takes.push(cutTo(0, -1, 0));
        TakeRecord atEnd = cutTo(1, 0, 1000 * kMs);
        atEnd.joinsAtStart = true;
        atEnd.leavingEndsAtStart = endsLeaving;
        takes.push(atEnd);
        QCOMPARE(soundShareOf(takes, deck, atMs * kMs, -1), share);
        QCOMPARE(atEnd.soundEndNs(), (endsLeaving ? 1000 : 1020) * kMs);
    }

    void aDeckATakeLeavesOutGoesFromWhereItWas() {
        // OFF AIR in the middle of a crossfade: both decks go silent through the take ramp from
        // the share each had.
        TakeHistory takes;
        TakeRecord crossfade = cutTo(1, 0, 0);
        crossfade.mix = {0.0f, 1.0f, 0, 1000 * kMs, RampCurve::Linear};
        takes.push(crossfade);
        TakeRecord offAir;
        offAir.mix = LevelRamp::step(0.0f, 1.0f, 400 * kMs);
        takes.push(offAir);
        QCOMPARE(soundShareOf(takes, 1, 400 * kMs, -1), 0.4f);
        QCOMPARE(soundShareOf(takes, 0, 400 * kMs, -1), 0.6f);
        QCOMPARE(soundShareOf(takes, 1, 410 * kMs, -1), 0.2f);
        QCOMPARE(soundShareOf(takes, 0, 420 * kMs, -1), 0.0f);
        // Before any take nothing of a deck is heard.
        QCOMPARE(soundShareOf(TakeHistory(), 0, 0, -1), 0.0f);
    }

    void itemFadesReachPictureAndSound() {
        ProgramLevels levels;
        levels.setItemFade(0, {1.0f, 0.0f, 0, 1000 * kMs, RampCurve::Linear});
        // A take brings deck 1 in at 500 ms at level 0.2, set at once.
        levels.setItemFade(1, LevelRamp::step(0.2f, 0.2f, 500 * kMs));
        // The picture takes the newest fade; each deck's sound the newest meant for it.
        QCOMPARE(levels.pictureAt(600 * kMs).itemFade, 0.2f);
        const ItemFadeHistory fades = levels.itemFades();
        QCOMPARE(itemFadeSoundOf(fades, 0, 600 * kMs), 0.4f);
        // Deck 1 had no fade before: from 1 to 0.2 through the take ramp, never a step.
        QCOMPARE(itemFadeSoundOf(fades, 1, 510 * kMs), 0.6f);
        QCOMPARE(itemFadeSoundOf(fades, 1, 530 * kMs), 0.2f);
        // A fade that starts elsewhere than the sound is joined through the take ramp.
        levels.setItemFade(1, {0.0f, 1.0f, 700 * kMs, 100 * kMs, RampCurve::Linear});
        QCOMPARE(itemFadeSoundOf(levels.itemFades(), 1, 700 * kMs), 0.2f);
        QCOMPARE(levels.pictureAt(700 * kMs).itemFade, 0.0f);
    }

    // An item that leaves with a fade-out into a switch armed at its end: the leaving item's
    // fade-out and the arriving item's fade are each their own deck's, so neither write erases
    // the other, whichever comes first, and a fade-out written again (its end moved a little)
    // replaces only its own earlier version.
    void aFadeReplacesOnlyItsOwnItemsPendingVersions_data() {
        QTest::addColumn<bool>("armFirst");
        QTest::addColumn<bool>("fadeInArrives");
        QTest::newRow("arm, then fade-out") << true << false;
        QTest::newRow("fade-out, then arm") << false << false;
        QTest::newRow("arm with a fade-in, then fade-out") << true << true;
        QTest::newRow("fade-out, then arm with a fade-in") << false << true;
    }
    void aFadeReplacesOnlyItsOwnItemsPendingVersions() {
        QFETCH(bool, armFirst);
        QFETCH(bool, fadeInArrives);
        ProgramLevels levels;
        levels.setTake(cutTo(0, -1, 0));
        levels.setItemFade(0, LevelRamp::step(1.0f, 1.0f, 0));
        // Deck 0's item ends at 2 s with a 1 s fade-out; deck 1 is switched in at 2 s.
        const LevelRamp fadeOut{1.0f, 0.0f, 1000 * kMs, 1000 * kMs, RampCurve::Linear};
        const LevelRamp arrival =
            fadeInArrives ? LevelRamp{0.0f, 1.0f, 2000 * kMs, 500 * kMs, RampCurve::Linear}
                          : LevelRamp::step(1.0f, 1.0f, 2000 * kMs);
        uint32_t arrivalSerial = 0;
        const auto arm = [&] {
            levels.setTake(cutTo(1, 0, 2000 * kMs));
            arrivalSerial = levels.setItemFade(1, arrival);
        };
        if (armFirst) {
            arm();
            levels.setItemFade(0, fadeOut);
        } else {
            levels.setItemFade(0, fadeOut);
            arm();
        }
        // The poll writes the fade-out again a little earlier: only its own version goes.
        levels.setItemFade(0, {1.0f, 0.0f, 990 * kMs, 1010 * kMs, RampCurve::Linear});
        const ItemFadeHistory fades = levels.itemFades();
        QCOMPARE(levels.pictureAt(500 * kMs).itemFade, 1.0f);
        QVERIFY(qAbs(levels.pictureAt(1495 * kMs).itemFade - 0.5f) < 0.001f);
        QVERIFY(qAbs(itemFadeSoundOf(fades, 0, 1495 * kMs) - 0.5f) < 0.001f);
        // From the switch the picture and deck 1's sound follow the arriving item's own level.
        for (const int64_t ms : {2000, 2100, 2250, 2600, 4000}) {
            const float expected = arrival.at(ms * kMs);
            QCOMPARE(levels.pictureAt(ms * kMs).upperDeck, 1);
            QCOMPARE(levels.pictureAt(ms * kMs).itemFade, expected);
            if (ms >= 2100)
                QCOMPARE(itemFadeSoundOf(fades, 1, ms * kMs), expected);
        }
        // Taking the switch back before it begins takes back the arriving item's fade too,
        // though the leaving item's fade-out was written after it.
        QVERIFY(levels.retractItemFade(arrivalSerial, 1500 * kMs));
        QVERIFY(!levels.itemFades().newestOf(1));
        QVERIFY(levels.itemFades().newestOf(0));
    }

    // A full history keeps what a reader may still need: each owner's newest version.
    void aFullHistoryDropsSupersededVersionsFirst() {
        ItemFadeHistory fades;
        ItemFadeRecord arriving;
        arriving.deck = 1;
        arriving.level = LevelRamp::step(0.3f, 0.3f, 0);
        fades.push(arriving);
        for (int i = 0; i < 40; ++i) {
            ItemFadeRecord leaving;
            leaving.deck = 0;
            leaving.level = LevelRamp::step(1.0f, 1.0f, int64_t(i + 1) * kMs);
            fades.push(leaving);
        }
        QCOMPARE(fades.count, uint32_t(fades.entries.size()));
        QVERIFY(fades.newestOf(1));
        QCOMPARE(itemFadeSoundOf(fades, 1, 100 * kMs), 0.3f);
    }

    void fadeToBlackSetAtOnceDoesNotStepTheSound() {
        ProgramLevels levels;
        levels.setFtb(LevelRamp::step(1.0f, 1.0f, 100 * kMs));
        QCOMPARE(levels.ftbCoverageAt(100 * kMs), 1.0f);
        const FtbHistory ftb = levels.ftb();
        QCOMPARE(ftbSoundCoverageOf(ftb, 100 * kMs), 0.0f);
        QCOMPARE(ftbSoundCoverageOf(ftb, 110 * kMs), 0.5f);
        QCOMPARE(ftbSoundCoverageOf(ftb, 120 * kMs), 1.0f);
    }

    // Passes of a repeated item: each in and out on its own, fades that overlap in a short pass
    // meet where they cross, the level after the last stays where that one ended, and passes
    // without end reach no end.
    void passesFadeEachInAndOut_data() {
        QTest::addColumn<qint64>("fadeInMs");
        QTest::addColumn<qint64>("fadeOutMs");
        QTest::addColumn<qint64>("passes");
        QTest::addColumn<qint64>("atMs");
        QTest::addColumn<float>("level");
        // Passes of 1000 ms from 5000 ms.
        QTest::newRow("first pass, half way in") << 200LL << 400LL << 3LL << 5100LL << 0.5f;
        QTest::newRow("first pass, full") << 200LL << 400LL << 3LL << 5500LL << 1.0f;
        QTest::newRow("first pass, half way out") << 200LL << 400LL << 3LL << 5800LL << 0.5f;
        QTest::newRow("second pass, its start") << 200LL << 400LL << 3LL << 6000LL << 0.0f;
        QTest::newRow("third pass, half way in") << 200LL << 400LL << 3LL << 7100LL << 0.5f;
        QTest::newRow("after the last, faded out") << 200LL << 400LL << 3LL << 8100LL << 0.0f;
        QTest::newRow("after the last, no fade-out") << 200LL << 0LL << 3LL << 8100LL << 1.0f;
        QTest::newRow("no fade-in: full from the start") << 0LL << 400LL << 3LL << 6000LL << 1.0f;
        QTest::newRow("fades longer than the pass cross")
            << 1000LL << 1000LL << 3LL << 5500LL << 0.5f;
        QTest::newRow("without end, far on")
            << 200LL << 400LL << qint64(INT_MAX) << 5000LL + 1000LL * 1000000LL + 100LL << 0.5f;
    }

    void passesFadeEachInAndOut() {
        QFETCH(qint64, fadeInMs);
        QFETCH(qint64, fadeOutMs);
        QFETCH(qint64, passes);
        QFETCH(qint64, atMs);
        QFETCH(float, level);
        const PassFades fades{5000 * kMs, 1000 * kMs, fadeInMs * kMs, fadeOutMs * kMs, passes};
        QVERIFY(!fades.covers(4999 * kMs));
        QVERIFY(fades.covers(atMs * kMs));
        QVERIFY2(std::abs(fades.at(atMs * kMs) - level) < 1e-4f,
                 qPrintable(QString::number(fades.at(atMs * kMs))));
        QVERIFY(fades.endNs() > 5000 * kMs);
    }

    // The compositor composes a held-back cut when it is due: it asks when the picture next
    // changes, from each kind of record.
    void nextPictureChangeComesFromEveryRecord_data() {
        QTest::addColumn<qint64>("afterNs");
        QTest::addColumn<qint64>("expectedNs");
        // A cut at 100 ms whose layers are in force from 80 ms, an item fade from 150 ms,
        // a fade to black at 300 ms and a second cut at 400 ms.
        QTest::newRow("before all: the layers' change") << qint64(0 * kMs) << qint64(80 * kMs);
        QTest::newRow("layers in force: the cut") << qint64(80 * kMs) << qint64(100 * kMs);
        QTest::newRow("at the cut: the item fade") << qint64(100 * kMs) << qint64(150 * kMs);
        QTest::newRow("inside the fade: the fade to black")
            << qint64(200 * kMs) << qint64(300 * kMs);
        QTest::newRow("after the fade to black: the second cut")
            << qint64(300 * kMs) << qint64(400 * kMs);
        QTest::newRow("after all: none") << qint64(400 * kMs) << qint64(INT64_MAX);
    }
    void nextPictureChangeComesFromEveryRecord() {
        QFETCH(qint64, afterNs);
        QFETCH(qint64, expectedNs);
        ProgramLevels levels;
        QCOMPARE(levels.nextPictureChangeAfter(afterNs), qint64(INT64_MAX));
        TakeRecord first = cutTo(0, -1, 100 * kMs);
        first.inForceFromNs = 80 * kMs;
        levels.setTake(first);
        levels.setItemFade(0, {1.0f, 0.5f, 150 * kMs, 100 * kMs, RampCurve::Linear});
        levels.setFtb({0.0f, 1.0f, 300 * kMs, 50 * kMs, RampCurve::Linear});
        levels.setTake(cutTo(1, 0, 400 * kMs));
        QCOMPARE(qint64(levels.nextPictureChangeAfter(afterNs)), expectedNs);
    }

    void readersNeverSeeAHalfWrittenRecord() {
        // Each take written has every field derived from one number: a torn read would mix two.
        ProgramLevels levels;
        std::atomic<bool> stop{false};
        std::thread writer([&] {
            for (int i = 1; !stop.load(); ++i) {
                TakeRecord take;
                take.upper = int8_t(i % 2);
                take.lower = int8_t(1 - i % 2);
                take.mix = {float(i % 100) / 100.0f, float(i % 100) / 100.0f, int64_t(i) * kMs,
                            int64_t(i), RampCurve::Linear};
                levels.setTake(take);
            }
        });
        bool consistent = true;
        for (int read = 0; read < 200000 && consistent; ++read) {
            const TakeHistory takes = levels.takes();
            for (uint32_t i = 0; i < takes.count; ++i) {
                const TakeRecord& take = takes.entries[i];
                const int64_t n = take.mix.startNs / kMs;
                consistent = consistent && take.mix.durationNs == n && take.upper == n % 2
                             && take.lower == 1 - n % 2 && take.mix.from == float(n % 100) / 100.0f;
            }
        }
        stop = true;
        writer.join();
        QVERIFY(consistent);
    }
};

TAVRIN_TEST(TestProgramLevels)
#include "tst_program_levels.moc"
