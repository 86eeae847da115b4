/*
 * Checks that the program's list of text ids and its compiled English and Japanese catalogues
 * agree, and that the texts can be used and drawn. The id list is pinned by count, form and group.
 * Each catalogue is then copied out of the resources, turned back into XML by lconvert and matched
 * one to one with that list. The remaining tests load the catalogues through QTranslator to look
 * at wording, markers, glyphs and the handling of unknown ids.
 */
#include "common/tavrin_test.h"
#include "frame/localized_text.h"
#include "frame/ui_language_manager.h"
#include "frame/ui_text.h"

#include <QApplication>
#include <QFile>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QLibraryInfo>
#include <QMap>
#include <QProcess>
#include <QRawFont>
#include <QRegularExpression>
#include <QResource>
#include <QSet>
#include <QTranslator>
#include <QXmlStreamReader>

namespace {

// Sorted, distinct marker numbers of a text.
QList<int> markerNumbers(const QString& text) {
    // The digits are taken greedily, so %12 is marker 12 and not marker 1. A text with %2, %1 and
    // %1 gives 1, 2.
    static const QRegularExpression marker(QStringLiteral("%(\\d+)"));
    QSet<int> numbers;
    for (auto it = marker.globalMatch(text); it.hasNext();)
        numbers.insert(it.next().captured(1).toInt());
    // QSet has no fixed order, so the numbers must be sorted before two lists can be compared.
    QList<int> sorted(numbers.begin(), numbers.end());
    std::sort(sorted.begin(), sorted.end());
    return sorted;
}

// One message element of the XML that lconvert writes. A field stays empty when its element is
// absent.
struct CompiledMessage {
    QString context;
    QString source;
    QString translation;
    QString comment;
};

}  // namespace

// The shipped catalogues, read back by Qt's own converter and by the translator, against the id
// list of the program.
class TestUiTextCatalogue : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void idList();
    void compiledCatalogue_data();
    void compiledCatalogue();
    void everyTextInBothLanguages();
    void japaneseTextsHaveGlyphs();
    void unknownIdComesBackUnchanged();
};

void TestUiTextCatalogue::idList() {
    const QStringList ids = tavrin::knownUiTextIds();
    // The group counts below add up to this total, and compiledCatalogue() expects it again.
    // Adding or removing an id means changing all three places.
    QCOMPARE(ids.size(), 1306);
    // A set drops duplicates, so a repeated id makes it smaller than the list.
    QCOMPARE(QSet<QString>(ids.begin(), ids.end()).size(), ids.size());

    // An id has at least two parts joined by dots. Hyphens are allowed after the first part, and
    // only the last part may start with a capital, in which case it holds just letters and digits.
    static const QRegularExpression pattern(
        QStringLiteral("^[a-z0-9_]+(\\.[a-z0-9_\\-]+)*\\.([a-z0-9_\\-]+|[A-Z][A-Za-z0-9]*)$"));
    QMap<QString, int> groups;
    for (const QString& id : ids) {
        QVERIFY2(pattern.match(id).hasMatch(), qPrintable(id));
        // front() needs a last part that is not empty, which the pattern check above has already
        // ensured.
        if (id.section(QLatin1Char('.'), -1).front().isUpper())
            QVERIFY2(id.startsWith(QLatin1String("midi.")) || id.startsWith(QLatin1String("menu."))
                         || id.startsWith(QLatin1String("settings.shortcuts.")),
                     qPrintable(id));
        // The first part names the group, so ids under settings.shortcuts count as settings. A
        // missing key starts at 0.
        ++groups[id.section(QLatin1Char('.'), 0, 0)];
    }
    const QMap<QString, int> expected{
        {"about", 5},
        {"addons", 12},
        {"application", 3},
        {"audio", 12},
        {"audio_fader", 9},
        {"audio_meter", 1},
        {"clock", 5},
        {"common", 14},
        {"decklink", 49},
        {"edit", 134},
        {"file_dialog", 6},
        {"image", 5},
        {"info", 10},
        {"input", 25},
        {"item", 3},
        {"logs", 11},
        {"media", 8},
        {"menu", 39},
        {"midi", 56},
        {"network_video", 22},
        {"operator_monitor", 14},
        {"operator_timer", 18},
        {"pdf", 19},
        {"platform", 9},
        {"playlist", 166},
        {"powerpoint", 22},
        {"program", 151},
        {"range_markers", 3},
        {"settings", 330},
        {"startup", 7},
        {"switcher", 50},
        {"system_load", 6},
        {"test_pattern", 1},
        {"test_patterns", 10},
        {"uvc", 4},
        {"virtual_camera", 35},
        {"vst", 30},
        {"window", 2},
    };
    // Comparing whole maps also catches a group that is new or has disappeared, not just a wrong
    // count.
    QCOMPARE(groups, expected);
}

