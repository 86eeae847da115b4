/*
 * Shows the window in which an operator runs a switcher check, answers its questions and saves or
 * mails the report. The record lives in the controller's check session: refresh reads it twice a
 * second and sets labels, buttons and preview, while storeAnswers writes the operator's input
 * back. The updatingControls flag holds these writes off while code fills the controls. File
 * writes and the mail composer run as jobs on a background queue, and the saving and emailing
 * flags block a further save or mail until their completion has run.
 */
#include "switchers/switcher_check_window.h"

#include "frame/background_io_queue.h"
#include "frame/file_dialogs.h"
#include "frame/support_address.h"
#include "frame/ui_language_manager.h"
#include "frame/ui_text.h"
#include "switchers/switcher_control.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QDateTime>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QSaveFile>
#include <QScreen>
#include <QScrollArea>
#include <QStandardPaths>
#include <QTextCursor>
#include <QTimer>
#include <QUuid>
#include <QVBoxLayout>

#include <array>
#include <memory>

namespace tavrin {
namespace {

constexpr int kRefreshMs = 500;
// This limit and the next equal the lengths to which setAnswers cuts, so what the operator sees in
// the fields is what the record keeps.
constexpr int kFirmwareLimit = 80;
constexpr int kCommentLimit = 4096;
// A composer that never returns must not hold the window's file queue for ever.
constexpr int kComposeLimitMs = 120000;

// Pairs the key used in the report with the identifier of the translated label.
struct CheckRow {
    const char* key;
    const char* label;
};
// The order matters: updateCapabilities and refresh address inputReceive as row 2 and fade as row
// 3, and the label and answer box arrays run parallel to this one.
constexpr std::array<CheckRow, 5> kChecks = {{
    {"connection", "switcher.check.connection"},
    {"inputSend", "switcher.check.send"},
    {"inputReceive", "switcher.check.receive"},
    {"fade", "switcher.check.fade"},
    {"reconnect", "switcher.check.reconnect"},
}};

struct AnswerItem {
    const char* word;
    const char* text;
};
// The words are the ones the session stores. Index 0 is the default for a new check and index 3 is
// chosen for what a model cannot do, so the order must stay.
constexpr std::array<AnswerItem, 4> kAnswers = {{
    {"not-tested", "switcher.check.not_tested"},
    {"worked", "switcher.check.worked"},
    {"failed", "switcher.check.failed"},
    {"unavailable", "switcher.check.unavailable"},
}};

// Shared by a compose task and its completion: 0 the mail app finished, 1 the operator
// cancelled, 2 no composer that attaches files.
struct MailComposeResult {
    // Starts at 2, so every early return of composeMail leads to the mail link instead.
    int status = 2;
};

// An empty or unknown word reads as not tested, the same default the session uses.
QString answerText(const QString& word) {
    for (const AnswerItem& item : kAnswers) {
        if (word == QLatin1String(item.word))
            return uiText(item.text);
    }
    return uiText("switcher.check.not_tested");
}

QString reportMailSubject(const QJsonObject& report) {
    return uiText("switcher.check.mail_subject").arg(report.value("modelName").toString());
}

// Builds the text from the report alone, so it agrees with the attached file. Lines are joined
// with CRLF, the line break that mail links use in their encoded form.
QString reportMailBody(const QJsonObject& report, const QString& reportPath, bool includeComment) {
    QStringList lines;
    lines << uiText("switcher.check.mail_intro");
    lines << report.value("modelName").toString() + QStringLiteral(" / ")
                 + report.value("transport").toString();
    lines << QStringLiteral("Tavrin: ") + report.value("applicationVersion").toString();
    lines << QStringLiteral("Firmware: ") + report.value("firmwareReportedByUser").toString();
    const QJsonObject results = report.value("operatorResults").toObject();
    for (const CheckRow& row : kChecks) {
        lines << uiText(row.label) + QStringLiteral(": ")
                     + answerText(results.value(QLatin1String(row.key)).toString());
    }
    const QString comment = report.value("operatorComment").toString();
    if (includeComment && !comment.isEmpty())
        lines << QString() << comment;
    lines << QString();
    lines << uiText("switcher.check.mail_attachment").arg(QFileInfo(reportPath).fileName());
    return lines.join(QStringLiteral("\r\n"));
}

// Writes `bytes` as one atomic save; the error text, empty on success.
QString writeAtomically(const QString& path, const QByteArray& bytes) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return file.errorString();
    if (file.write(bytes) != bytes.size()) {
        // Read before cancelWriting, so the text still describes the failed write. Cancelling
        // leaves a file already at the path as it was.
        const QString error = file.errorString();
        file.cancelWriting();
        return error;
    }
    // QSaveFile writes to a temporary file and puts it in place here; a full disk or a lost folder
    // may show up only now.
    if (!file.commit())
        return file.errorString();
    return QString();
}

// Hands the mail to xdg-email, which attaches the file itself. It cannot tell a sent mail from
// a cancelled one, so a normal exit counts as finished.
void composeMail(const QString& subject, const QString& body, const QString& attachment,
                 MailComposeResult& result) {
    const QString program = QStandardPaths::findExecutable(QStringLiteral("xdg-email"));
    if (program.isEmpty())
        return;
    QProcess process;
    // The tool's output goes to the application's own output, so there is no pipe to be read here.
    // With the null device as its input, it cannot wait for typed text either.
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.setStandardInputFile(QProcess::nullDevice());
    // The arguments go over as a list without a shell command line, so quotes and line breaks in
    // the operator's comment need no escaping at this point.
    process.start(program, {QStringLiteral("--subject"), subject, QStringLiteral("--body"), body,
                            QStringLiteral("--attach"), attachment,
                            QString::fromLatin1(kSupportMailAddress)});
    // Blocks the thread that runs the job, for at most two minutes. It also returns false when the
    // program could not start. The short second wait gives the killed process time to end before
    // QProcess is destroyed.
    if (!process.waitForFinished(kComposeLimitMs)) {
        process.kill();
        process.waitForFinished(5000);
        return;
    }
    if (process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0)
        result.status = 0;
}

// Has no Q_OBJECT macro, so showSwitcherCheckWindow finds an open window by its object name and
// not by its class.
class SwitcherCheckWindow : public QWidget {
public:
    SwitcherCheckWindow(SwitcherController* controller, UiLanguageManager* languageManager,
                        QWidget* parent);
    ~SwitcherCheckWindow() override = default;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void translate();
    void updateCapabilities();
    void refresh();
    void storeAnswers();
    void saveReport();
    void emailReport();

