/*
 * Builds the real settings dialog with null collaborators and checks its navigation, lazy pages,
 * placement, translations, saving, reset and error display. A typical test gets a new settings
 * path from init(), seeds the file through a short-lived QSettings if needed, makes the dialog,
 * works its widgets by object name, and then compares widgets, signals and stored values. The
 * language manager is shared by the whole run, so a test that switches to Japanese has to switch
 * back to English. Save failures need two functions: unwritableFileShowsFailures starts a child
 * run, and unwritableChild does the checking inside it.
 */
#include "addons/addon_catalog.h"
#include "common/tavrin_test.h"
#include "frame/controller_settings_location.h"
#include "frame/ui_language_manager.h"
#include "frame/ui_scale.h"
#include "frame/ui_text.h"
#include "settings/controller_settings_dialog.h"
#include "settings_test_support.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QGroupBox>
#include <QLabel>
#include <QListWidget>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <memory>

using tavrin::ControllerSettingsDialog;

namespace {

// The five leading arguments are null, so the tests see the dialog without the objects a caller
// could pass in. The caller owns the result even when a parent is given: it must be destroyed
// before that parent, or both would delete it.
std::unique_ptr<ControllerSettingsDialog> makeDialog(QWidget* parent = nullptr) {
    return std::make_unique<ControllerSettingsDialog>(nullptr, nullptr, nullptr, nullptr, nullptr,
                                                      parent);
}

// Reads the page keys from the rows' Qt::UserRole data, top to bottom, so the result does not
// depend on the language of the labels.
QStringList rowKeys(ControllerSettingsDialog& dialog) {
    auto* list = dialog.findChild<QListWidget*>("settingsNavigationList");
    QStringList keys;
    for (int row = 0; row < list->count(); ++row)
        keys.append(list->item(row)->data(Qt::UserRole).toString());
    return keys;
}

template <typename T>
T* child(ControllerSettingsDialog& dialog, const char* name) {
    // QVERIFY cannot be used here because it returns without a value. A wrong object name
    // therefore ends the process through qFatal, and callers may use the pointer without testing
    // it.
    T* found = dialog.findChild<T*>(name);
    if (!found)
        qFatal("no child %s", name);
    return found;
}

// What a second process reads from the settings file.
QString readByPython(const QString& file, const QString& section, const QString& option) {
    QProcess python;
    // With optionxform=str the option name must match in case too; by default configparser
    // lower-cases names and would accept a key written in the wrong case. Switching interpolation
    // off keeps percent signs in values as they are. A missing section or option prints <absent>,
    // which equals neither "true" nor "false", so the comparing test fails.
    python.start("python3", {"-c",
                             "import configparser,sys\n"
                             "p=configparser.ConfigParser(interpolation=None)\n"
                             "p.optionxform=str\n"
                             "p.read(sys.argv[1])\n"
                             "print(p.get(sys.argv[2],sys.argv[3],fallback='<absent>'))",
                             file, section, option});
    // The output is read after the process has ended, with 30 seconds as the limit. If Python does
    // not start, the result is an empty string, which also fails the comparisons.
    python.waitForFinished(30000);
    return QString::fromUtf8(python.readAllStandardOutput()).trimmed();
}

// The keys that a reset has to remove. resetRemovesTableKeysAndReloads seeds all ten by hand, so a
// key added here should be seeded there too, or its removal is not really tested.
const char* const kTableKeys[] = {
    "playlist/editActivationMode",  "playlist/autoSelectNextItemAfterOnAir",
    "playlist/preferAudioAlbumArt", "onAir/toggleMode",
    "onAir/allowSameItemRetake",    "onAir/showPlaybackRateControls",
    "onAir/disableFtbButton",       "audio/showBgmPlayerControls",
    "updates/checkAutomatically",   "privacy/sendActivityNotice"};

}  // namespace

// Qt Test runs the slots in the order of declaration, calls initTestCase once at the start and
// init before each test function and each data row. A slot ending in _data fills the table for the
// slot of the same name.
class TestControllerSettingsDialog : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void rowsFollowTheNavigationOrder();
    void separatorsOnlyAboveTheThreeGroups();
    void lazyPageIsBuiltOnce();
    void largeDialogLandsAtTheScreensBottomRight();
    void japaneseRelabelsRowsAndCards();
    void usageNoticeTextNamesWhatWhenAndWhere();
    void checkBoxWritesItsKeyAtOnce_data();
    void checkBoxWritesItsKeyAtOnce();
    void retakeAndToggle_data();
    void retakeAndToggle();
    void bothStoredOpensWithToggleOnly();
    void playlistAndBgmSignals();
    void resetRemovesTableKeysAndReloads();
    void unwritableFileShowsFailures();
    void unwritableChild();
    void reviewGrabs();

