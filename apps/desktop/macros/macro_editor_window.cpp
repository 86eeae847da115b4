/*
 * Runs the macro editor window: a macro row, a source list, a step table with a details pane, and
 * run controls with status and log. Edits work on two copies, the macro list in macros and the
 * shown macro's steps in stepModel; persist() joins them and hands the list to the playlist model.
 * Step edits replace the step list, select a row, then call commit() and refreshDetails(). The
 * flags refreshing and persisting keep the editor's own updates from being taken for user input or
 * outside changes. While the runner is active, editing is refused and refreshStatus() disables the
 * editing widgets. build() recreates the whole widget tree, so code must not hold widget pointers
 * across a language change.
 */
#include "macros/macro_editor_window.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QLocale>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSplitter>
#include <QTableView>
#include <QTextCursor>
#include <QTimer>
#include <QVBoxLayout>

#include <utility>

#include "frame/ui_scale.h"
#include "macros/macro_editor_texts.h"
#include "macros/macro_editor_window_private.h"
#include "macros/macro_runner.h"
#include "macros/step_table_model.h"
#include "playlist/playlist_model.h"

using tavrin::macros::dateText;
using tavrin::macros::itemLabel;
using tavrin::macros::playlistLabel;
using tavrin::macros::stepTypeText;

namespace {

// The clock line and the remaining wait change without any signal from the runner, so they are
// polled four times a second.
constexpr int kStatusRefreshMs = 250;
// Beyond this many lines the log view drops its oldest ones.
constexpr int kMaxLogBlocks = 1000;
// New waits start a minute ahead, so that a freshly added one is not already due.
constexpr qint64 kDefaultWaitAheadSeconds = 60;

// Names and messages built from them come from documents: never read as rich text.
QLabel* plainLabel(QWidget* parent = nullptr) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

// Only the date part follows the locale; the time is fixed to 24 hours with seconds. A short date
// of d/M/yy gives "d/M/yy HH:mm:ss".
QString dateTimeEditFormat() {
    return QLocale().dateFormat(QLocale::ShortFormat) + QStringLiteral(" HH:mm:ss");
}

}  // namespace

// Both model and runner may be null: their signals are then left unconnected, and the methods that
// use them check first or are kept out of reach by disabled buttons.
MacroEditorWindow::MacroEditorWindow(PlaylistModel* model, MacroRunner* runner, QWidget* parent)
    : QWidget(parent, Qt::Window), d(std::make_unique<Private>()) {
    d->window = this;
    d->model = model;
    d->runner = runner;
    setObjectName(QStringLiteral("macroEditorWindow"));
    resize(tavrin::scaleSize(1380, 840));
    setMinimumSize(tavrin::scaleSize(980, 620));
    // The window is meant to be closed and shown again with its state intact; closeEvent() does
    // the other half by hiding it.
    setAttribute(Qt::WA_DeleteOnClose, false);
    // A QWidget subclass paints a style sheet background only with this attribute set.
    setAttribute(Qt::WA_StyledBackground, true);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // Needs the layout set above, because build() adds its content to window->layout(). It also
    // has to run before the connections below, whose handlers use the widgets.
    d->build();

    if (model) {
        // Changes that persist() itself causes also arrive here; refreshMacros() ignores them
        // through the persisting flag.
        connect(model, &PlaylistModel::macrosChanged, this, [this] { d->refreshMacros(); });
        connect(model, &PlaylistModel::modelReset, this, [this] {
            d->refreshMacros();
            d->refreshPlaylists();
            d->refreshDetails();
        });
        // Both signals must have the same signature, since the braced list deduces a single
        // pointer type for them.
        for (auto signal : {&PlaylistModel::playlistAdded, &PlaylistModel::playlistRemoved}) {
            connect(model, signal, this, [this] { d->refreshPlaylists(); });
        }
        connect(model, &PlaylistModel::playlistOrderChanged, this,
                [this] { d->refreshPlaylists(); });
        connect(model, &PlaylistModel::playlistNameChanged, this,
                [this] { d->refreshPlaylists(); });
        // During a bulk change this only notes that a refresh is due, so that moving hundreds of
        // items does not rebuild the source list hundreds of times.
        const auto sourcesAndTable = [this] {
            if (d->bulkChanges > 0) {
                d->refreshAfterBulk = true;
                return;
            }
            d->refreshSources();
            d->refreshStepTable();
        };
        // The source list and table follow at once, or after the bulk change, but the details
        // panel waits for the next event loop turn. The timer has the window as its context, so
        // the call is dropped if the window goes first.
        connect(model, &PlaylistModel::countChanged, this, [this, sourcesAndTable] {
            sourcesAndTable();
            // The change may come from a handler of the panel that the refresh replaces.
            QTimer::singleShot(0, this, [this] { d->refreshDetails(); });
        });
        // A counter rather than a flag, so that bulk changes may nest.
        connect(model, &PlaylistModel::bulkChangeStarted, this, [this] { ++d->bulkChanges; });
        connect(model, &PlaylistModel::bulkChangeFinished, this, [this, sourcesAndTable] {
            // The order of the tests matters. A finish without a start leaves the counter at zero,
            // and the pending flag is read and cleared only when the outermost change ends: after
            // two starts, the first finish goes from 2 to 1 and does nothing, the second reaches 0
            // and refreshes once if something changed.
            if (d->bulkChanges > 0 && --d->bulkChanges == 0
                && std::exchange(d->refreshAfterBulk, false))
                sourcesAndTable();
        });
        connect(model, &PlaylistModel::itemChanged, this, sourcesAndTable);
        connect(model, &PlaylistModel::itemMoved, this, sourcesAndTable);
        connect(model, &PlaylistModel::itemMovedToPlaylist, this, sourcesAndTable);
    }
    if (runner) {
        connect(runner, &MacroRunner::stateChanged, this, [this] { d->refreshStatus(); });
        connect(runner, &MacroRunner::progressChanged, this, [this] { d->refreshStatus(); });
        connect(runner, &MacroRunner::logAdded, this, [this] { d->refreshStatus(); });
    }
    d->statusTimer = new QTimer(this);
    d->statusTimer->setInterval(kStatusRefreshMs);
    // The timer keeps ticking while the window is hidden, but the work is skipped until it is
    // visible again.
    connect(d->statusTimer, &QTimer::timeout, this, [this] {
        if (isVisible()) {
            d->refreshStatus();
        }
    });
    d->statusTimer->start();
}

