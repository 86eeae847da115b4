#include "common/tavrin_test.h"
#include "common/xdotool.h"
#include "frame/ui_language_manager.h"
#include "settings/controller_settings_dialog.h"
#include "settings_test_support.h"

#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QComboBox>
#include <QFile>
#include <QListWidget>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <memory>

using tavrin::ControllerSettingsDialog;
using tavrin::test::xdotool;

// The settings dialog on the test's X server, the wheel turned over its controls with xdotool
// as an operator's mouse would: an unfocused control passes the wheel to the page.
class TestSettingsWheel : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void wheelOverUnfocusedControlsChangesNoSetting_data();
    void wheelOverUnfocusedControlsChangesNoSetting();
    void wheelScrollsTheVideoOutputPageOverTheGpuChoice();
    void wheelChangesAFocusedComboBox();

private:
    std::unique_ptr<tavrin::UiLanguageManager> language_;
    QString file_;
};

namespace {

// The pointer to the middle of `widget`, then notches of the wheel in turn: positive away from
// the operator (up), negative toward (down). One call: a move with --sync to where the pointer
// already is waits for motion that never comes.
bool wheelOver(QWidget* widget, const QList<int>& notches) {
    const QPoint centre = widget->mapToGlobal(widget->rect().center());
    QStringList arguments{"mousemove", "--sync", QString::number(centre.x()),
                          QString::number(centre.y())};
    for (const int turn : notches)
        arguments << QStringList{"click",   "--repeat", QString::number(std::abs(turn)),
                                 "--delay", "30",       turn > 0 ? "4" : "5"};
    if (!xdotool(arguments))
        return false;
    // The server hands the clicks on in its own time.
    QTest::qWait(150);
    return true;
}

bool changesWithWheel(QWidget* widget) {
    return qobject_cast<QComboBox*>(widget) || qobject_cast<QAbstractSpinBox*>(widget)
           || (qobject_cast<QAbstractSlider*>(widget) && !qobject_cast<QScrollBar*>(widget));
}

QString valueOf(QWidget* widget) {
    if (auto* box = qobject_cast<QComboBox*>(widget))
        return QString::number(box->currentIndex()) + ' ' + box->currentText();
    if (auto* spin = qobject_cast<QAbstractSpinBox*>(widget))
        return spin->text();
    return QString::number(static_cast<QAbstractSlider*>(widget)->value());
}

QByteArray settingsFileContent(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The dialog as the controller hosts it: the main window's video output controls join the GPU
// card in a scroll area; a tall stand-in takes their place here, so the page scrolls.
std::unique_ptr<ControllerSettingsDialog> shownDialog() {
    auto dialog =
        std::make_unique<ControllerSettingsDialog>(nullptr, nullptr, nullptr, nullptr, nullptr);
    auto* controls = new QWidget;
    auto* layout = new QVBoxLayout(controls);
    auto* standIn = new QWidget(controls);
    standIn->setObjectName("videoOutputStandIn");
    standIn->setMinimumHeight(900);
    layout->addWidget(standIn);
    dialog->addVideoOutputControls(controls);
    dialog->move(0, 0);
    dialog->show();
    if (!QTest::qWaitForWindowExposed(dialog.get()))
        return nullptr;
    return dialog;
}

void showPage(ControllerSettingsDialog& dialog, const QString& key) {
    auto* list = dialog.findChild<QListWidget*>("settingsNavigationList");
    list->setCurrentRow(dialog.navigationRow(key));
    list->setFocus();
    QTest::qWait(100);
}

QWidget* currentPage(ControllerSettingsDialog& dialog) {
    return dialog.findChild<QStackedWidget*>()->currentWidget();
}

// The controls of the page shown that change with the wheel and that the operator can reach.
QList<QWidget*> wheelControlsOf(ControllerSettingsDialog& dialog) {
    QList<QWidget*> controls;
    for (QWidget* widget : currentPage(dialog)->findChildren<QWidget*>()) {
        if (changesWithWheel(widget) && widget->isVisibleTo(&dialog) && widget->isEnabled())
            controls << widget;
    }
    return controls;
}

}  // namespace

void TestSettingsWheel::initTestCase() {
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        QFAIL("DISPLAY is not set; scripts/test starts Xvfb for these tests");
    language_ = settingstest::englishTexts();
}

void TestSettingsWheel::init() {
    file_ = settingstest::freshSettingsFile(QTest::currentTestFunction());
}

// Every page that holds such a control.
void TestSettingsWheel::wheelOverUnfocusedControlsChangesNoSetting_data() {
    QTest::addColumn<QString>("page");
    const auto dialog =
        std::make_unique<ControllerSettingsDialog>(nullptr, nullptr, nullptr, nullptr, nullptr);
    for (const QString& key : ControllerSettingsDialog::pageKeys()) {
        if (dialog->navigationRow(key) < 0)
            continue;
        showPage(*dialog, key);
        if (!wheelControlsOf(*dialog).isEmpty())
            QTest::newRow(qPrintable(key)) << key;
    }
}

// Each combo box, spin box and slider of the page that the operator can reach, two notches
// down and one up: the file and every control keep what they held.
void TestSettingsWheel::wheelOverUnfocusedControlsChangesNoSetting() {
    QFETCH(QString, page);
    const auto dialog = shownDialog();
    QVERIFY(dialog);
    showPage(*dialog, page);
    const QList<QWidget*> controls = wheelControlsOf(*dialog);
    QVERIFY(!controls.isEmpty());
    const QByteArray before = settingsFileContent(file_);
    QMap<QWidget*, QString> values;
    for (QWidget* control : controls)
        values.insert(control, valueOf(control));

    for (QWidget* control : controls) {
        const QString name = control->objectName();
        for (QWidget* up = control->parentWidget(); up; up = up->parentWidget()) {
            if (auto* area = qobject_cast<QScrollArea*>(up)) {
                area->ensureWidgetVisible(control);
                break;
            }
        }
        QTest::qWait(50);
        QVERIFY2(!control->hasFocus(), qPrintable(name));
        QVERIFY(wheelOver(control, {-2, 1}));
        for (auto it = values.cbegin(); it != values.cend(); ++it)
            QVERIFY2(
                valueOf(it.key()) == it.value(),
                qPrintable(QString("%1 changed from %2 to %3 under the wheel over %4")
                               .arg(it.key()->objectName(), it.value(), valueOf(it.key()), name)));
        QVERIFY2(!control->hasFocus(), qPrintable(name + " took the focus from the wheel"));
    }
    QCOMPARE(settingsFileContent(file_), before);
}

// The page under the GPU choice scrolls, as it does over an empty part of the page, and the
// choice stays.
void TestSettingsWheel::wheelScrollsTheVideoOutputPageOverTheGpuChoice() {
    const auto dialog = shownDialog();
    QVERIFY(dialog);
    showPage(*dialog, "video_output");
    auto* adapter = dialog->findChild<QComboBox*>("gpuAdapterComboBox");
    auto* scroll = dialog->findChild<QScrollArea*>("videoOutputSettingsScroll");
    QVERIFY(adapter && scroll);
    QVERIFY(adapter->count() >= 2);
    QScrollBar* bar = scroll->verticalScrollBar();
    QVERIFY(bar->maximum() > 0);
    bar->setValue(bar->maximum());
    scroll->ensureWidgetVisible(adapter);
    QTest::qWait(50);
    const int scrolled = bar->value();
    QVERIFY(scrolled > 0);
    const int index = adapter->currentIndex();
    const QByteArray before = settingsFileContent(file_);

    QVERIFY(wheelOver(adapter, {1}));
    QVERIFY2(bar->value() < scrolled, "the page did not scroll under the wheel");
    QCOMPARE(adapter->currentIndex(), index);
    QVERIFY(!adapter->hasFocus());
    QCOMPARE(settingsFileContent(file_), before);
}

// The operator's own choice: a combo box that has the keyboard takes the wheel as before.
void TestSettingsWheel::wheelChangesAFocusedComboBox() {
    const auto dialog = shownDialog();
    QVERIFY(dialog);
    showPage(*dialog, "playlist");
    auto* mode = dialog->findChild<QComboBox*>("playlistEditModeComboBox");
    QVERIFY(mode && mode->count() >= 2);
    mode->setCurrentIndex(0);
    mode->setFocus();
    QTRY_VERIFY(mode->hasFocus());
    QVERIFY(wheelOver(mode, {-1}));
    QCOMPARE(mode->currentIndex(), 1);
}

TAVRIN_TEST(TestSettingsWheel)
#include "tst_settings_wheel.moc"