private:
    // Path of the current test's settings file. It stays empty in the unwritable child, which
    // takes its path from the environment instead.
    QString file_;
    // Made once in initTestCase and used by all tests. Later tests compare English texts, so no
    // test may leave it set to Japanese.
    std::unique_ptr<tavrin::UiLanguageManager> language_;
};

void TestControllerSettingsDialog::initTestCase() {
    settingstest::inUnwritableChild();
    language_ = settingstest::englishTexts();
    // A failure in initTestCase makes Qt Test skip the test functions, so a wrong starting
    // language shows up once here and not as many text mismatches.
    QCOMPARE(language_->currentLanguage(), tavrin::UiLanguage::English);
}

void TestControllerSettingsDialog::init() {
    // In the child the variable is set and names the file to use, so no new file is made there.
    // For a data-driven test this runs again before each row, with the same function name.
    if (qEnvironmentVariableIsEmpty(settingstest::kChildVariable))
        file_ = settingstest::freshSettingsFile(QTest::currentTestFunction());
}

void TestControllerSettingsDialog::rowsFollowTheNavigationOrder() {
    auto dialog = makeDialog();
    // The rows are a subset of pageKeys() in the same order: 18 rows for 21 keys here. Row numbers
    // count the rows present, so save_reset is 16 in this dialog and would move if a page were
    // added above it.
    QCOMPARE(rowKeys(*dialog),
             (QStringList{"playlist", "on_air", "video_output", "virtual_camera", "switcher",
                          "operator_monitor", "audio_output", "uvc_audio", "bgm_player",
                          "appearance", "time_language", "shortcuts", "midi", "test_pattern",
                          "file_management", "addons", "save_reset", "updates_notices"}));
    QCOMPARE(ControllerSettingsDialog::pageKeys().size(), 21);
    QCOMPARE(dialog->navigationRow("save_reset"), 16);
    QCOMPARE(dialog->navigationRow("nothing"), -1);

    // A later page lands at its place whatever the order of registration; a page not shown
    // gets no row.
    auto* stack = dialog->findChild<QStackedWidget*>();
    // network_video belongs directly after video_output, which is row 2. It becomes row 3 although
    // it is registered last, and the rows from virtual_camera on move down by one.
    auto* video = new QWidget(stack);
    dialog->registerPage("network_video", video);
    auto* atem = new QWidget(stack);
    dialog->registerPage("atem", atem, false);
    QCOMPARE(dialog->navigationRow("network_video"), 3);
    QCOMPARE(dialog->navigationRow("atem"), -1);
    QVERIFY(atem->isHidden());
    // Having the stack as parent does not make a widget one of its pages. A page registered with
    // false is hidden, has no row and stays out of the stack, so it cannot become the current
    // page.
    QCOMPARE(stack->indexOf(atem), -1);
    auto* list = child<QListWidget>(*dialog, "settingsNavigationList");
    // Dragging a row would let the user change the fixed order of the pages, so the row must offer
    // neither drag nor drop.
    QVERIFY(!(list->item(3)->flags() & (Qt::ItemIsDragEnabled | Qt::ItemIsDropEnabled)));
    list->setCurrentRow(3);
    QCOMPARE(stack->currentWidget(), video);
    // bgm_player was row 8 before network_video came in and is row 9 now, so the row is looked up
    // by key. The page reached is recognised by a check box inside it.
    list->setCurrentRow(dialog->navigationRow("bgm_player"));
    QCOMPARE(stack->currentWidget()
                 ->findChild<QCheckBox*>("showBgmPlayerControlsCheckBox")
                 ->objectName(),
             QString("showBgmPlayerControlsCheckBox"));
    // A row pointing past the stack is ignored.
    list->item(0)->setData(Qt::UserRole + 1, 99);
    // Qt::UserRole holds a row's key and Qt::UserRole + 1 the stack index of its page. With 99
    // stored there, selecting row 0 finds no page, and the BGM page chosen before must stay
    // current.
    list->setCurrentRow(0);
    QCOMPARE(stack->currentWidget()
                 ->findChild<QCheckBox*>("showBgmPlayerControlsCheckBox")
                 ->objectName(),
             QString("showBgmPlayerControlsCheckBox"));
}