MacroEditorWindow::~MacroEditorWindow() {
    // The widgets outlive the private part by a moment; nothing they emit on the way out (a
    // line edit's focus loss) may reach it.
    d->detach(this);
}

void MacroEditorWindow::setLanguageManager(tavrin::UiLanguageManager* languageManager) {
    // Drops the link to the previous manager first, or its language changes would go on rebuilding
    // this window. On the first call there is nothing to drop and this has no effect.
    disconnect(d->languageConnection);
    d->languageManager = languageManager;
    // With a null manager the last language stays in use.
    if (languageManager) {
        d->japanese = languageManager->currentLanguage() == tavrin::UiLanguage::Japanese;
        d->languageConnection =
            connect(languageManager, &tavrin::UiLanguageManager::languageChanged, this,
                    [this](tavrin::UiLanguage language) {
                        d->japanese = language == tavrin::UiLanguage::Japanese;
                        d->build();
                    });
    }
    // Texts are fixed when the widgets are created, so a new language takes effect only through a
    // rebuild.
    d->build();
}

// A null clock puts the editor back on the system time. The date box for timed operations is set
// anew from the new time source, replacing what was entered there.
void MacroEditorWindow::setClock(tavrin::NetworkTimeClock* clock) {
    d->clock = clock;
    if (d->timeCueEdit) {
        d->timeCueEdit->setDateTime(d->now().addSecs(kDefaultWaitAheadSeconds));
    }
    d->refreshStatus();
}

// Ignoring the event stops Qt from closing the window itself; it is only hidden, and the chosen
// macro, row and search text are still there when it is shown again.
void MacroEditorWindow::closeEvent(QCloseEvent* event) {
    hide();
    event->ignore();
}

// ---------------------------------------------------------------------------------------------

QString MacroEditorWindow::Private::text(const char* ja, const char* en) const {
    return japanese ? QString::fromUtf8(ja) : QString::fromUtf8(en);
}

QDateTime MacroEditorWindow::Private::now() const {
    // Default wait times and the clock line both read the time here, so they agree on its source.
    return clock ? clock->currentLocalDateTime() : QDateTime::currentDateTime();
}

// A missing runner counts as idle, so editing stays possible without one.
bool MacroEditorWindow::Private::runnerActive() const {
    return runner && runner->isActive();
}

// Returns the current index's row, or -1 when there is no table, no selection model or no current
// row. Callers that replace the step list read it beforehand.
int MacroEditorWindow::Private::currentRow() const {
    if (!stepTable || !stepTable->selectionModel()) {
        return -1;
    }
    const QModelIndex index = stepTable->selectionModel()->currentIndex();
    return index.isValid() ? index.row() : -1;
}

// refreshSources() stores the item id in each entry. Zero means that nothing is selected, the same
// value itemLabel() shows as "No target".
quint64 MacroEditorWindow::Private::currentSourceItemId() const {
    const QListWidgetItem* item = sourceList ? sourceList->currentItem() : nullptr;
    return item ? item->data(Qt::UserRole).toULongLong() : 0;
}

int MacroEditorWindow::Private::findMacro(const QString& id) const {
    // An empty id stands for no macro and must not match anything; deleteMacro() depends on that.
    if (id.isEmpty()) {
        return -1;
    }
    for (int i = 0; i < macros.size(); ++i) {
        if (macros.at(i).id == id) {
            return i;
        }
    }
    return -1;
}

// Cuts the links from the descendants of root to the window and to the details panel. Lambdas
// connected with the window as context go too, since the context counts as the receiver. Called on
// the window itself, it also reaches the status timer, which is a child like any other.
void MacroEditorWindow::Private::detach(QObject* root) const {
    const QList<QObject*> children = root->findChildren<QObject*>();
    for (QObject* child : children) {
        QObject::disconnect(child, nullptr, window, nullptr);
        if (detailsPanel) {
            QObject::disconnect(child, nullptr, detailsPanel, nullptr);
        }
    }
}

// An empty message hides the label, so the layout gives its space back.
void MacroEditorWindow::Private::showMessage(const QString& message) {
    messageLabel->setText(message);
    messageLabel->setVisible(!message.isEmpty());
}

// Creates a button with the text for the current language. The click is connected with the window
// as context, which is what lets detach() cut it before the button is deleted.
QPushButton* MacroEditorWindow::Private::button(QBoxLayout* layout, const QString& japaneseText,
                                                const QString& englishText,
                                                const QString& objectName,
                                                std::function<void()> action) {
    auto* pushButton = new QPushButton(japanese ? japaneseText : englishText);
    pushButton->setObjectName(objectName);
    layout->addWidget(pushButton);
    QObject::connect(pushButton, &QPushButton::clicked, window,
                     [action = std::move(action)] { action(); });
    return pushButton;
}

