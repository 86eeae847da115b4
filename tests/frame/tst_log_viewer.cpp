/*
 * Drives the log viewer window through its menu actions and widgets, against a real application
 * log kept in the scratch directory. init() builds a new parent widget, menu, queue and viewer for
 * each test or table row, and cleanup() destroys them, while the log itself and the language
 * manager are shared by the whole run. Because records of earlier tests stay in the log, tests
 * mark their own messages with a unique text and look for that. Saving goes through a modal file
 * dialog, which a timer armed before the click answers, and then through the background queue, so
 * results are awaited.
 */
#include "common/tavrin_test.h"
#include "frame/application_log.h"
#include "frame/background_io_queue.h"
#include "frame/log_viewer.h"
#include "frame/ui_language_manager.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTimer>
#include <QUrl>
#include <QUuid>

#include <memory>

#include <unistd.h>

using tavrin::UiLanguage;

namespace {

// A fresh UUID in each message keeps a test from matching a record that an earlier test or row
// left in the shared log.
QString uniqueMarker() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// Searches the snapshot from its end, so of several records with the same message the last in the
// list is returned. A line that is not a JSON object parses to an empty one and cannot match a
// non-empty message. No match gives an empty object, which callers detect with isEmpty() or
// through a failed comparison of its values.
QJsonObject recordWithMessage(const QString& message) {
    const QStringList lines = tavrin::applicationLogSnapshot();
    for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
        const QJsonObject object = QJsonDocument::fromJson(it->toUtf8()).object();
        if (object.value(QLatin1String("message")).toString() == message)
            return object;
    }
    return {};
}

// Answers the next save dialog with `path`, or cancels it when `path` is empty. The poll
// belongs to `owner`, so one that found no dialog never answers a later test's dialog.
void answerSaveDialog(QObject* owner, const QString& path) {
    auto* poll = new QTimer(owner);
    // The click on the save button returns only after the dialog has closed, so the answer must
    // come from inside the event loop that runs meanwhile. That is why callers start this poll
    // before they click.
    QObject::connect(poll, &QTimer::timeout, poll, [poll, path] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        // Stopped first, so that no further tick can answer a second time while the dialog is
        // closing. The timer is deleted later because this code runs inside its own timeout
        // signal.
        poll->stop();
        poll->deleteLater();
        if (path.isEmpty()) {
            dialog->reject();
            return;
        }
        // The whole path goes into the name field, as an operator may type it: selectFile()
        // fills that field only while it does not have the keyboard focus, which it may already
        // have by now, and the dialog accepts what the field holds.
        auto* nameField = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        if (nameField)
            nameField->setText(path);
        else
            dialog->selectFile(path);
        // QFileDialog declares accept() protected, while QDialog has it public. The call is
        // virtual, so the file dialog's own version still runs and evaluates the name field.
        static_cast<QDialog*>(dialog)->accept();
    });
    poll->start(20);
}

}  // namespace

class TestLogViewer : public QObject {
    Q_OBJECT

public Q_SLOTS:
    // The desktop's URL opener while a test stands in for it.
    void openUrl(const QUrl& url) { m_openedUrls.append(url); }

private:
    // Built together with the test object, so the application must already exist by then. It
    // outlives each viewer, and a language chosen in one test would carry over to the next if
    // cleanup() did not set English again.
    tavrin::UiLanguageManager m_languages{QCoreApplication::instance()};
    // Owns the menu, the queue and the viewer window through Qt parenthood. The raw pointers below
    // are valid from init() until cleanup() resets this one.
    std::unique_ptr<QWidget> m_parent;
    QMenu* m_menu = nullptr;
    BackgroundIoQueue* m_queue = nullptr;
    QList<QUrl> m_openedUrls;