// Tests the delegate by itself on a plain list that holds all page keys, including those without a
// row in the dialog. The labels are all the same, so a difference in height can come only from the
// separator.
void TestControllerSettingsDialog::separatorsOnlyAboveTheThreeGroups() {
    QListWidget list;
    tavrin::SettingsNavigationDelegate delegate;
    list.setItemDelegate(&delegate);
    for (const QString& key : ControllerSettingsDialog::pageKeys()) {
        auto* item = new QListWidgetItem("Label", &list);
        item->setData(Qt::UserRole, key);
    }
    QStyleOptionViewItem option;
    // Takes font, palette and state from the list, so the sizes are worked out as they would be
    // for that view.
    option.initFrom(&list);
    // Row 0 is the reference height, so the first key must be one without a separator. If it got
    // one, the loop would compare this height with itself plus the gap and fail.
    const int plain = delegate.sizeHint(option, list.model()->index(0, 0)).height();
    QStringList separated;
    for (int row = 0; row < list.count(); ++row) {
        const QModelIndex index = list.model()->index(row, 0);
        const int height = delegate.sizeHint(option, index).height();
        if (tavrin::SettingsNavigationDelegate::hasSeparatorBefore(index)) {
            separated.append(index.data(Qt::UserRole).toString());
            QCOMPARE(height, plain + tavrin::scalePx(10));
        } else {
            QCOMPARE(height, plain);
        }
    }
    // The whole list is compared, so an extra separator fails as well as a missing one.
    QCOMPARE(separated, (QStringList{"video_output", "audio_output", "appearance"}));
}

void TestControllerSettingsDialog::lazyPageIsBuiltOnce() {
    auto dialog = makeDialog();
    auto* stack = dialog->findChild<QStackedWidget*>();
    auto* container = new QWidget(stack);
    container->setObjectName("networkVideoSettingsContainer");
    // The builder below adds its page to parent->layout(), so the container needs a layout before
    // the page can be built.
    new QVBoxLayout(container);
    int built = 0;
    // A page no built-in registration claims yet.
    dialog->registerPage("network_video", container, true, [&](QWidget* parent) {
        // Counts the builder's runs. The page is made as a child of the widget passed in, which
        // then owns it.
        ++built;
        auto* page = new QLabel("NDI", parent);
        parent->layout()->addWidget(page);
        return page;
    });
    // Registering a page must not build it; the builder waits until its row is selected.
    QCOMPARE(built, 0);
    auto* list = child<QListWidget>(*dialog, "settingsNavigationList");
    const int row = dialog->navigationRow("network_video");
    QCOMPARE(row, 3);  // after video_output
    list->setCurrentRow(row);
    QCOMPARE(built, 1);
    QCOMPARE(stack->currentWidget(), container);
    // Leaves the page and comes back. The second visit has to show the page already built; a
    // second run would make the count 2 and put another label into the container.
    list->setCurrentRow(0);
    list->setCurrentRow(row);
    QCOMPARE(built, 1);
}

void TestControllerSettingsDialog::largeDialogLandsAtTheScreensBottomRight() {
    QWidget parent;
    // The dialog is placed relative to a parent window, so the parent must be on the screen before
    // the dialog is shown. It is declared before the dialog and therefore destroyed after it.
    parent.resize(400, 300);
    parent.show();
    QVERIFY(QTest::qWaitForWindowExposed(&parent));
    const QRect available = parent.screen()->availableGeometry();
    auto dialog = makeDialog(&parent);
    // Makes the dialog larger than the screen in both directions. With 800 by 600 available from
    // 0,0 the minimum is 1000 by 700, so a dialog aligned at the bottom right starts at -200,-100,
    // while one clamped to the top-left would start at 0,0.
    dialog->setMinimumSize(available.width() + 200, available.height() + 100);
    dialog->show();
    QVERIFY(QTest::qWaitForWindowExposed(dialog.get()));
    // Right-aligned with the screen, not clamped to its top-left. The offscreen platform tells
    // the frame strut only after the window is shown, so the frame may lie outside by it.
    const QRect frame = dialog->frameGeometry();
    const QRect client = dialog->geometry();
    QVERIFY2(frame.bottomRight() == available.bottomRight()
                 || client.bottomRight() == available.bottomRight(),
             qPrintable(QString("%1,%2 %3x%4")
                            .arg(frame.x())
                            .arg(frame.y())
                            .arg(frame.width())
                            .arg(frame.height())));
    // The dialog is at least 100 pixels taller than the available area, so with its bottom aligned
    // its top must lie above the screen. A clamp to the top edge would fail here.
    QVERIFY(frame.top() < available.top());
    dialog->hide();
}