// Throws away the content and creates it again in the current language. It runs on construction
// and on language changes, so the step row, source playlist and search text are read from the old
// widgets first and put back at the end.
void MacroEditorWindow::Private::build() {
    const int rememberedRow = stepTable ? currentRow() : -1;
    // On the first build there is no combo box yet, and the model's active playlist is taken
    // instead.
    const int rememberedPlaylist = sourcePlaylistCombo
                                       ? sourcePlaylistCombo->currentData().toInt()
                                       : (model ? model->activePlaylistNumber() : 0);
    const QString rememberedSearch = searchEdit ? searchEdit->text() : QString();

    if (content) {
        // Widgets can still emit signals while they are being deleted, and their handlers would
        // then reach into a half-removed tree. The links therefore go before the delete below.
        detach(content);
    }
    delete content;
    // detach() and refreshStatus() test this pointer before using it, so it must not keep pointing
    // at the old panel while the new content is set up.
    detailsPanel = nullptr;
    content = new QWidget(window);
    window->layout()->addWidget(content);
    window->setWindowTitle(text("Tavrin マクロエディター", "Tavrin Macro Editor"));

    auto* layout = new QVBoxLayout(content);
    const int margin = tavrin::scalePx(12);
    layout->setContentsMargins(margin, margin, margin, margin);
    layout->setSpacing(tavrin::scalePx(8));

    // Macro row.
    macroRow = new QWidget;
    auto* macroLayout = new QHBoxLayout(macroRow);
    macroLayout->setContentsMargins(0, 0, 0, 0);
    macroCombo = new QComboBox;
    macroCombo->setObjectName(QStringLiteral("macroDefinitionCombo"));
    macroCombo->setMinimumContentsLength(14);
    macroCombo->setAccessibleName(text("マクロ選択", "Select macro"));
    macroLayout->addWidget(macroCombo, 1);
    nameEdit = new QLineEdit;
    nameEdit->setObjectName(QStringLiteral("macroNameEdit"));
    nameEdit->setPlaceholderText(text("マクロ名", "Macro name"));
    nameEdit->setAccessibleName(nameEdit->placeholderText());
    macroLayout->addWidget(nameEdit, 1);
    button(macroLayout, QStringLiteral("新規"), QStringLiteral("New"),
           QStringLiteral("macroNewButton"), [this] { newMacro(false); });
    button(macroLayout, QStringLiteral("複製"), QStringLiteral("Duplicate"),
           QStringLiteral("macroDuplicateButton"), [this] { newMacro(true); });
    button(macroLayout, QStringLiteral("削除"), QStringLiteral("Delete"),
           QStringLiteral("macroDeleteButton"), [this] { deleteMacro(); });
    button(macroLayout, QStringLiteral("保存"), QStringLiteral("Save"),
           QStringLiteral("macroSaveButton"), [this] {
               // The save request goes out only after the model has accepted the edits, so whoever
               // handles it finds them there.
               if (persist()) {
                   Q_EMIT window->saveRequested();
               }
           });
    button(macroLayout, QStringLiteral("実行前チェック"), QStringLiteral("Preflight"),
           QStringLiteral("macroPreflightButton"), [this] { check(false); });
    layout->addWidget(macroRow);

    // Source pane.
    splitter = new QSplitter(Qt::Horizontal);
    splitter->setChildrenCollapsible(false);
    auto* sourcePane = new QGroupBox(text("プレイリスト", "Playlist items"));
    auto* sourceLayout = new QVBoxLayout(sourcePane);
    sourcePlaylistCombo = new QComboBox;
    sourcePlaylistCombo->setObjectName(QStringLiteral("macroSourcePlaylistCombo"));
    sourcePlaylistCombo->setAccessibleName(text("参照プレイリスト", "Source playlist"));
    sourceLayout->addWidget(sourcePlaylistCombo);
    searchEdit = new QLineEdit;
    searchEdit->setObjectName(QStringLiteral("macroSourceSearch"));
    searchEdit->setPlaceholderText(text("項目を検索", "Search items"));
    searchEdit->setAccessibleName(searchEdit->placeholderText());
    sourceLayout->addWidget(searchEdit);
    sourceList = new QListWidget;
    sourceList->setObjectName(QStringLiteral("macroSourceItems"));
    sourceList->setAccessibleName(text("参照項目一覧", "Source items"));
    sourceLayout->addWidget(sourceList, 1);
    addStepTypeCombo = new QComboBox;
    addStepTypeCombo->setObjectName(QStringLiteral("macroAddStepTypeCombo"));
    addStepTypeCombo->setAccessibleName(text("追加ステップの種類", "Step type to add"));
    // Relies on the step types being numbered without gaps, with Cue first and Note last; a type
    // placed after Note would not be offered. The number is stored as item data, and addStep()
    // casts it back.
    for (int type = int(MacroStepType::Cue); type <= int(MacroStepType::Note); ++type) {
        addStepTypeCombo->addItem(stepTypeText(MacroStepType(type), japanese), type);
    }
    sourceLayout->addWidget(addStepTypeCombo);
    button(sourceLayout, QStringLiteral("ステップに追加"), QStringLiteral("Add step"),
           QStringLiteral("macroAddStepButton"), [this] { addStep(); });
    button(sourceLayout, QStringLiteral("このプレイリストにファイル追加"),
           QStringLiteral("Add files to this playlist"), QStringLiteral("macroAddFilesButton"),
           [this] {
               // With no playlist chosen there is no number to send, so no request is made.
               if (!runnerActive() && sourcePlaylistCombo->currentIndex() >= 0) {
                   Q_EMIT window->addFilesRequested(sourcePlaylistCombo->currentData().toInt());
               }
           });
    auto* timeCueBox = new QGroupBox(text("時刻指定を追加", "Add timed operation"));
    auto* timeCueLayout = new QVBoxLayout(timeCueBox);
    timeCueEdit = new QDateTimeEdit(now().addSecs(kDefaultWaitAheadSeconds));
    timeCueEdit->setObjectName(QStringLiteral("macroTimeCueDateTime"));
    timeCueEdit->setCalendarPopup(true);
    timeCueEdit->setDisplayFormat(dateTimeEditFormat());
    timeCueEdit->setAccessibleName(text("実行日と時刻", "Execution date and time"));
    timeCueLayout->addWidget(timeCueEdit);
    timeCueActionCombo = new QComboBox;
    // The stored flag, not the text, tells addTimeCue() what to do: true for ON AIR, false for
    // prepare only.
    timeCueActionCombo->addItem(text("その時刻にON AIR", "ON AIR at this time"), true);
    timeCueActionCombo->addItem(text("その時刻にスタンバイ", "Prepare for ON AIR at this time"),
                                false);
    timeCueLayout->addWidget(timeCueActionCombo);
    button(timeCueLayout, QStringLiteral("時刻指定を追加"), QStringLiteral("Add timed operation"),
           QStringLiteral("macroAddTimeCueButton"), [this] { addTimeCue(); });
    sourceLayout->addWidget(timeCueBox);

    // Steps pane.
    auto* stepsPane = new QGroupBox(text("ステップ", "Steps"));
    auto* stepsLayout = new QVBoxLayout(stepsPane);
    stepTable = new QTableView;
    stepTable->setObjectName(QStringLiteral("macroStepTable"));
    stepTable->setAccessibleName(text("実行ステップ一覧", "Execution steps"));
    // The table owns its model, so every rebuild starts with a new, empty one. refreshMacros()
    // fills it further down.
    stepModel = new StepTableModel(model, japanese, stepTable);
    // While the table is being filled, its contents must not be written back as if they were an
    // edit, hence the test of refreshing.
    stepModel->changed = [this] {
        if (!refreshing && !runnerActive()) {
            refreshStepTable();
            persist();
        }
    };
    stepModel->rowMoved = [this](int row) {
        selectRow(row);
        refreshDetails();
    };
    stepTable->setModel(stepModel);
    stepTable->setSelectionMode(QAbstractItemView::SingleSelection);
    stepTable->setSelectionBehavior(QAbstractItemView::SelectRows);
    stepTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
    stepTable->setDragDropMode(QAbstractItemView::InternalMove);
    stepTable->setDefaultDropAction(Qt::MoveAction);
    // A dropped row goes in between others instead of overwriting the one below the pointer.
    stepTable->setDragDropOverwriteMode(false);
    stepTable->setDropIndicatorShown(true);
    stepTable->verticalHeader()->hide();
    stepTable->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    stepTable->horizontalHeader()->setStretchLastSection(true);
    // Widths before scaling, for the first five columns. The loop bound below must match the
    // length of this array.
    const int widths[] = {40, 60, 115, 180, 190};
    for (int column = 0; column < 5; ++column) {
        stepTable->setColumnWidth(column, tavrin::scalePx(widths[column]));
    }
    stepsLayout->addWidget(stepTable, 1);
    auto* stepButtons = new QHBoxLayout;
    button(stepButtons, QStringLiteral("複製"), QStringLiteral("Duplicate"),
           QStringLiteral("macroDuplicateStepButton"), [this] { duplicateStep(); });
    button(stepButtons, QStringLiteral("削除"), QStringLiteral("Delete"),
           QStringLiteral("macroDeleteStepButton"), [this] { deleteStep(); });
    button(stepButtons, QStringLiteral("上へ"), QStringLiteral("Move up"),
           QStringLiteral("macroMoveStepUpButton"), [this] { moveStep(-1); });
    button(stepButtons, QStringLiteral("下へ"), QStringLiteral("Move down"),
           QStringLiteral("macroMoveStepDownButton"), [this] { moveStep(1); });
    stepButtons->addStretch();
    stepsLayout->addLayout(stepButtons);

    // Details pane.
    detailsArea = new QScrollArea;
    detailsArea->setObjectName(QStringLiteral("macroStepDetails"));
    detailsArea->setWidgetResizable(true);
    detailsArea->setMinimumWidth(tavrin::scalePx(300));

    splitter->addWidget(sourcePane);
    splitter->addWidget(stepsPane);
    splitter->addWidget(detailsArea);
    splitter->setStretchFactor(0, 1);
    splitter->setStretchFactor(1, 3);
    splitter->setStretchFactor(2, 2);
    // Starting widths that add up to 1240 before scaling; the splitter fits them to the space it
    // really gets.
    splitter->setSizes({tavrin::scalePx(260), tavrin::scalePx(620), tavrin::scalePx(360)});
    layout->addWidget(splitter, 1);

    messageLabel = plainLabel();
    messageLabel->setObjectName(QStringLiteral("macroEditorMessage"));
    messageLabel->setWordWrap(true);
    messageLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    messageLabel->hide();
    layout->addWidget(messageLabel);

    auto* runRow = new QHBoxLayout;
    runButton = button(runRow, QStringLiteral("実行"), QStringLiteral("Run"),
                       QStringLiteral("macroRunButton"), [this] { check(true); });
    // This handler and the next two use runner without a null check. They can, because
    // refreshStatus() enables these buttons only while a runner is active, and build() ends by
    // calling it.
    pauseButton = button(runRow, QStringLiteral("一時停止"), QStringLiteral("Pause"),
                         QStringLiteral("macroPauseButton"), [this] { runner->pause(); });
    resumeButton = button(runRow, QStringLiteral("再開"), QStringLiteral("Resume"),
                          QStringLiteral("macroResumeButton"), [this] { runner->resume(); });
    stopButton = button(runRow, QStringLiteral("停止"), QStringLiteral("Stop"),
                        QStringLiteral("macroStopButton"), [this] { runner->stop(); });
    statusLabel = plainLabel();
    statusLabel->setObjectName(QStringLiteral("macroExecutionStatus"));
    statusLabel->setWordWrap(true);
    runRow->addWidget(statusLabel, 1);
    layout->addLayout(runRow);

    clockLabel = plainLabel();
    clockLabel->setObjectName(QStringLiteral("macroClockStatus"));
    clockLabel->setWordWrap(true);
    layout->addWidget(clockLabel);
    nextScheduleLabel = plainLabel();
    nextScheduleLabel->setObjectName(QStringLiteral("macroNextSchedule"));
    nextScheduleLabel->setWordWrap(true);
    layout->addWidget(nextScheduleLabel);
    logView = new QPlainTextEdit;
    logView->setObjectName(QStringLiteral("macroExecutionLog"));
    logView->setAccessibleName(text("実行結果ログ", "Execution log"));
    logView->setReadOnly(true);
    logView->setMaximumBlockCount(kMaxLogBlocks);
    logView->setMaximumHeight(tavrin::scalePx(130));
    layout->addWidget(logView);

    // Filling the combo box also changes its index; only a choice made outside a refresh may
    // switch macros.
    QObject::connect(macroCombo, &QComboBox::currentIndexChanged, window, [this](int index) {
        if (!refreshing) {
            selectMacro(index >= 0 ? macroCombo->itemData(index).toString() : QString());
        }
    });
    // The signal comes on Enter and also on loss of focus, so the handler has to cope with being
    // called when nothing was changed.
    QObject::connect(nameEdit, &QLineEdit::editingFinished, window,
                     [this] { nameEditingFinished(); });
    QObject::connect(sourcePlaylistCombo, &QComboBox::currentIndexChanged, window, [this] {
        if (!refreshing) {
            refreshSources();
        }
    });
    QObject::connect(searchEdit, &QLineEdit::textChanged, window, [this] { refreshSources(); });
    // The selection model exists only once setModel() has been called, and a later setModel()
    // would replace it, so this connection has to come after that call.
    QObject::connect(stepTable->selectionModel(), &QItemSelectionModel::currentRowChanged, window,
                     [this] {
                         if (!refreshing) {
                             refreshDetails();
                         }
                     });

    // The refresh calls come last, because selectMacro() goes on to refreshStatus(), which touches
    // the buttons, labels and log created above.
    refreshMacros();
    refreshPlaylists();
    {
        // refreshPlaylists() found an empty combo box and took the active playlist. If the
        // remembered number still exists, choosing it here also reloads the source list through
        // the index handler.
        const int index = sourcePlaylistCombo->findData(rememberedPlaylist);
        if (index >= 0 && index != sourcePlaylistCombo->currentIndex()) {
            sourcePlaylistCombo->setCurrentIndex(index);
        }
    }
    searchEdit->setText(rememberedSearch);
    // selectMacro() has put the new table on its first step, so the old row is restored by
    // position, if it still exists. With refreshing set, the row change does not build the details
    // panel, which is done once just below.
    if (rememberedRow >= 0 && rememberedRow < stepModel->rowCount()) {
        refreshing = true;
        selectRow(rememberedRow);
        refreshing = false;
    }
    refreshDetails();
    refreshStatus();
}

