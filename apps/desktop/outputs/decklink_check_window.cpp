/*
 * Builds a window in which an operator records the outcome of hardware checks beside a software
 * status snapshot, then saves the result as JSON or prepares an e-mail about it. Each edit
 * rebuilds the report from the stored snapshot and the widgets, and the read-only preview shows
 * that JSON. Saving takes the report once, hands its bytes to a background queue and comes back
 * through saveFinished(), which unlocks the buttons and, for the e-mail route, opens a mailto URL.
 * The constant tables near the top drive the form, the report keys and the mail text, so all three
 * follow from one entry.
 */
#include "outputs/decklink_check_window.h"

#include "frame/background_io_queue.h"
#include "frame/file_dialogs.h"
#include "frame/support_address.h"
#include "frame/ui_text.h"
#include "outputs/decklink_settings.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QDateTime>
#include <QDesktopServices>
#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSaveFile>
#include <QStandardPaths>
#include <QSysInfo>
#include <QUuid>
#include <QVBoxLayout>
#include <QWidget>

#include <array>
#include <memory>

namespace tavrin {
namespace {

// Applied twice: as the maximum length of each line edit and again when report() reads the text.
constexpr int kFieldLimit = 240;
// The comment editor has no limit of its own. report() cuts the text, so the preview already shows
// what will be left out of the file.
constexpr int kCommentLimit = 4000;

// The key is the name under "operatorResults" in the JSON and the one the mail builder looks up
// again. The label is a uiText() key and never reaches the file.
struct Check {
    const char* key;
    const char* label;
};
// The position here sets the row in the form, the number in the combo box's object name and the
// line order in the mail. The size must match the checkLabels and answers arrays of CheckWindow,
// which are indexed by the same loops.
constexpr std::array<Check, 7> kChecks = {{
    {"input_video", "decklink.check.input_video"},
    {"input_audio", "decklink.check.input_audio"},
    {"composite", "decklink.check.composite"},
    {"fill_key", "decklink.check.fill_key"},
    {"av_sync", "decklink.check.av_sync"},
    {"reconnect", "decklink.check.reconnect"},
    {"long_run", "decklink.check.long_run"},
}};

// The word is stored as item data and written to the report, so the JSON stays the same in every
// interface language. The text key is only for display.
struct Answer {
    const char* word;
    const char* text;
};
// The first entry is what a combo box selects when its items are added, so a check the operator
// never touches is reported as "not_tested".
constexpr std::array<Answer, 3> kAnswers = {{
    {"not_tested", "switcher.check.not_tested"},
    {"worked", "switcher.check.worked"},
    {"failed", "switcher.check.failed"},
}};

struct Field {
    const char* objectName;
    const char* label;
    const char* reportKey;
};
// As with the checks, the size is tied to the fieldLabels and fields arrays. The report keys must
// differ from those of the snapshot, because report() inserts them into the same object and would
// overwrite an equal key.
constexpr std::array<Field, 4> kFields = {{
    {"deckLinkCheckDevice", "decklink.check.device", "deviceReportedByUser"},
    {"deckLinkCheckRuntime", "decklink.check.runtime", "runtimeReportedByUser"},
    {"deckLinkCheckConnection", "decklink.check.connection", "connectionReportedByUser"},
    {"deckLinkCheckFormat", "decklink.check.format", "formatReportedByUser"},
}};

// Turns the state into a fixed word for the JSON, independent of the interface language. A value
// outside the four listed cases is reported as "addon_missing".
QString availabilityWord(std::uint32_t availability) {
    switch (availability) {
        case DeckLinkState::Checking:
            return QStringLiteral("checking");
        case DeckLinkState::RuntimeUnavailable:
            return QStringLiteral("runtime_unavailable");
        case DeckLinkState::NoDevices:
            return QStringLiteral("no_devices");
        case DeckLinkState::Ready:
            return QStringLiteral("ready");
        default:
            return QStringLiteral("addon_missing");
    }
}

// Maps a stored report word back to display text for the mail. An empty or unknown word counts as
// not tested, so a report that lacks a check still gives a readable line.
QString answerText(const QString& word) {
    if (word == QLatin1String("worked"))
        return uiText("switcher.check.worked");
    if (word == QLatin1String("failed"))
        return uiText("switcher.check.failed");
    return uiText("switcher.check.not_tested");
}

// Returns an empty string on success and the error text otherwise. QSaveFile writes to a temporary
// file and replaces the target only in commit(), so a failure leaves an earlier report at that
// path intact.
QString writeAtomically(const QString& path, const QByteArray& bytes) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return file.errorString();
    // A short write counts as a failure. The error text is taken before the writing is cancelled,
    // and without a commit the partial data never reaches the target path.
    if (file.write(bytes) != bytes.size()) {
        const QString error = file.errorString();
        file.cancelWriting();
        return error;
    }
    if (!file.commit())
        return file.errorString();
    return QString();
}

class CheckWindow : public QWidget {
public:
    explicit CheckWindow(QWidget* parent);

