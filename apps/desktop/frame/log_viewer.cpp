/*
 * Polls the application log and shows a searchable, filterable copy of it in a window opened from
 * a menu, next to a switch for diagnostic logging. A timer and the search, level and follow
 * controls all lead to refresh(), which takes a new snapshot while following and redraws only when
 * the records or the filter changed. Saving captures the displayed text on the GUI thread, writes
 * it in a queue task and reports the result in that task's completion. Texts are set apart from
 * construction, so one method serves both the first display and later language changes.
 */
#include "frame/log_viewer.h"

#include "frame/application_log.h"
#include "frame/background_io_queue.h"
#include "frame/file_dialogs.h"
#include "frame/ui_language_manager.h"
#include "frame/ui_text.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QDir>
#include <QHBoxLayout>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QSaveFile>
#include <QScrollBar>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <memory>

namespace tavrin {
namespace {

constexpr int kRefreshIntervalMs = 500;
// Beyond this many blocks QPlainTextEdit drops text from the top, so the window, and a file saved
// from it, keep the end of a longer result.
constexpr int kMaximumLines = 2000;
// Must match the position of the second entry the constructor adds to the level filter; setTexts()
// labels it and refresh() tests for it by this index.
constexpr int kWarningsFilterIndex = 1;

// Fields that are absent or not strings come out empty. WARN from NET at 10:00 with message "lost"
// reads "10:00 [WARN] NET  lost". The single arg() call replaces all markers at once, so a "%1"
// inside a message stays as it is.
QString displayLine(const QJsonObject& record) {
    return QStringLiteral("%1 [%2] %3  %4")
        .arg(record.value(QLatin1String("time")).toString(),
             record.value(QLatin1String("level")).toString(),
             record.value(QLatin1String("source")).toString(),
             record.value(QLatin1String("message")).toString());
}

// The viewer window with its controls and the records it works on.
class LogViewerWindow : public QWidget {
public:
    LogViewerWindow(QWidget* parent, BackgroundIoQueue* queue)
        : QWidget(parent, Qt::Window), m_queue(queue) {
        setObjectName(QStringLiteral("logViewer"));
        resize(1000, 550);
        if (!m_queue)
            m_queue = new BackgroundIoQueue(this);

        auto* layout = new QVBoxLayout(this);
        auto* filterRow = new QHBoxLayout;
        m_search = new QLineEdit(this);
        m_search->setObjectName(QStringLiteral("logSearch"));
        m_filter = new QComboBox(this);
        m_filter->setObjectName(QStringLiteral("logLevelFilter"));
        // Two blank entries reserve indexes 0 and 1; setTexts() fills them by index, and
        // setItemText() needs the entries to exist.
        m_filter->addItem(QString());
        m_filter->addItem(QString());
        m_follow = new QCheckBox(this);
        m_follow->setChecked(true);
        filterRow->addWidget(m_search, 1);
        filterRow->addWidget(m_filter);
        filterRow->addWidget(m_follow);
        layout->addLayout(filterRow);

        m_text = new QPlainTextEdit(this);
        m_text->setObjectName(QStringLiteral("logText"));
        m_text->setReadOnly(true);
        m_text->setLineWrapMode(QPlainTextEdit::NoWrap);
        m_text->setMaximumBlockCount(kMaximumLines);
        layout->addWidget(m_text, 1);

        m_note = new QLabel(this);
        m_note->setWordWrap(true);
        m_note->setTextInteractionFlags(Qt::TextSelectableByMouse);
        layout->addWidget(m_note);
        m_status = new QLabel(this);
        m_status->setWordWrap(true);
        layout->addWidget(m_status);

        auto* buttonRow = new QHBoxLayout;
        m_save = new QPushButton(this);
        m_folder = new QPushButton(this);
        buttonRow->addStretch(1);
        buttonRow->addWidget(m_save);
        buttonRow->addWidget(m_folder);
        layout->addLayout(buttonRow);

        // Connected after the controls are filled, so the first filter entry and the initial check
        // mark trigger no refresh.
        connect(m_search, &QLineEdit::textChanged, this, [this] { refresh(); });
        connect(m_filter, &QComboBox::currentIndexChanged, this, [this] { refresh(); });
        connect(m_follow, &QCheckBox::toggled, this, [this] { refresh(); });
        connect(m_save, &QPushButton::clicked, this, [this] { saveDisplayedLog(); });
        connect(m_folder, &QPushButton::clicked, this, [this] { openLogFolder(); });

        auto* timer = new QTimer(this);
        timer->setInterval(kRefreshIntervalMs);
        connect(timer, &QTimer::timeout, this, [this] { refresh(); });
        timer->start();
    }