void TestControllerSettingsDialog::japaneseRelabelsRowsAndCards() {
    auto dialog = makeDialog();
    auto* list = child<QListWidget>(*dialog, "settingsNavigationList");
    auto* pane = child<QWidget>(*dialog, "settingsNavigationPane");
    auto* card = child<QGroupBox>(*dialog, "playlistSettingsCard");
    const QString englishRow = list->item(0)->text();
    const QString englishCard = card->title();
    QCOMPARE(englishRow, QString("Playlist Settings"));
    language_->setLanguage(tavrin::UiLanguage::Japanese);
    QCOMPARE(language_->currentLanguage(), tavrin::UiLanguage::Japanese);
    // The language change reaches the widgets as a posted event.
    QTRY_VERIFY(list->item(0)->text() != englishRow);
    const QString japaneseRow = list->item(0)->text();
    // The title is read without a wait of its own: once the row shows Japanese, the card must have
    // been relabelled as well.
    const QString japaneseCard = card->title();
    // The Japanese texts are copied first and English is set again before they are judged, so a
    // failing card check does not leave the following tests in Japanese.
    language_->setLanguage(tavrin::UiLanguage::English);
    QCOMPARE(japaneseCard.isEmpty(), false);
    QVERIFY(japaneseCard != englishCard);
    QTRY_COMPARE(list->item(0)->text(), englishRow);
    QCOMPARE(card->title(), englishCard);
    // The pane's least width grows with the text scale, so the limit is passed through scaleTextPx
    // and not compared as a bare 190.
    QVERIFY(pane->width() >= tavrin::scaleTextPx(190));
}

// The notice text says what the update checker sends, when and to which host, in both
// languages, and follows a language change.
void TestControllerSettingsDialog::usageNoticeTextNamesWhatWhenAndWhere() {
    auto dialog = makeDialog();
    auto* text = child<QLabel>(*dialog, "activityNoticeDescription");
    // The host comes from the add-on catalog, so the test fails if the notice names another host
    // than the one the catalog gives.
    const QString host = tavrin::addons::officialUpdateHost();
    const QString english = text->text();
    for (const QString part : {host, QString("only its version number"),
                               QString("at most once per UTC day"), QString("update check")})
        QVERIFY2(english.contains(part), qPrintable(english));
    // The notice may say that the version number is sent, but must not mention the platform; the
    // Japanese word is checked below. A remaining %1 would mean that Qt's placeholder was never
    // replaced by a value.
    QVERIFY(!english.contains("platform"));
    QVERIFY(!english.contains("%1"));
    language_->setLanguage(tavrin::UiLanguage::Japanese);
    QTRY_VERIFY(text->text() != english);
    const QString japanese = text->text();
    language_->setLanguage(tavrin::UiLanguage::English);
    for (const QString part :
         {host, QString("バージョン番号だけ"), QString("UTC の 1 日に 1 回まで")})
        QVERIFY2(japanese.contains(part), qPrintable(japanese));
    QVERIFY(!japanese.contains("プラットフォーム"));
    QTRY_COMPARE(text->text(), english);
}

