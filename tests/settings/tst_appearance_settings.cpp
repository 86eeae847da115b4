#include "common/tavrin_test.h"
#include "frame/controller_skin.h"
#include "frame/ui_scale.h"
#include "frame/ui_text.h"
#include "settings/appearance_settings.h"
#include "settings/controller_settings_dialog.h"
#include "settings_test_support.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QSlider>
#include <QTimer>

#include <memory>

using tavrin::ControllerSettingsDialog;

namespace {

std::unique_ptr<ControllerSettingsDialog> makeDialog() {
    return std::make_unique<ControllerSettingsDialog>(nullptr, nullptr, nullptr, nullptr, nullptr);
}

template <typename T>
T* child(QWidget& parent, const char* name) {
    T* found = parent.findChild<T*>(name);
    if (!found)
        qFatal("no child %s", name);
    return found;
}

// The page's rest timer: the one single-shot timer of 150 ms.
QTimer* restTimer(QWidget& dialog) {
    for (QTimer* timer : child<QWidget>(dialog, "appearanceSettingsPage")->findChildren<QTimer*>())
        if (timer->isSingleShot() && timer->interval() == 150)
            return timer;
    qFatal("no rest timer");
    return nullptr;
}

QVariant storedTextSize() {
    const QSettings settings(qApp->property("tavrin.settingsFile").toString(),
                             QSettings::IniFormat);
    return settings.value("accessibility/textSize");
}

}  // namespace

class TestAppearanceSettings : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void skinNotOfferedStartsOnTheFirstEntry();
    void applyStoresTheSkinAndNamesIt();
    void releasedSliderSavesOnceAndScalesTheFont();
    void sliderMovedBackBeforeRestWritesNothing();
    void unwritableFileRestoresTheSlider();
    void unwritableChild();
    void playerBackgroundColour_data();
    void playerBackgroundColour();

private:
    std::unique_ptr<tavrin::UiLanguageManager> language_;
    QFont font_;
};

void TestAppearanceSettings::initTestCase() {
    settingstest::inUnwritableChild();
    language_ = settingstest::englishTexts();
    font_ = QApplication::font();
}

void TestAppearanceSettings::init() {
    if (qEnvironmentVariableIsEmpty(settingstest::kChildVariable))
        settingstest::freshSettingsFile(QTest::currentTestFunction());
    QFont font = font_;
    font.setPointSizeF(13);
    QApplication::setFont(font);
    tavrin::setUiTextSize(0);
}

void TestAppearanceSettings::cleanup() {
    tavrin::setUiTextSize(0);
    QApplication::setFont(font_);
}

void TestAppearanceSettings::skinNotOfferedStartsOnTheFirstEntry() {
    auto dialog = makeDialog();
    auto* skins = child<QComboBox>(*dialog, "controllerSkinComboBox");
    QCOMPARE(skins->count(), tavrin::availableControllerSkins().size());
    QCOMPARE(tavrin::currentControllerSkinKey(), QString("hardware"));
    QCOMPARE(skins->currentData().toString(), QString("hardware"));
    // Each skin by its name, with the key the settings file stores.
    const QList<QPair<QString, QString>> offered{{"Studio Hardware", "hardware"},
                                                 {"Material Dark", "material-dark"},
                                                 {"Tavrin Classic", "tavrin-clasic"}};
    for (int row = 0; row < offered.size(); ++row) {
        QCOMPARE(skins->itemText(row), offered[row].first);
        QCOMPARE(skins->itemData(row).toString(), offered[row].second);
    }
    QCOMPARE(child<QLabel>(*dialog, "appliedSkinLabel")->text(),
             QString("Current skin: Studio Hardware"));
    QVERIFY(child<QWidget>(*dialog, "appearanceSettingsScroll"));
    // The skin in use is no longer offered: the selector shows the first entry.
    skins->removeItem(0);
    skins->setCurrentIndex(1);
    child<tavrin::AppearanceSettingsPage>(*dialog, "appearanceSettingsPage")->reload();
    QCOMPARE(skins->currentIndex(), 0);
    QCOMPARE(skins->currentData().toString(), QString("material-dark"));
}

void TestAppearanceSettings::applyStoresTheSkinAndNamesIt() {
    auto dialog = makeDialog();
    auto* skins = child<QComboBox>(*dialog, "controllerSkinComboBox");
    skins->setCurrentIndex(skins->findData("material-dark"));
    // Choosing alone changes nothing.
    QVERIFY(tavrin::currentControllerSkinKey() != "material-dark");
    child<QPushButton>(*dialog, "applySkinButton")->click();
    QCOMPARE(tavrin::currentControllerSkinKey(), QString("material-dark"));
    QCOMPARE(tavrin::configuredControllerSkinKey(), QString("material-dark"));
    auto* status = child<QLabel>(*dialog, "appliedSkinLabel");
    QCOMPARE(status->text(), QString("Current skin: Material Dark"));
    QCOMPARE(status->property("error").toBool(), false);
    // A new dialog starts on the skin in use.
    auto second = makeDialog();
    QCOMPARE(child<QComboBox>(*second, "controllerSkinComboBox")->currentData().toString(),
             QString("material-dark"));
}