void TestUiTextCatalogue::compiledCatalogue_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("languageTag");
    // One row per language offered by the program. Every language other than Japanese is expected
    // to carry the en_US tag, so a further language needs its own case here.
    for (const tavrin::UiLanguageDefinition& row : tavrin::availableUiLanguages()) {
        QTest::newRow(qPrintable(row.code))
            << row.catalogPath
            << (row.language == tavrin::UiLanguage::Japanese ? QStringLiteral("ja_JP")
                                                             : QStringLiteral("en_US"));
    }
}

void TestUiTextCatalogue::compiledCatalogue() {
    QFETCH(QString, path);
    QFETCH(QString, languageTag);

    QVERIFY2(QResource(path).compressionAlgorithm() != QResource::NoCompression,
             "the catalogue is stored compressed");
    QFile resource(path);
    QVERIFY(resource.open(QIODevice::ReadOnly));
    // lconvert is a separate process and cannot open resource paths, so it gets a copy on disk.
    // QFile unpacks the compressed resource while reading, and the tag in the name keeps the
    // copies of the rows apart.
    const QString copy = tavrin::test::scratchDirectory() + QStringLiteral("/catalogue-")
                         + languageTag + QStringLiteral(".qm");
    {
        // The inner block closes the file, which flushes its buffer before lconvert reads it.
        QFile out(copy);
        QVERIFY(out.open(QIODevice::WriteOnly));
        QVERIFY(out.write(resource.readAll()) > 0);
    }

    // Taken from the binaries directory of the Qt in use, so the test does not depend on the
    // search path.
    const QString lconvert =
        QLibraryInfo::path(QLibraryInfo::BinariesPath) + QStringLiteral("/lconvert");
    QProcess process;
    process.start(lconvert,
                  {QStringLiteral("-of"), QStringLiteral("ts"), QStringLiteral("-i"), copy});
    // Returns false when the program cannot be started or is still running after two minutes. The
    // exit code means something only once this has succeeded.
    QVERIFY2(process.waitForFinished(120000), qPrintable(process.errorString()));
    QCOMPARE(process.exitCode(), 0);

    QXmlStreamReader xml(process.readAllStandardOutput());
    QString tag;
    QList<CompiledMessage> messages;
    QString context;
    // A context's name element comes before its messages, so the last name read applies to each
    // message that follows.
    while (!xml.atEnd()) {
        xml.readNext();
        if (!xml.isStartElement())
            continue;
        if (xml.name() == QLatin1String("TS")) {
            tag = xml.attributes().value(QLatin1String("language")).toString();
        } else if (xml.name() == QLatin1String("name")) {
            context = xml.readElementText();
        } else if (xml.name() == QLatin1String("message")) {
            CompiledMessage message;
            message.context = context;
            while (xml.readNextStartElement()) {
                // readElementText() stops at the end tag of the same element, so name() is still
                // valid below. It also consumes the element, which readNextStartElement() needs in
                // order to reach the next sibling.
                const QString text = xml.readElementText();
                if (xml.name() == QLatin1String("source"))
                    message.source = text;
                else if (xml.name() == QLatin1String("translation"))
                    message.translation = text;
                else if (xml.name() == QLatin1String("comment"))
                    message.comment = text;
            }
            messages.append(message);
        }
    }
    // Malformed XML ends the loop just like the real end of the document, so the error must be
    // checked before the messages are trusted.
    QVERIFY2(!xml.hasError(), qPrintable(xml.errorString()));
    QCOMPARE(tag, languageTag);
    QCOMPARE(messages.size(), 1306);

    const QStringList known = tavrin::knownUiTextIds();
    // Each message removes its id. remove() fails for an id that is unknown or already gone, and
    // an empty set at the end proves that no id lacks a message.
    QSet<QString> remaining(known.begin(), known.end());
    for (const CompiledMessage& message : messages) {
        QVERIFY2(remaining.remove(message.source),
                 qPrintable(QStringLiteral("unknown or repeated id: ") + message.source));
        // Lookups in this file pass an empty context, so a message stored under another one would
        // not be found.
        QCOMPARE(message.context, QString());
        QCOMPARE(message.comment, QString());
        QVERIFY2(!message.translation.trimmed().isEmpty(), qPrintable(message.source));
    }
    QVERIFY(remaining.isEmpty());
}