void MacroEditorWindow::Private::refreshMacros() {
    // setMacros() can bring the model's change signal back here while persist() is still running.
    // Reloading then would replace the lists that are being written.
    if (persisting) {
        return;
    }
    macros = model ? model->macros() : QList<MacroDefinition>{};
    refreshing = true;
    // clear() and addItem() both move the current index; with refreshing set, the index handler
    // does not take that for a choice of the user.
    macroCombo->clear();
    for (const MacroDefinition& macro : macros) {
        macroCombo->addItem(macro.name, macro.id);
    }
    // Keeps the current macro if the model still has it, else takes the first one, or none when
    // the list is empty.
    const int index = macroCombo->findData(currentMacroId);
    macroCombo->setCurrentIndex(index >= 0 ? index : (macros.isEmpty() ? -1 : 0));
    refreshing = false;
    // The index handler was silenced above, so the selection is applied by hand.
    selectMacro(macroCombo->currentIndex() >= 0 ? macroCombo->currentData().toString() : QString());
}

void MacroEditorWindow::Private::selectMacro(const QString& macroId) {
    currentMacroId = macroId;
    // The selected step has to be noted by id before the steps are replaced. A step that moved
    // from row 2 to row 4 stays selected, and for another macro no id matches and the first row is
    // taken.
    const int row = currentRow();
    const QString rememberedStepId =
        row >= 0 && row < stepModel->steps.size() ? stepModel->steps.at(row).id : QString();
    refreshing = true;
    // An unknown or empty id leaves an empty table and a disabled name box.
    const int index = findMacro(macroId);
    stepModel->currentMacroId = macroId;
    stepModel->resetSteps(index >= 0 ? macros.at(index).steps : QList<MacroStep>{});
    nameEdit->setText(index >= 0 ? macros.at(index).name : QString());
    nameEdit->setEnabled(index >= 0);
    int selected = stepModel->steps.isEmpty() ? -1 : 0;
    for (int i = 0; i < stepModel->steps.size(); ++i) {
        if (stepModel->steps.at(i).id == rememberedStepId) {
            selected = i;
            break;
        }
    }
    if (selected >= 0) {
        selectRow(selected);
    }
    // The row was selected silently, so details and status are brought up to date once here, after
    // the flag is cleared.
    refreshing = false;
    refreshDetails();
    refreshStatus();
}