void TestAppearanceSettings::releasedSliderSavesOnceAndScalesTheFont() {
    auto dialog = makeDialog();
    auto* page = child<tavrin::AppearanceSettingsPage>(*dialog, "appearanceSettingsPage");
    QList<int> applied;
    page->setTextSizeHandler([&](int step) {
        applied.append(step);
        dialog->applyTextSize(step);
    });
    auto* slider = child<QSlider>(*dialog, "uiTextSizeSlider");
    QSignalSpy fired(restTimer(*dialog), &QTimer::timeout);
    slider->setSliderDown(true);
    slider->setValue(1);
    slider->setValue(2);
    QVERIFY(!restTimer(*dialog)->isActive());  // never while dragging
    slider->setSliderDown(false);
    QVERIFY(fired.wait());
    QCOMPARE(applied, QList<int>{2});
    QCOMPARE(storedTextSize(), QVariant(2));
    QCOMPARE(tavrin::uiTextSize(), 2);
    QCOMPARE(QApplication::font().pointSizeF(), 18.2);
    QCOMPARE(QApplication::font("QMenu").pointSizeF(), 18.2);
}

void TestAppearanceSettings::sliderMovedBackBeforeRestWritesNothing() {
    auto dialog = makeDialog();
    auto* slider = child<QSlider>(*dialog, "uiTextSizeSlider");
    QSignalSpy fired(restTimer(*dialog), &QTimer::timeout);
    slider->setValue(2);
    slider->setValue(0);
    QVERIFY(fired.wait());
    QCOMPARE(fired.count(), 1);
    QVERIFY(!storedTextSize().isValid());
    QCOMPARE(tavrin::uiTextSize(), 0);
    QCOMPARE(QApplication::font().pointSizeF(), 13.0);
}

void TestAppearanceSettings::unwritableFileRestoresTheSlider() {
    QString log;
    QVERIFY2(settingstest::runUnwritable("appearance_settings", "unwritableChild",
                                         {{"accessibility/textSize", 0}}, &log)
                 == 0,
             qPrintable(log));
}

void TestAppearanceSettings::unwritableChild() {
    if (!settingstest::inUnwritableChild())
        QSKIP("runs as the unprivileged child of unwritableFileRestoresTheSlider");
    auto dialog = makeDialog();
    auto* slider = child<QSlider>(*dialog, "uiTextSizeSlider");
    QSignalSpy fired(restTimer(*dialog), &QTimer::timeout);
    slider->setValue(2);
    QVERIFY(fired.wait());
    QCOMPARE(slider->value(), 0);
    QCOMPARE(tavrin::uiTextSize(), 0);
    QCOMPARE(QApplication::font().pointSizeF(), 13.0);
    auto* status = child<QLabel>(*dialog, "uiTextSizeStatusLabel");
    // The system's reason stands beside the message.
    QCOMPARE(status->text(), tavrin::uiText("settings.accessibility.save_failed")
                                 + QStringLiteral(" Reason: Permission denied"));
    QCOMPARE(status->property("error").toBool(), true);
    QCOMPARE(storedTextSize(), QVariant(0));
}

void TestAppearanceSettings::playerBackgroundColour_data() {
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<QColor>("expected");
    QTest::newRow("absent") << QVariant() << QColor(Qt::black);
    QTest::newRow("empty") << QVariant("") << QColor(Qt::black);
    QTest::newRow("unparsable") << QVariant("zz") << QColor(Qt::black);
    QTest::newRow("with alpha") << QVariant("#80123456") << QColor(0x12, 0x34, 0x56);
    QTest::newRow("plain") << QVariant("#ff8800") << QColor(0xff, 0x88, 0x00);
}

void TestAppearanceSettings::playerBackgroundColour() {
    QFETCH(QVariant, stored);
    QFETCH(QColor, expected);
    if (stored.isValid()) {
        QSettings settings(qApp->property("tavrin.settingsFile").toString(), QSettings::IniFormat);
        settings.setValue("player/backgroundColor", stored);
    }
    const QColor colour = ControllerSettingsDialog::savedPlayerBackgroundColor();
    QCOMPARE(colour, expected);
    QCOMPARE(colour.alpha(), 255);
}

TAVRIN_TEST(TestAppearanceSettings)
#include "tst_appearance_settings.moc"