    // The only place where the snapshot and the operator's input are merged; the preview and the
    // saved file both come from it.
    QJsonObject report() const;
    void save(bool email);

protected:
    void changeEvent(QEvent* event) override;

private:
    void translate();
    void updatePreview();
    void refreshSnapshot();
    void openFolder();
    void saveFinished(const QJsonObject& report, const QString& path, bool email,
                      const QString& error);

    // Taken on opening and on refresh only. Typing reuses it, so the status and its creation time
    // stay fixed while the operator fills in the form.
    QJsonObject snapshot;
    // Path of the last successful save; a later failure does not clear it.
    QString lastSavedPath;
    // True from the moment a write is queued until saveFinished() runs, so that at most one save
    // is under way.
    bool saving = false;
    BackgroundIoQueue* ioQueue = nullptr;

    QLabel* instructions = nullptr;
    std::array<QLabel*, 4> fieldLabels{};
    std::array<QLineEdit*, 4> fields{};
    std::array<QLabel*, 7> checkLabels{};
    std::array<QComboBox*, 7> answers{};
    QPlainTextEdit* comment = nullptr;
    QPlainTextEdit* preview = nullptr;
    QLabel* status = nullptr;
    QPushButton* refreshButton = nullptr;
    QPushButton* saveButton = nullptr;
    QPushButton* emailButton = nullptr;
    QPushButton* folderButton = nullptr;
};

CheckWindow::CheckWindow(QWidget* parent) : QWidget(parent, Qt::Window) {
    // showDeckLinkCheckWindow() searches for an open window by this name, so the two strings must
    // stay equal.
    setObjectName(QStringLiteral("deckLinkCheckWindow"));
    // Closing destroys the window together with the answers in it; the next call to show it starts
    // with an empty form.
    setAttribute(Qt::WA_DeleteOnClose);
    ioQueue = new BackgroundIoQueue(this);

    auto* layout = new QVBoxLayout(this);
    instructions = new QLabel(this);
    instructions->setObjectName(QStringLiteral("deckLinkCheckInstructions"));
    instructions->setWordWrap(true);
    layout->addWidget(instructions);
    auto* form = new QFormLayout;
    for (int i = 0; i < int(kFields.size()); ++i) {
        fieldLabels[i] = new QLabel(this);
        fields[i] = new QLineEdit(this);
        fields[i]->setObjectName(QLatin1String(kFields[i].objectName));
        fields[i]->setMaxLength(kFieldLimit);
        fieldLabels[i]->setBuddy(fields[i]);
        form->addRow(fieldLabels[i], fields[i]);
        connect(fields[i], &QLineEdit::textChanged, this, [this] { updatePreview(); });
    }
    for (int i = 0; i < int(kChecks.size()); ++i) {
        checkLabels[i] = new QLabel(this);
        answers[i] = new QComboBox(this);
        // Numbered by table position, so the first check is "deckLinkCheckResult0" and the seventh
        // "deckLinkCheckResult6".
        answers[i]->setObjectName(QStringLiteral("deckLinkCheckResult%1").arg(i));
        // The visible text stays empty here and is filled in by translate(), which addresses the
        // items by the same index as kAnswers.
        for (const Answer& answer : kAnswers)
            answers[i]->addItem(QString(), QString::fromLatin1(answer.word));
        checkLabels[i]->setBuddy(answers[i]);
        form->addRow(checkLabels[i], answers[i]);
        // Connected only after the items are in place. Adding the first item changes the current
        // index, and an updatePreview() at that point would use the comment and preview editors
        // before they exist.
        connect(answers[i], &QComboBox::currentIndexChanged, this, [this] { updatePreview(); });
    }
    layout->addLayout(form);
    comment = new QPlainTextEdit(this);
    comment->setObjectName(QStringLiteral("deckLinkCheckComment"));
    comment->setMaximumHeight(85);
    connect(comment, &QPlainTextEdit::textChanged, this, [this] { updatePreview(); });
    layout->addWidget(comment);
    preview = new QPlainTextEdit(this);
    preview->setObjectName(QStringLiteral("deckLinkCheckPreview"));
    preview->setReadOnly(true);
    layout->addWidget(preview, 1);
    status = new QLabel(this);
    status->setObjectName(QStringLiteral("deckLinkCheckStatus"));
    status->setWordWrap(true);
    status->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(status);
    auto* buttons = new QHBoxLayout;
    refreshButton = new QPushButton(this);
    refreshButton->setObjectName(QStringLiteral("deckLinkCheckRefresh"));
    saveButton = new QPushButton(this);
    saveButton->setObjectName(QStringLiteral("deckLinkCheckSave"));
    emailButton = new QPushButton(this);
    emailButton->setObjectName(QStringLiteral("deckLinkCheckEmail"));
    folderButton = new QPushButton(this);
    folderButton->setObjectName(QStringLiteral("deckLinkCheckFolder"));
    // There is no folder to open until a save has succeeded; saveFinished() enables the button.
    folderButton->setEnabled(false);
    for (QPushButton* button : {refreshButton, saveButton, emailButton, folderButton})
        buttons->addWidget(button);
    layout->addLayout(buttons);

    connect(refreshButton, &QPushButton::clicked, this, [this] { refreshSnapshot(); });
    connect(saveButton, &QPushButton::clicked, this, [this] { save(false); });
    connect(emailButton, &QPushButton::clicked, this, [this] { save(true); });
    connect(folderButton, &QPushButton::clicked, this, [this] { openFolder(); });

    resize(760, 800);
    // The snapshot has to be there before the first updatePreview(), or the preview would show the
    // operator's part alone.
    snapshot = deckLinkCheckSnapshot();
    translate();
    updatePreview();
}

// Qt sends LanguageChange when a translator is installed or removed, so an open window switches
// language without losing its answers.
void CheckWindow::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange)
        translate();
    QWidget::changeEvent(event);
}

