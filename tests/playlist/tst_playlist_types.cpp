/*
 * Pins down the value rules of the playlist types without needing a model: which settings are
 * valid, when two settings are equal, and which PowerPoint mode fits which source and media.
 * Limits and pairings run through data tables, where a row changes a default settings object or
 * names a combination and states the expected verdict. The remaining tests fix the words and
 * numbers of the enums, the conversion between end modes and the behaviour inside QVariant.
 * Changing an enum's order or a word therefore shows up here.
 */
#include <QVariant>

#include <functional>

#include "common/tavrin_test.h"
#include "playlist/playlist_types.h"

using namespace tavrin::playlist;

using SettingsChange = std::function<void(PlaylistItemSettings&)>;
// Lets the table of settingsValidity_data hold the change functions, since QTest passes its values
// through QVariant.
Q_DECLARE_METATYPE(SettingsChange)

class TestPlaylistTypes : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void defaultsAreValid();
    void settingsValidity_data();
    void settingsValidity();
    void absentOutPointsCompareEqual();
    void powerPointMode_data();
    void powerPointMode();
    void repeatEndMapsToEndMode();
    void wordsRoundTrip();
    void settingsTravelInVariants();
};

void TestPlaylistTypes::defaultsAreValid() {
    const PlaylistItemSettings s;
    QVERIFY(isValidItemSettings(s));
    QCOMPARE(s.fadeInDurationMs, 1000);
    QCOMPARE(s.startMode, PlaylistStartMode::Pause);
    QCOMPARE(s.endMode, PlaylistEndMode::Pause);
    QCOMPARE(s.repeatEndMode, PlaylistRepeatEndMode::Pause);
    // No OUT point is an empty optional rather than a special number, so 0 needs no second
    // meaning.
    QVERIFY(!s.outPointMs);
}

void TestPlaylistTypes::settingsValidity_data() {
    QTest::addColumn<SettingsChange>("change");
    QTest::addColumn<bool>("valid");
    // The SettingsChange parameter turns the generic lambdas below into one type that the column
    // accepts; auto& then becomes PlaylistItemSettings&.
    auto row = [](const char* name, SettingsChange change, bool valid) {
        QTest::newRow(name) << change << valid;
    };
    // The length is checked even while the fade is switched off, so a bad value cannot lie hidden
    // until someone enables the fade.
    row(
        "disabled fade in 99", [](auto& s) { s.fadeInDurationMs = 99; }, false);
    row(
        "fade in 100", [](auto& s) { s.fadeInDurationMs = 100; }, true);
    row(
        "fade out 60000", [](auto& s) { s.fadeOutDurationMs = 60000; }, true);
    row(
        "fade out 60001", [](auto& s) { s.fadeOutDurationMs = 60001; }, false);
    row(
        "crossfade 99", [](auto& s) { s.endCrossfadeDurationMs = 99; }, false);
    row(
        "repeat 9999", [](auto& s) { s.repeatCount = 9999; }, true);
    row(
        "repeat 10000", [](auto& s) { s.repeatCount = 10000; }, false);
    row(
        "repeat -1", [](auto& s) { s.repeatCount = -1; }, false);
    // Volume is stored in tenths of a decibel: 60 means +6.0 dB and -960 means -96.0 dB. Both ends
    // belong to the range, and the rows next to them step one tenth outside.
    row(
        "volume +6.0 dB", [](auto& s) { s.nominalVolumeTenthsDb = 60; }, true);
    row(
        "volume 61", [](auto& s) { s.nominalVolumeTenthsDb = 61; }, false);
    row(
        "volume -960", [](auto& s) { s.nominalVolumeTenthsDb = -960; }, true);
    row(
        "volume -961", [](auto& s) { s.nominalVolumeTenthsDb = -961; }, false);
    // OUT must be strictly greater than IN. Equal points fail, while the row below passes with a
    // distance of one millisecond.
    row(
        "OUT equals IN",
        [](auto& s) {
            s.inPointMs = 500;
            s.outPointMs = 500;
        },
        false);
    row(
        "OUT after IN",
        [](auto& s) {
            s.inPointMs = 500;
            s.outPointMs = 501;
        },
        true);
    row(
        "negative IN", [](auto& s) { s.inPointMs = -1; }, false);
    // 2^53 - 1 is the largest integer that a double holds without ambiguity, as in JSON numbers.
    // Positions stay within it so that they survive such a representation exactly.
    row(
        "OUT at 2^53 - 1", [](auto& s) { s.outPointMs = 9007199254740991LL; }, true);
    row(
        "OUT at 2^53", [](auto& s) { s.outPointMs = 9007199254740992LL; }, false);
    // No OUT is set, so the order of the points cannot be the reason; IN is held to the same upper
    // limit by itself.
    row(
        "IN at 2^53", [](auto& s) { s.inPointMs = 9007199254740992LL; }, false);
    row(
        "delay 6", [](auto& s) { s.nominalAudioDelayFrames = 6; }, true);
    row(
        "delay 7", [](auto& s) { s.nominalAudioDelayFrames = 7; }, false);
    row(
        "eq low 150", [](auto& s) { s.nominalEqLowTenthsDb = 150; }, true);
    row(
        "eq mid -151", [](auto& s) { s.nominalEqMidTenthsDb = -151; }, false);
    row(
        "eq high 151", [](auto& s) { s.nominalEqHighTenthsDb = 151; }, false);
    row(
        "repeat end 4", [](auto& s) { s.repeatEndMode = PlaylistRepeatEndMode(4); }, false);
    // End mode and jump target lie outside this check. A target in particular can be judged only
    // with the other items at hand, which a single settings object does not know.
    row(
        "end mode is not checked", [](auto& s) { s.endMode = PlaylistEndMode(9); }, true);
    row(
        "goto is not checked", [](auto& s) { s.gotoTargetItemId = 77; }, true);
}

