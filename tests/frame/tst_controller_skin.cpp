#include "common/tavrin_test.h"
#include "frame/controller_skin.h"
#include "frame/ui_scale.h"

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QPalette>
#include <QRegularExpression>
#include <QSet>
#include <QSettings>
#include <QScopeGuard>
#include <QStyle>
#include <QTranslator>

// Resource initialisers of the compiled-in skin sheets: unregistering them makes a sheet
// unreadable, as a broken build or bundle would.
int qInitResources_tavrin_controller_skins();
int qCleanupResources_tavrin_controller_skins();

namespace {

const QString kSkinRoot = QStringLiteral(":/tavrin/apps/desktop/skins/");

QStringList& capturedMessages() {
    static QStringList messages;
    return messages;
}

void captureMessage(QtMsgType, const QMessageLogContext&, const QString& message) {
    capturedMessages().append(message);
}

QString readResource(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return QString();
    return QString::fromUtf8(file.readAll());
}

QApplication& application() {
    return *qobject_cast<QApplication*>(QCoreApplication::instance());
}

struct AppliedState {
    QVariant key;
    QVariant hardwareEffects;
    QVariant unscaledSheet;
    QString styleSheet;
    QPalette palette;
    QString currentKey;
};

AppliedState appliedState() {
    return {qApp->property("controllerSkinKey"),
            qApp->property("controllerSkinUsesHardwareEffects"),
            qApp->property("controllerUnscaledStyleSheet"),
            qApp->styleSheet(),
            QApplication::palette(),
            tavrin::currentControllerSkinKey()};
}

void compareStates(const AppliedState& actual, const AppliedState& expected) {
    QCOMPARE(actual.key, expected.key);
    QCOMPARE(actual.hardwareEffects, expected.hardwareEffects);
    QCOMPARE(actual.unscaledSheet, expected.unscaledSheet);
    QCOMPARE(actual.styleSheet, expected.styleSheet);
    QVERIFY(actual.palette == expected.palette);
    QCOMPARE(actual.currentKey, expected.currentKey);
}

// Selector text of every rule of a sheet, comments removed.
QStringList selectorsOf(QString sheet) {
    static const QRegularExpression comment(QStringLiteral("/\\*.*?\\*/"),
                                            QRegularExpression::DotMatchesEverythingOption);
    sheet.remove(comment);
    QStringList selectors;
    static const QRegularExpression rule(QStringLiteral("([^{}]+)\\{[^{}]*\\}"));
    for (auto it = rule.globalMatch(sheet); it.hasNext();)
        selectors.append(it.next().captured(1).trimmed());
    return selectors;
}

}  // namespace

class TestControllerSkin : public QObject {
    Q_OBJECT

    QString settingsFile;

private Q_SLOTS:
    void initTestCase() {
        settingsFile = tavrin::test::scratchDirectory() + QStringLiteral("/user.ini");
        qApp->setProperty("tavrin.settingsFile", settingsFile);
    }

    void init() {
        QFile::remove(settingsFile);
        qApp->setProperty("tavrin.settingsFile", settingsFile);
    }

    // Must run first: nothing has been applied in this process yet.
    void beforeAnyApply() {
        QCOMPARE(tavrin::currentControllerSkinKey(), QStringLiteral("hardware"));
        QVERIFY(tavrin::currentControllerSkinUsesHardwareEffects());
        QVERIFY(!qApp->property("controllerSkinKey").isValid());
        QVERIFY(!qApp->property("controllerUnscaledStyleSheet").isValid());
        QVERIFY(qApp->styleSheet().isEmpty());
    }