    // Relabelling entries in place keeps the selected filter. The rendered filter key holds the
    // index, not the label, so a language change forces no redraw of the log; the note under it is
    // renewed by the next refresh().
    void setTexts(QAction* showAction, QAction* debugAction) {
        showAction->setText(uiText("logs.show"));
        debugAction->setText(uiText("logs.debug"));
        setWindowTitle(uiText("logs.show"));
        m_search->setPlaceholderText(uiText("logs.search"));
        m_search->setAccessibleName(uiText("logs.search"));
        m_filter->setItemText(0, uiText("logs.all"));
        m_filter->setItemText(kWarningsFilterIndex, uiText("logs.warnings"));
        m_follow->setText(uiText("logs.follow"));
        m_save->setText(uiText("logs.save"));
        m_folder->setText(uiText("logs.folder"));
    }

    void refresh() {
        if (!isVisible())
            return;
        const QString logError = applicationLogError();
        m_note->setText(logError.isEmpty() ? uiText("logs.retention").arg(applicationLogDirectory())
                                           : uiText("logs.failed").arg(logError));
        // With following off, the last snapshot stays in place and search and level filter keep
        // working on it. Ticking the box again comes through here and catches up at once.
        if (m_follow->isChecked())
            m_records = applicationLogSnapshot();
        // Index 1 with the search "disk" gives "1:disk", so a change to either control changes the
        // key.
        const QString filterKey =
            QString::number(m_filter->currentIndex()) + QLatin1Char(':') + m_search->text();
        if (m_records == m_renderedRecords && filterKey == m_renderedFilterKey)
            return;
        m_renderedRecords = m_records;
        m_renderedFilterKey = filterKey;

        const bool warningsOnly = m_filter->currentIndex() == kWarningsFilterIndex;
        const QString search = m_search->text();
        QStringList lines;
        for (const QString& record : std::as_const(m_records)) {
            // A record that does not parse becomes an empty object: the warnings filter drops it,
            // while the full list shows it as a line with empty brackets.
            const QJsonObject object = QJsonDocument::fromJson(record.toUtf8()).object();
            const QString level = object.value(QLatin1String("level")).toString();
            if (warningsOnly && level != QLatin1String("WARN") && level != QLatin1String("ERROR"))
                continue;
            QString line = displayLine(object);
            // The search runs on the formatted line, so time, level and source match too; an empty
            // search matches every line.
            if (line.contains(search, Qt::CaseInsensitive))
                lines.append(std::move(line));
        }
        const QString text = lines.join(QLatin1Char('\n'));
        // Replacing the text resets selection and scroll position, so it is skipped when new
        // records are all hidden by the filter.
        if (text != m_text->toPlainText()) {
            m_text->setPlainText(text);
            m_text->verticalScrollBar()->setValue(m_text->verticalScrollBar()->maximum());
        }
    }

private:
    void openLogFolder() {
        const QString directory = applicationLogDirectory();
        if (!QDesktopServices::openUrl(QUrl::fromLocalFile(directory)))
            m_status->setText(uiText("logs.failed").arg(directory));
    }