    // Gives null when the menu has no action of that name, so callers use it without a check only
    // for names that installation() has verified.
    QAction* action(const char* name) const {
        return m_menu->findChild<QAction*>(QLatin1String(name));
    }
    QWidget* window() const { return m_parent->findChild<QWidget*>(QStringLiteral("logViewer")); }
    template <typename T>
    T* child(const char* name) const {
        return window()->findChild<T*>(QLatin1String(name));
    }
    QString shownText() const { return child<QPlainTextEdit>("logText")->toPlainText(); }
    // The labels are told apart by position: among the direct children of the window the first is
    // the note and the second the status line. Adding a label before them would shift both
    // lookups. value() yields null, not a crash, when the index is out of range.
    QLabel* noteLabel() const {
        return window()->findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly).value(0);
    }
    QLabel* statusLabel() const {
        return window()->findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly).value(1);
    }
    // Buttons also go by position, 0 for saving and 1 for the folder, but here nested children are
    // searched too, so a new button anywhere earlier in the window changes the numbering.
    QPushButton* button(int index) const {
        return window()->findChildren<QPushButton*>().value(index);
    }
    QPushButton* saveButton() const { return button(0); }
    QPushButton* folderButton() const { return button(1); }

    // Shows the window, which refreshes it at once.
    void showViewer() { action("showLogAction")->trigger(); }