// Section and option are the two halves of a settings key, because configparser looks them up
// separately: onAir/toggleMode becomes onAir and toggleMode. The two table keys without a row
// here, the edit mode and the album art choice, are set by combo boxes and tested in
// playlistAndBgmSignals.
void TestControllerSettingsDialog::checkBoxWritesItsKeyAtOnce_data() {
    QTest::addColumn<QString>("box");
    QTest::addColumn<QString>("section");
    QTest::addColumn<QString>("option");
    QTest::newRow("auto select") << "playlistAutoSelectNextItemCheckBox"
                                 << "playlist"
                                 << "autoSelectNextItemAfterOnAir";
    QTest::newRow("retake") << "allowSameItemOnAirRetakeCheckBox"
                            << "onAir"
                            << "allowSameItemRetake";
    QTest::newRow("toggle") << "onAirToggleModeCheckBox"
                            << "onAir"
                            << "toggleMode";
    QTest::newRow("rate") << "showPlaybackRateControlsCheckBox"
                          << "onAir"
                          << "showPlaybackRateControls";
    QTest::newRow("ftb") << "disableFtbButtonCheckBox"
                         << "onAir"
                         << "disableFtbButton";
    QTest::newRow("bgm") << "showBgmPlayerControlsCheckBox"
                         << "audio"
                         << "showBgmPlayerControls";
    QTest::newRow("updates") << "automaticUpdateCheckBox"
                             << "updates"
                             << "checkAutomatically";
    QTest::newRow("notice") << "activityNoticeCheckBox"
                            << "privacy"
                            << "sendActivityNotice";
}

void TestControllerSettingsDialog::checkBoxWritesItsKeyAtOnce() {
    QFETCH(QString, box);
    QFETCH(QString, section);
    QFETCH(QString, option);
    auto dialog = makeDialog();
    auto* check = child<QCheckBox>(*dialog, box.toLatin1().constData());
    // The boxes do not all start in the same state, so the expected text follows from the state
    // found. For a box that starts checked, the first click must store "false" and the second
    // "true".
    const bool before = check->isChecked();
    check->click();
    // A second process reads the file while the dialog is still open. This shows that the click
    // itself saved the value, which a read through QSettings in this process could not prove, as
    // it may come from memory.
    QCOMPARE(readByPython(file_, section, option), QString(!before ? "true" : "false"));
    check->click();
    QCOMPARE(readByPython(file_, section, option), QString(before ? "true" : "false"));
}

// The two options exclude each other: switching one on switches the other off, while switching one
// off leaves the other alone. Starting with toggle on, a click on retake must end with retake on
// and toggle off. No row starts or ends with both on.
void TestControllerSettingsDialog::retakeAndToggle_data() {
    QTest::addColumn<bool>("startRetake");
    QTest::addColumn<bool>("startToggle");
    QTest::addColumn<QString>("clicked");
    QTest::addColumn<bool>("retake");
    QTest::addColumn<bool>("toggle");
    QTest::newRow("retake on while toggle") << false << true << "retake" << true << false;
    QTest::newRow("toggle on while retake") << true << false << "toggle" << false << true;
    QTest::newRow("retake off") << true << false << "retake" << false << false;
    QTest::newRow("toggle off") << false << true << "toggle" << false << false;
    QTest::newRow("retake on alone") << false << false << "retake" << true << false;
    QTest::newRow("toggle on alone") << false << false << "toggle" << false << true;
}

void TestControllerSettingsDialog::retakeAndToggle() {
    QFETCH(bool, startRetake);
    QFETCH(bool, startToggle);
    QFETCH(QString, clicked);
    QFETCH(bool, retake);
    QFETCH(bool, toggle);
    {
        // The block ends the life of this QSettings, which writes its values out, before the
        // dialog is made and loads them.
        QSettings settings(file_, QSettings::IniFormat);
        settings.setValue("onAir/allowSameItemRetake", startRetake);
        settings.setValue("onAir/toggleMode", startToggle);
    }
    auto dialog = makeDialog();
    auto* retakeBox = child<QCheckBox>(*dialog, "allowSameItemOnAirRetakeCheckBox");
    auto* toggleBox = child<QCheckBox>(*dialog, "onAirToggleModeCheckBox");
    QCOMPARE(retakeBox->isChecked(), startRetake);
    QCOMPARE(toggleBox->isChecked(), startToggle);
    (clicked == "retake" ? retakeBox : toggleBox)->click();
    QCOMPARE(retakeBox->isChecked(), retake);
    QCOMPARE(toggleBox->isChecked(), toggle);
    // The boxes, the dialog's getters and the file must agree. One click can change two options,
    // so both have to be stored and not just the one clicked.
    QCOMPARE(dialog->allowSameItemOnAirRetake(), retake);
    QCOMPARE(dialog->onAirToggleMode(), toggle);
    const QSettings stored(file_, QSettings::IniFormat);
    QCOMPARE(stored.value("onAir/allowSameItemRetake").toBool(), retake);
    QCOMPARE(stored.value("onAir/toggleMode").toBool(), toggle);
}

