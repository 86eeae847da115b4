/*
 * Drives an InputControlPanel through its setters, its child widgets and dispatched controller
 * operations, then compares the shown texts, the enabled states and the emitted signals. Each test
 * builds its own panel and finds widgets by object name, so the names used here must match those
 * the panel sets. The device list is read back through small helpers that return the labels, or
 * the path stored behind the current entry. The language is set to English once before the first
 * test, since many expected texts are literals.
 */
#include "capture/input_control_panel.h"
#include "common/tavrin_test.h"
#include "frame/ui_language_manager.h"
#include "frame/ui_text.h"
#include "operations/controller_operations.h"
#include "playlist/playlist_media_paths.h"

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QStandardItemModel>

#include <memory>

namespace {

using Action = ControllerOperations::Action;
using Status = ControllerOperations::Status;
using Sources = QList<tavrin::NetworkVideoSource>;

// findChild gives null when no child has this name, so renaming the combo box in the panel means
// renaming it here as well.
QComboBox* list(InputControlPanel& panel) {
    return panel.findChild<QComboBox*>(QStringLiteral("inputUvcDeviceComboBox"));
}
QPushButton* button(InputControlPanel& panel, const char* name) {
    return panel.findChild<QPushButton*>(QLatin1String(name));
}
// Separators are items too and have an empty text, so they appear as "" in the result and shift
// the index of the entries after them.
QStringList texts(QComboBox* box) {
    QStringList result;
    for (int i = 0; i < box->count(); ++i)
        result.append(box->itemText(i));
    return result;
}
// The path is kept as item data because the label may carry a prefix or a number and does not
// identify the device.
QString currentPath(QComboBox* box) {
    return box->currentData(Qt::UserRole).toString();
}

}  // namespace

class TestInputControlPanel : public QObject {
    Q_OBJECT

    std::unique_ptr<tavrin::UiLanguageManager> language_;

private Q_SLOTS:
    void initTestCase() {
        language_ = std::make_unique<tavrin::UiLanguageManager>(QCoreApplication::instance());
        QVERIFY(language_->setLanguage(tavrin::UiLanguage::English));
    }

    void placeholderWhenEmpty() {
        InputControlPanel panel;
        QComboBox* box = list(panel);
        QCOMPARE(texts(box), QStringList{QStringLiteral("No UVC/UAC devices")});
        auto* model = qobject_cast<QStandardItemModel*>(box->model());
        // The entry itself must be disabled as well as the box. Its flags are reached through the
        // item model, so the cast also checks that the box uses a QStandardItemModel.
        QVERIFY(model && !model->item(0)->isEnabled());
        QVERIFY(!box->isEnabled());
        QVERIFY(!button(panel, "inputUvcAddButton")->isEnabled());
        // With TabFocus the box takes the keyboard focus by tabbing but not by a mouse click.
        QCOMPARE(box->focusPolicy(), Qt::TabFocus);

        // The placeholder never asks for an add.
        QSignalSpy added(&panel, &InputControlPanel::uvcAddRequested);
        // A click on a disabled button does nothing, so the button is enabled by force. Only then
        // does a silent spy show that the panel itself refuses the placeholder.
        button(panel, "inputUvcAddButton")->setEnabled(true);
        QTest::mouseClick(button(panel, "inputUvcAddButton"), Qt::LeftButton);
        QCOMPARE(added.count(), 0);
    }

    void sameNamesAreNumbered() {
        InputControlPanel panel;
        // The two equal names are kept apart by another device. They are numbered in list order, a
        // as (1) and b as (2), while the unique name gets no number.
        panel.setUvcDevices(
            {{"Desk", "avfoundation:a"}, {"Solo", "avfoundation:c"}, {"Desk", "avfoundation:b"}});
        QComboBox* box = list(panel);
        QCOMPARE(texts(box), (QStringList{"Desk (1)", "Solo", "Desk (2)"}));
        QCOMPARE(box->itemData(2, Qt::ToolTipRole).toString(), QStringLiteral("avfoundation:b"));
        QCOMPARE(box->currentIndex(), 0);
        QVERIFY(box->isEnabled());

        QSignalSpy added(&panel, &InputControlPanel::uvcAddRequested);
        // Index 2 is the second "Desk". The signal has to carry the plain device name and the
        // path, not the numbered label.
        box->setCurrentIndex(2);
        QTest::mouseClick(button(panel, "inputUvcAddButton"), Qt::LeftButton);
        QCOMPARE(added.count(), 1);
        QCOMPARE(added.at(0).at(0).toString(), QStringLiteral("Desk"));
        QCOMPARE(added.at(0).at(1).toString(), QStringLiteral("avfoundation:b"));
    }

