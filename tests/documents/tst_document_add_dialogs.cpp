#include "common/dialog_looks.h"
#include "common/tavrin_test.h"
#include "documents/document_add_dialogs.h"
#include "frame/controller_skin.h"
#include "frame/ui_language_manager.h"
#include "frame/ui_text.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QRadioButton>
#include <QScopeGuard>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionGroupBox>
#include <QtTest>

#include <memory>

namespace {

// Every visible text of a dialog: window title, labels, buttons and group titles.
QStringList texts(QWidget* dialog) {
    QStringList list{dialog->windowTitle()};
    for (auto* label : dialog->findChildren<QLabel*>())
        list << label->text();
    for (auto* button : dialog->findChildren<QAbstractButton*>())
        list << button->text();
    for (auto* group : dialog->findChildren<QGroupBox*>())
        list << group->title();
    return list;
}

}  // namespace

class TestDocumentAddDialogs : public QObject {
    Q_OBJECT
    std::unique_ptr<tavrin::UiLanguageManager> language_;

private Q_SLOTS:
    void initTestCase() {
        language_ = std::make_unique<tavrin::UiLanguageManager>(QCoreApplication::instance());
        QVERIFY(language_->setLanguage(tavrin::UiLanguage::English));
    }

    void cleanup() { QVERIFY(language_->setLanguage(tavrin::UiLanguage::English)); }

    void imageDialogLayout() {
        ImageAddDialog dialog;
        QCOMPARE(dialog.objectName(), QStringLiteral("imageAddDialog"));
        QVERIFY(dialog.isModal());
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Add Image"));
        auto* duration = dialog.findChild<QDoubleSpinBox*>("imageDisplayDuration");
        QVERIFY(duration && dialog.findChild<QLabel*>("imageAddDescription"));
        QVERIFY(dialog.findChild<QGroupBox*>("imageSettingsGroup"));
        auto* remember = dialog.findChild<QCheckBox*>("imageRememberForSession");
        QVERIFY(remember && !remember->isChecked());
        QCOMPARE(duration->value(), 5.0);
        QCOMPARE(duration->minimum(), 0.1);
        QCOMPARE(duration->maximum(), 600.0);
        QCOMPARE(duration->accessibleName(), QStringLiteral("Display duration"));
        auto* add = dialog.findChild<QPushButton*>("addButton");
        QVERIFY(add);
        QCOMPARE(dialog.findChild<QDialogButtonBox*>()->buttonRole(add),
                 QDialogButtonBox::AcceptRole);
        QCOMPARE(add->text(), QStringLiteral("Add"));
        QVERIFY(add->isDefault());
        QCOMPARE(dialog.settings().displayDurationMs, qint64(5000));
        QVERIFY(!dialog.settings().rememberForSession);
        remember->setChecked(true);
        QVERIFY(dialog.settings().rememberForSession);
    }

    void imageDurationInMilliseconds_data() {
        QTest::addColumn<double>("seconds");
        QTest::addColumn<qint64>("ms");
        QTest::newRow("0.1 s") << 0.1 << qint64(100);
        QTest::newRow("2.5 s") << 2.5 << qint64(2500);
        QTest::newRow("600 s") << 600.0 << qint64(600000);
    }

    void imageDurationInMilliseconds() {
        QFETCH(double, seconds);
        QFETCH(qint64, ms);
        ImageAddDialog dialog;
        dialog.findChild<QDoubleSpinBox*>("imageDisplayDuration")->setValue(seconds);
        QCOMPARE(dialog.settings().displayDurationMs, ms);
    }

    void pdfDialogObjectNamesAndStart() {
        DocumentAddMethodDialog dialog(QStringLiteral("pdf.add"), QStringLiteral("pdf"));
        QCOMPARE(dialog.objectName(), QStringLiteral("pdfAddMethodDialog"));
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Add PDF"));
        for (const char* name : {"pdfNativeMethod", "pdfVideoMethod", "pdfPngMethod"})
            QVERIFY2(dialog.findChild<QRadioButton*>(name), name);
        for (const char* name : {"pdfPageDuration", "pdfCrossDissolveDuration"})
            QVERIFY2(dialog.findChild<QDoubleSpinBox*>(name), name);
        for (const char* name : {"pdfCrossDissolve", "pdfRememberForSession"})
            QVERIFY2(dialog.findChild<QCheckBox*>(name), name);
        QVERIFY(dialog.findChild<QRadioButton*>("pdfNativeMethod")->isChecked());
        QVERIFY(dialog.findChild<QCheckBox*>("pdfCrossDissolve")->isChecked());
        QCOMPARE(dialog.findChild<QDoubleSpinBox*>("pdfPageDuration")->accessibleName(),
                 QStringLiteral("Duration per page"));
        const PdfAddSettings settings = dialog.documentSettings();
        QCOMPARE(settings.method, 0);
        QCOMPARE(settings.pageDurationSeconds, 5.0);
        QCOMPARE(settings.crossDissolveSeconds, 1.0);
        QVERIFY(settings.crossDissolve);
        QVERIFY(!settings.rememberForSession);

        DocumentAddMethodDialog slides(QStringLiteral("pdf.add"), QStringLiteral("deck"),
                                       QStringLiteral("slide"));
        QVERIFY(slides.findChild<QDoubleSpinBox*>("deckSlideDuration"));
    }