// Covers a file that holds both exclusive options, a state that clicks in the dialog do not
// produce. On loading, toggle wins over retake.
void TestControllerSettingsDialog::bothStoredOpensWithToggleOnly() {
    {
        QSettings settings(file_, QSettings::IniFormat);
        settings.setValue("onAir/allowSameItemRetake", true);
        settings.setValue("onAir/toggleMode", true);
    }
    auto dialog = makeDialog();
    QVERIFY(!child<QCheckBox>(*dialog, "allowSameItemOnAirRetakeCheckBox")->isChecked());
    QVERIFY(child<QCheckBox>(*dialog, "onAirToggleModeCheckBox")->isChecked());
    // A click on an unrelated box of the same group saves the corrected pair too, so the stored
    // retake value goes from true to false.
    child<QCheckBox>(*dialog, "disableFtbButtonCheckBox")->click();
    QCOMPARE(readByPython(file_, "onAir", "allowSameItemRetake"), QString("false"));
}

void TestControllerSettingsDialog::playlistAndBgmSignals() {
    auto dialog = makeDialog();
    QSignalSpy thumbnails(dialog.get(), &ControllerSettingsDialog::audioThumbnailPreferenceChanged);
    QSignalSpy bgm(dialog.get(), &ControllerSettingsDialog::showBgmPlayerControlsChanged);
    // The order matters. The thumbnail choice comes first, so the signals of the two later changes
    // also carry true; if it came last, the first two would still report false.
    child<QComboBox>(*dialog, "playlistAudioThumbnailComboBox")->setCurrentIndex(1);
    child<QComboBox>(*dialog, "playlistEditModeComboBox")->setCurrentIndex(1);
    child<QCheckBox>(*dialog, "playlistAutoSelectNextItemCheckBox")->click();
    // Each of the three playlist changes sends this signal once, even when the thumbnail choice
    // itself did not change. Receivers must cope with repeated equal values.
    QCOMPARE(thumbnails.count(), 3);
    for (const auto& arguments : thumbnails)
        QCOMPARE(arguments.at(0).toBool(), true);
    child<QCheckBox>(*dialog, "showBgmPlayerControlsCheckBox")->click();
    QCOMPARE(bgm.count(), 1);
    QCOMPARE(bgm.at(0).at(0).toBool(), true);
    // These functions are called on the class and not on the dialog, so they show what other code
    // gets from the stored settings without a dialog at hand.
    QCOMPARE(ControllerSettingsDialog::savedPlaylistEditActivationMode(),
             tavrin::PlaylistEditActivationMode::Selection);
    QVERIFY(ControllerSettingsDialog::savedPreferAudioAlbumArt());
    QVERIFY(ControllerSettingsDialog::savedAutoSelectNextItemAfterOnAir());
    QVERIFY(ControllerSettingsDialog::savedShowBgmPlayerControls());
    QVERIFY(child<QLabel>(*dialog, "playlistStatusLabel")->property("error") == false);

    // The test-pattern page reports each stored change through the dialog.
    QSignalSpy patterns(dialog.get(), &ControllerSettingsDialog::testPatternsChanged);
    child<QPushButton>(*dialog, "test_patterns.restore")->click();
    QCOMPARE(patterns.count(), 1);
}