// Sets the visible text in place and leaves selections alone. The preview needs no rebuild, since
// the report holds fixed words rather than translated ones.
void CheckWindow::translate() {
    setWindowTitle(uiText("decklink.check.title"));
    instructions->setText(uiText("decklink.trial.notice") + QLatin1Char('\n')
                          + uiText("decklink.check.instructions"));
    for (int i = 0; i < int(kFields.size()); ++i)
        fieldLabels[i]->setText(uiText(kFields[i].label));
    for (int i = 0; i < int(kChecks.size()); ++i) {
        checkLabels[i]->setText(uiText(kChecks[i].label));
        for (int item = 0; item < int(kAnswers.size()); ++item)
            answers[i]->setItemText(item, uiText(kAnswers[item].text));
    }
    comment->setPlaceholderText(uiText("switcher.check.comment"));
    preview->setAccessibleName(uiText("decklink.check.preview"));
    refreshButton->setText(uiText("decklink.check.refresh"));
    saveButton->setText(uiText("switcher.check.save"));
    emailButton->setText(uiText("switcher.check.email"));
    emailButton->setToolTip(uiText("decklink.check.email_help"));
    folderButton->setText(uiText("switcher.check.folder"));
}

// Starts from a copy of the snapshot and adds the operator's part, so the stored snapshot stays
// unchanged. Choosing the second answer for the first check, for example, gives "operatorResults":
// {"input_video": "worked", ...}, because the item data is read and not the label.
QJsonObject CheckWindow::report() const {
    QJsonObject result = snapshot;
    QJsonObject results;
    for (int i = 0; i < int(kChecks.size()); ++i)
        results.insert(QLatin1String(kChecks[i].key), answers[i]->currentData().toString());
    result.insert(QStringLiteral("operatorResults"), results);
    for (int i = 0; i < int(kFields.size()); ++i)
        result.insert(QLatin1String(kFields[i].reportKey), fields[i]->text().left(kFieldLimit));
    result.insert(QStringLiteral("operatorComment"), comment->toPlainText().left(kCommentLimit));
    return result;
}

void CheckWindow::updatePreview() {
    preview->setPlainText(
        QString::fromUtf8(QJsonDocument(report()).toJson(QJsonDocument::Indented)));
}

// Only the software status is read again; the operator's fields, answers and comment stay as they
// are.
void CheckWindow::refreshSnapshot() {
    snapshot = deckLinkCheckSnapshot();
    updatePreview();
}