    void loweringThePageLowersTheDissolve() {
        DocumentAddMethodDialog dialog(QStringLiteral("pdf.add"), QStringLiteral("pdf"));
        auto* page = dialog.findChild<QDoubleSpinBox*>("pdfPageDuration");
        auto* dissolve = dialog.findChild<QDoubleSpinBox*>("pdfCrossDissolveDuration");
        QCOMPARE(dissolve->maximum(), 5.0);
        page->setValue(0.5);
        QCOMPARE(dissolve->maximum(), 0.5);
        QCOMPARE(dissolve->value(), 0.5);
        QCOMPARE(dialog.documentSettings().crossDissolveSeconds, 0.5);
        page->setValue(3.0);
        QCOMPARE(dissolve->value(), 0.5);
        QCOMPARE(dissolve->maximum(), 3.0);
    }

    void methodsEnableTheirControls_data() {
        QTest::addColumn<QString>("radio");
        QTest::addColumn<bool>("dissolveTicked");
        QTest::addColumn<int>("method");
        QTest::addColumn<bool>("duration");
        QTest::addColumn<bool>("crossDissolve");
        QTest::addColumn<bool>("dissolve");
        QTest::newRow("native") << "pdfNativeMethod" << true << 0 << false << false << false;
        QTest::newRow("video") << "pdfVideoMethod" << true << 1 << true << true << true;
        QTest::newRow("video without dissolve")
            << "pdfVideoMethod" << false << 1 << true << true << false;
        QTest::newRow("PNG") << "pdfPngMethod" << true << 2 << true << false << false;
    }

    void methodsEnableTheirControls() {
        QFETCH(QString, radio);
        QFETCH(bool, dissolveTicked);
        QFETCH(int, method);
        QFETCH(bool, duration);
        QFETCH(bool, crossDissolve);
        QFETCH(bool, dissolve);
        DocumentAddMethodDialog dialog(QStringLiteral("pdf.add"), QStringLiteral("pdf"));
        auto* page = dialog.findChild<QDoubleSpinBox*>("pdfPageDuration");
        // Leave another method first so the one under test is entered by a tick.
        dialog.findChild<QRadioButton*>("pdfVideoMethod")->setChecked(true);
        page->setValue(2.5);
        dialog.findChild<QCheckBox*>("pdfCrossDissolve")->setChecked(dissolveTicked);
        dialog.findChild<QRadioButton*>(radio)->setChecked(true);
        QCOMPARE(page->isEnabled(), duration);
        QCOMPARE(page->parentWidget()->isEnabled(), duration);
        QCOMPARE(dialog.findChild<QCheckBox*>("pdfCrossDissolve")->isEnabled(), crossDissolve);
        QCOMPARE(dialog.findChild<QDoubleSpinBox*>("pdfCrossDissolveDuration")->isEnabled(),
                 dissolve);
        const PdfAddSettings settings = dialog.documentSettings();
        QCOMPARE(settings.method, method);
        QCOMPARE(settings.pageDurationSeconds, 2.5);
        QCOMPARE(settings.crossDissolve, dissolveTicked);
        QCOMPARE(
            page->accessibleDescription(),
            tavrin::uiText(method == 2 ? "pdf.add.png.description" : "pdf.add.video.description"));
    }