private Q_SLOTS:
    void initTestCase() {
        tavrin::startApplicationLog(tavrin::test::scratchDirectory() + QStringLiteral("/logs"));
        QVERIFY(m_languages.setLanguage(UiLanguage::English));
    }

    void cleanupTestCase() { tavrin::stopApplicationLog(); }

    void init() {
        m_parent = std::make_unique<QWidget>();
        m_menu = new QMenu(m_parent.get());
        m_menu->setObjectName(QStringLiteral("helpMenu"));
        m_queue = new BackgroundIoQueue(m_parent.get());
        tavrin::installLogViewer(m_menu, m_parent.get(), &m_languages, m_queue);
    }

    // The widgets go first, so the language is reset when this test's viewer no longer exists.
    // QTest runs this after a failed test as well, which keeps the language and the debug flag
    // from leaking into the next one.
    void cleanup() {
        m_parent.reset();
        QVERIFY(m_languages.setLanguage(UiLanguage::English));
        tavrin::setDiagnosticLogging(false);
    }

    void installation() {
        const QList<QAction*> actions = m_menu->actions();
        QCOMPARE(actions.size(), 2);
        QCOMPARE(actions.at(0)->objectName(), QStringLiteral("showLogAction"));
        QCOMPARE(actions.at(0)->text(), QStringLiteral("Show Log"));
        QCOMPARE(actions.at(1)->objectName(), QStringLiteral("debugModeAction"));
        QCOMPARE(actions.at(1)->text(), QStringLiteral("Debug Mode"));
        QVERIFY(actions.at(1)->isCheckable());
        QVERIFY(!actions.at(1)->isChecked());

        QWidget* viewer = window();
        QVERIFY(viewer);
        QVERIFY(viewer->isWindow());
        QVERIFY(!viewer->isVisible());
        QCOMPARE(viewer->size(), QSize(1000, 550));
        QCOMPARE(viewer->windowTitle(), QStringLiteral("Show Log"));
        QCOMPARE(child<QLineEdit>("logSearch")->placeholderText(), QStringLiteral("Search logs"));
        auto* filter = child<QComboBox>("logLevelFilter");
        QCOMPARE(filter->count(), 2);
        QCOMPARE(filter->itemText(1), QStringLiteral("Warnings / Errors"));
        QVERIFY(window()->findChild<QCheckBox*>()->isChecked());
        QCOMPARE(saveButton()->text(), QStringLiteral("Save Displayed Log"));
        QCOMPARE(folderButton()->text(), QStringLiteral("Open Log Folder"));
        auto* text = child<QPlainTextEdit>("logText");
        QVERIFY(text->isReadOnly());
        // The same limit as the 2,000 records that the note below promises to show.
        QCOMPARE(text->maximumBlockCount(), 2000);
        QCOMPARE(text->lineWrapMode(), QPlainTextEdit::NoWrap);

        showViewer();
        QVERIFY(viewer->isVisible());
        QCOMPARE(noteLabel()->text(), QStringLiteral("Latest 2,000 records shown. Automatic logs: "
                                                     "%1 (10 MB × 10 files).")
                                          .arg(tavrin::applicationLogDirectory()));
        viewer->close();
        QVERIFY(!viewer->isVisible());
        // Closing only hides the window. The same object is still found under the parent and can
        // be shown again by the action.
        QCOMPARE(window(), viewer);
    }

    void displayLine() {
        const QString message = QStringLiteral("Display line ") + uniqueMarker();
        tavrin::writeApplicationLog(QStringLiteral("INFO"), QStringLiteral("SYSTEM"), message);
        showViewer();
        const QJsonObject record = recordWithMessage(message);
        QVERIFY(!record.isEmpty());
        // The expected line is built from the stored record, since the time is not known
        // beforehand. It reads: time, one space, "[INFO]", one space, "SYSTEM", two spaces,
        // message.
        const QString line = record.value(QLatin1String("time")).toString()
                             + QStringLiteral(" [INFO] SYSTEM  ") + message;
        // The text is split so that the whole line has to match; a plain contains() would also
        // accept extra text before or after it.
        QVERIFY2(shownText().split(QLatin1Char('\n')).contains(line), qPrintable(line));
    }

    void levelFilter_data() {
        QTest::addColumn<QString>("level");
        QTest::addColumn<int>("filter");
        QTest::addColumn<bool>("shown");
        QTest::newRow("INFO, all") << "INFO" << 0 << true;
        QTest::newRow("DEBUG, all") << "DEBUG" << 0 << true;
        QTest::newRow("INFO, warnings") << "INFO" << 1 << false;
        QTest::newRow("DEBUG, warnings") << "DEBUG" << 1 << false;
        QTest::newRow("WARN, warnings") << "WARN" << 1 << true;
        QTest::newRow("ERROR, warnings") << "ERROR" << 1 << true;
        // Level names are compared with regard to case, so "warn" does not count as a warning.
        QTest::newRow("lower-case warn, warnings") << "warn" << 1 << false;
    }

    void levelFilter() {
        QFETCH(QString, level);
        QFETCH(int, filter);
        QFETCH(bool, shown);
        // Debug logging is on for all rows, so in the DEBUG rows it is the filter alone that
        // decides what is shown. cleanup() switches it off again.
        tavrin::setDiagnosticLogging(true);
        const QString message = QStringLiteral("Filtered ") + uniqueMarker();
        tavrin::writeApplicationLog(level, QStringLiteral("SYSTEM"), message);
        // The filter is chosen while the window is still hidden, so showing it has to apply a
        // choice made earlier.
        child<QComboBox>("logLevelFilter")->setCurrentIndex(filter);
        showViewer();
        QCOMPARE(shownText().contains(message), shown);
    }

    // The searched line ends in "[ERROR] AUDIO_ROUTER  Shutdown complete" and the marker. The rows
    // hit the message, the level and the source in turn, each in lower case, so the search must
    // cover the whole displayed line and ignore case.
    void search_data() {
        QTest::addColumn<QString>("search");
        QTest::addColumn<bool>("shown");
        QTest::newRow("message, other case") << "shutdown" << true;
        QTest::newRow("level part") << "[error]" << true;
        QTest::newRow("source part") << "audio_router" << true;
        QTest::newRow("empty") << "" << true;
        QTest::newRow("no match") << "no such words here" << false;
    }

    void search() {
        QFETCH(QString, search);
        QFETCH(bool, shown);
        const QString message = QStringLiteral("Shutdown complete ") + uniqueMarker();
        tavrin::writeApplicationLog(QStringLiteral("ERROR"), QStringLiteral("AUDIO_ROUTER"),
                                    message);
        showViewer();
        // Typed after the window is shown and checked without waiting, so a changed search has to
        // take effect at once.
        child<QLineEdit>("logSearch")->setText(search);
        QCOMPARE(shownText().contains(message), shown);
        // Looks at the other records too: whatever is still displayed, including lines from
        // earlier tests, must contain the search words. With no match there are no lines and the
        // loop does nothing.
        if (!search.isEmpty()) {
            for (const QString& line : shownText().split(QLatin1Char('\n'), Qt::SkipEmptyParts))
                QVERIFY2(line.contains(search, Qt::CaseInsensitive), qPrintable(line));
        }
    }

    void liveUpdate() {
        showViewer();
        const QString first = QStringLiteral("Followed ") + uniqueMarker();
        tavrin::writeApplicationLog(QStringLiteral("INFO"), QStringLiteral("SYSTEM"), first);
        // Nothing here asks for a refresh, so the record can only arrive through the window's own
        // live update.
        QTRY_VERIFY_WITH_TIMEOUT(shownText().contains(first), 10000);

        auto* follow = window()->findChild<QCheckBox*>();
        follow->setChecked(false);
        const QString frozenOut = QStringLiteral("Frozen out ") + uniqueMarker();
        tavrin::writeApplicationLog(QStringLiteral("WARN"), QStringLiteral("SYSTEM"), frozenOut);
        // Filter and search still work on the frozen list.
        child<QComboBox>("logLevelFilter")->setCurrentIndex(1);
        // The first record is INFO and is hidden by the warnings filter. The second is WARN and
        // would pass it, so its absence shows that the list really is frozen.
        QVERIFY(!shownText().contains(first));
        QVERIFY(!shownText().contains(frozenOut));
        child<QComboBox>("logLevelFilter")->setCurrentIndex(0);
        child<QLineEdit>("logSearch")->setText(first);
        // The text equals its own first line only if there is at most one line. An empty text
        // would pass as well, which is why the next check asks for the message.
        QCOMPARE(shownText(), shownText().section(QLatin1Char('\n'), 0, 0));
        QVERIFY(shownText().endsWith(first));

        child<QLineEdit>("logSearch")->clear();
        follow->setChecked(true);
        // Checked without waiting: switching the live update on again must refresh at once and
        // bring in the record written meanwhile.
        QVERIFY(shownText().contains(frozenOut));
    }

    void unchangedRecordsKeepScrollPosition() {
        // Enough lines to overflow the view, so that the scroll bar has a range to move in.
        for (int i = 0; i < 300; ++i)
            tavrin::writeApplicationLog(QStringLiteral("INFO"), QStringLiteral("SYSTEM"),
                                        QStringLiteral("Filler %1").arg(i));
        showViewer();
        auto* text = child<QPlainTextEdit>("logText");
        QScrollBar* bar = text->verticalScrollBar();
        QVERIFY(bar->maximum() > 0);
        QCOMPARE(bar->value(), bar->maximum());
        // Moved away from the bottom, so that a rebuild, which scrolls to the newest line, would
        // be noticed.
        bar->setValue(0);
        QSignalSpy rebuilt(text, &QPlainTextEdit::textChanged);
        // Several refresh ticks with nothing new to show; the viewer refreshes on each tick
        // before the spy, connected later, counts it.
        auto* refreshTimer = window()->findChild<QTimer*>(QString(), Qt::FindDirectChildrenOnly);
        QVERIFY(refreshTimer);
        QSignalSpy ticks(refreshTimer, &QTimer::timeout);
        QTRY_VERIFY_WITH_TIMEOUT(ticks.size() >= 3, 60000);
        // Nothing may be logged while the ticks are counted. One stray record from any part of the
        // process would rebuild the text and fail this check.
        QCOMPARE(rebuilt.size(), 0);
        QCOMPARE(bar->value(), 0);

        // A new record rebuilds the text and brings the newest line into view.
        tavrin::writeApplicationLog(QStringLiteral("INFO"), QStringLiteral("SYSTEM"),
                                    QStringLiteral("Newest ") + uniqueMarker());
        QTRY_VERIFY_WITH_TIMEOUT(rebuilt.size() > 0, 10000);
        QCOMPARE(bar->value(), bar->maximum());
    }

    void exportWritesDisplayedText() {
        const QString marker = uniqueMarker();
        // Japanese text and an emoji outside the basic Unicode plane check that the export keeps
        // all characters. The second record has a line break inside its message.
        tavrin::writeApplicationLog(QStringLiteral("WARN"), QStringLiteral("SYSTEM"),
                                    QStringLiteral("Export %1 日本語のテキスト 🎬").arg(marker));
        tavrin::writeApplicationLog(QStringLiteral("INFO"), QStringLiteral("SYSTEM"),
                                    QStringLiteral("Export %1 second\nline").arg(marker));
        showViewer();
        child<QLineEdit>("logSearch")->setText(marker);
        const QString displayed = shownText();
        // One marker for each of the two records, so both are displayed before they are exported.
        QCOMPARE(displayed.count(marker), 2);

        const QString path = tavrin::test::scratchDirectory() + QStringLiteral("/exported.txt");
        answerSaveDialog(m_parent.get(), path);
        saveButton()->click();
        // The file is written by a queued task, so the file may be read only after the status line
        // has reported it.
        QTRY_COMPARE_WITH_TIMEOUT(statusLabel()->text(), QStringLiteral("Saved: ") + path, 10000);
        QVERIFY(saveButton()->isEnabled());
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // Compared byte by byte with the UTF-8 form of the displayed text, so an added byte order
        // mark or final newline would fail.
        QCOMPARE(file.readAll(), displayed.toUtf8());
    }

    void cancelledSaveWritesNothing() {
        showViewer();
        answerSaveDialog(m_parent.get(), QString());
        saveButton()->click();
        QVERIFY(saveButton()->isEnabled());
        QVERIFY(statusLabel()->text().isEmpty());
        // No shutdown was requested, so this serves as the sign of an idle queue: a cancelled
        // dialog has queued no task.
        QVERIFY(m_queue->shutdownComplete());
    }

    void exportFailure_data() {
        QTest::addColumn<QString>("path");
        const QString scratch = tavrin::test::scratchDirectory();
        if (geteuid() != 0) {
            // The superuser writes into any folder, so this row needs an ordinary user.
            const QString locked = scratch + QStringLiteral("/locked");
            QDir().mkpath(locked);
            QFile::setPermissions(locked, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
            QTest::newRow("folder without write permission")
                << locked + QStringLiteral("/tavrin-log.txt");
        }
        // Opening the file creates it, so the row's path asks for a file below something that is
        // not a folder.
        QFile notAFolder(scratch + QStringLiteral("/plain-file"));
        QVERIFY(notAFolder.open(QIODevice::WriteOnly));
        QTest::newRow("folder that is a file")
            << notAFolder.fileName() + QStringLiteral("/log.txt");
        QTest::newRow("missing folder") << scratch + QStringLiteral("/missing/tavrin-log.txt");
    }

    void exportFailure() {
        QFETCH(QString, path);
        showViewer();
        answerSaveDialog(m_parent.get(), path);
        saveButton()->click();
        QVERIFY(!saveButton()->isEnabled());  // until the task has finished
        QTRY_VERIFY_WITH_TIMEOUT(!statusLabel()->text().isEmpty(), 10000);
        const QString prefix = QStringLiteral("Log save/open failed: ");
        QVERIFY2(statusLabel()->text().startsWith(prefix), qPrintable(statusLabel()->text()));
        // Only the part after the prefix, the reason itself, must be repeated in the log record
        // checked below.
        const QString failure = statusLabel()->text().mid(prefix.size());
        QVERIFY(!failure.isEmpty());
        QVERIFY(saveButton()->isEnabled());
        QVERIFY(!QFile::exists(path));
        const QJsonObject record = recordWithMessage(QStringLiteral("Export failed: ") + failure);
        QCOMPARE(record.value(QLatin1String("level")).toString(), QStringLiteral("ERROR"));
        QCOMPARE(record.value(QLatin1String("source")).toString(), QStringLiteral("LOGGER"));
    }

    void refusedTaskReenablesButton() {
        showViewer();
        // The shutdown comes before the click, so the queue refuses the save task. No completion
        // will follow, and the button has to be usable again as soon as the click returns.
        m_queue->requestShutdown();
        const QString path = tavrin::test::scratchDirectory() + QStringLiteral("/refused.txt");
        answerSaveDialog(m_parent.get(), path);
        saveButton()->click();
        QVERIFY(saveButton()->isEnabled());
        QVERIFY(statusLabel()->text().isEmpty());
        QVERIFY(!QFile::exists(path));
    }

    void completionAfterWindowIsGone() {
        showViewer();
        const QString path = tavrin::test::scratchDirectory() + QStringLiteral("/late.txt");
        // A queue that outlives the viewer.
        BackgroundIoQueue queue;
        QMenu menu;
        QWidget* parent = new QWidget;
        // Installed without a language manager, so the viewer must also work when that pointer is
        // null.
        tavrin::installLogViewer(&menu, parent, nullptr, &queue);
        menu.actions().at(0)->trigger();
        // The poll belongs to the widget of init(), which outlives the parent deleted below. It
        // still finds the right dialog, since it asks for the application's active modal widget.
        answerSaveDialog(m_parent.get(), path);
        parent->findChild<QWidget*>(QStringLiteral("logViewer"))
            ->findChildren<QPushButton*>()
            .at(0)
            ->click();
        // Deleted directly after the click, when the save task has been handed over but its
        // completion has not been awaited. The completion must cope with the missing window, and
        // the file must still be written.
        delete parent;
        QTRY_VERIFY_WITH_TIMEOUT(queue.shutdownComplete(), 10000);
        QVERIFY(QFile::exists(path));
    }

    void debugModeAction() {
        QAction* debug = action("debugModeAction");
        debug->trigger();
        QVERIFY(tavrin::diagnosticLogging());
        debug->trigger();
        QVERIFY(!tavrin::diagnosticLogging());

        // Installed while debug mode is on, the action starts checked.
        tavrin::setDiagnosticLogging(true);
        QMenu menu;
        // Neither a language manager nor a queue is given. The new action is taken from the new
        // menu, because action() searches only the menu made in init().
        tavrin::installLogViewer(&menu, m_parent.get(), nullptr, nullptr);
        QVERIFY(menu.actions().at(1)->isChecked());
    }

    void openLogFolder() {
        // The handler is called by its name, so openUrl() has to remain a slot with exactly this
        // signature.
        QDesktopServices::setUrlHandler(QStringLiteral("file"), this, "openUrl");
        showViewer();
        folderButton()->click();
        // Removed before the checks: a failed QCOMPARE returns from the function at once and would
        // leave this object registered as the handler.
        QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
        QCOMPARE(m_openedUrls, QList<QUrl>{QUrl::fromLocalFile(tavrin::applicationLogDirectory())});
        QVERIFY(statusLabel()->text().isEmpty());
    }

    void languageChange() {
        showViewer();
        const QString path = tavrin::test::scratchDirectory() + QStringLiteral("/language.txt");
        answerSaveDialog(m_parent.get(), path);
        saveButton()->click();
        QTRY_VERIFY_WITH_TIMEOUT(!statusLabel()->text().isEmpty(), 10000);
        // Kept for comparison, as both texts were composed in English before the switch.
        const QString status = statusLabel()->text();
        const QString note = noteLabel()->text();

        QVERIFY(m_languages.setLanguage(UiLanguage::Japanese));
        QCOMPARE(action("showLogAction")->text(), QStringLiteral("ログを表示"));
        QCOMPARE(action("debugModeAction")->text(), QStringLiteral("デバッグモード"));
        QCOMPARE(window()->windowTitle(), QStringLiteral("ログを表示"));
        QCOMPARE(child<QLineEdit>("logSearch")->placeholderText(), QStringLiteral("ログを検索"));
        QCOMPARE(child<QLineEdit>("logSearch")->accessibleName(), QStringLiteral("ログを検索"));
        QCOMPARE(child<QComboBox>("logLevelFilter")->itemText(0), QStringLiteral("すべて"));
        QCOMPARE(child<QComboBox>("logLevelFilter")->itemText(1), QStringLiteral("警告／エラー"));
        QCOMPARE(window()->findChild<QCheckBox*>()->text(), QStringLiteral("ライブ更新"));
        QCOMPARE(saveButton()->text(), QStringLiteral("表示中のログを保存"));
        QCOMPARE(folderButton()->text(), QStringLiteral("ログフォルダーを開く"));
        // Messages already composed stay in their language. The note is written anew when the
        // window is shown again, while the status line keeps reporting the last save.
        QCOMPARE(statusLabel()->text(), status);
        QCOMPARE(noteLabel()->text(), note);
        showViewer();
        QVERIFY(noteLabel()->text().startsWith(QStringLiteral("最新 2,000 件")));
        QCOMPARE(statusLabel()->text(), status);
    }

    // Last: it leaves the log of this process failed.
    void failedLogWriterShowsItsError() {
        tavrin::stopApplicationLog();
        // Folders cannot be created in /proc, so the log cannot start there. The error is awaited
        // because it need not be set when the call returns.
        tavrin::startApplicationLog(QStringLiteral("/proc/tavrin-test-logs"));
        QTRY_VERIFY_WITH_TIMEOUT(!tavrin::applicationLogError().isEmpty(), 10000);
        showViewer();
        QCOMPARE(noteLabel()->text(),
                 QStringLiteral("Log save/open failed: ") + tavrin::applicationLogError());
    }
};

TAVRIN_TEST(TestLogViewer)
#include "tst_log_viewer.moc"