void TestPlaylistTypes::settingsValidity() {
    QFETCH(SettingsChange, change);
    QFETCH(bool, valid);
    PlaylistItemSettings s;
    change(s);
    QCOMPARE(isValidItemSettings(s), valid);
}

// Both objects held different OUT values before the reset. Equality must look at presence first;
// comparing leftover values of 4000 and 9000 would make them differ.
void TestPlaylistTypes::absentOutPointsCompareEqual() {
    PlaylistItemSettings a;
    PlaylistItemSettings b;
    a.outPointMs = 4000;
    a.outPointMs.reset();
    b.outPointMs = 9000;
    b.outPointMs.reset();
    QVERIFY(a == b);
    b.outPointMs = 9000;
    QVERIFY(!(a == b));
    // Now both OUT points are absent again and a single equaliser step separates the objects, so
    // this field must take part in the comparison.
    a.nominalEqHighTenthsDb = 1;
    b.outPointMs.reset();
    QVERIFY(!(a == b));
}

void TestPlaylistTypes::powerPointMode_data() {
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("source");
    QTest::addColumn<int>("media");
    QTest::addColumn<bool>("valid");
    using M = PlaylistPowerPointMode;
    using S = PlaylistSourceType;
    using T = PlaylistMediaType;
    // The enums are stored as int, which QTest handles without a registered type; the test casts
    // them back.
    auto row = [](const char* name, M m, S s, T t, bool valid) {
        QTest::newRow(name) << int(m) << int(s) << int(t) << valid;
    };
    row("none file video", M::None, S::File, T::Video, true);
    row("none uvc audio", M::None, S::Uvc, T::Audio, true);
    // Without a mode, PDF source and PDF media come only as a pair: the two rows that follow break
    // it from either side.
    row("none pdf pdf", M::None, S::Pdf, T::Pdf, true);
    row("none file pdf", M::None, S::File, T::Pdf, false);
    row("none pdf video", M::None, S::Pdf, T::Video, false);
    row("native powerpoint presentation", M::Native, S::PowerPoint, T::Presentation, true);
    row("native file presentation", M::Native, S::File, T::Presentation, false);
    // Video and PngSequence describe the files a presentation was converted to, so the source is
    // File and the media type has to match the kind of output.
    row("video file video", M::Video, S::File, T::Video, true);
    row("video file still", M::Video, S::File, T::StillImage, false);
    row("png file still", M::PngSequence, S::File, T::StillImage, true);
    row("png pdf still", M::PngSequence, S::Pdf, T::StillImage, false);
    row("unknown mode", M(4), S::File, T::Video, false);
}

void TestPlaylistTypes::powerPointMode() {
    QFETCH(int, mode);
    QFETCH(int, source);
    QFETCH(int, media);
    QFETCH(bool, valid);
    QCOMPARE(isMatchingPowerPointMode(PlaylistPowerPointMode(mode), PlaylistSourceType(source),
                                      PlaylistMediaType(media)),
             valid);
}