void TestUiTextCatalogue::everyTextInBothLanguages() {
    QTranslator english;
    QTranslator japanese;
    QVERIFY(english.load(QStringLiteral(":/i18n/tavrin_en.qm")));
    QVERIFY(japanese.load(QStringLiteral(":/i18n/tavrin_ja.qm")));
    QCOMPARE(english.language(), QStringLiteral("en_US"));
    QCOMPARE(japanese.language(), QStringLiteral("ja_JP"));

    // Unfinished texts and wording that names another platform's places.
    static const QRegularExpression leftovers(
        QStringLiteral("\\\\[nt\\\\]|TODO|FIXME|\\?\\?\\?|\\bMac\\b|macOS|Windows|/Applications"));
    int withMarkers = 0;
    int untranslated = 0;
    for (const QString& id : tavrin::knownUiTextIds()) {
        // The id pattern allows ASCII only, so Latin-1 loses nothing. The array must outlive the
        // pointer taken from it for the failure messages.
        const QByteArray key = id.toLatin1();
        const QString en = english.translate("", key.constData());
        const QString ja = japanese.translate("", key.constData());
        const char* where = key.constData();
        // translate() returns a null string for a missing entry, so this catches missing texts as
        // well as blank ones.
        QVERIFY2(!en.trimmed().isEmpty(), where);
        QVERIFY2(!ja.trimmed().isEmpty(), where);
        // The first alternative finds escapes left as a visible backslash and letter; a real line
        // break passes. Matching is by case, and Mac counts only as a whole word.
        QVERIFY2(!leftovers.match(en).hasMatch(), where);
        QVERIFY2(!leftovers.match(ja).hasMatch(), where);

        // Callers fill markers in order, so a text uses %1 … %n without gaps, and both languages
        // use the same ones.
        const QList<int> markers = markerNumbers(en);
        QCOMPARE(markerNumbers(ja), markers);
        // The list is sorted and distinct, so entry i must be i + 1. Markers 1 and 3 fail at the
        // second entry, where 2 is expected.
        for (int i = 0; i < markers.size(); ++i)
            QVERIFY2(markers.at(i) == i + 1 && markers.at(i) <= 6, where);
        if (!markers.isEmpty())
            ++withMarkers;

        // Names and codes (PDF, ON AIR, GOTO) stay as they are; everything else is translated.
        if (ja == en)
            ++untranslated;
    }
    // Guards against the marker checks passing merely because hardly any text has markers.
    QVERIFY(withMarkers > 100);
    // Integer division makes the limit 130 for 1306 ids, so at most 129 texts may be the same in
    // both languages.
    QVERIFY2(untranslated < tavrin::knownUiTextIds().size() / 10,
             "the Japanese column is translated");
}

// Every character of the Japanese catalogue is drawn by the application font or a font it falls
// back to, and some installed family has each one, so no text shows as boxes.
void TestUiTextCatalogue::japaneseTextsHaveGlyphs() {
    QTranslator japanese;
    QVERIFY(japanese.load(QStringLiteral(":/i18n/tavrin_ja.qm")));
    QSet<char32_t> characters;
    for (const QString& id : tavrin::knownUiTextIds()) {
        // UCS-4 gives whole code points, so a character outside the basic plane is not split into
        // two surrogates.
        for (const char32_t c : japanese.translate("", id.toLatin1().constData()).toUcs4()) {
            if (QChar::isPrint(c) && !QChar::isSpace(c))
                characters.insert(c);
        }
    }
    // With an empty or nearly empty set the glyph checks below would prove nothing.
    QVERIFY(characters.size() > 500);

    QList<QRawFont> installed;
    // A QRawFont is one physical font without fallback, so it answers for its own family alone.
    for (const QString& family : QFontDatabase::families(QFontDatabase::Japanese))
        installed.append(QRawFont::fromFont(QFont(family), QFontDatabase::Japanese));
    const QFontMetrics application(QApplication::font());
    QString withoutGlyph;
    // Missing characters are collected so that a failure shows them all at once.
    QString withoutFont;
    for (const char32_t c : characters) {
        const QString text = QString::fromUcs4(&c, 1);
        if (!application.inFontUcs4(c))
            withoutGlyph += text;
        // Different characters may come from different families; no single font has to cover the
        // whole set.
        if (std::none_of(installed.cbegin(), installed.cend(),
                         [c](const QRawFont& font) { return font.supportsCharacter(c); }))
            withoutFont += text;
    }
    QVERIFY2(withoutGlyph.isEmpty(), qPrintable(withoutGlyph));
    QVERIFY2(withoutFont.isEmpty(), qPrintable(withoutFont));
}

void TestUiTextCatalogue::unknownIdComesBackUnchanged() {
    QTranslator english;
    QVERIFY(english.load(QStringLiteral(":/i18n/tavrin_en.qm")));
    QVERIFY(QCoreApplication::installTranslator(&english));
    QCOMPARE(tavrin::uiText("about.license"), QStringLiteral("License"));
    // Ids are matched with case and as a whole: neither a capital letter nor an extra part finds
    // about.license, and the id itself comes back.
    QCOMPARE(tavrin::uiText("About.license"), QStringLiteral("About.license"));
    QCOMPARE(tavrin::uiText("about.license.extra"), QStringLiteral("about.license.extra"));
    QCOMPARE(tavrin::uiText(""), QString());
    QCOMPARE(tavrin::LocalizedText("about.open_failed").arg(QStringLiteral("x")).resolve(),
             QStringLiteral("Could not open: x"));
    // If a check above fails and returns early, the QTranslator destructor removes the translator
    // instead.
    QCoreApplication::removeTranslator(&english);
}

TAVRIN_TEST(TestUiTextCatalogue)
#include "tst_ui_text_catalogue.moc"