    void audioInputsOnly() {
        InputControlPanel panel;
        panel.setAudioInputDevices(
            {{"TavMic", "coreaudio-input:tav_mic"}, {"TavMic", "coreaudio-input:tav_mic_b"}});
        QComboBox* box = list(panel);
        // With audio inputs alone there is no placeholder. Row 0 is a separator, so the first
        // entry that can be selected is row 1, and the number follows the "Audio: " label.
        QCOMPARE(texts(box), (QStringList{"", "Audio: TavMic (1)", "Audio: TavMic (2)"}));
        QVERIFY(box->itemData(0, Qt::UserRole).toString().isEmpty());  // the separator
        QCOMPARE(box->currentIndex(), 1);
        QCOMPARE(currentPath(box), tavrin::liveAudioSourcePath("coreaudio-input:tav_mic"));
        QSignalSpy added(&panel, &InputControlPanel::uvcAddRequested);
        QTest::mouseClick(button(panel, "inputUvcAddButton"), Qt::LeftButton);
        QCOMPARE(added.at(0).at(0).toString(), QStringLiteral("TavMic"));
    }

    void networkSourcesWithoutDevices() {
        InputControlPanel panel;
        panel.setNetworkVideoSources({{"Studio", "network-video://U3R1ZGlv"}}, true);
        panel.setDeckLinkSources({{"DeckLink 1", "decklink://1/2/1/0"}}, true);
        QComboBox* box = list(panel);
        QCOMPARE(texts(box), (QStringList{"No UVC/UAC devices", "", "Studio", "", "DeckLink 1"}));
        // Rows 0 and 1 are the placeholder and a separator, so the selection moves on to row 2,
        // the first real source. That is also why Add is enabled without any device.
        QCOMPARE(box->currentIndex(), 2);
        QVERIFY(button(panel, "inputUvcAddButton")->isEnabled());

        // A list given while disabled is kept as empty.
        panel.setNetworkVideoSources({{"Studio", "network-video://U3R1ZGlv"}}, false);
        // The separator of the network group goes together with its entry.
        QCOMPARE(texts(box), (QStringList{"No UVC/UAC devices", "", "DeckLink 1"}));
    }

    void selectionSurvivesRebuild() {
        InputControlPanel panel;
        QComboBox* box = list(panel);
        panel.setUvcDevices({{"A", "avfoundation:a"}, {"B", "avfoundation:b"}});
        box->setCurrentIndex(1);
        // B is still in the new list, so it stays selected. In the next list row 1 holds a path
        // that differs only in case. The selection then falls back to row 0, which shows that it
        // follows the path and not the row number.
        panel.setUvcDevices({{"C", "avfoundation:c"}, {"B", "avfoundation:b"}});
        QCOMPARE(currentPath(box), QStringLiteral("avfoundation:b"));
        panel.setUvcDevices({{"C", "avfoundation:c"}, {"b", "avfoundation:B"}});
        QCOMPARE(currentPath(box), QStringLiteral("avfoundation:c"));  // paths match exactly
    }

    void addBusy() {
        InputControlPanel panel;
        QPushButton* add = button(panel, "inputUvcAddButton");
        QCOMPARE(add->text(), QStringLiteral("Add"));
        panel.setUvcCaptureBusy(true);
        QVERIFY(!add->isEnabled());
        QCOMPARE(add->text(), QStringLiteral("Capturing…"));
        // A new device would normally enable Add, but the busy state has to win. Once busy ends
        // the button is enabled, because this device arrived in the meantime.
        panel.setUvcDevices({{"A", "avfoundation:a"}});
        QVERIFY(!add->isEnabled());
        panel.setUvcCaptureBusy(false);
        QVERIFY(add->isEnabled());
        QCOMPARE(add->text(), QStringLiteral("Add"));
    }

    void textsFollowFlags_data() {
        // The rows fix a precedence: DeckLink texts win over network video texts, and those win
        // over the plain camera texts.
        QTest::addColumn<bool>("deckLink");
        QTest::addColumn<bool>("network");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("toolTip");
        QTest::newRow("cameras only") << false << false << tavrin::uiText("input.uvc.title")
                                      << tavrin::uiText("input.uvc.add_tooltip");
        QTest::newRow("network video") << false << true << tavrin::uiText("input.network.title")
                                       << tavrin::uiText("input.network.add");
        QTest::newRow("DeckLink first") << true << true << tavrin::uiText("decklink.input_title")
                                        << tavrin::uiText("decklink.input_add");
        QTest::newRow("DeckLink only") << true << false << tavrin::uiText("decklink.input_title")
                                       << tavrin::uiText("decklink.input_add");
    }

