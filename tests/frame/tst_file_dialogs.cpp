/*
 * Opens the program's file dialog once for each available skin and inspects it while it is on
 * screen. The opening call blocks, so each pass first queues a zero-delay timer whose lambda runs
 * inside the dialog's own event loop, does the checks there and closes the dialog. A failed check
 * leaves just that lambda, so the outer function learns of success through a flag it tests after
 * the call returns. Skins change the style sheet and palette of the whole application, which a
 * scope guard puts back at the end.
 */
#include "common/dialog_looks.h"
#include "common/tavrin_test.h"
#include "frame/controller_skin.h"
#include "frame/file_dialogs.h"

#include <QAbstractItemModel>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFontMetrics>
#include <QHeaderView>
#include <QScopeGuard>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QTreeView>

// The program's file dialogs under every skin, as the operator gets them from the functions that
// open them: icons on the tool buttons, detail columns that show their texts whole, the dialog
// grey. Their pictures go to build/screenshots.
class TestFileDialogs : public QObject {
    Q_OBJECT

    QString folder_;

private Q_SLOTS:
    void initTestCase() {
        folder_ = tavrin::test::scratchDirectory() + QStringLiteral("/media");
        QVERIFY(QDir().mkpath(folder_));
        // Three files, the same number of rows the dialog test waits for.
        for (const char* name : {"evening news.mp4", "opener.png", "running order.pdf"}) {
            QFile file(QDir(folder_).filePath(QLatin1String(name)));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("-");
        }
    }

    void lookInEverySkin() {
        // Runs on early returns too, so a failed check under one skin does not leave that skin on
        // the application.
        const auto restore = qScopeGuard([] {
            qApp->setStyleSheet(QString());
            QApplication::setPalette(
                tavrin::controllerSkinPalette(*qApp, tavrin::ControllerSkinPalette::Base));
        });
        // Read once before the loop: each skin's dialog is held to this one grey, whatever its own
        // window colour.
        const QColor dialogGrey =
            tavrin::controllerSkinPalette(*qApp, tavrin::ControllerSkinPalette::Classic)
                .color(QPalette::Window);
        for (const tavrin::ControllerSkinDefinition& skin : tavrin::availableControllerSkins()) {
            QVERIFY(tavrin::applyControllerSkin(*qApp, skin.key));
            bool looked = false;
            // The dialog runs its own loop: it is looked at from inside it, then a file chosen.
            QTimer::singleShot(0, this, [&] {
                // The cast yields null when the modal widget is not a Qt file dialog, which ends
                // the look here.
                auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
                QVERIFY(dialog);
                // Closes the dialog on each way out of the lambda from here on. Without it a
                // failed check would leave the blocking call below waiting.
                const auto close = qScopeGuard([dialog] { dialog->reject(); });
                dialog->setViewMode(QFileDialog::Detail);
                dialog->resize(900, 500);
                auto* details = dialog->findChild<QTreeView*>(QStringLiteral("treeView"));
                QVERIFY(details);
                // The file system model reads the folder in the background, so the rows turn up
                // some time after the dialog does.
                QVERIFY(QTest::qWaitFor(
                    [&] { return details->model()->rowCount(details->rootIndex()) == 3; }));
                // The columns follow the rows the model has read, on the next layout.
                QTest::qWait(200);
                const QImage picture = dialog->grab().toImage();
                QVERIFY(picture.save(QDir(tavrin::test::screenshotDirectory())
                                         .filePath(skin.key + QStringLiteral("-file-dialog.png"))));
                QCOMPARE(dialog->palette().color(QPalette::Window), dialogGrey);

                int buttons = 0;
                for (QToolButton* button : dialog->findChildren<QToolButton*>()) {
                    // Hidden buttons cannot be seen in the picture, and a button without an icon
                    // has nothing to look for.
                    if (!button->isVisible() || button->icon().isNull())
                        continue;
                    ++buttons;
                    const QRect face(button->mapTo(dialog, QPoint()), button->size());
                    // Three pixels come off each side, so a 24 by 24 button is searched in its
                    // inner 18 by 18 and a thin frame does not pass for an icon.
                    const QRect inner = face.adjusted(3, 3, -3, -3);
                    const int drawn = tavrin::test::drawnPixelsInside(picture, inner);
                    QVERIFY2(drawn >= 20, qPrintable(QStringLiteral("%1, %2: %3 pixels drawn")
                                                         .arg(skin.key, button->objectName())
                                                         .arg(drawn)));
                }
                // Keeps the loop above from passing with too few buttons looked at.
                QVERIFY(buttons >= 4);

                const QAbstractItemModel* model = details->model();
                const QFontMetrics metrics(details->font());
                // The room an item view leaves beside a text, on both sides. With a style metric
                // of 2 the margin is 3, and a column 100 pixels wide has 94 for its text.
                const int margin =
                    details->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, details)
                    + 1;
                for (int row = 0; row < model->rowCount(details->rootIndex()); ++row) {
                    // Starts at 1 because column 0 holds the file name, which is not held to this
                    // rule.
                    for (int column = 1; column < model->columnCount(details->rootIndex());
                         ++column) {
                        const QString text =
                            model->index(row, column, details->rootIndex()).data().toString();
                        const int room = details->columnWidth(column) - 2 * margin;
                        QVERIFY2(metrics.horizontalAdvance(text) <= room,
                                 qPrintable(QStringLiteral("%1: \"%2\" in %3 pixels")
                                                .arg(skin.key, text)
                                                .arg(room)));
                    }
                }
                // Reached only when no check above has returned early.
                looked = true;
            });
            // The lambda's references to locals stay valid because this call does not return
            // before the dialog is closed.
            tavrin::getOpenFileNames(nullptr, QStringLiteral("Add Files"), folder_, QString());
            QVERIFY(looked);
        }
    }
};

TAVRIN_TEST(TestFileDialogs)
#include "tst_file_dialogs.moc"