void TestControllerSettingsDialog::resetRemovesTableKeysAndReloads() {
    {
        QSettings settings(file_, QSettings::IniFormat);
        settings.setValue("playlist/editActivationMode", 1);
        settings.setValue("playlist/autoSelectNextItemAfterOnAir", true);
        settings.setValue("playlist/preferAudioAlbumArt", true);
        settings.setValue("onAir/toggleMode", true);
        settings.setValue("onAir/allowSameItemRetake", false);
        settings.setValue("onAir/showPlaybackRateControls", false);
        settings.setValue("onAir/disableFtbButton", true);
        settings.setValue("audio/showBgmPlayerControls", true);
        settings.setValue("updates/checkAutomatically", false);
        settings.setValue("privacy/sendActivityNotice", true);
        // This key is not in kTableKeys, so the reset must leave it in the file.
        settings.setValue("fileDialog/lastMediaDirectory", "/srv/media");
    }
    auto dialog = makeDialog();
    // Shows that the stored value really reached the page. Without this, the unchecked box after
    // the reset would prove nothing.
    QVERIFY(child<QCheckBox>(*dialog, "disableFtbButtonCheckBox")->isChecked());
    QSignalSpy replaced(dialog.get(), &ControllerSettingsDialog::settingsReplaced);
    QSignalSpy thumbnails(dialog.get(), &ControllerSettingsDialog::audioThumbnailPreferenceChanged);
    QByteArray atSignal;
    connect(dialog.get(), &ControllerSettingsDialog::settingsReplaced, this, [&] {
        // Keeps the raw bytes of the file at the moment settingsReplaced is sent; the slot runs
        // inside the click. If a page wrote a default back while reloading, the removed key would
        // return and the bytes read afterwards would differ.
        QFile file(file_);
        QVERIFY(file.open(QIODevice::ReadOnly));
        atSignal = file.readAll();
    });
    child<QPushButton>(*dialog, "resetSettingsButton")->click();
    QCOMPARE(replaced.count(), 1);
    // A reset is announced by settingsReplaced alone. Reloading the playlist page must not look
    // like a change made by the user.
    QCOMPARE(thumbnails.count(), 0);
    QFile file(file_);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), atSignal);  // reloading the pages wrote nothing
    const QSettings stored(file_, QSettings::IniFormat);
    // The keys have to be gone, not stored with their default values.
    for (const char* key : kTableKeys)
        QVERIFY2(!stored.contains(key), key);
    QCOMPARE(stored.value("fileDialog/lastMediaDirectory").toString(), QString("/srv/media"));
    // With the keys removed the pages show the defaults, which are not all off: the rate controls
    // and the automatic update check start checked.
    QCOMPARE(child<QComboBox>(*dialog, "playlistEditModeComboBox")->currentIndex(), 0);
    QVERIFY(!child<QCheckBox>(*dialog, "disableFtbButtonCheckBox")->isChecked());
    QVERIFY(!child<QCheckBox>(*dialog, "onAirToggleModeCheckBox")->isChecked());
    QVERIFY(child<QCheckBox>(*dialog, "showPlaybackRateControlsCheckBox")->isChecked());
    QVERIFY(child<QCheckBox>(*dialog, "automaticUpdateCheckBox")->isChecked());
    QVERIFY(!child<QCheckBox>(*dialog, "activityNoticeCheckBox")->isChecked());
    QCOMPARE(child<QLabel>(*dialog, "settingsFileStatusLabel")->text(),
             QString("Settings have been reset."));
}

void TestControllerSettingsDialog::unwritableFileShowsFailures() {
    // Receives the child's output, which is shown if the child returns anything but 0. The two
    // stored false values are the ones the child later checks for in the file after its failed
    // saves.
    QString log;
    QVERIFY2(settingstest::runUnwritable(
                 "controller_settings_dialog", "unwritableChild",
                 {{"privacy/sendActivityNotice", false}, {"onAir/disableFtbButton", false}}, &log)
                 == 0,
             qPrintable(log));
}