    void textsFollowFlags() {
        QFETCH(bool, deckLink);
        QFETCH(bool, network);
        QFETCH(QString, title);
        QFETCH(QString, toolTip);
        InputControlPanel panel;
        // Both lists stay empty, so the texts can depend only on the two flags.
        panel.setNetworkVideoSources({}, network);
        panel.setDeckLinkSources({}, deckLink);
        const QList<QLabel*> titles =
            panel.findChildren<QLabel*>(QStringLiteral("inputControlModuleTitle"));
        // Two labels share this object name. The title may be in either, so the check does not
        // rely on the order of the children.
        QCOMPARE(titles.size(), 2);
        QVERIFY(titles.at(0)->text() == title || titles.at(1)->text() == title);
        QCOMPARE(button(panel, "inputUvcAddButton")->toolTip(), toolTip);
        QCOMPARE(panel.findChild<QWidget*>(QStringLiteral("inputUvcModule"))->accessibleName(),
                 deckLink || network ? title : tavrin::uiText("input.uvc.accessible"));
    }

    void stillCaptureActions() {
        ControllerOperations operations;
        // The panel is on the heap so that it can be destroyed before the operations object, which
        // is declared first and outlives it.
        auto panel = std::make_unique<InputControlPanel>(nullptr, &operations);
        QSignalSpy requested(panel.get(), &InputControlPanel::stillCaptureRequested);

        QCOMPARE(operations.dispatch(Action::PreviewCapture, {}).status(), Status::Invoked);
        QCOMPARE(requested.count(), 1);
        // The first argument is false for preview and true for program. The second is the duration
        // in milliseconds, 5000 for the initial 5 seconds.
        QCOMPARE(requested.at(0).at(0).toBool(), false);
        QCOMPARE(requested.at(0).at(1).toLongLong(), 5000);
        QCOMPARE(operations.dispatch(Action::ProgramCapture, {}).status(), Status::Invoked);
        QCOMPARE(requested.at(1).at(0).toBool(), true);

        // A surplus argument is refused before the panel emits anything, so the count stays at 2.
        QCOMPARE(operations.dispatch(Action::PreviewCapture, {QVariant(1)}).status(),
                 Status::InvalidArguments);
        QCOMPARE(requested.count(), 2);

        panel->setStillCaptureBusy(true);
        QVERIFY(!button(*panel, "previewCaptureButton")->isEnabled());
        QVERIFY(!button(*panel, "programCaptureButton")->isEnabled());
        // While busy the action is still registered and answers Rejected. Unavailable is the
        // answer only after the panel is gone.
        QCOMPARE(operations.dispatch(Action::ProgramCapture, {}).status(), Status::Rejected);
        QCOMPARE(requested.count(), 2);
        panel->setStillCaptureBusy(false);

        // A typed value that was not confirmed yet is the one used.
        auto* spin = panel->findChild<QDoubleSpinBox*>(QStringLiteral("stillCaptureDuration"));
        // The text goes straight into the inner line edit, suffix included, and the click that
        // follows must turn 2.5 s into 2500 ms.
        spin->findChild<QLineEdit*>()->setText(QStringLiteral("2.5 s"));
        QTest::mouseClick(button(*panel, "programCaptureButton"), Qt::LeftButton);
        QCOMPARE(requested.count(), 3);
        QCOMPARE(requested.at(2).at(1).toLongLong(), 2500);

        // Destroying the panel has to withdraw both actions. Otherwise a dispatch would reach an
        // object that no longer exists.
        panel.reset();
        QCOMPARE(operations.dispatch(Action::PreviewCapture, {}).status(), Status::Unavailable);
        QCOMPARE(operations.dispatch(Action::ProgramCapture, {}).status(), Status::Unavailable);
    }

    void durationStepButtons() {
        InputControlPanel panel;
        auto* spin = panel.findChild<QDoubleSpinBox*>(QStringLiteral("stillCaptureDuration"));
        // One click moves the value by half a second: 5.0 goes up to 5.5, then two clicks down
        // pass 5.0 and end at 4.5.
        QTest::mouseClick(panel.findChild<QWidget*>(QStringLiteral("stillDurationIncrease")),
                          Qt::LeftButton);
        QCOMPARE(spin->value(), 5.5);
        QTest::mouseClick(panel.findChild<QWidget*>(QStringLiteral("stillDurationDecrease")),
                          Qt::LeftButton);
        QTest::mouseClick(panel.findChild<QWidget*>(QStringLiteral("stillDurationDecrease")),
                          Qt::LeftButton);
        QCOMPARE(spin->value(), 4.5);
    }
};

TAVRIN_TEST(TestInputControlPanel)
#include "tst_input_control_panel.moc"
