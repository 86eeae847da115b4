/*
 * Checks how a controller value from 0 to 127 becomes a volume level, for absolute faders, pickup
 * and relative encoders. Levels are tenths of a decibel from -960, which stands for silence, up to
 * 60. The tests reach the mapper through mapped(), which turns an empty result into kNone so that
 * tables can hold it. With pickup the mapper remembers the last position and the level it
 * returned, so calls on one mapper build on each other and a fresh one starts uncaught.
 */
#include "common/tavrin_test.h"
#include "midi/volume_mapper.h"

#include <QJsonDocument>

#include <cmath>

namespace mc = tavrin::midiControl;

namespace {

// The extra members are pasted in behind the number, so a non-empty text must begin with a comma.
// Broken JSON would give an empty object.
QJsonObject binding(const QByteArray& members) {
    return QJsonDocument::fromJson("{\"type\":\"cc\",\"channel\":1,\"number\":7" + members + "}")
        .object();
}

// It lies outside -960 to 60, so it can't be mistaken for a level.
constexpr int kNone = 9999;  // "nothing returned" in the tables

// The -1 defaults mean that the value comes without a window.
int mapped(mc::VolumeMapper& mapper, int value, const QJsonObject& binding, int current,
           int windowMinimum = -1, int windowMaximum = -1) {
    const std::optional<int> level = mapper.map(QStringLiteral("SetMasterVolume"), value, binding,
                                                current, windowMinimum, windowMaximum);
    return level ? *level : kNone;
}

}  // namespace

class TestVolumeMapper : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void absoluteFaderLaw_data();
    void absoluteFaderLaw();
    void pickupTargets_data();
    void pickupTargets();
    void pickupWaitsForTheControlToCatchTheLevel();
    void pickupReArmsWhenTheLevelChangesElsewhere();
    void relativeModes_data();
    void relativeModes();
    void gainRoundTripReturnsEveryLevel();
};

void TestVolumeMapper::absoluteFaderLaw_data() {
    QTest::addColumn<QByteArray>("members");
    QTest::addColumn<int>("value");
    QTest::addColumn<int>("level");
    // The lowest values all give silence, 102 gives 0 and 127 the top. Around 102 one step is
    // worth 3, but from 1 to 2 nothing changes.
    const std::pair<int, int> defaults[] = {
        {0, -960}, {1, -960}, {2, -960}, {10, -839}, {32, -410}, {64, -163}, {90, -43},
        {101, -3}, {102, 0},  {103, 3},  {110, 20},  {126, 58},  {127, 60}};
    for (const auto& [value, level] : defaults)
        QTest::addRow("defaults %d", value) << QByteArray() << value << level;
    // The value is mirrored first: 25 becomes 127 - 25 = 102, which gives 0 by the default law.
    for (const auto& [value, level] : {std::pair{0, 60}, {25, 0}, {127, -960}})
        QTest::addRow("reverse %d", value) << QByteArray(",\"reverse\":true") << value << level;
    // With a minimum set, value 1 gives that minimum, while 0 still means silence and not -600.
    for (const auto& [value, level] : {std::pair{1, -600}, {64, -184}, {127, 0}, {0, -960}})
        QTest::addRow("-600..0 %d", value)
            << QByteArray(",\"minimum\":-600,\"maximum\":0") << value << level;
    // A narrower range moves the point for level 0, here from 102 to 81.
    for (const auto& [value, level] :
         {std::pair{1, -200}, {64, -34}, {100, 25}, {127, 60}, {81, 0}, {80, -2}, {82, 1}})
        QTest::addRow("-200..60 %d", value)
            << QByteArray(",\"minimum\":-200,\"maximum\":60") << value << level;
}

void TestVolumeMapper::absoluteFaderLaw() {
    QFETCH(QByteArray, members);
    QFETCH(int, value);
    mc::VolumeMapper mapper;
    QTEST(mapped(mapper, value, binding(members), -200), "level");
}