    void skinTable() {
        const QList<tavrin::ControllerSkinDefinition>& skins = tavrin::availableControllerSkins();
        QCOMPARE(skins.size(), 3);
        struct Row {
            const char* key;
            const char* name;
            QStringList sheets;
            bool effects;
            tavrin::ControllerSkinPalette palette;
        };
        const QString material = kSkinRoot + QStringLiteral("material-dark/controller.qss");
        const Row rows[] = {
            {"hardware",
             "Studio Hardware",
             {kSkinRoot + QStringLiteral("hardware/controller.qss")},
             true,
             tavrin::ControllerSkinPalette::Base},
            {"material-dark",
             "Material Dark",
             {material},
             false,
             tavrin::ControllerSkinPalette::MaterialDark},
            {"tavrin-clasic",
             "Tavrin Classic",
             {material, kSkinRoot + QStringLiteral("tavrin-clasic/controller.qss")},
             false,
             tavrin::ControllerSkinPalette::Classic},
        };
        for (int i = 0; i < 3; ++i) {
            QCOMPARE(skins[i].key, QLatin1String(rows[i].key));
            QCOMPARE(skins[i].displayName, QLatin1String(rows[i].name));
            QCOMPARE(skins[i].styleSheets, rows[i].sheets);
            QCOMPARE(skins[i].hardwareEffects, rows[i].effects);
            QCOMPARE(skins[i].palette, rows[i].palette);
            QCOMPARE(tavrin::controllerSkinDefinition(skins[i].key), &skins[i]);
            // The catalogue holds the English names under the display text ids.
            QCOMPARE(tavrin::controllerSkinDisplayText(skins[i]), QLatin1String(rows[i].name));
            for (const QString& sheet : skins[i].styleSheets)
                QVERIFY2(!readResource(sheet).isEmpty(), qPrintable(sheet));
        }
        QCOMPARE(tavrin::defaultControllerSkinKey(), QStringLiteral("hardware"));
        QCOMPARE(tavrin::controllerSkinDefinition(u"Hardware"), nullptr);
        QCOMPARE(tavrin::controllerSkinDefinition(u""), nullptr);
        QVERIFY(!readResource(QStringLiteral(":/tavrin/apps/desktop/settings.qss")).isEmpty());
    }

    void palettes_data() {
        QTest::addColumn<int>("variant");
        QTest::addColumn<int>("group");
        QTest::addColumn<int>("role");
        QTest::addColumn<QString>("colour");
        const int material = int(tavrin::ControllerSkinPalette::MaterialDark);
        const int classic = int(tavrin::ControllerSkinPalette::Classic);
        QTest::newRow("material window")
            << material << int(QPalette::Active) << int(QPalette::Window) << "#111318";
        QTest::newRow("material inactive placeholder")
            << material << int(QPalette::Inactive) << int(QPalette::PlaceholderText) << "#8e9099";
        QTest::newRow("material disabled highlight")
            << material << int(QPalette::Disabled) << int(QPalette::Highlight) << "#34363d";
        QTest::newRow("material disabled link stays from all")
            << material << int(QPalette::Disabled) << int(QPalette::Link) << "#a8c7fa";
        QTest::newRow("classic button")
            << classic << int(QPalette::Active) << int(QPalette::Button) << "#d9d9d9";
        QTest::newRow("classic button text")
            << classic << int(QPalette::Inactive) << int(QPalette::ButtonText) << "#141414";
        QTest::newRow("classic disabled button text")
            << classic << int(QPalette::Disabled) << int(QPalette::ButtonText) << "#b0b0b0";
        QTest::newRow("classic disabled base")
            << classic << int(QPalette::Disabled) << int(QPalette::Base) << "#2e2e2e";
        QTest::newRow("classic link visited")
            << classic << int(QPalette::Active) << int(QPalette::LinkVisited) << "#d2724b";
    }
    void palettes() {
        QFETCH(int, variant);
        QFETCH(int, group);
        QFETCH(int, role);
        QFETCH(QString, colour);
        const QPalette palette = tavrin::controllerSkinPalette(
            application(), static_cast<tavrin::ControllerSkinPalette>(variant));
        QCOMPARE(palette.color(QPalette::ColorGroup(group), QPalette::ColorRole(role)).name(),
                 colour);
    }