// Makes the row current and selects it whole. Outside a refresh this triggers the row handler and
// so rebuilds the details panel; callers that don't want this set refreshing first.
void MacroEditorWindow::Private::selectRow(int row) {
    const QModelIndex index = stepModel->index(row, 0);
    stepTable->selectionModel()->setCurrentIndex(
        index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

void MacroEditorWindow::Private::refreshPlaylists() {
    if (!model) {
        return;
    }
    {
        // The combo box is silent while it is refilled, so the sources are loaded once after this
        // block and not for each index change. An empty combo box has no data, which reads as
        // playlist 0.
        const QSignalBlocker blocker(sourcePlaylistCombo);
        const int remembered = sourcePlaylistCombo->currentData().toInt();
        sourcePlaylistCombo->clear();
        for (const PlaylistState& playlist : model->playlists()) {
            sourcePlaylistCombo->addItem(playlistLabel(model, playlist.number, japanese),
                                         playlist.number);
        }
        // Tries the playlist shown before, then the model's active one, then the first. With no
        // playlists at all the index stays at -1.
        int index = sourcePlaylistCombo->findData(remembered);
        if (index < 0) {
            index = sourcePlaylistCombo->findData(model->activePlaylistNumber());
        }
        if (index < 0 && sourcePlaylistCombo->count() > 0) {
            index = 0;
        }
        sourcePlaylistCombo->setCurrentIndex(index);
    }
    refreshSources();
    refreshStepTable();
}

void MacroEditorWindow::Private::refreshSources() {
    if (!model) {
        return;
    }
    // Read before clear(), which drops the current entry along with the list.
    const quint64 remembered = currentSourceItemId();
    sourceList->clear();
    // The search covers the whole label, ignoring case. For "Playlist 1 / 3 / intro.mp4" both
    // "INTRO" and "playlist 1" match.
    const QString search = searchEdit->text().trimmed();
    const int playlist =
        sourcePlaylistCombo->currentIndex() >= 0 ? sourcePlaylistCombo->currentData().toInt() : 0;
    // Zero stands for no chosen playlist, so the model is asked only for positive numbers and the
    // list otherwise stays empty.
    const int count = playlist > 0 ? model->itemCount(playlist) : 0;
    for (int row = 0; row < count; ++row) {
        const quint64 id = model->itemIdAt(playlist, row);
        const QString label = itemLabel(model, id, japanese);
        if (!search.isEmpty() && !label.contains(search, Qt::CaseInsensitive)) {
            continue;
        }
        auto* entry = new QListWidgetItem(label, sourceList);
        entry->setToolTip(label);
        entry->setData(Qt::UserRole, id);
        if (id == remembered) {
            sourceList->setCurrentItem(entry);
        }
    }
    // If the previous item is gone or filtered out, the first visible one becomes the target for
    // new steps.
    if (!sourceList->currentItem() && sourceList->count() > 0) {
        sourceList->setCurrentRow(0);
    }
}

void MacroEditorWindow::Private::refreshStepTable() {
    stepModel->refresh();
}

void MacroEditorWindow::Private::nameEditingFinished() {
    const int index = findMacro(currentMacroId);
    // The guard on refreshing matters because the name box can lose focus while the window is
    // being refilled.
    if (index < 0 || runnerActive() || refreshing) {
        return;
    }
    const QString name = nameEdit->text().trimmed();
    // A blank name is refused and the last accepted one returns to the box, so the combo box never
    // gets an empty entry from here.
    if (name.isEmpty()) {
        nameEdit->setText(macros.at(index).name);
        showMessage(text("マクロ名を入力してください。", "Enter a macro name."));
        return;
    }
    // The working copy gets the trimmed name, then the box and combo box follow without a reload;
    // persist() passes it on.
    macros[index].name = name;
    nameEdit->setText(name);
    macroCombo->setItemText(macroCombo->currentIndex(), name);
    persist();
}

// Adds an empty macro, or a copy of the current one, and makes it current. Asking for a copy while
// no macro is selected gives an empty one.
void MacroEditorWindow::Private::newMacro(bool duplicate) {
    if (runnerActive()) {
        return;
    }
    MacroDefinition macro;
    const int current = findMacro(currentMacroId);
    if (duplicate && current >= 0) {
        macro.name = macros.at(current).name + text(" のコピー", " copy");
        // Copied steps get ids of their own, because selectMacro() finds the selected step by id
        // and would otherwise mistake a step of the copy for its original.
        for (MacroStep step : macros.at(current).steps) {
            step.id = tavrin::macros::newMacroId();
            macro.steps.append(step);
        }
    } else {
        // The number comes from the count, so with three macros the new one is called "Macro 4".
        // Lookups go by id and not by this name.
        macro.name = text("マクロ %1", "Macro %1").arg(macros.size() + 1);
    }
    macros.append(macro);
    // The id and the steps must both be switched before persist(), which copies the table's steps
    // into the current macro. Otherwise the new macro would receive the steps shown before.
    currentMacroId = macro.id;
    stepModel->resetSteps(macro.steps);
    // The change signal was ignored during persist(), so the combo box is refilled here
    // explicitly.
    if (persist()) {
        refreshMacros();
    }
}

void MacroEditorWindow::Private::deleteMacro() {
    const int index = findMacro(currentMacroId);
    if (index < 0 || runnerActive()) {
        return;
    }
    macros.removeAt(index);
    // With the id cleared, persist() finds no current macro and copies no steps into the remaining
    // ones. refreshMacros() then falls back to the first macro left.
    currentMacroId.clear();
    stepModel->resetSteps({});
    if (persist()) {
        refreshMacros();
    }
}

// Writes the working copy to the model and reports whether it was accepted. It returns false
// without a message while the runner is active, during a refresh or without a model; callers treat
// that like a refusal.
bool MacroEditorWindow::Private::persist() {
    if (runnerActive() || refreshing || !model) {
        return false;
    }
    const int index = findMacro(currentMacroId);
    // Step edits live only in the table model until this point. After a deletion there is no
    // current macro and nothing is copied.
    if (index >= 0) {
        macros[index].steps = stepModel->steps;
    }
    QString error;
    persisting = true;
    const bool ok = model->setMacros(macros, &error);
    persisting = false;
    // After a refusal the model's reason is shown and the edits stay in the working copy, so they
    // can be corrected.
    if (!ok) {
        showMessage(error);
    }
    return ok;
}

// The closing part of a step edit: redraws the table and stores the result. The step list must
// already hold the change.
void MacroEditorWindow::Private::commit() {
    if (refreshing || runnerActive()) {
        return;
    }
    refreshStepTable();
    persist();
}

MacroStep MacroEditorWindow::Private::newStep(MacroStepType type) const {
    MacroStep step;
    step.type = type;
    return step;
}

// Inserts the steps as a block below the current row, or at the end if no row is current. With row
// 1 selected, two steps go to positions 2 and 3.
void MacroEditorWindow::Private::appendSteps(const QList<MacroStep>& steps) {
    if (runnerActive()) {
        return;
    }
    // Without a macro the steps would belong to nothing and never be stored, so one is created
    // first. That replaces the step list, which is why the row is read only afterwards.
    if (findMacro(currentMacroId) < 0) {
        newMacro(false);
    }
    const int row = currentRow();
    const int at = row >= 0 ? row + 1 : int(stepModel->steps.size());
    QList<MacroStep> list = stepModel->steps;
    for (int i = 0; i < steps.size(); ++i) {
        list.insert(at + i, steps.at(i));
    }
    stepModel->resetSteps(list);
    // The first of the new steps becomes current, so the details panel shows it.
    selectRow(at);
    commit();
    refreshDetails();
}

// Creates a step of the chosen type with starting values for the fields that type uses; the rest
// keep their defaults.
void MacroEditorWindow::Private::addStep() {
    const auto type = MacroStepType(addStepTypeCombo->currentData().toInt());
    MacroStep step = newStep(type);
    // These types act on a playlist item and take the one selected in the source list. With
    // nothing selected the id is 0 and the step is still added, unlike in addTimeCue().
    if (type == MacroStepType::Cue || type == MacroStepType::Take
        || type == MacroStepType::ItemSettings) {
        step.itemId = currentSourceItemId();
        step.documentId = model ? model->documentId() : QString();
    } else if (type == MacroStepType::WaitUntil) {
        step.scheduledAt = now().addSecs(kDefaultWaitAheadSeconds);
    } else if (type == MacroStepType::RuntimeSetting) {
        step.operation = QStringLiteral("masterVolume");
    } else if (type == MacroStepType::Transport) {
        step.operation = QStringLiteral("play");
    }
    appendSteps({step});
}

// Turns one date and one item into a ready sequence of steps. An item is required here, since both
// variants would be pointless without a target.
void MacroEditorWindow::Private::addTimeCue() {
    const quint64 itemId = currentSourceItemId();
    if (itemId == 0) {
        showMessage(text("左の一覧から対象項目を選んでください。",
                         "Select a target item in the left list."));
        return;
    }
    MacroStep cue = newStep(MacroStepType::Cue);
    cue.itemId = itemId;
    cue.documentId = model ? model->documentId() : QString();
    MacroStep wait = newStep(MacroStepType::WaitUntil);
    wait.scheduledAt = timeCueEdit->dateTime();
    // For ON AIR the cue comes before the wait, so the item is prepared in advance and the take
    // follows as soon as the time is reached. In the other case the preparation itself is what is
    // timed, so the wait comes first.
    if (timeCueActionCombo->currentData().toBool()) {
        // Copying the cue carries over its item and document; the new id keeps the two steps
        // apart.
        MacroStep take = cue;
        take.id = tavrin::macros::newMacroId();
        take.type = MacroStepType::Take;
        take.requireReady = true;
        appendSteps({cue, wait, take});
    } else {
        appendSteps({wait, cue});
    }
}

void MacroEditorWindow::Private::duplicateStep() {
    const int row = currentRow();
    if (row < 0 || row >= stepModel->steps.size() || runnerActive()) {
        return;
    }
    MacroStep copy = stepModel->steps.at(row);
    copy.id = tavrin::macros::newMacroId();
    // The original is still the current row, so the copy lands directly below it.
    appendSteps({copy});
}

// Removes the current step and keeps the selection nearby, so that several steps can be deleted in
// a row.
void MacroEditorWindow::Private::deleteStep() {
    const int row = currentRow();
    if (row < 0 || row >= stepModel->steps.size() || runnerActive()) {
        return;
    }
    QList<MacroStep> list = stepModel->steps;
    list.removeAt(row);
    stepModel->resetSteps(list);
    if (!list.isEmpty()) {
        // The same position now holds the next step. Deleting row 3 of four leaves three, and
        // min(3, 2) selects the new last row.
        selectRow(std::min(row, int(list.size()) - 1));
    }
    commit();
    refreshDetails();
}

// Shifts the current step by delta rows, here -1 or 1, and moves the selection with it.
void MacroEditorWindow::Private::moveStep(int delta) {
    const int row = currentRow();
    const int target = row + delta;
    // The test on row is needed beside those on target: with no current row and a delta of 1,
    // target would be 0 and look valid.
    if (row < 0 || runnerActive() || target < 0 || target >= stepModel->steps.size()) {
        return;
    }
    QList<MacroStep> list = stepModel->steps;
    list.move(row, target);
    stepModel->resetSteps(list);
    selectRow(target);
    commit();
    refreshDetails();
}

// Stores and validates the current macro and, if run is set, starts it. The Preflight button stops
// after the report; the Run button takes the same path, so a macro with problems is never started
// from here.
void MacroEditorWindow::Private::check(bool run) {
    const int index = findMacro(currentMacroId);
    if (index < 0 || runnerActive() || !runner) {
        return;
    }
    if (!persist()) {
        return;
    }
    // Copied only after persist(), which has just put the table's steps into this entry. The index
    // still holds, because reloading the list is held off during that call.
    const MacroDefinition macro = macros.at(index);
    const QStringList problems = runner->validate(macro);
    if (!problems.isEmpty()) {
        // The report is kept as a member, since refreshStatus() composes the log text anew each
        // time and puts the report at its top.
        preflightReport = problems.join(QLatin1Char('\n'));
        showMessage(text("実行前チェック: %1件の問題があります。下のログを確認してください。",
                         "Preflight: %1 issues found. See the log below.")
                        .arg(problems.size()));
        refreshStatus();
        return;
    }
    QStringList lines;
    // Lists the enabled waits with their dates, so the schedule can be read before a run. Numbers
    // count from 1: the step at index 0 is "Step 1".
    for (int i = 0; i < macro.steps.size(); ++i) {
        const MacroStep& step = macro.steps.at(i);
        if (step.enabled && step.type == MacroStepType::WaitUntil) {
            lines.append(
                text("ステップ %1: %2", "Step %1: %2").arg(i + 1).arg(dateText(step.scheduledAt)));
        }
    }
    preflightReport = lines.join(QLatin1Char('\n'));
    showMessage(text("実行前チェック: 問題はありません。", "Preflight: no issues found."));
    if (run) {
        // Once a run is requested, the log should show the runner's lines alone.
        preflightReport.clear();
        if (!runner->start(macro)) {
            showMessage(runner->statusText());
        }
    }
    refreshStatus();
}

// Brings the controls, status lines and log in line with the runner. It runs on each timer tick as
// well as on runner signals, so it must stay cheap and must not disturb what the user is doing in
// the window.
void MacroEditorWindow::Private::refreshStatus() {
    const bool active = runnerActive();
    // Disabling the two containers blocks the editing widgets inside them, while the run buttons
    // and log lie outside and stay usable.
    macroRow->setEnabled(!active);
    splitter->setEnabled(!active);
    if (detailsPanel) {
        detailsPanel->setEnabled(!active);
    }
    const auto state = runner ? runner->state() : MacroRunner::State::Stopped;
    const int stepIndex = runner ? runner->currentStepIndex() : -1;
    // The table model gets the whole runner state before the refresh below, so that a redraw never
    // mixes old and new values.
    stepModel->locked = active;
    stepModel->runningMacroId = runner ? runner->currentMacro().id : QString();
    stepModel->runnerStepIndex = stepIndex;
    stepModel->runnerState = qint32(state);
    stepModel->stateText = tavrin::macros::runnerStateText(state, japanese);
    refreshStepTable();

    runButton->setEnabled(!active && findMacro(currentMacroId) >= 0 && stepModel->rowCount() > 0);
    // While a run is active, exactly one of pause and resume is enabled, depending on whether it
    // is paused.
    pauseButton->setEnabled(active && state != MacroRunner::State::Paused);
    resumeButton->setEnabled(active && state == MacroRunner::State::Paused);
    stopButton->setEnabled(active);

    // The step index is shown counting from 1. Index 2 reads "Step 3", and -1, or anything lower,
    // reads "Step 0" for no step.
    statusLabel->setText(text("%1 / ステップ %2 / %3", "%1 / Step %2 / %3")
                             .arg(stepModel->stateText)
                             .arg(std::max(stepIndex, -1) + 1)
                             .arg(runner ? runner->statusText() : QString()));

    // Read once, so the time and the zone in the line below belong to the same moment.
    const QDateTime current = now();
    const QString source = clock && clock->isNetworkSynchronized()
                               ? text("ネットワーク同期済み", "Network synchronized")
                               : text("ローカル時計", "Local clock");
    clockLabel->setText(
        text("時計: %1 / %2 / タイムゾーン: %3", "Clock: %1 / %2 / Time zone: %3")
            .arg(dateText(current), source, QString::fromUtf8(current.timeZone().id())));

    QString next;
    // During a run the search starts at the current step, so a wait in progress counts as the next
    // one. When idle it starts at the top.
    const int from = active && stepIndex >= 0 ? stepIndex : 0;
    for (int i = from; i < stepModel->steps.size(); ++i) {
        const MacroStep& step = stepModel->steps.at(i);
        // Takes the first enabled wait in step order, which need not be the earliest date.
        if (step.enabled && step.type == MacroStepType::WaitUntil) {
            next = dateText(step.scheduledAt);
            break;
        }
    }
    // Covers both a macro without an enabled wait and a first wait whose date is invalid, since
    // dateText() returns nothing for that.
    if (next.isEmpty()) {
        next = text("なし", "None");
    }
    // A negative remainder is shown as zero. The value is in milliseconds and printed as seconds
    // with one decimal, so 12340 becomes 12.3 in an English locale.
    const qint64 remainingMs = std::max<qint64>(runner ? runner->remainingMs() : 0, 0);
    nextScheduleLabel->setText(
        text("次の予定: %1 / 残り待機: %2 s", "Next schedule: %1 / Wait remaining: %2 s")
            .arg(next, QLocale().toString(double(remainingMs) / 1000.0, 'f', 1)));

    QString log = preflightReport;
    if (!log.isEmpty()) {
        log += QLatin1Char('\n');
    }
    if (runner) {
        log += runner->logLines().join(QLatin1Char('\n'));
    }
    // Replacing the text resets the scroll position and any selection, so it is done only when the
    // log differs. Otherwise each tick would pull the reader back to the end.
    if (logView->toPlainText() != log) {
        logView->setPlainText(log);
        logView->moveCursor(QTextCursor::End);
    }
}