    void languageSwitchChangesEveryText() {
        ImageAddDialog image;
        DocumentAddMethodDialog pdf(QStringLiteral("pdf.add"), QStringLiteral("pdf"));
        const QStringList imageEnglish = texts(&image);
        const QStringList pdfEnglish = texts(&pdf);
        QVERIFY(language_->setLanguage(tavrin::UiLanguage::Japanese));
        // The application posts the change to its windows.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LanguageChange);
        const QStringList imageJapanese = texts(&image);
        const QStringList pdfJapanese = texts(&pdf);
        QCOMPARE(imageJapanese.size(), imageEnglish.size());
        QCOMPARE(pdfJapanese.size(), pdfEnglish.size());
        for (int i = 0; i < imageEnglish.size(); ++i)
            QVERIFY2(imageEnglish[i] != imageJapanese[i], qPrintable(imageEnglish[i]));
        for (int i = 0; i < pdfEnglish.size(); ++i)
            QVERIFY2(pdfEnglish[i] != pdfJapanese[i], qPrintable(pdfEnglish[i]));
        // Accessible names follow their labels into the new language.
        auto* page = pdf.findChild<QDoubleSpinBox*>("pdfPageDuration");
        for (auto* label : pdf.findChildren<QLabel*>()) {
            if (label->buddy() == page)
                QCOMPARE(page->accessibleName(), label->text());
        }
    }

