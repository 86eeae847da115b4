/*
 * Checks how LocalizedText carries an id with its arguments, or a raw text, and turns it into
 * words in resolve(). The English catalogue is installed before the first test and removed after
 * the last, so the tables can expect fixed English strings. Each table function feeds its rows to
 * the test of the same name.
 */
#include "common/tavrin_test.h"
#include "frame/localized_text.h"
#include "frame/ui_text.h"

#include <QCoreApplication>
#include <QTranslator>

using tavrin::LocalizedText;

// Lets QTest keep a LocalizedText in a table column and hand it back through QFETCH.
Q_DECLARE_METATYPE(LocalizedText)

class TestLocalizedText : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void resolve_data();
    void resolve();
    void argLeavesTheOriginalUnchanged();
    void equality_data();
    void equality();
    void emptiness();

private:
    // installTranslator() stores only the pointer, so the translator must live until
    // cleanupTestCase() has removed it.
    QTranslator m_english;
};

void TestLocalizedText::initTestCase() {
    QVERIFY(m_english.load(QStringLiteral(":/i18n/tavrin_en.qm")));
    QVERIFY(QCoreApplication::installTranslator(&m_english));
}

void TestLocalizedText::cleanupTestCase() {
    QCoreApplication::removeTranslator(&m_english);
}

void TestLocalizedText::resolve_data() {
    QTest::addColumn<LocalizedText>("text");
    QTest::addColumn<QString>("expected");

    const LocalizedText openFailed("about.open_failed");
    QTest::newRow("id without arguments") << LocalizedText("about.license") << "License";
    QTest::newRow("one argument") << openFailed.arg(QStringLiteral("/srv/a.mov"))
                                  << "Could not open: /srv/a.mov";
    // The text has the single marker %1: "a" fills it and "b" finds no place.
    QTest::newRow("surplus argument ignored")
        << openFailed.arg(QStringLiteral("a")).arg(QStringLiteral("b")) << "Could not open: a";
    QTest::newRow("marker left without argument") << openFailed << "Could not open: %1";
    // An inserted argument must not be searched for markers again. Otherwise "Speakers" would also
    // land in the %2 that came in with the first argument.
    QTest::newRow("argument holding a marker is kept literally")
        << LocalizedText("audio.output.selection_changed")
               .arg(QStringLiteral("ON AIR %2 100%"))
               .arg(QStringLiteral("Speakers"))
        << "ON AIR %2 100% audio output setting changed to Speakers.";
    // The second number does not fit in 32 bits, so the row also shows that arg() keeps a 64-bit
    // value whole.
    QTest::newRow("numbers")
        << LocalizedText("program.pdf.position_accessible").arg(3).arg(qint64(12345678901))
        << "PDF page 3 of 12345678901";
    QTest::newRow("unknown id resolves to the id")
        << LocalizedText("no.such.text").arg(QStringLiteral("x")) << "no.such.text";
    QTest::newRow("raw text is not translated")
        << LocalizedText::fromRaw(QStringLiteral("about.license %1")).arg(QStringLiteral("x"))
        << "about.license %1";
    QTest::newRow("empty raw text") << LocalizedText::fromRaw(QString()) << "";
}

void TestLocalizedText::resolve() {
    QFETCH(LocalizedText, text);
    QFETCH(QString, expected);
    QCOMPARE(text.resolve(), expected);
}

void TestLocalizedText::argLeavesTheOriginalUnchanged() {
    const LocalizedText base("about.open_failed");
    const LocalizedText filled = base.arg(QStringLiteral("x"));
    QVERIFY(base.arguments().isEmpty());
    QCOMPARE(filled.arguments(), QStringList{QStringLiteral("x")});
    QCOMPARE(filled.id(), QByteArray("about.open_failed"));
}

void TestLocalizedText::equality_data() {
    QTest::addColumn<LocalizedText>("a");
    QTest::addColumn<LocalizedText>("b");
    QTest::addColumn<bool>("equal");

    const LocalizedText license("about.license");
    QTest::newRow("same id") << license << LocalizedText("about.license") << true;
    QTest::newRow("id and raw of the same text")
        << license << LocalizedText::fromRaw(QStringLiteral("License")) << false;
    QTest::newRow("different arguments")
        << license.arg(QStringLiteral("1")) << license.arg(QStringLiteral("2")) << false;
    // The empty second argument still counts: the lists {"1"} and {"1", ""} differ.
    QTest::newRow("argument count")
        << license.arg(QStringLiteral("1"))
        << license.arg(QStringLiteral("1")).arg(QStringLiteral("")) << false;
    QTest::newRow("ids differ in case") << license << LocalizedText("About.license") << false;
    // Arguments compare as text, so the number 7 and the string "7" are the same argument.
    QTest::newRow("number and text argument")
        << license.arg(7) << license.arg(QStringLiteral("7")) << true;
}

void TestLocalizedText::equality() {
    QFETCH(LocalizedText, a);
    QFETCH(LocalizedText, b);
    QFETCH(bool, equal);
    QCOMPARE(a == b, equal);
    // The result must not depend on which side is which, and != must be the exact opposite of ==.
    QCOMPARE(b == a, equal);
    QCOMPARE(a != b, !equal);
}

void TestLocalizedText::emptiness() {
    QVERIFY(LocalizedText().isEmpty());
    QVERIFY(LocalizedText("").isEmpty());
    QVERIFY(LocalizedText::fromRaw(QString()).isEmpty());
    // An argument does not make up for an empty id, so the text still counts as empty.
    QVERIFY(LocalizedText("").arg(QStringLiteral("x")).isEmpty());
    QVERIFY(!LocalizedText::fromRaw(QStringLiteral(" ")).isEmpty());
    QVERIFY(!LocalizedText("about.license").isEmpty());
}

TAVRIN_TEST(TestLocalizedText)
#include "tst_localized_text.moc"