void TestVolumeMapper::pickupTargets_data() {
    QTest::addColumn<int>("current");
    QTest::addColumn<int>("target");
    // These are the fader positions that belong to the current levels, the law read backwards:
    // level 0 is at 102 and level 60 at 127.
    for (const auto& [current, target] :
         {std::pair{-960, 0}, {-959, 7}, {-600, 19}, {-200, 58}, {0, 102}, {30, 114}, {60, 127}})
        QTest::addRow("%d", current) << current << target;
}

// With pickup a fresh control catches at the target or one step beside it, never two away.
void TestVolumeMapper::pickupTargets() {
    QFETCH(int, current);
    QFETCH(int, target);
    const QJsonObject pickup = binding(",\"pickup\":true");
    // Each side needs a new mapper. With a single one, going from 100 to 104 would cross the
    // target 102 and catch it. Positions outside 0 to 127 are skipped, so the targets 0 and 127
    // are tested from one side.
    for (int value : {target - 2, target + 2}) {
        if (value < 0 || value > 127)
            continue;
        mc::VolumeMapper mapper;
        QCOMPARE(mapped(mapper, value, pickup, current), kNone);
    }
    mc::VolumeMapper mapper;
    QVERIFY(mapped(mapper, target, pickup, current) != kNone);
}

void TestVolumeMapper::pickupWaitsForTheControlToCatchTheLevel() {
    const QJsonObject pickup = binding(",\"pickup\":true");
    {
        mc::VolumeMapper mapper;  // single steps up from 40: nothing until 101
        for (int value = 40; value <= 100; ++value)
            QCOMPARE(mapped(mapper, value, pickup, 0), kNone);
        // The target for level 0 is 102, and 101 is one step beside it, which is near enough to
        // catch.
        QCOMPARE(mapped(mapper, 101, pickup, 0), -3);
        // The current level passed in is the -3 just returned, so the mapper sees no change from
        // elsewhere and stays caught.
        QCOMPARE(mapped(mapper, 90, pickup, -3), -43);  // caught: follows freely
    }
    {
        mc::VolumeMapper mapper;  // one jump across the target
        // Neither 99 nor 105 is within one step of 102. The second call catches because the target
        // lies between the two positions.
        QCOMPARE(mapped(mapper, 99, pickup, 0), kNone);
        QCOMPARE(mapped(mapper, 105, pickup, 0), 8);
    }
    {
        mc::VolumeMapper mapper;  // a coalesced window spanning the target
        // The value 60 alone is far from 102, but the window says the control passed it, so the
        // level for 60 is returned.
        QCOMPARE(mapped(mapper, 60, pickup, 0, 60, 110), -186);
    }
    {
        mc::VolumeMapper mapper;  // reversed: the window is mirrored before the test
        const QJsonObject reversed = binding(",\"pickup\":true,\"reverse\":true");
        // The window 60 to 110 mirrors to 17 to 67 and misses the target 102; 20 to 30 mirrors to
        // 97 to 107 and contains it.
        QCOMPARE(mapped(mapper, 60, reversed, 0, 60, 110), kNone);
        QVERIFY(mapped(mapper, 60, reversed, 0, 20, 30) != kNone);
    }
}

void TestVolumeMapper::pickupReArmsWhenTheLevelChangesElsewhere() {
    const QJsonObject pickup = binding(",\"pickup\":true");
    mc::VolumeMapper mapper;
    QCOMPARE(mapped(mapper, 102, pickup, 0), 0);
    // Still caught, since the current level 0 is what the mapper returned last. This call returns
    // -43, so the -600 passed next shows a change from outside.
    QCOMPARE(mapped(mapper, 90, pickup, 0), -43);
    // The operator moved the on-screen fader to -600 meanwhile: catch it again.
    QCOMPARE(mapped(mapper, 91, pickup, -600), kNone);
    // Level -600 belongs to position 19, and 20 is one step beside it.
    QCOMPARE(mapped(mapper, 20, pickup, -600), -580);
}