    // Both add dialogs look like the program's other dialogs under every skin: the settings
    // dialog's dark grey, group titles and check box texts that stand out, ticks and the chosen
    // method's mark that show, and no empty band around the description. Their pictures go to
    // build/screenshots.
    void lookInEverySkin() {
        const QString directory = tavrin::test::screenshotDirectory();
        const auto restore = qScopeGuard([] {
            qApp->setStyleSheet(QString());
            QApplication::setPalette(
                tavrin::controllerSkinPalette(*qApp, tavrin::ControllerSkinPalette::Base));
        });
        // The PDF dialog is the controller window's child, the image dialog a window of its own.
        QWidget controller;
        controller.setObjectName(QStringLiteral("controllerWindow"));
        controller.setAttribute(Qt::WA_StyledBackground);
        const QColor dialogGrey =
            tavrin::controllerSkinPalette(*qApp, tavrin::ControllerSkinPalette::Classic)
                .color(QPalette::Window);
        for (const tavrin::ControllerSkinDefinition& skin : tavrin::availableControllerSkins()) {
            QVERIFY(tavrin::applyControllerSkin(*qApp, skin.key));
            ImageAddDialog image;
            DocumentAddMethodDialog pdf(QStringLiteral("pdf.add"), QStringLiteral("pdf"),
                                        QStringLiteral("page"), &controller);
            // Every part enabled, so every title and text is judged as the operator reads it.
            pdf.findChild<QRadioButton*>(QStringLiteral("pdfVideoMethod"))->setChecked(true);
            for (QDialog* dialog : std::initializer_list<QDialog*>{&image, &pdf}) {
                dialog->show();
                QVERIFY(QTest::qWaitForWindowExposed(dialog));
                const QImage picture = dialog->grab().toImage();
                const QString name =
                    QStringLiteral("%1-%2.png")
                        .arg(skin.key, dialog == &image ? QStringLiteral("add-image")
                                                        : QStringLiteral("add-pdf"));
                QVERIFY(picture.save(QDir(directory).filePath(name)));
                const QString where = skin.key + QLatin1Char(' ') + dialog->objectName();
                QCOMPARE(picture.pixelColor(2, picture.height() / 2), dialogGrey);
                // A text drawn in `area` of the dialog stands out from what it is drawn on.
                const auto standsOut = [&](const QRect& area, const QString& text) {
                    const double contrast = tavrin::test::contrastInside(picture, area);
                    QVERIFY2(
                        contrast >= 4.5,
                        qPrintable(QStringLiteral("%1, %2: %3").arg(where, text).arg(contrast)));
                };
                for (QGroupBox* group : dialog->findChildren<QGroupBox*>()) {
                    QStyleOptionGroupBox option;
                    option.initFrom(group);
                    option.text = group->title();
                    option.subControls = QStyle::SC_GroupBoxLabel;
                    standsOut(group->style()
                                  ->subControlRect(QStyle::CC_GroupBox, &option,
                                                   QStyle::SC_GroupBoxLabel, group)
                                  .translated(group->mapTo(dialog, QPoint())),
                              group->title());
                }
                for (QCheckBox* box : dialog->findChildren<QCheckBox*>()) {
                    QStyleOptionButton option;
                    option.initFrom(box);
                    option.text = box->text();
                    standsOut(box->style()
                                  ->subElementRect(QStyle::SE_CheckBoxContents, &option, box)
                                  .translated(box->mapTo(dialog, QPoint())),
                              box->text());
                    // A ticked box shows a tick inside its filled square.
                    if (!box->isChecked())
                        continue;
                    const QRect inside =
                        box->style()
                            ->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box)
                            .translated(box->mapTo(dialog, QPoint()))
                            .adjusted(3, 3, -3, -3);
                    QVERIFY2(tavrin::test::drawnPixelsInside(picture, inside) >= 4,
                             qPrintable(where + ": no tick in " + box->text()));
                }
                // The chosen method's mark stands out inside its circle, as an enabled
                // control's does.
                for (QRadioButton* radio : dialog->findChildren<QRadioButton*>()) {
                    if (!radio->isChecked())
                        continue;
                    QStyleOptionButton option;
                    option.initFrom(radio);
                    const QRect inside =
                        radio->style()
                            ->subElementRect(QStyle::SE_RadioButtonIndicator, &option, radio)
                            .translated(radio->mapTo(dialog, QPoint()))
                            .adjusted(3, 3, -3, -3);
                    const double mark = tavrin::test::contrastInside(picture, inside);
                    QVERIFY2(
                        mark >= 3.0,
                        qPrintable(
                            QStringLiteral("%1, %2: mark %3").arg(where, radio->text()).arg(mark)));
                }
                // The description sits at the top with no empty band around it: its label is
                // as tall as its text at its width.
                auto* description = qobject_cast<QLabel*>(dialog->layout()->itemAt(0)->widget());
                QVERIFY(description && description->wordWrap());
                QVERIFY2(
                    description->height() <= description->heightForWidth(description->width()) + 2,
                    qPrintable(QStringLiteral("%1: description %2 px high for %3 px of text")
                                   .arg(where)
                                   .arg(description->height())
                                   .arg(description->heightForWidth(description->width()))));
                dialog->hide();
            }
        }
    }

    void isPngOrJpegImagePath_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("still");
        QTest::newRow("photo.JPG") << "/media/photo.JPG" << true;
        QTest::newRow("scan.Jpeg") << "scan.Jpeg" << true;
        QTest::newRow("logo.png") << "logo.png" << true;
        QTest::newRow("clip.jpe") << "clip.jpe" << false;
        QTest::newRow("photo.png.txt") << "photo.png.txt" << false;
        QTest::newRow("no dot") << "/media/png" << false;
        QTest::newRow("dot in a folder only") << "/media/x.png/readme" << false;
    }

    void isPngOrJpegImagePath() {
        QFETCH(QString, path);
        QFETCH(bool, still);
        QCOMPARE(::isPngOrJpegImagePath(path), still);
    }

    void makeImagePlaylistRegistration_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<qint64>("ms");
        QTest::addColumn<int>("playlist");
        QTest::addColumn<bool>("made");
        QTest::newRow("existing PNG") << "still.png" << qint64(2500) << 2 << true;
        QTest::newRow("1 ms") << "still.png" << qint64(1) << 1 << true;
        QTest::newRow("missing PNG") << "missing.png" << qint64(2500) << 1 << false;
        QTest::newRow("folder named x.png") << "x.png" << qint64(2500) << 1 << false;
        QTest::newRow("0 ms") << "still.png" << qint64(0) << 1 << false;
        QTest::newRow("playlist 0") << "still.png" << qint64(2500) << 0 << false;
        QTest::newRow("not a still") << "clip.mp4" << qint64(2500) << 1 << false;
    }

    void makeImagePlaylistRegistration() {
        QFETCH(QString, name);
        QFETCH(qint64, ms);
        QFETCH(int, playlist);
        QFETCH(bool, made);
        const QDir scratch(tavrin::test::scratchDirectory());
        for (const char* file : {"still.png", "clip.mp4"}) {
            QFile f(scratch.filePath(file));
            QVERIFY(f.open(QIODevice::WriteOnly));
        }
        QVERIFY(scratch.mkpath("x.png"));
        const QString path = scratch.filePath(name);
        const auto registration = ::makeImagePlaylistRegistration(path, ms, playlist);
        QCOMPARE(registration.has_value(), made);
        if (!made)
            return;
        QCOMPARE(registration->filePath, path);
        QVERIFY(registration->displayName.isEmpty());
        QCOMPARE(registration->sourceType, PlaylistSourceType::File);
        QCOMPARE(registration->mediaType, PlaylistMediaType::StillImage);
        QCOMPARE(registration->settings.inPointMs, qint64(0));
        QCOMPARE(registration->settings.outPointMs, std::optional<qint64>(ms));
        QCOMPARE(registration->settings.startMode, PlaylistStartMode::Pause);
        QCOMPARE(registration->settings.endMode, PlaylistEndMode::Pause);
        QVERIFY(!registration->settings.fadeInEnabled && !registration->settings.fadeOutEnabled);
        QCOMPARE(registration->playlistNumber, playlist);
        QVERIFY(!registration->conversionState);
    }
};

TAVRIN_TEST(TestDocumentAddDialogs)
#include "tst_document_add_dialogs.moc"