    void startRecording();
    void commentEdited();
    void openReportFolder();
    void writeFinished(const QJsonObject& report, const QString& path, const QString& error);
    RolandSwitcherModel shownModel(const QJsonObject& report) const;

    // Turns null when the controller is destroyed, so methods test it before use.
    QPointer<SwitcherController> controller;
    BackgroundIoQueue* ioQueue = nullptr;
    QTimer* refreshTimer = nullptr;

    QLabel* modelLabel = nullptr;
    QLabel* connectionLabel = nullptr;
    QPushButton* retryButton = nullptr;
    QLabel* instructionsLabel = nullptr;
    QLabel* firmwareLabel = nullptr;
    QLineEdit* firmwareEdit = nullptr;
    std::array<QLabel*, 5> checkLabels{};
    std::array<QComboBox*, 5> answerBoxes{};
    QLabel* commentLabel = nullptr;
    QPlainTextEdit* commentEdit = nullptr;
    QLabel* previewLabel = nullptr;
    QPlainTextEdit* preview = nullptr;
    QLabel* messageLabel = nullptr;
    QPushButton* saveButton = nullptr;
    QPushButton* emailButton = nullptr;
    QPushButton* folderButton = nullptr;
    QPushButton* startButton = nullptr;
    QPushButton* stopButton = nullptr;
    QPushButton* closeButton = nullptr;