// The e-mail route picks a unique path by itself, while the plain route asks the operator for one.
// Both then share the same background write, and the email flag travels along to saveFinished().
void CheckWindow::save(bool email) {
    if (saving)
        return;
    // Taken once, before any dialog or write, so edits made in the meantime cannot make the mail
    // text differ from the saved file.
    const QJsonObject current = report();
    QString folder;
    QString path;
    if (email) {
        // The environment variable takes precedence over the documents folder, and the
        // application's local data folder is the last resort. If all three are empty, the save
        // stops before any button is disabled.
        QString base = qEnvironmentVariable("TAVRIN_TEST_DECKLINK_REPORT_DIR");
        if (base.isEmpty())
            base = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
        if (base.isEmpty())
            base = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
        if (base.isEmpty()) {
            status->setText(uiText("switcher.check.no_report_folder"));
            return;
        }
        // Set on the e-mail route only. An empty folder tells the worker below that there is no
        // directory to create.
        folder = QDir(base).filePath(QStringLiteral("Tavrin/DeckLinkReports"));
        // Local time down to the millisecond sorts the reports by name, and eight characters of a
        // random UUID keep apart two that share the same millisecond.
        path = QDir(folder).filePath(
            QStringLiteral("tavrin-decklink-%1-%2.json")
                .arg(QDateTime::currentDateTime().toString("yyyyMMdd-hhmmss-zzz"),
                     QUuid::createUuid().toString(QUuid::WithoutBraces).left(8)));
    } else {
        path = tavrin::getSaveFileName(this, uiText("switcher.check.save"),
                                       QStringLiteral("tavrin-decklink.json"),
                                       QStringLiteral("JSON (*.json)"));
        // A cancelled dialog leaves the window as it was, since nothing has been locked yet.
        if (path.isEmpty())
            return;
    }
    saving = true;
    saveButton->setEnabled(false);
    emailButton->setEnabled(false);
    status->setText(uiText("switcher.check.preparing_email"));
    const QByteArray bytes = QJsonDocument(current).toJson(QJsonDocument::Indented);
    // The worker writes the result here and the completion callback reads it. It is shared because
    // each lambda holds its own copy of the pointer and both must reach the same string.
    auto error = std::make_shared<QString>();
    // An error from the queue itself wins over the one from the write. The callback changes
    // widgets, so it must run on the GUI thread.
    const auto done = [this, current, path, email, error](const QString& queueError) {
        saveFinished(current, path, email, queueError.isEmpty() ? *error : queueError);
    };
    // If the queue refuses the job, the callback is called directly; otherwise the saving flag
    // would stay set and both save buttons would remain disabled.
    if (!ioQueue->enqueue(
            [folder, path, bytes, error] {
                // mkpath() also succeeds when the folder already exists. On failure the folder
                // path serves as the error text, so the status line shows which directory could
                // not be made.
                if (!folder.isEmpty() && !QDir().mkpath(folder)) {
                    *error = folder;
                    return;
                }
                *error = writeAtomically(path, bytes);
            },
            done))
        done(QStringLiteral("Could not start the file operation worker."));
}

// Ends every queued save, successful or not. The flag and the buttons are restored first, so each
// of the exits below leaves the window ready for another attempt.
void CheckWindow::saveFinished(const QJsonObject& saved, const QString& path, bool email,
                               const QString& error) {
    saving = false;
    saveButton->setEnabled(true);
    emailButton->setEnabled(true);
    if (!error.isEmpty()) {
        status->setText(uiText("switcher.check.save_failed").arg(error));
        return;
    }
    lastSavedPath = path;
    folderButton->setEnabled(true);
    if (!email) {
        status->setText(uiText("switcher.check.saved").arg(path));
        return;
    }
    // The mail URL carries only text, so on success the status asks for the file to be attached by
    // hand. If no mail program could be opened, the report is still on disk and the message names
    // its path.
    const bool opened = QDesktopServices::openUrl(deckLinkCheckReportMailUrl(saved, path));
    status->setText(
        uiText(opened ? "switcher.check.email_manual_attachment" : "switcher.check.email_failed")
            .arg(path));
}

void CheckWindow::openFolder() {
    if (lastSavedPath.isEmpty())
        return;
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(lastSavedPath).absolutePath())))
        status->setText(uiText("switcher.check.folder_failed").arg(lastSavedPath));
}

}  // namespace