void TestVolumeMapper::relativeModes_data() {
    QTest::addColumn<QByteArray>("members");
    QTest::addColumn<int>("current");
    QTest::addColumn<int>("value");
    QTest::addColumn<int>("level");
    // One tick is worth 10, a whole decibel. In this mode 64 is rest, so 65 is one up, 63 one
    // down, and 64 returns nothing at all.
    const QByteArray binary = ",\"mode\":\"binary-offset\"";
    QTest::newRow("binary-offset up") << binary << -200 << 65 << -190;
    QTest::newRow("binary-offset down") << binary << -200 << 63 << -210;
    QTest::newRow("binary-offset none") << binary << -200 << 64 << kNone;
    // Values above 64 count back from 128 here: 127 is one down and 126 two down.
    const QByteArray twos = ",\"mode\":\"twos-complement\"";
    QTest::newRow("twos up") << twos << -200 << 1 << -190;
    QTest::newRow("twos down") << twos << -200 << 127 << -210;
    QTest::newRow("twos reversed") << twos + ",\"reverse\":true" << -200 << 1 << -210;
    // Bit 64 gives the direction: in signed-bit it means down, in signed-bit-2 up, so 65 is one
    // down here and one up there.
    QTest::newRow("signed-bit up") << QByteArray(",\"mode\":\"signed-bit\"") << -200 << 1 << -190;
    QTest::newRow("signed-bit down")
        << QByteArray(",\"mode\":\"signed-bit\"") << -200 << 65 << -210;
    QTest::newRow("signed-bit-2 up")
        << QByteArray(",\"mode\":\"signed-bit-2\"") << -200 << 65 << -190;
    QTest::newRow("signed-bit-2 down")
        << QByteArray(",\"mode\":\"signed-bit-2\"") << -200 << 1 << -210;
    // Five ticks from silence give -950, not -910. With a minimum set, leaving silence lands on
    // that minimum.
    QTest::newRow("from silence up many") << twos << -960 << 5 << -950;
    QTest::newRow("from silence up to the minimum")
        << twos + ",\"minimum\":-400" << -960 << 1 << -400;
    QTest::newRow("from silence down") << twos << -960 << 127 << -960;
    // Silence is reached only from the minimum itself. From -390 two ticks down would be -410,
    // which stops at -400 in the row after this one.
    QTest::newRow("at the minimum down switches off")
        << twos + ",\"minimum\":-400" << -400 << 127 << -960;
    QTest::newRow("two down stop at the minimum")
        << twos + ",\"minimum\":-400" << -390 << 126 << -400;
    // A level already above the maximum is pulled down to it, even by a tick upward.
    QTest::newRow("above the maximum up") << twos + ",\"maximum\":0" << 30 << 1 << 0;
    QTest::newRow("top") << twos << 60 << 3 << 60;
}

void TestVolumeMapper::relativeModes() {
    QFETCH(QByteArray, members);
    QFETCH(int, current);
    QFETCH(int, value);
    mc::VolumeMapper mapper;
    // Pickup is switched on in every row to show that relative modes don't wait for it.
    QTEST(mapped(mapper, value, binding(members + ",\"pickup\":true"), current), "level");
}

// What the volume provider reports is a gain turned back into a level; every level must come
// back as itself.
void TestVolumeMapper::gainRoundTripReturnsEveryLevel() {
    // Level / 200 is decibels / 20, so -200 makes the gain 0.1. Each whole level has to survive
    // the rounding on the way back.
    for (int level = -960; level <= 60; ++level)
        QCOMPARE(mc::levelFromGain(std::pow(10.0, level / 200.0)), level);
    // Gains with no logarithm to take, zero, negative and NaN, must all read as silence.
    QCOMPARE(mc::levelFromGain(0.0), -960);
    QCOMPARE(mc::levelFromGain(-1.0), -960);
    QCOMPARE(mc::levelFromGain(std::nan("")), -960);
}

TAVRIN_TEST(TestVolumeMapper)
#include "tst_volume_mapper.moc"