    // The text now in the preview, kept so that refresh can tell whether anything changed.
    QString previewText;
    // Set by a finished save as well as by a written mail attachment; it enables the folder
    // button. It belongs to this window, so a new window starts without it.
    QString lastSavedPath;
    bool saving = false;
    // Stays true over both jobs of a mail, the file write and the composer.
    bool emailing = false;
    // Set while code changes the controls; storeAnswers then returns at once, so half-filled
    // fields do not reach the record.
    bool updatingControls = false;
};

// Builds the controls, connects their signals, fills in the answers already recorded and then sets
// texts and states. The first fill happens with the signals connected and therefore needs
// updatingControls.
SwitcherCheckWindow::SwitcherCheckWindow(SwitcherController* controllerIn,
                                         UiLanguageManager* languageManager, QWidget* parent)
    : QWidget(parent, Qt::Window), controller(controllerIn) {
    setObjectName(QStringLiteral("switcherCheckWindow"));
    setAttribute(Qt::WA_DeleteOnClose);
    QFont windowFont = font();
    // A font sized in pixels reports -1 here and so gets 12 points too.
    if (windowFont.pointSizeF() < 12) {
        windowFont.setPointSizeF(12);
        setFont(windowFont);
    }
    ioQueue = new BackgroundIoQueue(this);

    auto* layout = new QVBoxLayout(this);
    modelLabel = new QLabel(this);
    modelLabel->setWordWrap(true);
    layout->addWidget(modelLabel);

    auto* connectionRow = new QHBoxLayout;
    connectionLabel = new QLabel(this);
    connectionLabel->setWordWrap(true);
    connectionRow->addWidget(connectionLabel, 1);
    retryButton = new QPushButton(this);
    retryButton->setObjectName(QStringLiteral("switcherCheckRetry"));
    retryButton->setMinimumHeight(32);
    connectionRow->addWidget(retryButton);
    layout->addLayout(connectionRow);

    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    auto* content = new QWidget(scroll);
    auto* contentLayout = new QVBoxLayout(content);
    instructionsLabel = new QLabel(content);
    instructionsLabel->setWordWrap(true);
    instructionsLabel->setTextFormat(Qt::PlainText);
    contentLayout->addWidget(instructionsLabel);
    auto* form = new QFormLayout;
    form->setRowWrapPolicy(QFormLayout::WrapLongRows);
    firmwareLabel = new QLabel(content);
    firmwareEdit = new QLineEdit(content);
    firmwareEdit->setObjectName(QStringLiteral("switcherCheckFirmware"));
    firmwareEdit->setMaxLength(kFirmwareLimit);
    firmwareLabel->setBuddy(firmwareEdit);
    form->addRow(firmwareLabel, firmwareEdit);
    for (int i = 0; i < int(kChecks.size()); ++i) {
        checkLabels[i] = new QLabel(content);
        answerBoxes[i] = new QComboBox(content);
        answerBoxes[i]->setObjectName(QStringLiteral("switcherCheckResult%1").arg(i));
        // Texts stay empty until translate fills them. The report word is kept as item data, which
        // makes the stored answer independent of the language.
        for (const AnswerItem& item : kAnswers)
            answerBoxes[i]->addItem(QString(), QString::fromLatin1(item.word));
        checkLabels[i]->setBuddy(answerBoxes[i]);
        form->addRow(checkLabels[i], answerBoxes[i]);
    }
    contentLayout->addLayout(form);
    commentLabel = new QLabel(content);
    commentEdit = new QPlainTextEdit(content);
    commentEdit->setObjectName(QStringLiteral("switcherCheckComment"));
    commentEdit->setMaximumHeight(100);
    // Tab moves on to the next control instead of typing a tab, so the form can be worked through
    // by keyboard.
    commentEdit->setTabChangesFocus(true);
    commentLabel->setBuddy(commentEdit);
    contentLayout->addWidget(commentLabel);
    contentLayout->addWidget(commentEdit);
    previewLabel = new QLabel(content);
    preview = new QPlainTextEdit(content);
    preview->setObjectName(QStringLiteral("switcherCheckPreview"));
    preview->setReadOnly(true);
    preview->setMinimumHeight(140);
    preview->setTabChangesFocus(true);
    previewLabel->setBuddy(preview);
    contentLayout->addWidget(previewLabel);
    contentLayout->addWidget(preview, 1);
    scroll->setWidget(content);
    layout->addWidget(scroll, 1);

    messageLabel = new QLabel(this);
    messageLabel->setObjectName(QStringLiteral("switcherCheckMessage"));
    messageLabel->setWordWrap(true);
    layout->addWidget(messageLabel);

    auto* reportRow = new QHBoxLayout;
    saveButton = new QPushButton(this);
    saveButton->setObjectName(QStringLiteral("switcherCheckSave"));
    emailButton = new QPushButton(this);
    emailButton->setObjectName(QStringLiteral("switcherCheckEmail"));
    folderButton = new QPushButton(this);
    folderButton->setObjectName(QStringLiteral("switcherCheckReportFolder"));
    for (QPushButton* button : {saveButton, emailButton, folderButton})
        reportRow->addWidget(button);
    layout->addLayout(reportRow);
    auto* recordRow = new QHBoxLayout;
    startButton = new QPushButton(this);
    startButton->setObjectName(QStringLiteral("switcherCheckStart"));
    stopButton = new QPushButton(this);
    stopButton->setObjectName(QStringLiteral("switcherCheckStop"));
    closeButton = new QPushButton(this);
    for (QPushButton* button : {startButton, stopButton, closeButton})
        recordRow->addWidget(button);
    layout->addLayout(recordRow);
    for (QPushButton* button :
         {saveButton, emailButton, folderButton, startButton, stopButton, closeButton})
        button->setMinimumHeight(32);
    setTabOrder(preview, saveButton);
    setTabOrder(saveButton, emailButton);
    setTabOrder(emailButton, folderButton);
    setTabOrder(folderButton, startButton);
    setTabOrder(startButton, stopButton);
    setTabOrder(stopButton, closeButton);

    connect(retryButton, &QPushButton::clicked, this, [this] {
        if (controller)
            controller->retryConnection();
    });
    // A new choice is stored first and then shown in the preview at once. The two text fields only
    // store, and their preview follows with the next timed refresh.
    for (QComboBox* box : answerBoxes) {
        connect(box, &QComboBox::currentIndexChanged, this, [this] {
            storeAnswers();
            refresh();
        });
    }
    connect(closeButton, &QPushButton::clicked, this, &QWidget::close);
    connect(startButton, &QPushButton::clicked, this, [this] { startRecording(); });
    connect(stopButton, &QPushButton::clicked, this, [this] {
        if (controller)
            controller->stopCheck();
        refresh();
    });
    connect(saveButton, &QPushButton::clicked, this, [this] { saveReport(); });
    connect(emailButton, &QPushButton::clicked, this, [this] { emailReport(); });
    connect(folderButton, &QPushButton::clicked, this, [this] { openReportFolder(); });
    connect(firmwareEdit, &QLineEdit::textChanged, this, [this] { storeAnswers(); });
    connect(commentEdit, &QPlainTextEdit::textChanged, this, [this] { commentEdited(); });
    // When the destroyed signal arrives the QPointer is already null, so closeEvent skips
    // stopCheck on the dying controller.
    if (controller)
        connect(controller, &QObject::destroyed, this, &QWidget::close);
    refreshTimer = new QTimer(this);
    refreshTimer->setInterval(kRefreshMs);
    connect(refreshTimer, &QTimer::timeout, this, [this] { refresh(); });
    refreshTimer->start();
    if (languageManager) {
        connect(languageManager, &UiLanguageManager::languageChanged, this, [this] {
            translate();
            refresh();
        });
    }

    // A window opened during or after a check shows the answers given so far.
    updatingControls = true;
    // Empty when no check was started; the fields then stay blank and the boxes fall back to their
    // first item.
    const QJsonObject report = controller ? controller->checkSession().report() : QJsonObject();
    firmwareEdit->setText(report.value("firmwareReportedByUser").toString());
    commentEdit->setPlainText(report.value("operatorComment").toString());
    const QJsonObject results = report.value("operatorResults").toObject();
    for (int i = 0; i < int(kChecks.size()); ++i) {
        // A missing answer gives an empty word, findData returns -1, and the box shows index 0,
        // "not-tested".
        const int index =
            answerBoxes[i]->findData(results.value(QLatin1String(kChecks[i].key)).toString());
        answerBoxes[i]->setCurrentIndex(index < 0 ? 0 : index);
    }
    updatingControls = false;

    // updateCapabilities may move boxes to "unavailable", and refresh then sets the final enabled
    // states, so refresh comes last.
    translate();
    updateCapabilities();
    refresh();

    const QScreen* screen = this->screen();
    if (screen) {
        const QRect available = screen->availableGeometry();
        // Leaves a margin on small screens: an available area of 1280 by 720 gives a window of 820
        // by 660.
        resize(qMin(820, available.width() - 40), qMin(760, available.height() - 60));
    } else {
        resize(820, 740);
    }
    setMinimumSize(440, 420);
}

// Closing ends a running check. The record stays with the controller, so a window opened later
// shows the report and its answers again.
void SwitcherCheckWindow::closeEvent(QCloseEvent* event) {
    if (controller)
        controller->stopCheck();
    QWidget::closeEvent(event);
}

// Runs at construction and after a language change. It replaces texts only; selected indexes and
// their data words stay, so the answers are not touched.
void SwitcherCheckWindow::translate() {
    setWindowTitle(uiText("switcher.check.title"));
    instructionsLabel->setText(uiText("switcher.check.instructions"));
    firmwareLabel->setText(uiText("switcher.check.firmware"));
    for (int i = 0; i < int(kChecks.size()); ++i) {
        const QString label = uiText(kChecks[i].label);
        checkLabels[i]->setText(label);
        answerBoxes[i]->setAccessibleName(label);
        for (int item = 0; item < int(kAnswers.size()); ++item)
            answerBoxes[i]->setItemText(item, uiText(kAnswers[item].text));
    }
    commentLabel->setText(uiText("switcher.check.comment"));
    commentEdit->setAccessibleName(commentLabel->text());
    previewLabel->setText(uiText("switcher.check.preview"));
    preview->setAccessibleName(previewLabel->text());
    startButton->setText(uiText("switcher.check.start"));
    stopButton->setText(uiText("switcher.check.stop"));
    saveButton->setText(uiText("switcher.check.save"));
    closeButton->setText(uiText("switcher.check.close"));
    emailButton->setText(uiText("switcher.check.email"));
    emailButton->setToolTip(uiText("switcher.check.email_help"));
    folderButton->setText(uiText("switcher.check.folder"));
    retryButton->setText(uiText("switcher.check.retry"));
}

// A recorded check decides the model, so the window keeps describing that check after the settings
// have moved to another model. Without a report the controller is used untested, so the caller
// must have checked it.
RolandSwitcherModel SwitcherCheckWindow::shownModel(const QJsonObject& report) const {
    if (!report.isEmpty())
        return rolandSwitcherModel(report.value("model").toString());
    return controller->settings().rolandModel;
}

// Sets the answers that the model rules out. It runs on opening and after a start, not in the
// periodic refresh, which handles only the enabled states.
void SwitcherCheckWindow::updateCapabilities() {
    if (!controller)
        return;
    const RolandSwitcherProfile& profile =
        rolandSwitcherProfile(shownModel(controller->checkSession().report()));
    updatingControls = true;
    // Pairs a row of kChecks with the profile flag it depends on: row 2 needs canReceive, row 3
    // needs canFtb.
    const std::array<std::pair<int, bool>, 2> limited = {
        {{2, profile.canReceive}, {3, profile.canFtb}}};
    for (const auto& [index, capable] : limited) {
        answerBoxes[index]->setEnabled(capable);
        if (!capable)
            answerBoxes[index]->setCurrentIndex(3);
    }
    updatingControls = false;
}

// Derives the whole display from the controller and the session and writes nothing back, so it may
// be called at any time and as often as needed.
void SwitcherCheckWindow::refresh() {
    if (!controller)
        return;
    const SwitcherCheckSession& session = controller->checkSession();
    const QJsonObject report = session.report();
    // The present settings, which may name another model than the report. They decide about start
    // and retry, while the profile of the shown model decides about the answers.
    const SwitcherControlSettings settings = controller->settings();
    const RolandSwitcherProfile& profile = rolandSwitcherProfile(shownModel(report));
    const bool recording = session.isRecording();

    modelLabel->setText(
        QString::fromUtf8(profile.name) + QStringLiteral(" / ")
        + rolandTransportName(profile.transport) + QLatin1Char('\n')
        + uiText(recording ? "switcher.check.recording" : "switcher.check.stopped"));
    connectionLabel->setText(uiText(controller->switcherReady()
                                        ? "settings.switcher.connection.ready"
                                        : "settings.switcher.connection.no_connection")
                             + QStringLiteral(" / ") + controller->switcherConnectionDetail());

    const bool supported = rolandSwitcherSupported(settings.rolandModel);
    // Both flags set means no Roland check: start and retry are then disabled.
    const bool roland = settings.rolandEnabled && !settings.atemEnabled;
    const bool hasReport = session.hasReport();
    const bool busy = saving || emailing;
    startButton->setEnabled(!recording && !busy && supported && roland);
    retryButton->setEnabled(supported && roland);
    stopButton->setEnabled(recording);
    // Saving is possible during a recording and gives the report so far; mailing also needs the
    // recording to have stopped.
    saveButton->setEnabled(hasReport && !busy);
    emailButton->setEnabled(hasReport && !recording && !busy);
    folderButton->setEnabled(!lastSavedPath.isEmpty());
    // Before the first start there is no record to hold an answer, so the fields are locked.
    firmwareEdit->setEnabled(hasReport);
    commentEdit->setEnabled(hasReport);
    // Connection, input send and reconnect are asked for every model; the two rows below depend on
    // the profile.
    for (int i : {0, 1, 4})
        answerBoxes[i]->setEnabled(hasReport);
    answerBoxes[2]->setEnabled(hasReport && profile.canReceive);
    answerBoxes[3]->setEnabled(hasReport && profile.canFtb);

    const QString text =
        report.isEmpty() ? QString()
                         : QString::fromUtf8(QJsonDocument(report).toJson(QJsonDocument::Indented));
    // Replaced only on a change, so scrolling and selection survive the periodic refresh.
    if (text != previewText) {
        previewText = text;
        preview->setPlainText(text);
    }
}

// Sends the complete set of fields on any change, because setAnswers replaces the former answers.
// Without a record, or while code fills the controls, it does nothing.
void SwitcherCheckWindow::storeAnswers() {
    if (updatingControls || !controller || !controller->checkSession().hasReport())
        return;
    QJsonObject answers;
    for (int i = 0; i < int(kChecks.size()); ++i)
        answers.insert(QLatin1String(kChecks[i].key), answerBoxes[i]->currentData().toString());
    // The record belongs to the controller; the window is the one place that writes answers.
    auto& session = const_cast<SwitcherCheckSession&>(controller->checkSession());
    session.setAnswers(firmwareEdit->text(), answers, commentEdit->toPlainText());
}

void SwitcherCheckWindow::startRecording() {
    // When the controller refuses to start, the fields and the former answers stay as they were.
    if (!controller || !controller->startCheck()) {
        messageLabel->setText(uiText("switcher.check.enable_first"));
        return;
    }
    // The session has just been reset. Without the flag, clearing the firmware field would store
    // the former comment and choices in the new record.
    updatingControls = true;
    firmwareEdit->clear();
    commentEdit->clear();
    for (QComboBox* box : answerBoxes)
        box->setCurrentIndex(0);
    updatingControls = false;
    // Comes after the reset to index 0, which would undo its "unavailable" choices, and before
    // storeAnswers, which writes them into the new record.
    updateCapabilities();
    storeAnswers();
    messageLabel->clear();
    refresh();
}

// Enforces the length that QPlainTextEdit has no setting for. After pasting 5,000 characters the
// first 4,096 stay, and a cursor at 5,000 moves to 4,096 while one at 10 stays there.
void SwitcherCheckWindow::commentEdited() {
    const QString text = commentEdit->toPlainText();
    if (text.size() > kCommentLimit) {
        // Read before the text is replaced, since setPlainText puts the cursor back to the start.
        const int position = qMin(commentEdit->textCursor().position(), kCommentLimit);
        // Without the blocker, setPlainText would call commentEdited again from within itself.
        const QSignalBlocker blocker(commentEdit);
        commentEdit->setPlainText(text.left(kCommentLimit));
        QTextCursor cursor = commentEdit->textCursor();
        cursor.setPosition(position);
        commentEdit->setTextCursor(cursor);
    }
    storeAnswers();
}

// Takes the report before asking for a path, so events recorded while the dialog is open are not
// in the file.
void SwitcherCheckWindow::saveReport() {
    if (!controller)
        return;
    // Brings the record up to date with the fields, including "unavailable" choices made by
    // updateCapabilities, which are not stored when they are set.
    storeAnswers();
    const QJsonObject report = controller->checkSession().report();
    if (report.isEmpty())
        return;
    const QString proposed = QStringLiteral("tavrin-switcher-%1-%2.json")
                                 .arg(report.value("model").toString(),
                                      QDateTime::currentDateTime().toString("yyyyMMdd-hhmmss"));
    const QString path = tavrin::getSaveFileName(this, uiText("switcher.check.save"), proposed,
                                                 QStringLiteral("JSON (*.json)"));
    // No path means the operator cancelled; no flag is set yet, so nothing has to be undone.
    if (path.isEmpty())
        return;
    const QByteArray bytes = QJsonDocument(report).toJson(QJsonDocument::Indented);
    // Set before the job is queued, and the refresh disables the buttons, so a second save or mail
    // cannot begin meanwhile.
    saving = true;
    refresh();
    // Shared by the job, which writes the error text, and the completion, which reads it; each
    // holds its own reference, so the string outlives this method.
    auto error = std::make_shared<QString>();
    const bool queued = ioQueue->enqueue(
        [path, bytes, error] { *error = writeAtomically(path, bytes); },
        [this, path, error](const QString& queueError) {
            saving = false;
            // A queue error takes precedence over the job's own text. Both empty means the file
            // was written.
            const QString failure = queueError.isEmpty() ? *error : queueError;
            if (!failure.isEmpty()) {
                messageLabel->setText(uiText("switcher.check.save_failed").arg(failure));
            } else {
                lastSavedPath = path;
                messageLabel->setText(uiText("switcher.check.saved").arg(path));
            }
            refresh();
        });
    // The flag was set in advance, so a refused job has to clear it here, or the buttons would
    // stay disabled.
    if (!queued) {
        saving = false;
        refresh();
    }
}

// Writes the report to a folder of its own choosing, without a dialog, and leaves the mail to
// writeFinished. The first test repeats the conditions of the button.
void SwitcherCheckWindow::emailReport() {
    if (!controller || controller->checkSession().isRecording() || saving || emailing)
        return;
    storeAnswers();
    const QJsonObject report = controller->checkSession().report();
    if (report.isEmpty())
        return;
    // The first base that is not empty wins: the environment variable, then the documents folder,
    // then the application's local data folder.
    QString base = qEnvironmentVariable("TAVRIN_TEST_SWITCHER_REPORT_DIR");
    if (base.isEmpty())
        base = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (base.isEmpty())
        base = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    if (base.isEmpty()) {
        messageLabel->setText(uiText("switcher.check.no_report_folder"));
        return;
    }
    const QString folder = QDir(base).filePath(QStringLiteral("Tavrin/SwitcherReports"));
    // Milliseconds and eight characters of a UUID keep two reports made in the same second from
    // sharing a name and replacing one another.
    const QString name = QStringLiteral("tavrin-switcher-%1-%2-%3.json")
                             .arg(report.value("model").toString(),
                                  QDateTime::currentDateTime().toString("yyyyMMdd-hhmmss-zzz"),
                                  QUuid::createUuid().toString(QUuid::WithoutBraces).left(8));
    const QString path = QDir(folder).filePath(name);
    const QByteArray bytes = QJsonDocument(report).toJson(QJsonDocument::Indented);
    emailing = true;
    messageLabel->setText(uiText("switcher.check.preparing_email"));
    refresh();
    auto error = std::make_shared<QString>();
    const bool queued = ioQueue->enqueue(
        [folder, path, bytes, error] {
            // mkpath also succeeds when the folder exists. On failure the folder's path serves as
            // the error text shown to the operator.
            if (!QDir().mkpath(folder)) {
                *error = folder;
                return;
            }
            *error = writeAtomically(path, bytes);
        },
        [this, report, path, error](const QString& queueError) {
            // Passes on the report taken above and not the current one, so the mail text matches
            // the attachment even if answers changed in between.
            writeFinished(report, path, queueError.isEmpty() ? *error : queueError);
        });
    if (!queued) {
        emailing = false;
        refresh();
    }
}

// Second half of emailReport: with the file on disk it queues the composer. A failed write ends
// the mail here and clears emailing; after a good one the flag stays set until finish runs.
void SwitcherCheckWindow::writeFinished(const QJsonObject& report, const QString& path,
                                        const QString& error) {
    if (!error.isEmpty()) {
        emailing = false;
        messageLabel->setText(uiText("switcher.check.save_failed").arg(error));
        refresh();
        return;
    }
    // Set before the composer runs, so the folder button already leads to the file while the mail
    // is being prepared.
    lastSavedPath = path;
    messageLabel->setText(uiText("switcher.check.email_ready").arg(path));
    refresh();
    const QString subject = reportMailSubject(report);
    const QString body = reportMailBody(report, path, true);
    auto result = std::make_shared<MailComposeResult>();
    // Ends the mail in every case. A queue error or status 2 falls back to a mail link; such a
    // link carries no attachment, so the message names the file to attach by hand.
    const auto finish = [this, report, path, result](const QString& queueError) {
        emailing = false;
        if (queueError.isEmpty() && result->status == 0) {
            messageLabel->setText(uiText("switcher.check.email_finished").arg(path));
        } else if (queueError.isEmpty() && result->status == 1) {
            messageLabel->setText(uiText("switcher.check.email_cancelled").arg(path));
        } else {
            const bool opened = QDesktopServices::openUrl(switcherCheckReportMailUrl(report, path));
            messageLabel->setText(uiText(opened ? "switcher.check.email_manual_attachment"
                                                : "switcher.check.email_failed")
                                      .arg(path));
        }
        refresh();
    };
    // If the job is refused, finish is called directly. Its non-empty text skips both status
    // branches and opens the mail link, and emailing is cleared as usual.
    if (!ioQueue->enqueue(
            [subject, body, path, result] { composeMail(subject, body, path, *result); }, finish))
        finish(QStringLiteral("Could not start the file operation worker."));
}

void SwitcherCheckWindow::openReportFolder() {
    if (lastSavedPath.isEmpty())
        return;
    // Opens the folder that holds the file, not the file itself.
    const QString folder = QFileInfo(lastSavedPath).absolutePath();
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(folder)))
        messageLabel->setText(uiText("switcher.check.folder_failed").arg(lastSavedPath));
}

}  // namespace