QJsonObject deckLinkCheckSnapshot() {
    const DeckLinkState state = deckLinkState();
    const DeckLinkSettings settings = savedDeckLinkSettings();
    const std::array<const char*, 3> routes = {"composite", "fill", "key"};
    // This array, the route names, the modes and state.outputs are joined by index in the loop
    // below, so all four must keep the order composite, fill, key. A route counts as enabled only
    // when the general output switch is on too.
    const std::array<bool, 3> routeEnabled = {settings.compositeEnabled, settings.fillEnabled,
                                              settings.keyEnabled};
    const std::array<std::uint32_t, 3> modes = {settings.outputMode, settings.fillMode,
                                                settings.keyMode};
    QJsonArray outputs;
    for (int i = 0; i < 3; ++i) {
        const DeckLinkState::Output& output = state.outputs[i];
        outputs.append(QJsonObject{
            {QStringLiteral("route"), QLatin1String(routes[i])},
            {QStringLiteral("enabled"), settings.outputEnabled && routeEnabled[i]},
            {QStringLiteral("running"), output.running},
            {QStringLiteral("errorPresent"), !output.error.isEmpty()},
            {QStringLiteral("sentFrames"), QString::number(output.sentFrames)},
            {QStringLiteral("modeId"), QString::number(modes[i])},
        });
    }
    // Errors are reduced to a yes or no flag, and mode IDs are written as decimal strings that a
    // reader must convert. "hardwareVerification" is a constant that the operator's answers do not
    // change.
    return QJsonObject{
        {QStringLiteral("schemaVersion"), 1},
        {QStringLiteral("kind"), QStringLiteral("tavrin-decklink-operation-report")},
        {QStringLiteral("createdAt"), QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs)},
        {QStringLiteral("applicationVersion"), QCoreApplication::applicationVersion()},
        {QStringLiteral("os"), QSysInfo::productType()},
        {QStringLiteral("osVersion"), QSysInfo::productVersion()},
        {QStringLiteral("cpu"), QSysInfo::currentCpuArchitecture()},
        {QStringLiteral("hardwareVerification"), QStringLiteral("unverified")},
        {QStringLiteral("availability"), availabilityWord(state.availability)},
        {QStringLiteral("channelCount"), int(state.channels.size())},
        {QStringLiteral("inputEnabled"), settings.inputEnabled},
        {QStringLiteral("inputModeId"), QString::number(settings.inputMode)},
        {QStringLiteral("pairSynchronized"), state.pairSynchronized},
        {QStringLiteral("errorPresent"),
         !state.addonError.isEmpty() || !state.reportedError.isEmpty()},
        {QStringLiteral("outputs"), outputs},
    };
}

// Works from the report object alone, without reading the saved file. The path is used only for
// its file name, so the mail does not reveal the folder.
QUrl deckLinkCheckReportMailUrl(const QJsonObject& report, const QString& savedPath) {
    QStringList lines;
    lines << uiText("decklink.check.mail_intro");
    lines << QStringLiteral("Tavrin: ") + report.value("applicationVersion").toString();
    lines << QStringLiteral("OS: ") + report.value("os").toString() + QLatin1Char(' ')
                 + report.value("osVersion").toString() + QStringLiteral(" / ")
                 + report.value("cpu").toString();
    const QJsonObject results = report.value("operatorResults").toObject();
    // Walks the table rather than the JSON object, because QJsonObject sorts its keys and would
    // lose the order of the form.
    for (const Check& check : kChecks) {
        lines << uiText(check.label) + QStringLiteral(": ")
                     + answerText(results.value(QLatin1String(check.key)).toString());
    }
    lines << QString();
    lines << uiText("switcher.check.mail_attachment").arg(QFileInfo(savedPath).fileName());
    // Subject and body are percent-encoded separately. An "&" in a translated text becomes "%26"
    // and cannot start a new mailto field, and each line break becomes "%0D%0A".
    const QByteArray text = QByteArray("mailto:") + kSupportMailAddress + "?subject="
                            + QUrl::toPercentEncoding(uiText("decklink.check.mail_subject"))
                            + "&body=" + QUrl::toPercentEncoding(lines.join("\r\n"));
    return QUrl(QString::fromLatin1(text), QUrl::TolerantMode);
}

void showDeckLinkCheckWindow(QWidget* parent) {
    QWidget* window = nullptr;
    // Without a parent there is nothing to search, so each such call opens another window.
    if (parent)
        window = parent->findChild<QWidget*>(QStringLiteral("deckLinkCheckWindow"));
    if (!window)
        window = new CheckWindow(parent);
    window->show();
    window->raise();
    window->activateWindow();
}

}  // namespace tavrin