    void unlistedRolesAndVariantsKeepTheBasePalette() {
        const QPalette base =
            tavrin::controllerSkinPalette(application(), tavrin::ControllerSkinPalette::Base);
        const QPalette classic =
            tavrin::controllerSkinPalette(application(), tavrin::ControllerSkinPalette::Classic);
        QCOMPARE(classic.color(QPalette::Active, QPalette::ToolTipText).name(),
                 QStringLiteral("#ffffff"));
        // Disabled roles outside the disabled rows take the value set for all groups.
        QCOMPARE(classic.color(QPalette::Disabled, QPalette::Window).name(),
                 QStringLiteral("#292828"));
        QCOMPARE(classic.color(QPalette::Disabled, QPalette::Link).name(),
                 QStringLiteral("#66cd66"));
        QVERIFY(tavrin::controllerSkinPalette(application(),
                                              static_cast<tavrin::ControllerSkinPalette>(7))
                == base);
    }

    void configuredKey_data() {
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<QString>("key");
        QTest::newRow("missing") << QVariant() << "hardware";
        QTest::newRow("material-dark")
            << QVariant(QStringLiteral("material-dark")) << "material-dark";
        QTest::newRow("classic") << QVariant(QStringLiteral("tavrin-clasic")) << "tavrin-clasic";
        QTest::newRow("other letter case")
            << QVariant(QStringLiteral("Material-Dark")) << "hardware";
        QTest::newRow("unknown word") << QVariant(QStringLiteral("neon")) << "hardware";
        QTest::newRow("empty") << QVariant(QString()) << "hardware";
    }
    void configuredKey() {
        QFETCH(QVariant, stored);
        QFETCH(QString, key);
        if (stored.isValid()) {
            QSettings settings(settingsFile, QSettings::IniFormat);
            settings.setValue(QStringLiteral("appearance/controllerSkin"), stored);
        }
        QCOMPARE(tavrin::configuredControllerSkinKey(), key);
    }