// Keeps one window per parent: an open one is found by its object name and brought to the front,
// still with the controller it was made for. Without a parent there is nothing to search, and each
// call makes a new window.
void showSwitcherCheckWindow(SwitcherController* controller, UiLanguageManager* languageManager,
                             QWidget* parent) {
    if (!controller)
        return;
    QWidget* window = nullptr;
    if (parent)
        window = parent->findChild<QWidget*>(QStringLiteral("switcherCheckWindow"));
    if (!window)
        window = new SwitcherCheckWindow(controller, languageManager, parent);
    window->show();
    window->raise();
    window->activateWindow();
}

// Percent-encoding turns ampersands, line breaks and non-ASCII letters into plain ASCII, so they
// cannot break up the link and Latin-1 is enough: "A & B" becomes A%20%26%20B. The operator's
// comment is left out here, unlike in the composed mail.
QUrl switcherCheckReportMailUrl(const QJsonObject& report, const QString& reportPath) {
    const QByteArray text = QByteArray("mailto:") + kSupportMailAddress + "?subject="
                            + QUrl::toPercentEncoding(reportMailSubject(report)) + "&body="
                            + QUrl::toPercentEncoding(reportMailBody(report, reportPath, false));
    return QUrl(QString::fromLatin1(text), QUrl::TolerantMode);
}

}  // namespace tavrin
