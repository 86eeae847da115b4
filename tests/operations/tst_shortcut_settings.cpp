/*
 * Checks the shortcut settings from the built-in table to the bindings read from a settings file.
 * Bindings travel as a JSON object that maps a definition's name to an array of key texts:
 * validationError judges such an object, resolved fills in what it leaves out, and sequences turns
 * an entry into key sequences. The load test runs the whole path from an INI file and reads the
 * application log for the warning about a rejected object, so the log has to be running before it.
 * Other tests hold the table, its display order and the README to the same definitions.
 */
#include "common/tavrin_test.h"
#include "frame/application_log.h"
#include "frame/ui_language_manager.h"
#include "frame/ui_text.h"
#include "operations/shortcut_settings.h"

#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSettings>
#include <QUuid>

namespace ss = tavrin::shortcutSettings;

namespace {

// Text that does not parse ends up as an empty object, without an error, and would then stand for
// "nothing stored".
QJsonObject json(const char* text) {
    return QJsonDocument::fromJson(QByteArray(text)).object();
}

QJsonArray texts(std::initializer_list<const char*> values) {
    QJsonArray array;
    for (const char* value : values)
        array.append(QString::fromLatin1(value));
    return array;
}

}  // namespace

class TestShortcutSettings : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // QtTest runs this once before the first test; loadReadsTheStoredBindings searches the log
    // that is started here.
    void initTestCase() {
        tavrin::startApplicationLog(tavrin::test::scratchDirectory() + QStringLiteral("/logs"));
    }
    void cleanupTestCase() { tavrin::stopApplicationLog(); }

    // Compares by position, so the order of the list below is part of the check: an entry's index
    // is the number of its action. Moving a row here without moving the definition fails even if
    // the names and keys are right.
    void defaultsFollowTheTable() {
        // Number, key and default keys in portable text.
        const QList<std::pair<QString, QJsonArray>> expected = {
            {"AddFile", texts({"Ctrl+F"})},
            {"Exit", texts({"Ctrl+Shift+Q"})},
            {"TakeOnAir", texts({"Return", "Enter"})},
            {"ToggleOnAirPlayback", texts({"Space"})},
            {"LoadEdit", texts({"E"})},
            {"CopyItemState", texts({"Ctrl+C"})},
            {"PasteItemState", texts({"Ctrl+V"})},
            {"DocumentNext", texts({"PgUp", "Right"})},
            {"DocumentPrevious", texts({"PgDown", "Left"})},
            {"ToggleFtb", texts({"Shift+F"})},
            {"ToggleDsk", texts({"Shift+D"})},
            {"OffAir", texts({"Esc"})},
            {"MasterFadeIn", texts({"Ctrl+,"})},
            {"MasterFadeOut", texts({"Ctrl+."})},
            {"ItemFadeIn", texts({"Ctrl+Shift+,"})},
            {"ItemFadeOut", texts({"Ctrl+Shift+."})},
            {"BgmFadeIn", texts({"Alt+Shift+,"})},
            {"BgmFadeOut", texts({"Alt+Shift+."})},
            {"SelectItem1", texts({"1"})},
            {"ActivatePlaylist1", texts({"Ctrl+1"})},
            {"SelectItem2", texts({"2"})},
            {"ActivatePlaylist2", texts({"Ctrl+2"})},
            {"SelectItem3", texts({"3"})},
            {"ActivatePlaylist3", texts({"Ctrl+3"})},
            {"SelectItem4", texts({"4"})},
            {"ActivatePlaylist4", texts({"Ctrl+4"})},
            {"SelectItem5", texts({"5"})},
            {"ActivatePlaylist5", texts({"Ctrl+5"})},
            {"SelectItem6", texts({"6"})},
            {"ActivatePlaylist6", texts({"Ctrl+6"})},
            {"SelectItem7", texts({"7"})},
            {"ActivatePlaylist7", texts({"Ctrl+7"})},
            {"SelectItem8", texts({"8"})},
            {"ActivatePlaylist8", texts({"Ctrl+8"})},
            {"SelectItem9", texts({"9"})},
            {"ActivatePlaylist9", texts({"Ctrl+9"})},
            {"PlaylistPlayOnce", texts({"Ctrl+L"})},
            {"PlaylistRepeatAll", texts({"Ctrl+R"})},
            {"PlaylistShuffle", texts({"Ctrl+Shift+X"})},
            {"PlaylistBgmMode", texts({"Ctrl+Shift+B"})},
            {"PlaylistStandardMode", texts({"Ctrl+Alt+B"})},
            {"PlaylistClear", texts({"Ctrl+Shift+D"})},
            {"PlaylistUndo", texts({"Ctrl+Z"})},
            {"EditToggleStartMode", texts({"Alt+S"})},
            {"EditEndStop", texts({"Alt+O"})},
            {"EditEndPause", texts({"Alt+P"})},
            {"EditEndRepeat", texts({"Alt+R"})},
            {"EditEndNext", texts({"Alt+N"})},
            {"EditToggleFadeOut", texts({"Alt+Shift+F"})},
            {"EditReset", texts({"Alt+C"})},
            {"EditSetIn", texts({"Alt+Shift+I"})},
            {"EditSetOut", texts({"Alt+Shift+O"})},
            {"NextOutputDisplay", texts({"Alt+W"})},
            {"PreviewCapture", texts({"Ctrl+Shift+P"})},
            {"ProgramCapture", texts({"Ctrl+Shift+G"})},
            {"TogglePfl", texts({"Ctrl+Alt+P"})},
            {"PlaylistDelete", texts({"Ctrl+Shift+Del"})},
            {"OperatorTimerStart", texts({"Ctrl+Alt+T"})},
            {"OperatorTimerPause", texts({"Ctrl+Alt+Y"})},
            {"OperatorTimerReset", texts({"Ctrl+Alt+R"})},
            {"OperatorTimerSettings", texts({"Ctrl+Alt+O"})},
            {"OpenNominalEq", texts({"Ctrl+Alt+E"})},
            {"OpenItemEq", texts({"Ctrl+Shift+E"})},
            {"OpenMasterEq", texts({"Ctrl+Alt+M"})},
        };
        const QList<ss::Definition>& definitions = ss::definitions();
        // A failed comparison leaves the test, so the equal sizes checked here keep the indexing
        // in the loop within both lists.
        QCOMPARE(definitions.size(), expected.size());
        QCOMPARE(ss::kDefinitionCount, 64);
        const QJsonObject defaults = ss::defaults();
        // The size rules out extra names. A missing one would read as an empty array in the loop,
        // which no row expects.
        QCOMPARE(defaults.size(), 64);
        for (int i = 0; i < expected.size(); ++i) {
            QCOMPARE(definitions.at(i).key, expected.at(i).first);
            QCOMPARE(defaults.value(expected.at(i).first).toArray(), expected.at(i).second);
        }
        // The enumerators must serve as indexes into the table. Two are sampled: PlaylistDelete
        // stands at 56, near the end, and ActivatePlaylist9 at 35, the last of the numbered pairs
        // that begin at 18.
        QCOMPARE(definitions.at(ss::PlaylistDelete).key, QStringLiteral("PlaylistDelete"));
        QCOMPARE(definitions.at(ss::ActivatePlaylist9).key, QStringLiteral("ActivatePlaylist9"));
        // The defaults are themselves a valid stored object.
        QCOMPARE(ss::validationError(defaults), QString());
        // With nothing stored, no default is given up, as no two definitions share a default key.
        QCOMPARE(ss::resolved({}), defaults);
    }

    void fixedDefinitionsAndDisplayOrder() {
        // These actions have keys but no entry among the 64 definitions above, so a stored object
        // cannot name them. The two lists belong together by index.
        const QStringList fixedKeys = {"SelectPreviousItem",   "SelectNextItem",
                                       "RemoveSelectedItem",   "OpenSettings",
                                       "IncreaseItemVolume",   "DecreaseItemVolume",
                                       "IncreaseMasterVolume", "DecreaseMasterVolume"};
        const QStringList fixedTexts = {"Up",      "Down",      "Del",      "Ctrl+Alt+S",
                                        "Ctrl+Up", "Ctrl+Down", "Shift+Up", "Shift+Down"};
        QCOMPARE(ss::fixedDefinitions().size(), fixedKeys.size());
        for (int i = 0; i < fixedKeys.size(); ++i) {
            QCOMPARE(ss::fixedDefinitions().at(i).key, fixedKeys.at(i));
            QCOMPARE(ss::fixedDefinitions().at(i).sequence.toString(QKeySequence::PortableText),
                     fixedTexts.at(i));
        }

        // The display order is a sequence of its own, apart from the numbers: TogglePfl has number
        // 55 but is shown sixth, after LoadEdit. Comparing the whole list of 26 + 18 + 20 = 64
        // names also shows that no definition is left out or shown twice.
        QStringList order;
        for (ss::Action action : ss::displayOrder())
            order << ss::definitions().at(action).key;
        QStringList expected = {"AddFile",
                                "Exit",
                                "TakeOnAir",
                                "ToggleOnAirPlayback",
                                "LoadEdit",
                                "TogglePfl",
                                "OpenNominalEq",
                                "CopyItemState",
                                "PasteItemState",
                                "DocumentNext",
                                "DocumentPrevious",
                                "ToggleFtb",
                                "ToggleDsk",
                                "OffAir",
                                "OperatorTimerStart",
                                "OperatorTimerPause",
                                "OperatorTimerReset",
                                "OperatorTimerSettings",
                                "MasterFadeIn",
                                "MasterFadeOut",
                                "OpenMasterEq",
                                "ItemFadeIn",
                                "ItemFadeOut",
                                "OpenItemEq",
                                "BgmFadeIn",
                                "BgmFadeOut"};
        // The numbered actions alternate: SelectItem1, ActivatePlaylist1, SelectItem2 and so on.
        for (int n = 1; n <= 9; ++n)
            expected << QStringLiteral("SelectItem%1").arg(n)
                     << QStringLiteral("ActivatePlaylist%1").arg(n);
        expected << "PlaylistPlayOnce"
                 << "PlaylistRepeatAll"
                 << "PlaylistShuffle"
                 << "PlaylistBgmMode"
                 << "PlaylistStandardMode"
                 << "PlaylistClear"
                 << "PlaylistDelete"
                 << "PlaylistUndo"
                 << "EditToggleStartMode"
                 << "EditEndStop"
                 << "EditEndPause"
                 << "EditEndRepeat"
                 << "EditEndNext"
                 << "EditToggleFadeOut"
                 << "EditReset"
                 << "EditSetIn"
                 << "EditSetOut"
                 << "PreviewCapture"
                 << "ProgramCapture"
                 << "NextOutputDisplay";
        QCOMPARE(order, expected);
    }

    // The README's first steps give the defaults as the shortcut table shows them: each row names
    // a definition by its English name and lists its default keys in the table's own words.
    void readmeGivesTheDefaultKeys() {
        tavrin::UiLanguageManager languages(QCoreApplication::instance());
        // Must come before the uiText calls below, which supply the names the README rows are
        // looked up by.
        QVERIFY(languages.setLanguage(tavrin::UiLanguage::English));
        QFile readme(tavrin::test::sourceRoot() + QStringLiteral("/README.md"));
        QVERIFY(readme.open(QIODevice::ReadOnly | QIODevice::Text));
        const QString text = QString::fromUtf8(readme.readAll());
        // The line breaks on both sides make the whole heading line match, not a longer heading
        // that starts alike.
        const qsizetype start = text.indexOf(QStringLiteral("\n## First steps\n"));
        QVERIFY(start >= 0);
        // Searching from start + 1 steps over the section's own heading, which matches this
        // shorter pattern as well.
        const qsizetype end = text.indexOf(QStringLiteral("\n## "), start + 1);
        const QStringList lines = text.mid(start, end - start).split(QLatin1Char('\n'));
        QHash<QString, QString> shownKeys;
        for (const ss::Definition& definition : ss::definitions()) {
            QStringList keys;
            // Native text is what a user sees; the stored form elsewhere in these tests is
            // portable text. Two keys come out in the form `A` / `B`.
            for (const QKeySequence& sequence : definition.defaultSequences)
                keys << QStringLiteral("`%1`").arg(sequence.toString(QKeySequence::NativeText));
            shownKeys.insert(
                tavrin::uiText(("settings.shortcuts." + definition.key).toUtf8().constData()),
                keys.join(QStringLiteral(" / ")));
        }
        int rows = 0;
        for (const QString& line : lines) {
            // A table row with two columns splits into four cells, since the outer bars leave an
            // empty cell at either end: "| Name | `E` |" gives "", " Name ", " `E` ", "". Asking
            // for a backtick in the keys cell skips the header and the separator row.
            const QStringList cells = line.split(QLatin1Char('|'));
            if (cells.size() != 4 || !cells.at(2).contains(QLatin1Char('`')))
                continue;
            const QString name = cells.at(1).trimmed();
            // Checked before the keys, because looking up an unknown name would give an empty text
            // and a misleading comparison.
            QVERIFY2(shownKeys.contains(name), qPrintable(name));
            QCOMPARE(cells.at(2).trimmed(), shownKeys.value(name));
            ++rows;
        }
        // Without this, a README whose table changed its shape would match no row and still pass.
        // The README may list fewer rows than there are definitions.
        QVERIFY(rows > 0);
    }

    // An empty error means the object is valid. Otherwise the text is the bare name for an unknown
    // member or a malformed value, "name / reserved : key" for a reserved key, and "first / second
    // : key" when two bindings collide.
    void validation_data() {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("error");
        QTest::newRow("empty object") << "{}"
                                      << "";
        // Both members are wrong. QJsonObject sorts its names, so AddFile would come first in a
        // plain walk; the answer Zzz shows that unknown names are looked for before any value is
        // judged.
        QTest::newRow("unknown name first") << R"({"Zzz":[], "AddFile":"x"})"
                                            << "Zzz";
        QTest::newRow("unknown name") << R"({"Nonsense":["F1"]})"
                                      << "Nonsense";
        QTest::newRow("not an array") << R"({"LoadEdit":"E"})"
                                      << "LoadEdit";
        // An action takes at most two keys; the rows with an empty array and with two keys mark
        // the valid range.
        QTest::newRow("three strings") << R"({"LoadEdit":["F1","F2","F3"]})"
                                       << "LoadEdit";
        QTest::newRow("a number") << R"({"LoadEdit":[5]})"
                                  << "LoadEdit";
        QTest::newRow("empty string") << R"({"LoadEdit":[""]})"
                                      << "LoadEdit";
        // A sequence of two chords is refused although Qt can parse it: a key here is one chord.
        QTest::newRow("two chords") << R"({"LoadEdit":["Ctrl+K, Ctrl+C"]})"
                                    << "LoadEdit";
        QTest::newRow("modifier only") << R"({"LoadEdit":["Ctrl"]})"
                                       << "LoadEdit";
        QTest::newRow("modifiers only") << R"({"LoadEdit":["Ctrl+Shift"]})"
                                        << "LoadEdit";
        // Qt reads this as Ctrl+F, but a stored text must be spelled exactly as Qt writes it in
        // portable form. The next row fails for the same reason, because Qt writes Ctrl before
        // Shift.
        QTest::newRow("lower case") << R"({"AddFile":["ctrl+f"]})"
                                    << "AddFile";
        QTest::newRow("modifier order") << R"({"AddFile":["Shift+Ctrl+F"]})"
                                        << "AddFile";
        QTest::newRow("unknown key") << R"({"AddFile":["Ctrl+Blah"]})"
                                     << "AddFile";
        QTest::newRow("empty array") << R"({"LoadEdit":[]})"
                                     << "";
        QTest::newRow("two keys") << R"({"LoadEdit":["E","F2"]})"
                                  << "";
        // Ctrl+Up belongs to a fixed action, so no stored binding may take it.
        QTest::newRow("reserved") << R"({"LoadEdit":["Ctrl+Up"]})"
                                  << "LoadEdit / reserved : Ctrl+Up";
        QTest::newRow("reserved settings") << R"({"OffAir":["Ctrl+Alt+S"]})"
                                           << "OffAir / reserved : Ctrl+Alt+S";
        // The pair is named in definition order, not in the order of the object: TakeOnAir is
        // number 2 and LoadEdit number 4.
        QTest::newRow("duplicate in key order") << R"({"LoadEdit":["E"], "TakeOnAir":["E"]})"
                                                << "TakeOnAir / LoadEdit : E";
        // ToggleOnAirPlayback is not stored and still holds its default Space. As number 3 it
        // comes before LoadEdit, and an earlier definition does not yield its default.
        QTest::newRow("duplicate with a default") << R"({"LoadEdit":["Space"]})"
                                                  << "ToggleOnAirPlayback / LoadEdit : Space";
        // Repeating a key inside one array is a collision of the action with itself.
        QTest::newRow("duplicate within one") << R"({"LoadEdit":["E","E"]})"
                                              << "LoadEdit / LoadEdit : E";
        // A missing later definition gives up a default that is taken.
        QTest::newRow("undo key taken") << R"({"LoadEdit":["Ctrl+Z"]})"
                                        << "";
        // An early definition keeps both defaults, so Return is taken twice.
        QTest::newRow("return taken") << R"({"LoadEdit":["Return"]})"
                                      << "TakeOnAir / LoadEdit : Return";
        // Up and Del are keys of fixed actions too, yet they are not reserved, unlike Ctrl+Up and
        // Ctrl+Alt+S.
        QTest::newRow("up down del free") << R"({"LoadEdit":["Up"], "OffAir":["Del"]})"
                                          << "";
    }
    void validation() {
        QFETCH(QString, stored);
        QFETCH(QString, error);
        const QJsonObject object = QJsonDocument::fromJson(stored.toUtf8()).object();
        // Catches a typing error in a row: JSON that does not parse becomes an empty object, which
        // would validate without complaint. Just the row that really stores {} may be empty.
        QVERIFY(!object.isEmpty() || stored == QLatin1String("{}"));
        QCOMPARE(ss::validationError(object), error);
    }

    void resolvedCompletesWithDefaults() {
        // LoadEdit takes Ctrl+Z, the default of PlaylistUndo, which is missing here and therefore
        // ends up with no key. OffAir is stored as empty and must stay so: an empty array means
        // "no key", while a missing name means "use the default".
        const QJsonObject bindings = ss::resolved(json(R"({"LoadEdit":["Ctrl+Z"], "OffAir":[]})"));
        QCOMPARE(bindings.value("LoadEdit").toArray(), texts({"Ctrl+Z"}));
        QCOMPARE(bindings.value("PlaylistUndo").toArray(), QJsonArray());
        QCOMPARE(bindings.value("OffAir").toArray(), QJsonArray());
        QCOMPARE(bindings.value("TakeOnAir").toArray(), texts({"Return", "Enter"}));
        QVERIFY(ss::sequences(bindings, ss::OffAir).isEmpty());
        // Checks the order as well: the first key of the array stays first.
        QCOMPARE(ss::sequences(bindings, ss::DocumentNext),
                 QList<QKeySequence>({QKeySequence(Qt::Key_PageUp), QKeySequence(Qt::Key_Right)}));
        // The valid numbers are 0 to 63. One past the end and -1 give an empty list instead of
        // reaching outside the table.
        QVERIFY(ss::sequences(bindings, 64).isEmpty());
        QVERIFY(ss::sequences(bindings, -1).isEmpty());
    }

    // The column loadEdit holds the one key expected for LoadEdit, where E is its default and F2 a
    // stored value that was accepted. The column warning holds the error text expected in the log,
    // or nothing if load must stay silent.
    void loadReadsTheStoredBindings_data() {
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<QString>("loadEdit");
        QTest::addColumn<QString>("warning");
        QTest::newRow("missing") << QVariant() << "E"
                                 << "";
        // A value of the wrong type counts as nothing stored: defaults and no warning.
        QTest::newRow("not a map") << QVariant(QStringLiteral("LoadEdit=F2")) << "E"
                                   << "";
        QTest::newRow("valid") << QVariant(QVariantMap{{"LoadEdit", QStringList{"F2"}}}) << "F2"
                               << "";
        // F2 alone would be valid, as the row before shows, but one unknown member makes load
        // reject the whole object, so LoadEdit falls back to E.
        QTest::newRow("unknown member")
            << QVariant(QVariantMap{{"LoadEdit", QStringList{"F2"}}, {"Bogus", QStringList{}}})
            << "E"
            << "Bogus";
        QTest::newRow("duplicate")
            << QVariant(QVariantMap{{"LoadEdit", QStringList{"Space"}}}) << "E"
            << "ToggleOnAirPlayback / LoadEdit : Space";
    }
    void loadReadsTheStoredBindings() {
        QFETCH(QVariant, value);
        QFETCH(QString, loadEdit);
        QFETCH(QString, warning);
        // A new file name for each row keeps the values of earlier rows out of this one.
        const QString path = tavrin::test::scratchDirectory() + QStringLiteral("/")
                             + QUuid::createUuid().toString(QUuid::WithoutBraces) + ".ini";
        {
            // The inner block destroys the writer, and QSettings saves pending changes at that
            // point, before the reader below opens the file.
            QSettings writer(path, QSettings::IniFormat);
            // The row "missing" carries an invalid variant; writing nothing leaves the key absent
            // from the file.
            if (value.isValid())
                writer.setValue("shortcuts/bindings", value);
        }
        // The log is shared by the rows of this test. A random marker written just before load
        // separates its warnings from older ones.
        const QString marker = QUuid::createUuid().toString();
        tavrin::writeApplicationLog("INFO", "TEST", marker);
        const QSettings settings(path, QSettings::IniFormat);
        const QJsonObject bindings = ss::load(settings);
        QCOMPARE(bindings.value("LoadEdit").toArray(), texts({qPrintable(loadEdit)}));
        // Whatever was stored, the result has an entry for all 64 definitions.
        QCOMPARE(bindings.size(), 64);
        // A rejected or absent object must leave no trace, so the complete result is compared, not
        // just LoadEdit.
        if (!warning.isEmpty() || loadEdit == QLatin1String("E"))
            QCOMPARE(bindings, ss::defaults());

        QStringList warnings;
        bool seen = false;
        // Log lines are JSON records. Those up to the marker are passed over; after it, records
        // from the source SHORTCUTS are collected and must have the level WARN.
        for (const QString& line : tavrin::applicationLogSnapshot()) {
            const QJsonObject record = QJsonDocument::fromJson(line.toUtf8()).object();
            const QString message = record.value("message").toString();
            if (seen && record.value("source").toString() == QLatin1String("SHORTCUTS")) {
                QCOMPARE(record.value("level").toString(), QStringLiteral("WARN"));
                warnings << message;
            }
            // Once set, it stays set for the rest of the walk.
            seen = seen || message == marker;
        }
        if (warning.isEmpty()) {
            QVERIFY(warnings.isEmpty());
        } else {
            // One rejected object gives one warning, with the error text in parentheses inside the
            // message.
            QCOMPARE(warnings.size(), 1);
            QVERIFY2(warnings.first().contains("(" + warning + ")"), qPrintable(warnings.first()));
        }
    }
};

// The class is defined in a source file rather than a header, so its moc output has to be included
// below it.
TAVRIN_TEST(TestShortcutSettings)
#include "tst_shortcut_settings.moc"