void TestPlaylistTypes::repeatEndMapsToEndMode() {
    QCOMPARE(endModeForRepeatEnd(PlaylistRepeatEndMode::Next), PlaylistEndMode::Next);
    // Next is 3 here but 2 in PlaylistRepeatEndMode, so a plain cast between the enums would pick
    // the wrong mode. The mapping has to go by name.
    QCOMPARE(int(PlaylistEndMode::Next), 3);
    QCOMPARE(endModeForRepeatEnd(PlaylistRepeatEndMode::Goto), PlaylistEndMode::Goto);
    QCOMPARE(endModeForRepeatEnd(PlaylistRepeatEndMode::Stop), PlaylistEndMode::Stop);
    QCOMPARE(endModeForRepeatEnd(PlaylistRepeatEndMode::Pause), PlaylistEndMode::Pause);
    // A value outside the enum falls back to Pause.
    QCOMPARE(endModeForRepeatEnd(PlaylistRepeatEndMode(7)), PlaylistEndMode::Pause);
    // Progress is limited to 0 through 1000; values beyond either end are pulled to it.
    QCOMPARE(clampedConversionProgress(1500), 1000);
    QCOMPARE(clampedConversionProgress(-5), 0);
}

void TestPlaylistTypes::wordsRoundTrip() {
    // The position in the list is the enum value, so video must be 1 and pdf 5. Inserting a media
    // type in the middle breaks this loop.
    const QStringList media = {"unknown", "video", "audio", "stillImage", "presentation", "pdf"};
    for (int i = 0; i < media.size(); ++i) {
        QCOMPARE(mediaTypeWord(PlaylistMediaType(i)), media.at(i));
        PlaylistMediaType parsed{};
        QVERIFY(parseMediaType(media.at(i), &parsed));
        QCOMPARE(int(parsed), i);
    }
    PlaylistEndMode end{};
    QVERIFY(parseEndMode(QStringLiteral("goto"), &end));
    QCOMPARE(end, PlaylistEndMode::Goto);
    // Words are matched with exact case.
    QVERIFY(!parseEndMode(QStringLiteral("Goto"), &end));
    PlaylistRepeatEndMode repeatEnd{};
    QVERIFY(parseRepeatEndMode(QStringLiteral("next"), &repeatEnd));
    QCOMPARE(int(repeatEnd), 2);
    // "repeat" is a valid end mode but not a choice for what follows after the last repetition.
    QVERIFY(!parseRepeatEndMode(QStringLiteral("repeat"), &repeatEnd));
    QCOMPARE(powerPointModeWord(PlaylistPowerPointMode::PngSequence),
             QStringLiteral("pngSequence"));
    QCOMPARE(sourceTypeWord(PlaylistSourceType::PowerPoint), QStringLiteral("powerpoint"));
    QCOMPARE(itemColorWord(PlaylistItemColor::Green), QStringLiteral("green"));
    QCOMPARE(playlistModeWord(PlaylistMode::Bgm), QStringLiteral("bgm"));
    // A value without a word yields an empty string instead of a substitute word.
    QCOMPARE(startModeWord(PlaylistStartMode(2)), QString());
    QCOMPARE(repeatEndModeWord(PlaylistRepeatEndMode::Stop), QStringLiteral("stop"));
    QCOMPARE(endModeWord(PlaylistEndMode::Repeat), QStringLiteral("repeat"));
}

void TestPlaylistTypes::settingsTravelInVariants() {
    // Has to run before the lookups by name at the end of this test, which find only types that
    // are already registered.
    registerPlaylistMetaTypes();
    PlaylistItemSettings a;
    a.repeatCount = 3;
    PlaylistItemSettings b = a;
    // The meta type knows the equality operator, so variants compare by content.
    QCOMPARE(QVariant::fromValue(a), QVariant::fromValue(b));
    b.repeatCount = 4;
    QVERIFY(QVariant::fromValue(a) != QVariant::fromValue(b));
    const QVariant bulk = QVariant::fromValue(PlaylistBulkOperation::DeletePlaylist);
    QCOMPARE(bulk.metaType(), QMetaType::fromType<PlaylistBulkOperation>());
    // Fixes the numeric value of DeletePlaylist after a round trip through the variant.
    QCOMPARE(int(bulk.value<PlaylistBulkOperation>()), 7);
    QVERIFY(QMetaType::fromName("PlaylistEndMode").isValid());
    QVERIFY(QMetaType::fromName("PlaylistRepeatEndMode").isValid());
}

// As the class with Q_OBJECT is defined in this .cpp file, moc's output is included below it.
TAVRIN_TEST(TestPlaylistTypes)
#include "tst_playlist_types.moc"