void TestControllerSettingsDialog::unwritableChild() {
    // In a normal run this slot is also called, but without the child's environment its checks
    // would not apply, so it skips itself.
    if (!settingstest::inUnwritableChild())
        QSKIP("runs as the unprivileged child of unwritableFileShowsFailures");
    const QString path = qEnvironmentVariable(settingstest::kChildVariable);
    auto dialog = makeDialog();
    QSignalSpy thumbnails(dialog.get(), &ControllerSettingsDialog::audioThumbnailPreferenceChanged);
    QSignalSpy bgm(dialog.get(), &ControllerSettingsDialog::showBgmPlayerControlsChanged);
    QSignalSpy replaced(dialog.get(), &ControllerSettingsDialog::settingsReplaced);

    // One change on each of three pages. Each save fails, and each page must report it in its own
    // status label.
    child<QComboBox>(*dialog, "playlistAudioThumbnailComboBox")->setCurrentIndex(1);
    child<QCheckBox>(*dialog, "disableFtbButtonCheckBox")->click();
    child<QCheckBox>(*dialog, "showBgmPlayerControlsCheckBox")->click();
    const struct {
        const char* label;
        const char* text;
    } failures[] = {
        {"playlistStatusLabel", "Playlist settings could not be saved. Reason: Permission denied"},
        {"onAirStatusLabel", "ON AIR settings could not be saved. Reason: Permission denied"},
        {"bgmPlayerStatusLabel",
         "BGM Player settings could not be saved. Reason: Permission denied"},
    };
    for (const auto& failure : failures) {
        auto* label = child<QLabel>(*dialog, failure.label);
        QCOMPARE(label->text(), QString(failure.text));
        QCOMPARE(label->property("error").toBool(), true);
    }
    // These signals tell of stored changes, so a failed save must send none.
    QCOMPARE(thumbnails.count(), 0);
    QCOMPARE(bgm.count(), 0);
    // A language change shows the saved-automatically text again, in its normal colour.
    {
        // The event is sent directly and handled before sendEvent returns, so no waiting is
        // needed. The language itself stays English; only the refresh of the texts is tested.
        QEvent change(QEvent::LanguageChange);
        QCoreApplication::sendEvent(dialog.get(), &change);
        auto* label = child<QLabel>(*dialog, "onAirStatusLabel");
        QCOMPARE(label->text(), QString("ON AIR settings are saved automatically."));
        QCOMPARE(label->property("error").toBool(), false);
    }
    // These pages keep the user's choice in the dialog after a failed save: the getters return
    // true while the file still holds false.
    QVERIFY(dialog->preferAudioAlbumArt());
    QVERIFY(dialog->disableFtbButton());
    QVERIFY(dialog->showBgmPlayerControls());
    // The file keeps what it held.
    QCOMPARE(readByPython(path, "onAir", "disableFtbButton"), QString("false"));

    auto* notice = child<QCheckBox>(*dialog, "activityNoticeCheckBox");
    // The notice box works the other way round: when saving fails, the click is taken back, so the
    // box never shows consent that is not stored.
    notice->click();
    QVERIFY(!notice->isChecked());
    auto* updatesStatus = child<QLabel>(*dialog, "updatesStatusLabel");
    QCOMPARE(updatesStatus->text(),
             tavrin::uiText("settings.manage.failed") + " Reason: Permission denied");
    QCOMPARE(updatesStatus->property("error").toBool(), true);
    // What the update checker reads in this process agrees with the box.
    QCOMPARE(tavrin::controllerSetting("privacy/sendActivityNotice", false).toBool(), false);
    QCOMPARE(readByPython(path, "privacy", "sendActivityNotice"), QString("false"));

    child<QPushButton>(*dialog, "resetSettingsButton")->click();
    // A failed reset must not announce replaced settings or reload the pages. The FTB choice,
    // which exists only in the dialog, is therefore still on below.
    QCOMPARE(replaced.count(), 0);
    QCOMPARE(child<QLabel>(*dialog, "settingsFileStatusLabel")->text(),
             tavrin::uiText("settings.manage.failed") + " Reason: Permission denied");
    QVERIFY(dialog->disableFtbButton());
    QCOMPARE(
        QSettings(path, QSettings::IniFormat).value("fileDialog/lastMediaDirectory").toString(),
        QString("/srv/media"));
}

// No picture is compared with a stored one. The test fails only when the folder, the window or an
// image file cannot be made.
void TestControllerSettingsDialog::reviewGrabs() {
    // Pictures of every page in both languages, for a person to look at.
    const QString folder = tavrin::test::buildRoot() + "/review/settings";
    QVERIFY(QDir().mkpath(folder));
    for (const auto& [language, code] : {std::pair{tavrin::UiLanguage::English, "en"},
                                         std::pair{tavrin::UiLanguage::Japanese, "ja"}}) {
        language_->setLanguage(language);
        // Delivers the posted language change before the dialog is built, so the pictures do not
        // mix the two languages.
        QCoreApplication::processEvents();
        auto dialog = makeDialog();
        dialog->show();
        QVERIFY(QTest::qWaitForWindowExposed(dialog.get()));
        auto* list = child<QListWidget>(*dialog, "settingsNavigationList");
        for (int row = 0; row < list->count(); ++row) {
            // Selecting the row also builds a lazy page, so this must come before the picture is
            // taken. File names use the page key, as in en-playlist.png, and stay the same in both
            // languages.
            list->setCurrentRow(row);
            const QString key = list->item(row)->data(Qt::UserRole).toString();
            QVERIFY(dialog->grab().save(folder + "/" + code + "-" + key + ".png"));
        }
        dialog->hide();
    }
    language_->setLanguage(tavrin::UiLanguage::English);
}

// The Q_OBJECT class is defined in this source file, so the moc output must be included after the
// class.
TAVRIN_TEST(TestControllerSettingsDialog)
#include "tst_controller_settings_dialog.moc"