    // Saves what the text widget holds, with filter and line limit applied. The text is read
    // before the file dialog opens, so a refresh meanwhile cannot change what gets saved.
    void saveDisplayedLog() {
        const QString text = m_text->toPlainText();
        QString folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
        if (folder.isEmpty() || !QDir(folder).exists())
            folder = QDir::homePath();
        const QString path = tavrin::getSaveFileName(this, uiText("logs.save"),
                                                     folder + QStringLiteral("/tavrin-log.txt"),
                                                     QStringLiteral("Text (*.txt)"));
        if (path.isEmpty())
            return;

        // Stays disabled until the completion runs, or until the queue turns the task down, so two
        // exports from this window cannot overlap.
        m_save->setEnabled(false);
        // The worker writes this before the queue reports the task finished; the completion
        // reads it only afterwards.
        auto fileError = std::make_shared<QString>();
        const QByteArray bytes = text.toUtf8();
        // The window may be gone when the task completes. The completion therefore holds guarded
        // pointers instead of `this`, and without the window it still logs a failure.
        QPointer<QPushButton> button = m_save;
        QPointer<QLabel> status = m_status;
        const bool accepted =
            m_queue
            && m_queue->enqueue(
                [bytes, path, fileError] {
                    // QSaveFile writes to a temporary file and replaces the target only in
                    // commit(), so a failed or short write leaves an existing file at this path
                    // intact.
                    QSaveFile file(path);
                    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()
                        || !file.commit())
                        *fileError = file.errorString();
                },
                [button, status, path, fileError](const QString& queueError) {
                    if (button)
                        button->setEnabled(true);
                    const QString failure = queueError.isEmpty() ? *fileError : queueError;
                    if (!failure.isEmpty()) {
                        writeApplicationLog(QStringLiteral("ERROR"), QStringLiteral("LOGGER"),
                                            QStringLiteral("Export failed: ") + failure);
                    }
                    if (status) {
                        status->setText(failure.isEmpty() ? uiText("logs.saved").arg(path)
                                                          : uiText("logs.failed").arg(failure));
                    }
                });
        if (!accepted)
            m_save->setEnabled(true);
    }

    QPointer<BackgroundIoQueue> m_queue;
    QLineEdit* m_search = nullptr;
    QComboBox* m_filter = nullptr;
    QCheckBox* m_follow = nullptr;
    QPlainTextEdit* m_text = nullptr;
    QLabel* m_note = nullptr;
    QLabel* m_status = nullptr;
    QPushButton* m_save = nullptr;
    QPushButton* m_folder = nullptr;
    QStringList m_records;
    // State of the last redraw, compared by refresh(). The key starts empty while a built key
    // contains a colon, so the first visible refresh always renders.
    QStringList m_renderedRecords;
    QString m_renderedFilterKey;
};

}  // namespace

void installLogViewer(QMenu* menu, QWidget* parent, UiLanguageManager* languages,
                      BackgroundIoQueue* queue) {
    auto* showAction = new QAction(menu);
    showAction->setObjectName(QStringLiteral("showLogAction"));
    auto* debugAction = new QAction(menu);
    debugAction->setObjectName(QStringLiteral("debugModeAction"));
    debugAction->setCheckable(true);
    // Set before toggled is connected, so showing the current state does not write it back.
    debugAction->setChecked(diagnosticLogging());
    menu->addAction(showAction);
    menu->addAction(debugAction);

    auto* window = new LogViewerWindow(parent, queue);
    // Without a parent nothing else would delete the window, so it goes with the menu.
    if (!parent)
        QObject::connect(menu, &QObject::destroyed, window, &QObject::deleteLater);
    window->hide();

    QObject::connect(showAction, &QAction::triggered, window, [window] {
        window->show();
        window->raise();
        window->activateWindow();
        // Has to follow show(), because refresh() returns at once for a hidden window; without
        // this call the content would wait for the next timer tick.
        window->refresh();
    });
    QObject::connect(debugAction, &QAction::toggled, window,
                     [](bool on) { setDiagnosticLogging(on); });
    window->setTexts(showAction, debugAction);
    if (languages) {
        // The actions belong to the menu, which may be destroyed before the window, hence the
        // guarded pointers. The window is the connection's context, so its raw pointer is not used
        // after its destruction.
        QObject::connect(
            languages, &UiLanguageManager::languageChanged, window,
            [window, show = QPointer<QAction>(showAction), debug = QPointer<QAction>(debugAction)] {
                if (show && debug)
                    window->setTexts(show, debug);
            });
    }
}

}  // namespace tavrin
