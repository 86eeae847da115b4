/*
 * Checks that the style sheet made for a dialog's object name affects that dialog alone. One test
 * inspects the selectors in the text, the other applies the sheet to two dialogs and compares the
 * button heights.
 */
#include "common/tavrin_test.h"
#include "settings/settings_style_sheet.h"

#include <QDialog>
#include <QPushButton>
#include <QRegularExpression>

class TestSettingsStyleSheet : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void scopedToTheGivenDialog();
    void styleReachesOnlyThatDialog();
};

void TestSettingsStyleSheet::scopedToTheGivenDialog() {
    const QString own = tavrin::settingsStyleSheet("controllerSettingsDialog");
    QVERIFY(!own.isEmpty());
    QVERIFY(own.contains("QDialog#controllerSettingsDialog"));

    const QString borrowed = tavrin::settingsStyleSheet("addonStartupDialog");
    QVERIFY(!borrowed.contains("controllerSettingsDialog"));
    // Equal counts show that the name is replaced throughout; one place with a fixed name would
    // make them differ.
    QCOMPARE(borrowed.count("QDialog#addonStartupDialog"),
             own.count("QDialog#controllerSettingsDialog"));
    // Every selector of the sheet is scoped to the dialog.
    static const QRegularExpression selectorList(R"((?:^|\})\s*([^{}]+)\{)");
    auto selectors = selectorList.globalMatch(borrowed);
    int count = 0;
    while (selectors.hasNext()) {
        // A rule "A, B {" is captured as "A, B " and split into two selectors, with the spaces
        // trimmed before the check.
        const QString list = selectors.next().captured(1);
        for (const QString& selector : list.split(',')) {
            QVERIFY2(selector.trimmed().startsWith("QDialog#addonStartupDialog"),
                     qPrintable(selector));
            ++count;
        }
    }
    // Without this, a sheet the pattern never matches would pass unchecked.
    QVERIFY(count > 0);
}

void TestSettingsStyleSheet::styleReachesOnlyThatDialog() {
    QDialog scoped;
    scoped.setObjectName("addonStartupDialog");
    auto* inside = new QPushButton("OK", &scoped);
    scoped.setStyleSheet(tavrin::settingsStyleSheet(scoped.objectName()));
    QDialog other;
    other.setObjectName("somethingElse");
    auto* outside = new QPushButton("OK", &other);
    // The sheet names another dialog on purpose, so none of its rules should match here.
    other.setStyleSheet(tavrin::settingsStyleSheet("addonStartupDialog"));
    // Neither dialog is shown, so the style must be applied explicitly before the size hints are
    // read.
    scoped.ensurePolished();
    inside->ensurePolished();
    other.ensurePolished();
    outside->ensurePolished();
    // The sheet gives push buttons a minimum height of 32 px, but only inside its dialog.
    QVERIFY(inside->minimumSizeHint().height() >= 32);
    QVERIFY(outside->minimumSizeHint().height() < 32);
}

TAVRIN_TEST(TestSettingsStyleSheet)
#include "tst_settings_style_sheet.moc"