    void applyJoinsSheetsLogsSourcesAndSetsProperties_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QStringList>("folders");
        QTest::addColumn<bool>("effects");
        QTest::newRow("hardware") << "hardware" << QStringList{"hardware"} << true;
        QTest::newRow("material-dark") << "material-dark" << QStringList{"material-dark"} << false;
        QTest::newRow("tavrin-clasic")
            << "tavrin-clasic" << QStringList{"material-dark", "tavrin-clasic"} << false;
    }
    void applyJoinsSheetsLogsSourcesAndSetsProperties() {
        QFETCH(QString, key);
        QFETCH(QStringList, folders);
        QFETCH(bool, effects);
        tavrin::setUiScale(0.8);
        tavrin::setUiTextSize(1);
        QStringList sheets;
        QStringList expectedLines;
        for (const QString& folder : folders) {
            const QString path = kSkinRoot + folder + QStringLiteral("/controller.qss");
            sheets.append(readResource(path));
            expectedLines.append(QStringLiteral("READ_SOURCE skin ") + path
                                 + QStringLiteral(" opened= true"));
        }
        const QString joined = sheets.join(QLatin1Char('\n'));

        capturedMessages().clear();
        const QtMessageHandler previous = qInstallMessageHandler(captureMessage);
        QString error = QStringLiteral("stale");
        const bool applied = tavrin::applyControllerSkin(application(), key, &error);
        qInstallMessageHandler(previous);
        tavrin::setUiScale(1.0);
        tavrin::setUiTextSize(0);

        QVERIFY(applied);
        QVERIFY(error.isEmpty());
        QCOMPARE(capturedMessages().filter(QStringLiteral("READ_SOURCE skin")), expectedLines);
        QCOMPARE(qApp->property("controllerSkinKey").toString(), key);
        QCOMPARE(qApp->property("controllerSkinUsesHardwareEffects").toBool(), effects);
        QCOMPARE(qApp->property("controllerUnscaledStyleSheet").toString(), joined);
        tavrin::setUiScale(0.8);
        tavrin::setUiTextSize(1);
        const QString scaled = tavrin::scaledStyleSheet(joined);
        tavrin::setUiScale(1.0);
        tavrin::setUiTextSize(0);
        QCOMPARE(qApp->styleSheet(), scaled);
        QVERIFY(qApp->styleSheet() != joined);
        QCOMPARE(tavrin::currentControllerSkinKey(), key);
        QCOMPARE(tavrin::currentControllerSkinUsesHardwareEffects(), effects);
    }

    void switchingBackRestoresThePlatformPalette() {
        QVERIFY(tavrin::applyControllerSkin(application(), u"hardware"));
        const QPalette platform =
            tavrin::controllerSkinPalette(application(), tavrin::ControllerSkinPalette::Base);
        QVERIFY(QApplication::palette() == platform);
        const QPalette classicDialogs =
            tavrin::controllerSkinPalette(application(), tavrin::ControllerSkinPalette::Classic);

        for (const char* key : {"material-dark", "tavrin-clasic", "material-dark"}) {
            QVERIFY(tavrin::applyControllerSkin(application(), QString::fromLatin1(key)));
            QVERIFY(QApplication::palette() != platform);
            // Dialogs take the same classic palette whatever skin is applied.
            QVERIFY(
                tavrin::controllerSkinPalette(application(), tavrin::ControllerSkinPalette::Classic)
                == classicDialogs);
        }
        QCOMPARE(QApplication::palette().color(QPalette::Window).name(), QStringLiteral("#111318"));
        QVERIFY(tavrin::applyControllerSkin(application(), u"hardware"));
        QVERIFY(QApplication::palette() == platform);
    }

    void unknownKeyChangesNothing_data() {
        QTest::addColumn<QString>("key");
        QTest::newRow("other case") << "Material-Dark";
        QTest::newRow("empty") << "";
        QTest::newRow("word") << "neon";
    }
    void unknownKeyChangesNothing() {
        QFETCH(QString, key);
        QVERIFY(tavrin::applyControllerSkin(application(), u"material-dark"));
        const AppliedState before = appliedState();
        QString error;
        QVERIFY(!tavrin::applyControllerSkin(application(), key, &error));
        QCOMPARE(error, QStringLiteral("Unknown Controller skin: ") + key);
        compareStates(appliedState(), before);
        QVERIFY(!tavrin::applyControllerSkin(application(), key));  // no error text wanted
    }

    void unreadableSheetKeepsThePreviousSkin() {
        QVERIFY(tavrin::applyControllerSkin(application(), u"hardware"));
        const AppliedState before = appliedState();
        capturedMessages().clear();
        const QtMessageHandler previous = qInstallMessageHandler(captureMessage);
        qCleanupResources_tavrin_controller_skins();
        QString error;
        const bool applied = tavrin::applyControllerSkin(application(), u"tavrin-clasic", &error);
        qInitResources_tavrin_controller_skins();
        qInstallMessageHandler(previous);

        QVERIFY(!applied);
        const QString path = kSkinRoot + QStringLiteral("material-dark/controller.qss");
        QCOMPARE(error,
                 QStringLiteral("Could not load Controller skin: tavrin-clasic (%1)").arg(path));
        QCOMPARE(capturedMessages().filter(QStringLiteral("READ_SOURCE skin")),
                 QStringList{QStringLiteral("READ_SOURCE skin ") + path
                             + QStringLiteral(" opened= false")});
        compareStates(appliedState(), before);
        QVERIFY(tavrin::currentControllerSkinUsesHardwareEffects());
    }

    void savePreference() {
        QString error = QStringLiteral("stale");
        QVERIFY(tavrin::saveControllerSkinPreference(u"tavrin-clasic", &error));
        QVERIFY(error.isEmpty());
        QCOMPARE(QSettings(settingsFile, QSettings::IniFormat)
                     .value(QStringLiteral("appearance/controllerSkin"))
                     .toString(),
                 QStringLiteral("tavrin-clasic"));
        QCOMPARE(tavrin::configuredControllerSkinKey(), QStringLiteral("tavrin-clasic"));

        QFile file(settingsFile);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray stored = file.readAll();
        file.close();
        QVERIFY(!tavrin::saveControllerSkinPreference(u"Tavrin-Clasic", &error));
        QCOMPARE(error, QStringLiteral("Unknown Controller skin: Tavrin-Clasic"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), stored);
    }

    void unwritableSettingsFileIsReported() {
        // A settings path below a plain file cannot be written, not even by the superuser.
        const QString blocker = tavrin::test::scratchDirectory() + QStringLiteral("/blocker");
        QFile file(blocker);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        qApp->setProperty("tavrin.settingsFile", blocker + QStringLiteral("/user.ini"));
        QTranslator english;
        QVERIFY(english.load(QStringLiteral(":/i18n/tavrin_en.qm")));
        QCoreApplication::installTranslator(&english);
        const auto uninstall = qScopeGuard([&] { QCoreApplication::removeTranslator(&english); });
        QString error;
        QVERIFY(!tavrin::saveControllerSkinPreference(u"material-dark", &error));
        QCOMPARE(error,
                 QStringLiteral("Could not save the Controller skin setting. Reason: Not a directory"));
    }

    void statePropertyChangeRepolishes() {
        QVERIFY(tavrin::applyControllerSkin(application(), u"material-dark"));
        QWidget strip;
        strip.setObjectName(QStringLiteral("systemLoadWidget"));
        auto* figure = new QLabel(QStringLiteral("CPU 12.0%"), &strip);
        tavrin::setControllerSkinProperty(figure, "loadWarning", false);
        strip.ensurePolished();
        figure->ensurePolished();
        const QColor normal = figure->palette().color(QPalette::WindowText);
        QCOMPARE(normal.name(), QStringLiteral("#8e9099"));

        tavrin::setControllerSkinProperty(figure, "loadWarning", true);
        QCOMPARE(figure->property("loadWarning"), QVariant(true));
        QCOMPARE(figure->palette().color(QPalette::WindowText).name(), QStringLiteral("#f2b8b5"));
        tavrin::setControllerSkinProperty(figure, "loadWarning", false);
        QCOMPARE(figure->palette().color(QPalette::WindowText), normal);

        // A rule on a parent's property reaches the children when the parent changes.
        QWidget bar;
        bar.setObjectName(QStringLiteral("userInfoBar"));
        auto* severity = new QLabel(QStringLiteral("ERROR"), &bar);
        severity->setObjectName(QStringLiteral("userInfoSeverityLabel"));
        bar.ensurePolished();
        severity->ensurePolished();
        bar.setProperty("severity", QStringLiteral("error"));
        bar.style()->unpolish(&bar);
        bar.style()->polish(&bar);
        bar.style()->unpolish(severity);
        bar.style()->polish(severity);
        QCOMPARE(severity->palette().color(QPalette::WindowText).name(), QStringLiteral("#f2b8b5"));
    }

    void everyImageOfTheSheetsIsCompiledIn() {
        static const QRegularExpression url(QStringLiteral("url\\(([^)]+)\\)"));
        QStringList images;
        for (const char* folder : {"hardware", "material-dark", "tavrin-clasic"}) {
            const QString sheet =
                readResource(kSkinRoot + QLatin1String(folder) + QStringLiteral("/controller.qss"));
            for (auto it = url.globalMatch(sheet); it.hasNext();)
                images.append(it.next().captured(1).trimmed());
        }
        QVERIFY(images.contains(kSkinRoot + QStringLiteral("hardware/controller_walnut_trim.svg")));
        QVERIFY(images.contains(kSkinRoot + QStringLiteral("material-dark/check.svg")));
        QVERIFY(images.contains(kSkinRoot + QStringLiteral("material-dark/chevron_down.svg")));
        for (const QString& image : std::as_const(images)) {
            QVERIFY2(image.startsWith(kSkinRoot), qPrintable(image));
            QVERIFY2(!QImage(image).isNull(), qPrintable(image));
        }
        // The classic sheet draws with the images of the sheet it builds on only.
        QVERIFY(!readResource(kSkinRoot + QStringLiteral("tavrin-clasic/controller.qss"))
                     .contains(QStringLiteral("url(")));
    }

    // Typo guard: every object name and property a sheet selects on must be one that a widget
    // of the program sets, or one of the panels still to be built.
    void sheetsSelectOnlyKnownNames() {
        // Names the sheets style for panels and windows that are not built yet. Remove a name
        // once its widget sets it; the test then finds it in the sources.
        static const QSet<QString> notBuiltYet = {
            // object names
            "aboutCopyright", "aboutFooter", "aboutHero", "aboutProductName", "aboutStatus",
            "aboutWindow", "controllerWindow", "programVideoWindow", "systemLoadWidget",
            "userInfoBar", "userInfoMessageLabel", "userInfoSeverityLabel", "userInfoSourceLabel",
            // state properties
            "loadWarning", "severity",
            // marker properties
            "aboutLink",
            // settings dialog: roles still to be built
            "card"};

        QSet<QString> setBySources;
        static const QRegularExpression setters(QStringLiteral(
            "(?:setObjectName\\s*\\(|setProperty\\s*\\(|setControllerSkinProperty\\s*\\([^,]+,"
            "|setSettingsRole\\s*\\([^,]+,)"
            "\\s*(?:QStringLiteral\\s*\\(|QLatin1String\\s*\\(|u8?)?\\s*\"(\\w+)\""));
        QDirIterator sources(tavrin::test::sourceRoot() + QStringLiteral("/apps/desktop"),
                             {QStringLiteral("*.cpp"), QStringLiteral("*.h")}, QDir::Files,
                             QDirIterator::Subdirectories);
        while (sources.hasNext()) {
            QFile file(sources.next());
            QVERIFY(file.open(QIODevice::ReadOnly));
            const QString text = QString::fromUtf8(file.readAll());
            for (auto it = setters.globalMatch(text); it.hasNext();)
                setBySources.insert(it.next().captured(1));
        }

        static const QRegularExpression objectName(QStringLiteral("#(\\w+)"));
        static const QRegularExpression property(
            QStringLiteral("\\[\\s*(\\w+)\\s*=\\s*\"([^\"]*)\"\\s*\\]"));
        int names = 0;
        QStringList sheets;
        for (const char* folder : {"hardware", "material-dark", "tavrin-clasic"})
            sheets.append(kSkinRoot + QLatin1String(folder) + QStringLiteral("/controller.qss"));
        sheets.append(QStringLiteral(":/tavrin/apps/desktop/settings.qss"));
        for (const QString& path : std::as_const(sheets)) {
            const QStringList selectors = selectorsOf(readResource(path));
            QVERIFY2(selectors.size() > 20, qPrintable(path));
            for (const QString& selector : selectors) {
                QStringList used;
                for (auto it = objectName.globalMatch(selector); it.hasNext();)
                    used.append(it.next().captured(1));
                for (auto it = property.globalMatch(selector); it.hasNext();) {
                    const QRegularExpressionMatch match = it.next();
                    used.append(match.captured(1));
                    const QString value = match.captured(2);
                    if (match.captured(1) == QLatin1String("severity"))
                        QVERIFY2(QStringList({"success", "warning", "error"}).contains(value),
                                 qPrintable(selector));
                    else if (match.captured(1) == QLatin1String("settingsRole"))
                        used.append(value);  // a role some page sets
                    else if (match.captured(1) == QLatin1String("enabled"))
                        QVERIFY2(value == QLatin1String("false"), qPrintable(selector));
                    else
                        QVERIFY2(value == QLatin1String("true"), qPrintable(selector));
                }
                for (const QString& name : std::as_const(used)) {
                    ++names;
                    QVERIFY2(setBySources.contains(name) || notBuiltYet.contains(name),
                             qPrintable(QStringLiteral("%1 in %2: no widget sets \"%3\"")
                                            .arg(selector, path, name)));
                }
            }
        }
        QVERIFY(names > 0);
    }
};

TAVRIN_TEST(TestControllerSkin)
#include "tst_controller_skin.moc"
