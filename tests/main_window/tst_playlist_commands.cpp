#include "capture/device_monitors.h"
#include "capture/input_control_panel.h"
#include "capture/uvc_source_session_manager.h"
#include "common/tavrin_test.h"
#include "controller_impl_access.h"
#include "documents/document_add_dialogs.h"
#include "edit/edit_player.h"
#include "edit/edit_session_controller.h"
#include "edit_test_support.h"
#include "frame/background_io_queue.h"
#include "frame/controller_settings_location.h"
#include "frame/ui_language_manager.h"
#include "frame/user_info_center.h"
#include "main_window/main_controller.h"
#include "main_window/main_controller_impl.h"
#include "onair/program_playout_controller.h"
#include "operations/controller_operations.h"
#include "playlist/media_import_queue.h"
#include "playlist/playlist_media_paths.h"
#include "playlist/playlist_model.h"
#include "playlist/playlist_thumbnail_store.h"
#include "playlist_panel/playlist_panel.h"
#include "settings/saved_time_settings.h"
#include "settings/test_patterns.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QListWidget>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSettings>
#include <QStandardPaths>
#include <QTimer>
#include <QWidget>

#include <gst/gst.h>
#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <thread>

using Action = ControllerOperations::Action;
using Status = ControllerOperations::Status;

// The playlist commands of the controller window, on a controller composed in this process
// (offscreen): adding, removal and bulk changes, playlist documents, live inputs and stills.
class TestPlaylistCommands : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void init();

    void imageDialogFollowsRemember_data();
    void imageDialogFollowsRemember();
    void droppedFilesWithPowerPointAndCancelledPdf();
    void testPatternAddsItsExactPath();

    void onAirItemIsNotRemoved();
    void clearReleasesTheCuedItemAndUndoBringsItBack();
    void clearStoppedPartWayCanBeUndone();
    void deletingPlaylists();

    void exportNames_data();
    void exportNames();
    void failedExportKeepsTheFolder();
    void secondImportWins();
    void importRefusals_data();
    void importRefusals();
    void changeDuringTheReadRefusesTheImport();
    void importWhileOnAirOnlyWarns();
    void importWaitsForTheEditRelease();
    void previousSessionIsSavedOncePerRun();
    void previousSessionRoundTripThroughFreshControllers();

    void previewCaptureAddsAStill();
    void relativeCaptureFolderFails();
    void closeDuringCaptureWaitsForIt();

    void audioInputBecomesALiveItem();
    void staleInputNameIsRefused();

private:
    struct Shown {
        int severity;
        QString source;
        QString text;
        QString detail;
    };
    void resetDocument();
    quint64 addClip(const QString& name, int playlist = 1);
    QString makeClip(const QString& name, const QString& colour);
    QString makePng(const QString& name);
    void select(quint64 itemId);
    void waitForImports();
    bool waitForMessage(const QString& text, int timeoutMs = 20000);
    QList<Shown> messages(const QString& text) const;
    // Holds the file queue's worker until the returned flag is set.
    std::shared_ptr<std::atomic<bool>> holdFileQueue();
    QString jq(const QString& filter, const QString& path);
    static QStringList runChild(const QStringList& arguments);

    std::unique_ptr<QWidget> programWindow;
    QWidget* controllerWindow = nullptr;
    std::unique_ptr<MainController> controller;
    MainController::Impl* impl = nullptr;
    QList<Shown> shown;
    QString clip;  // 4 s of a blue picture with a tone
};

namespace {

bool run(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.start(program, arguments);
    return process.waitForFinished(120000) && process.exitStatus() == QProcess::NormalExit
           && process.exitCode() == 0;
}

}  // namespace

QString TestPlaylistCommands::makeClip(const QString& name, const QString& colour) {
    const QString path = tavrin::test::scratchDirectory() + QLatin1Char('/') + name;
    if (QFileInfo::exists(path))
        return path;
    const bool made =
        run(QStringLiteral("ffmpeg"),
            QStringLiteral("-nostdin -loglevel error -y -f lavfi -i color=c=%1:s=320x180:r=25:d=4 "
                           "-f lavfi -i sine=frequency=1000:sample_rate=48000:d=4 -c:v libx264 "
                           "-preset ultrafast -pix_fmt yuv420p -c:a aac -shortest")
                    .arg(colour)
                    .split(QLatin1Char(' '))
                << path);
    return made ? path : QString();
}

QString TestPlaylistCommands::makePng(const QString& name) {
    const QString path = tavrin::test::scratchDirectory() + QLatin1Char('/') + name;
    QImage image(64, 36, QImage::Format_RGB32);
    image.fill(Qt::green);
    return image.save(path, "PNG") ? path : QString();
}

quint64 TestPlaylistCommands::addClip(const QString& name, int playlist) {
    PlaylistItemRegistration item;
    item.filePath = tavrin::test::scratchDirectory() + QLatin1Char('/') + name;
    if (!QFileInfo::exists(item.filePath))
        QFile::copy(clip, item.filePath);
    item.displayName = name;
    item.mediaType = PlaylistMediaType::Video;
    item.playlistNumber = playlist;
    return impl->playlistModel->addItems({item}).value(0);
}

void TestPlaylistCommands::select(quint64 itemId) {
    auto* list = impl->playlistPanel->findChild<QListWidget*>();
    QVERIFY(list);
    list->setCurrentRow(impl->playlistModel->indexOf(itemId));
    QCOMPARE(impl->playlistPanel->selectedItemId(), itemId);
}

// One empty playlist, nothing cued, nothing in the EDIT deck.
void TestPlaylistCommands::resetDocument() {
    PlaylistModel* model = impl->playlistModel;
    if (model->onAirItemId() != 0) {
        QCOMPARE(impl->operations->execute(Action::OffAir).status(), Status::Invoked);
        QTRY_COMPARE_WITH_TIMEOUT(model->onAirItemId(), quint64(0), 10000);
    }
    waitForImports();
    impl->applyPlaylistBulkOperation(PlaylistBulkOperation::ClearPlaylist);
    QTRY_COMPARE_WITH_TIMEOUT(model->snapshot().items.size(), qsizetype(0), 15000);
    const QList<PlaylistState> playlists = model->playlists();
    for (qsizetype i = 1; i < playlists.size(); ++i)
        QVERIFY(model->removeEmptyPlaylist(playlists.at(i).number));
    model->setActivePlaylistNumber(model->playlists().first().number);
    // A restore forgets the undo step the clear above left.
    QVERIFY(model->restoreSnapshot(model->snapshot()));
    QVERIFY(!model->hasBulkUndo());
}

void TestPlaylistCommands::waitForImports() {
    QTRY_VERIFY_WITH_TIMEOUT(!impl->importsPending(), 60000);
}

bool TestPlaylistCommands::waitForMessage(const QString& text, int timeoutMs) {
    return QTest::qWaitFor([&] { return !messages(text).isEmpty(); }, timeoutMs);
}

QList<TestPlaylistCommands::Shown> TestPlaylistCommands::messages(const QString& text) const {
    QList<Shown> found;
    for (const Shown& message : shown) {
        if (message.text == text)
            found << message;
    }
    return found;
}

std::shared_ptr<std::atomic<bool>> TestPlaylistCommands::holdFileQueue() {
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto started = std::make_shared<std::atomic<bool>>(false);
    const bool queued = impl->backgroundIo->enqueue(
        [release, started] {
            started->store(true);
            while (!release->load())
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        },
        [](const QString&) {});
    if (!queued || !QTest::qWaitFor([&] { return started->load(); }, 10000))
        return nullptr;
    return release;
}

QString TestPlaylistCommands::jq(const QString& filter, const QString& path) {
    QProcess process;
    process.start(QStringLiteral("jq"), {QStringLiteral("-rc"), filter, path});
    if (!process.waitForFinished(30000) || process.exitCode() != 0)
        return QStringLiteral("<jq failed: %1>")
            .arg(QString::fromUtf8(process.readAllStandardError()));
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

QStringList TestPlaylistCommands::runChild(const QStringList& arguments) {
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(tavrin::test::buildRoot() + QStringLiteral("/tests/main_controller_child"),
                arguments);
    if (!child.waitForFinished(180000))
        child.kill();
    QStringList lines = QString::fromUtf8(child.readAllStandardOutput())
                            .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    lines << QStringLiteral("exit=%1").arg(child.exitCode());
    return lines;
}

void TestPlaylistCommands::initTestCase() {
    gst_init(nullptr, nullptr);
    clip = makeClip(QStringLiteral("source.mp4"), QStringLiteral("blue"));
    QVERIFY(!clip.isEmpty());
    auto* language = new tavrin::UiLanguageManager(QCoreApplication::instance());
    language->setLanguage(tavrin::UiLanguage::English);
    programWindow = std::make_unique<QWidget>();
    controllerWindow = new QWidget;
    controllerWindow->resize(1600, 1000);
    controller =
        std::make_unique<MainController>(programWindow.get(), controllerWindow, false, language);
    impl = controllerImpl(*controller);
    QVERIFY(impl);
    impl->userInfo->setDisplayDuration(0);
    connect(impl->userInfo, &UserInfoCenter::messageChanged, this,
            [this](UserInfoSeverity severity, const QString& source, const QString& text,
                   const QString& detail) {
                shown.append({int(severity), source, text, detail});
            });
    controllerWindow->show();
}

// The close arms the process's watchdog, so the controller goes only at the very end.
void TestPlaylistCommands::cleanupTestCase() {
    controller.reset();
    delete controllerWindow;
    programWindow.reset();
}

void TestPlaylistCommands::init() {
    resetDocument();
    // A message equal to the one on display is not announced again; each test starts after one
    // of its own.
    impl->userInfo->showSuccess(
        QStringLiteral("TEST"),
        QStringLiteral("%1 %2").arg(QLatin1String(QTest::currentTestFunction()),
                                    QLatin1String(QTest::currentDataTag())));
    shown.clear();
}

// --- adding --------------------------------------------------------------------------------------

void TestPlaylistCommands::imageDialogFollowsRemember_data() {
    QTest::addColumn<bool>("remember");
    QTest::addColumn<int>("dialogs");
    QTest::newRow("remembered after the first") << true << 1;
    QTest::newRow("asked for every file") << false << 5;
}

void TestPlaylistCommands::imageDialogFollowsRemember() {
    QFETCH(bool, remember);
    QFETCH(int, dialogs);
    impl->rememberedImageSettings.reset();
    QStringList paths;
    for (int i = 0; i < 5; ++i) {
        paths << makePng(QStringLiteral("still-%1.PNG").arg(i));
        QVERIFY(!paths.last().isEmpty());
    }
    // Each dialog that comes up is answered: 7.5 s, the remember box as the row says.
    int answered = 0;
    QTimer answer;
    answer.setInterval(10);
    connect(&answer, &QTimer::timeout, this, [&] {
        auto* dialog = dynamic_cast<ImageAddDialog*>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        dialog->findChild<QDoubleSpinBox*>()->setValue(7.5);
        dialog->findChild<QCheckBox*>()->setChecked(remember);
        ++answered;
        dialog->accept();
    });
    answer.start();
    QCOMPARE(impl->operations->execute(Action::AddFiles, paths).status(), Status::Invoked);
    answer.stop();
    QCOMPARE(answered, dialogs);
    waitForImports();
    const PlaylistModelSnapshot snapshot = impl->playlistModel->snapshot();
    QCOMPARE(snapshot.items.size(), qsizetype(5));
    for (qsizetype i = 0; i < 5; ++i) {
        QCOMPARE(snapshot.items.at(i).filePath, paths.at(i));
        QCOMPARE(snapshot.items.at(i).mediaType, PlaylistMediaType::StillImage);
        QCOMPARE(snapshot.items.at(i).settings.outPointMs, std::optional<qint64>(7500));
    }
    QVERIFY(shown.isEmpty());
}

// A PowerPoint file in any letter case is one failure line; a cancelled PDF dialog skips only its
// own file, silently; the rest is added in order and the folder of the first path remembered.
void TestPlaylistCommands::droppedFilesWithPowerPointAndCancelledPdf() {
    impl->rememberedPdfSettings.reset();
    const QString folder = tavrin::test::scratchDirectory() + QStringLiteral("/dropped");
    QVERIFY(QDir().mkpath(folder));
    const QString first = folder + QStringLiteral("/first.mp4");
    const QString last = folder + QStringLiteral("/last.mp4");
    QVERIFY(QFile::copy(clip, first) && QFile::copy(clip, last));
    const QString deck = folder + QStringLiteral("/Slides.PPTX");
    const QString pdf = folder + QStringLiteral("/handout.pdf");
    int pdfDialogs = 0;
    QTimer answer;
    answer.setInterval(10);
    connect(&answer, &QTimer::timeout, this, [&] {
        auto* dialog = dynamic_cast<DocumentAddMethodDialog*>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        ++pdfDialogs;
        dialog->reject();
    });
    answer.start();
    QCOMPARE(
        impl->operations->execute(Action::AddFiles, QStringList{first, deck, pdf, last}).status(),
        Status::Invoked);
    answer.stop();
    QCOMPARE(pdfDialogs, 1);
    QVERIFY(!impl->rememberedPdfSettings);
    waitForImports();
    const PlaylistModelSnapshot snapshot = impl->playlistModel->snapshot();
    QCOMPARE(snapshot.items.size(), qsizetype(2));
    QCOMPARE(snapshot.items.at(0).filePath, first);
    QCOMPARE(snapshot.items.at(1).filePath, last);
    const QList<Shown> warnings = messages(QStringLiteral("Some files could not be added."));
    QCOMPARE(warnings.size(), 1);
    QCOMPARE(warnings.first().source, QStringLiteral("PLAYLIST"));
    QCOMPARE(warnings.first().detail,
             QStringLiteral("Slides.PPTX: Direct PowerPoint playback and conversion are not yet "
                            "supported in this build. Saved settings are kept."));
    QCOMPARE(tavrin::controllerSetting(QStringLiteral("fileDialog/lastMediaDirectory")).toString(),
             folder);
}

// The Tools menu's entry hands exactly its file to the add command and leaves the remembered
// media folder alone.
void TestPlaylistCommands::testPatternAddsItsExactPath() {
    const QString folder = tavrin::test::scratchDirectory() + QStringLiteral("/patterns");
    QVERIFY(QDir().mkpath(folder));
    const QString pattern = folder + QStringLiteral("/a&b.mp4");
    QVERIFY(QFile::exists(pattern) || QFile::copy(clip, pattern));
    QVERIFY(tavrin::testPatterns::save({pattern}));
    const QVariant folderBefore =
        tavrin::controllerSetting(QStringLiteral("fileDialog/lastMediaDirectory"));
    const QStringList entries = tavrin::testPatterns::load();
    QCOMPARE(entries.size(), qsizetype(1));
    impl->addTestPattern(entries.first());
    waitForImports();
    const PlaylistModelSnapshot snapshot = impl->playlistModel->snapshot();
    QCOMPARE(snapshot.items.size(), qsizetype(1));
    QCOMPARE(snapshot.items.first().filePath, pattern);
    QCOMPARE(tavrin::controllerSetting(QStringLiteral("fileDialog/lastMediaDirectory")),
             folderBefore);
}

// --- removal and bulk changes -------------------------------------------------------------------

void TestPlaylistCommands::onAirItemIsNotRemoved() {
    const quint64 id = addClip(QStringLiteral("onair.mp4"));
    QVERIFY(id);
    select(id);
    QCOMPARE(impl->operations->execute(Action::TakeSelectedOnAir).status(), Status::Invoked);
    QTRY_COMPARE_WITH_TIMEOUT(impl->playlistModel->onAirItemId(), id, 20000);
    shown.clear();
    QCOMPARE(impl->operations->execute(Action::RemoveItem, id).status(), Status::Invoked);
    QVERIFY(impl->playlistModel->itemState(id));
    QTRY_VERIFY_WITH_TIMEOUT(!shown.isEmpty(), 5000);
    QCOMPARE(shown.first().severity, int(UserInfoSeverity::Warning));
    // Clearing its playlist is refused the same way, with nothing removed and no undo step.
    const quint64 other = addClip(QStringLiteral("beside.mp4"));
    impl->applyPlaylistBulkOperation(PlaylistBulkOperation::ClearPlaylist);
    QVERIFY(impl->playlistModel->itemState(other));
    QVERIFY(!impl->playlistModel->hasBulkUndo());
}

void TestPlaylistCommands::clearReleasesTheCuedItemAndUndoBringsItBack() {
    const quint64 first = addClip(QStringLiteral("cue-a.mp4"));
    const quint64 second = addClip(QStringLiteral("cue-b.mp4"));
    const quint64 third = addClip(QStringLiteral("cue-c.mp4"));
    QVERIFY(first && second && third);
    // Selecting an item cues it on the standby deck.
    select(second);
    QTRY_COMPARE_WITH_TIMEOUT(impl->playlistModel->cueItemId(), second, 20000);
    QCOMPARE(impl->operations->execute(Action::PlaylistBulk, PlaylistBulkOperation::ClearPlaylist)
                 .status(),
             Status::Invoked);
    QCOMPARE(impl->playlistModel->itemCount(), 0);
    QCOMPARE(impl->playlistModel->cueItemId(), quint64(0));
    QVERIFY(impl->playlistModel->hasBulkUndo());
    QVERIFY(shown.isEmpty());

    QCOMPARE(impl->operations->execute(Action::PlaylistBulk, PlaylistBulkOperation::Undo).status(),
             Status::Invoked);
    QCOMPARE(impl->playlistModel->itemCount(), 3);
    QCOMPARE(impl->playlistModel->itemIdAt(0), first);
    QCOMPARE(impl->playlistModel->itemIdAt(1), second);
    QCOMPARE(impl->playlistModel->itemIdAt(2), third);
}

// A removal that fails in the middle of a clear leaves the items before it removed; they can be
// brought back by the undo.
void TestPlaylistCommands::clearStoppedPartWayCanBeUndone() {
    const quint64 first = addClip(QStringLiteral("part-a.mp4"));
    const quint64 second = addClip(QStringLiteral("part-b.mp4"));
    const quint64 third = addClip(QStringLiteral("part-c.mp4"));
    QVERIFY(first && second && third);
    // The second item vanishes with the first, so its own removal fails.
    const auto connection = connect(impl->playlistModel, &PlaylistModel::itemRemoved, this,
                                    [this, second](quint64 removed) {
                                        if (removed != second)
                                            impl->playlistModel->removeItem(second);
                                    });
    impl->applyPlaylistBulkOperation(PlaylistBulkOperation::ClearPlaylist);
    disconnect(connection);
    QVERIFY(!impl->playlistModel->itemState(first));
    QVERIFY(impl->playlistModel->hasBulkUndo());
    impl->undoPlaylistBulkOperation();
    QVERIFY(impl->playlistModel->itemState(first));
    QVERIFY(impl->playlistModel->itemState(third));
}

void TestPlaylistCommands::deletingPlaylists() {
    const quint64 only = addClip(QStringLiteral("only.mp4"));
    QVERIFY(only);
    // The only playlist stays, with its item, even past the panel's guard.
    impl->applyPlaylistBulkOperation(PlaylistBulkOperation::DeletePlaylist);
    QCOMPARE(impl->playlistModel->playlists().size(), qsizetype(1));
    QVERIFY(impl->playlistModel->itemState(only));
    QVERIFY(!impl->playlistModel->hasBulkUndo());
    QVERIFY(shown.isEmpty());

    const int second = impl->playlistModel->createPlaylist();
    QVERIFY(second > 0);
    QVERIFY(impl->playlistModel->setActivePlaylistNumber(second));
    QVERIFY(addClip(QStringLiteral("second.mp4"), second));
    QCOMPARE(impl->operations->execute(Action::PlaylistBulk, PlaylistBulkOperation::DeletePlaylist)
                 .status(),
             Status::Invoked);
    QCOMPARE(impl->playlistModel->playlists().size(), qsizetype(1));
    QVERIFY(impl->playlistModel->itemState(only));
    QVERIFY(impl->playlistModel->hasBulkUndo());
}

// --- playlist documents --------------------------------------------------------------------------

void TestPlaylistCommands::exportNames_data() {
    QTest::addColumn<QString>("chosen");
    QTest::addColumn<QString>("written");
    QTest::newRow("no suffix") << QStringLiteral("name") << QStringLiteral("name.json");
    QTest::newRow("other suffix kept") << QStringLiteral("list.txt") << QStringLiteral("list.txt");
}

void TestPlaylistCommands::exportNames() {
    QFETCH(QString, chosen);
    QFETCH(QString, written);
    const quint64 id = addClip(QStringLiteral("export.mp4"));
    PlaylistItemSettings settings = impl->playlistModel->itemState(id)->settings;
    settings.inPointMs = 1200;
    settings.outPointMs = 3400;
    QVERIFY(impl->playlistModel->updateItemSettings(id, settings));
    const QString folder =
        tavrin::test::scratchDirectory() + QStringLiteral("/export-") + QTest::currentDataTag();
    QVERIFY(QDir().mkpath(folder));
    impl->exportPlaylistTo(folder + QLatin1Char('/') + chosen);
    QVERIFY(waitForMessage(QStringLiteral("Exported 1 playlist(s) and 1 item(s).")));
    // Only the written file is left: no temporary beside it.
    QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList{written});
    const QString path = folder + QLatin1Char('/') + written;
    QCOMPARE(jq(QStringLiteral("[.format, .version] | @tsv"), path),
             QStringLiteral("tavrin-playlist\t1"));
    QCOMPARE(jq(QStringLiteral("[.. | objects | select(has(\"inPointMs\")) | .inPointMs, "
                               ".outPointMs] | @tsv"),
                path),
             QStringLiteral("1200\t3400"));
    QCOMPARE(
        tavrin::controllerSetting(QStringLiteral("fileDialog/lastPlaylistDirectory")).toString(),
        folder);
}

void TestPlaylistCommands::failedExportKeepsTheFolder() {
    QVERIFY(addClip(QStringLiteral("kept.mp4")));
    const QString kept = tavrin::test::scratchDirectory() + QStringLiteral("/kept-folder");
    {
        QSettings settings(tavrin::controllerSettingsFilePath(), QSettings::IniFormat);
        settings.setValue(QStringLiteral("fileDialog/lastPlaylistDirectory"), kept);
    }
    // A file stands where the folder would have to be.
    const QString blocker = tavrin::test::scratchDirectory() + QStringLiteral("/not-a-folder");
    QFile file(blocker);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    impl->exportPlaylistTo(blocker + QStringLiteral("/list.json"));
    // The system's reason beside the message; the writer's whole text in the detail.
    const QString failed = QStringLiteral("Playlist export failed. Reason: Not a directory");
    QVERIFY(waitForMessage(failed));
    const Shown failure = messages(failed).first();
    QCOMPARE(failure.severity, int(UserInfoSeverity::Error));
    QCOMPARE(failure.detail,
             QStringLiteral("Could not open the playlist file for writing:\nNot a directory"));
    QCOMPARE(
        tavrin::controllerSetting(QStringLiteral("fileDialog/lastPlaylistDirectory")).toString(),
        kept);
}

// Both reads are queued before either finishes; only the second can change the model.
void TestPlaylistCommands::secondImportWins() {
    const QString folder = tavrin::test::scratchDirectory() + QStringLiteral("/imports");
    QVERIFY(QDir().mkpath(folder));
    addClip(QStringLiteral("one.mp4"));
    impl->exportPlaylistTo(folder + QStringLiteral("/one.json"));
    QVERIFY(waitForMessage(QStringLiteral("Exported 1 playlist(s) and 1 item(s).")));
    addClip(QStringLiteral("two.mp4"));
    impl->exportPlaylistTo(folder + QStringLiteral("/two.json"));
    QVERIFY(waitForMessage(QStringLiteral("Exported 1 playlist(s) and 2 item(s).")));
    resetDocument();
    shown.clear();

    QVERIFY(impl->importPlaylistFile(folder + QStringLiteral("/one.json")));
    QVERIFY(impl->importPlaylistFile(folder + QStringLiteral("/two.json")));
    QVERIFY(waitForMessage(QStringLiteral("Imported 1 playlist(s) and 2 item(s).")));
    // The first finished after it was overtaken and is dropped without a word.
    QVERIFY(QTest::qWaitFor([&] { return impl->backgroundIo->shutdownComplete(); }, 10000));
    QCOMPARE(shown.size(), qsizetype(1));
    QCOMPARE(impl->playlistModel->itemCount(), 2);
}

void TestPlaylistCommands::importRefusals_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("detail");
    QTest::newRow("named pipe") << QStringLiteral("fifo")
                                << QStringLiteral(
                                       "Could not open the playlist file:\nThe path "
                                       "is not a regular file.");
    QTest::newRow("one byte over 16 MiB")
        << QStringLiteral("large") << QStringLiteral("Playlist file exceeds 16777216 bytes.");
    QTest::newRow("missing file") << QStringLiteral("missing") << QString();
}

void TestPlaylistCommands::importRefusals() {
    QFETCH(QString, kind);
    QFETCH(QString, detail);
    const quint64 kept = addClip(QStringLiteral("kept.mp4"));
    const QString path = tavrin::test::scratchDirectory() + QStringLiteral("/refused-") + kind;
    QFile::remove(path);
    if (kind == QLatin1String("fifo")) {
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    } else if (kind == QLatin1String("large")) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.resize(16 * 1024 * 1024 + 1));
    }
    QVERIFY(impl->importPlaylistFile(path));
    // A pipe nobody writes to must not hold the file queue.
    QVERIFY(waitForMessage(QStringLiteral("Playlist import failed."), 30000));
    const Shown failure = messages(QStringLiteral("Playlist import failed.")).first();
    QCOMPARE(failure.source, QStringLiteral("PLAYLIST"));
    QCOMPARE(failure.severity, int(UserInfoSeverity::Error));
    if (!detail.isEmpty())
        QCOMPARE(failure.detail, detail);
    else
        QVERIFY(!failure.detail.isEmpty());
    QCOMPARE(impl->playlistModel->itemCount(), 1);
    QVERIFY(impl->playlistModel->itemState(kept));
    // The folder is kept once the read was queued, whatever the file held.
    QCOMPARE(
        tavrin::controllerSetting(QStringLiteral("fileDialog/lastPlaylistDirectory")).toString(),
        tavrin::test::scratchDirectory());
}

void TestPlaylistCommands::changeDuringTheReadRefusesTheImport() {
    const QString path = tavrin::test::scratchDirectory() + QStringLiteral("/changed.json");
    addClip(QStringLiteral("changed.mp4"));
    impl->exportPlaylistTo(path);
    QVERIFY(waitForMessage(QStringLiteral("Exported 1 playlist(s) and 1 item(s).")));
    resetDocument();
    shown.clear();
    const auto release = holdFileQueue();
    QVERIFY(release);
    QVERIFY(impl->importPlaylistFile(path));
    const quint64 added = addClip(QStringLiteral("added-meanwhile.mp4"));
    release->store(true);
    QVERIFY(waitForMessage(QStringLiteral("Playlist import failed.")));
    QCOMPARE(messages(QStringLiteral("Playlist import failed.")).first().detail,
             QStringLiteral(
                 "The playlist changed while the file was being read. Please import it again."));
    // The edit made meanwhile stays.
    QCOMPARE(impl->playlistModel->itemCount(), 1);
    QVERIFY(impl->playlistModel->itemState(added));
}

void TestPlaylistCommands::importWhileOnAirOnlyWarns() {
    const QString path = tavrin::test::scratchDirectory() + QStringLiteral("/during-air.json");
    addClip(QStringLiteral("air-a.mp4"));
    addClip(QStringLiteral("air-b.mp4"));
    impl->exportPlaylistTo(path);
    QVERIFY(waitForMessage(QStringLiteral("Exported 1 playlist(s) and 2 item(s).")));
    resetDocument();
    const quint64 id = addClip(QStringLiteral("air.mp4"));
    select(id);
    QCOMPARE(impl->operations->execute(Action::TakeSelectedOnAir).status(), Status::Invoked);
    QTRY_COMPARE_WITH_TIMEOUT(impl->playlistModel->onAirItemId(), id, 20000);
    shown.clear();
    const PlaylistModelSnapshot before = impl->playlistModel->snapshot();
    QVERIFY(impl->importPlaylistFile(path));
    const QString warning =
        QStringLiteral("Turn OFF AIR, turn DSK off, and stop BGM before importing a playlist.");
    QVERIFY(waitForMessage(warning));
    QCOMPARE(messages(warning).first().severity, int(UserInfoSeverity::Warning));
    QCOMPARE(impl->playlistModel->snapshot().items.size(), before.items.size());
    QCOMPARE(impl->playlistModel->onAirItemId(), id);
}

// The EDIT player's way down is held: the import is applied only once the deck let go.
void TestPlaylistCommands::importWaitsForTheEditRelease() {
    const QString path = tavrin::test::scratchDirectory() + QStringLiteral("/edit-held.json");
    addClip(QStringLiteral("held-a.mp4"));
    addClip(QStringLiteral("held-b.mp4"));
    impl->exportPlaylistTo(path);
    QVERIFY(waitForMessage(QStringLiteral("Exported 1 playlist(s) and 2 item(s).")));
    resetDocument();
    const quint64 id = addClip(QStringLiteral("held.mp4"));
    GstElement* pipeline = impl->editSession->editPlayer().pipeline();
    QVERIFY(pipeline);
    GstElement* ownFilter = nullptr;
    g_object_get(pipeline, "audio-filter", &ownFilter, nullptr);
    GstElement* gate = tavrin::test::edit::makeGate(true, false);
    g_object_set(pipeline, "audio-filter", gate, nullptr);
    const auto restoreFilter = qScopeGuard([&] {
        tavrin::test::edit::releaseGate(gate);
        // Cleanup after a failure as well: a player still busy here only delays the next test.
        (void)QTest::qWaitFor([&] { return !impl->editSession->editPlayer().isBusy(); }, 10000);
        g_object_set(pipeline, "audio-filter", ownFilter, nullptr);
        if (ownFilter)
            gst_object_unref(ownFilter);
        gst_object_unref(gate);
    });
    select(id);
    QCOMPARE(impl->operations->execute(Action::EditLoadSelected).status(), Status::Invoked);
    QVERIFY(QTest::qWaitFor(
        [&] {
            return impl->editSession->lastStatus() == QStringLiteral("EDIT loaded | held.mp4")
                   && !impl->editSession->editPlayer().isBusy();
        },
        20000));

    QVERIFY(impl->importPlaylistFile(path));
    QTRY_VERIFY_WITH_TIMEOUT(tavrin::test::edit::reachedHold(gate), 10000);
    // Held: the retries find the deck busy and change nothing.
    QTest::qWait(200);
    QCOMPARE(impl->playlistModel->itemCount(), 1);
    QCOMPARE(impl->playlistModel->editItemId(), id);
    QVERIFY(messages(QStringLiteral("Imported 1 playlist(s) and 2 item(s).")).isEmpty());
    tavrin::test::edit::releaseGate(gate);
    QVERIFY(waitForMessage(QStringLiteral("Imported 1 playlist(s) and 2 item(s).")));
    QCOMPARE(impl->playlistModel->itemCount(), 2);
    QCOMPARE(impl->playlistModel->editItemId(), quint64(0));
}

// Asked twice in a run, the file keeps what the first request saw.
void TestPlaylistCommands::previousSessionIsSavedOncePerRun() {
    for (const QString& name :
         {QStringLiteral("s1.mp4"), QStringLiteral("s2.mp4"), QStringLiteral("s3.mp4")})
        QVERIFY(addClip(name));
    const QString path =
        QDir(QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation))
            .filePath(QStringLiteral("previous-session.json"));
    QFile::remove(path);
    impl->savePreviousSession();
    QTRY_VERIFY_WITH_TIMEOUT(impl->backgroundIo->shutdownComplete() && QFile::exists(path), 20000);
    QCOMPARE(jq(QStringLiteral("[.. | objects | select(has(\"filePath\"))] | length"), path),
             QStringLiteral("3"));
    const QByteArray first = [&] {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }();
    QVERIFY(addClip(QStringLiteral("s4.mp4")));
    impl->savePreviousSession();
    QTRY_VERIFY_WITH_TIMEOUT(impl->backgroundIo->shutdownComplete(), 20000);
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), first);
    QVERIFY(shown.isEmpty());
}

// Two controllers, one after the other, in processes of their own: the first ends without a
// staged close and still leaves the previous session; the second restores it.
void TestPlaylistCommands::previousSessionRoundTripThroughFreshControllers() {
    const QString folder = tavrin::test::scratchDirectory() + QStringLiteral("/round-trip");
    QVERIFY(QDir().mkpath(folder));
    QStringList media;
    for (const QString& name :
         {QStringLiteral("r1.mp4"), QStringLiteral("r2.mp4"), QStringLiteral("r3.mp4")}) {
        media << folder + QLatin1Char('/') + name;
        QVERIFY(QFile::exists(media.last()) || QFile::copy(clip, media.last()));
    }
    const QString firstExport = folder + QStringLiteral("/first.json");
    const QStringList saved =
        runChild({QStringLiteral("session-save"), firstExport, media.join(QLatin1Char(','))});
    QVERIFY2(saved.contains(QStringLiteral("exit=0")), qPrintable(saved.join(QLatin1Char('\n'))));
    const QString sessionFile =
        saved.filter(QRegularExpression(QStringLiteral("^sessionFile="))).value(0).mid(12);
    QVERIFY2(QFile::exists(sessionFile), qPrintable(saved.join(QLatin1Char('\n'))));
    QCOMPARE(jq(QStringLiteral("[.. | objects | select(has(\"filePath\"))] | length"), sessionFile),
             QStringLiteral("3"));

    // The restore names when the session was saved, in the zone of the CURRENT TIME clock; its
    // run rewrites the file when it ends.
    const QString savedAt = QFileInfo(sessionFile)
                                .lastModified()
                                .toTimeZone(tavrin::savedClockTimeZone())
                                .toString(QStringLiteral("yyyy-MM-dd HH:mm"));
    const QString secondExport = folder + QStringLiteral("/second.json");
    const QStringList restored = runChild({QStringLiteral("session-restore"), secondExport});
    QVERIFY2(restored.contains(QStringLiteral("exit=0")),
             qPrintable(restored.join(QLatin1Char('\n'))));
    QVERIFY2(restored.contains(
                 QStringLiteral("message=Restored 1 playlist(s) and 3 item(s) from the previous "
                                "session of %1.")
                     .arg(savedAt)),
             qPrintable(restored.join(QLatin1Char('\n'))));
    QFile a(firstExport), b(secondExport);
    QVERIFY(a.open(QIODevice::ReadOnly) && b.open(QIODevice::ReadOnly));
    QCOMPARE(b.readAll(), a.readAll());
}

// --- still capture -------------------------------------------------------------------------------

void TestPlaylistCommands::previewCaptureAddsAStill() {
    const QString red = makeClip(QStringLiteral("red.mp4"), QStringLiteral("red"));
    QVERIFY(!red.isEmpty());
    PlaylistItemRegistration item;
    item.filePath = red;
    item.displayName = QStringLiteral("red.mp4");
    item.mediaType = PlaylistMediaType::Video;
    item.playlistNumber = 1;
    const quint64 id = impl->playlistModel->addItems({item}).value(0);
    QVERIFY(id);
    select(id);
    QCOMPARE(impl->operations->execute(Action::EditLoadSelected).status(), Status::Invoked);
    EditSessionController* session = impl->editSession;
    QVERIFY(QTest::qWaitFor(
        [&] {
            return session->lastStatus() == QStringLiteral("EDIT loaded | red.mp4")
                   && !session->editPlayer().isBusy() && session->editPlayer().captureStillFrame();
        },
        20000));
    auto* duration =
        impl->inputPanel->findChild<QDoubleSpinBox*>(QStringLiteral("stillCaptureDuration"));
    QVERIFY(duration);
    duration->setValue(3.0);
    shown.clear();
    QCOMPARE(impl->operations->execute(Action::PreviewCapture).status(), Status::Invoked);
    QVERIFY(waitForMessage(QStringLiteral("Still capture added to the playlist.")));
    const Shown saved = messages(QStringLiteral("Still capture added to the playlist.")).first();
    QCOMPARE(saved.source, QStringLiteral("CAPTURE"));
    const QString folder =
        QDir::homePath() + QStringLiteral("/Documents/Tavrin3-Dev/Generated/StillCapture");
    const QRegularExpression name(
        QStringLiteral("^%1/preview-\\d{8}-\\d{9}-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-"
                       "[0-9a-f]{12}\\.png$")
            .arg(QRegularExpression::escape(folder)));
    QVERIFY2(name.match(saved.detail).hasMatch(), qPrintable(saved.detail));
    QProcess file;
    file.start(QStringLiteral("file"), {QStringLiteral("-b"), saved.detail});
    QVERIFY(file.waitForFinished(10000));
    QVERIFY2(
        QString::fromUtf8(file.readAllStandardOutput()).contains(QStringLiteral("1920 x 1080")),
        "not a 1920 x 1080 PNG");
    const QImage still(saved.detail);
    const QColor centre = still.pixelColor(960, 540);
    QVERIFY2(centre.red() > 200 && centre.green() < 60 && centre.blue() < 60,
             qPrintable(centre.name()));
    const PlaylistModelSnapshot snapshot = impl->playlistModel->snapshot();
    QCOMPARE(snapshot.items.size(), qsizetype(2));
    const PlaylistItemState& added = snapshot.items.last();
    QCOMPARE(added.filePath, saved.detail);
    QCOMPARE(added.mediaType, PlaylistMediaType::StillImage);
    QCOMPARE(added.settings.outPointMs, std::optional<qint64>(3000));
}

void TestPlaylistCommands::relativeCaptureFolderFails() {
    {
        QSettings settings(tavrin::controllerSettingsFilePath(), QSettings::IniFormat);
        settings.setValue(QStringLiteral("files/stillCaptureDirectory"),
                          QStringLiteral("relative/stills"));
    }
    const auto restore = qScopeGuard([] {
        QSettings settings(tavrin::controllerSettingsFilePath(), QSettings::IniFormat);
        settings.remove(QStringLiteral("files/stillCaptureDirectory"));
    });
    // Whatever picture there is: the folder fails before anything is written.
    StillCaptureResult result = saveStillCapture(
        [] {
            QImage image(16, 9, QImage::Format_RGB32);
            image.fill(Qt::red);
            return image;
        },
        QStringLiteral("relative/stills"), true, 1000, 1);
    QCOMPARE(result.messageId, QStringLiteral("input.still.save_failed"));
    QCOMPARE(result.detail, QStringLiteral("relative/stills"));
    QVERIFY(result.filePath.isEmpty());
    QVERIFY(!QFileInfo::exists(QStringLiteral("relative")));

    // Through the controller: the ON AIR picture, the same failure named to the operator.
    impl->captureStill(true, 2000);
    QVERIFY(waitForMessage(
        QStringLiteral("Could not save the still capture. Check the save directory.")));
    const Shown failure =
        messages(QStringLiteral("Could not save the still capture. Check the save directory."))
            .first();
    QCOMPARE(failure.severity, int(UserInfoSeverity::Error));
    QCOMPARE(failure.detail, QStringLiteral("relative/stills"));
    QVERIFY(!QFileInfo::exists(QStringLiteral("relative")));
    QCOMPARE(impl->playlistModel->itemCount(), 0);
}

// In a process of its own, since the close ends the controller.
void TestPlaylistCommands::closeDuringCaptureWaitsForIt() {
    const QStringList lines = runChild({QStringLiteral("capture-close")});
    QVERIFY2(lines.contains(QStringLiteral("exit=0")), qPrintable(lines.join(QLatin1Char('\n'))));
    const QStringList expected = {
        QStringLiteral("afterCloseRequest=closeStarted:false,enabled:false"),
        QStringLiteral("message=Still capture added to the playlist."),
        QStringLiteral("closeStartedAfterMessage=true"),
        QStringLiteral("controllerDestroyed=true")};
    QStringList seen;
    for (const QString& line : lines) {
        if (expected.contains(line))
            seen << line;
    }
    QCOMPARE(seen, expected);
}

// --- live inputs ---------------------------------------------------------------------------------

void TestPlaylistCommands::audioInputBecomesALiveItem() {
    if (!qEnvironmentVariableIsSet("PULSE_SERVER"))
        QSKIP("No PulseAudio server for this run");
    const auto pactl = [](const QStringList& arguments) {
        QProcess process;
        process.start(QStringLiteral("pactl"), arguments);
        process.waitForFinished(10000);
        return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
    };
    const QString sinkModule =
        pactl({QStringLiteral("load-module"), QStringLiteral("module-null-sink"),
               QStringLiteral("sink_name=tav_cmd_src")});
    // Monitors are not inputs: the input is a source remapped from the sink's monitor.
    const QString remapModule = pactl(
        {QStringLiteral("load-module"), QStringLiteral("module-remap-source"),
         QStringLiteral("master=tav_cmd_src.monitor"), QStringLiteral("source_name=tav_mic")});
    QVERIFY(!sinkModule.isEmpty() && !remapModule.isEmpty());
    bool loaded = true;
    const auto unload = [&] {
        if (!loaded)
            return;
        loaded = false;
        pactl({QStringLiteral("unload-module"), remapModule});
        pactl({QStringLiteral("unload-module"), sinkModule});
    };
    const auto unloadAtEnd = qScopeGuard(unload);
    const QString path = tavrin::liveAudioSourcePath(QStringLiteral("coreaudio-input:tav_mic"));
    auto* devices =
        impl->inputPanel->findChild<QComboBox*>(QStringLiteral("inputUvcDeviceComboBox"));
    QVERIFY(devices);
    QTRY_VERIFY_WITH_TIMEOUT(devices->findData(path) >= 0, 20000);
    devices->setCurrentIndex(devices->findData(path));
    auto* add = impl->inputPanel->findChild<QPushButton*>(QStringLiteral("inputUvcAddButton"));
    QVERIFY(add && add->isEnabled());
    add->click();

    const PlaylistModelSnapshot snapshot = impl->playlistModel->snapshot();
    QCOMPARE(snapshot.items.size(), qsizetype(1));
    const PlaylistItemState& item = snapshot.items.first();
    QCOMPARE(item.filePath, path);
    QCOMPARE(item.sourceType, PlaylistSourceType::Uvc);
    QCOMPARE(item.mediaType, PlaylistMediaType::Audio);
    QCOMPARE(item.settings.startMode, PlaylistStartMode::Play);
    QCOMPARE(item.settings.endMode, PlaylistEndMode::Pause);
    QVERIFY(!impl->playlistModel->itemMediaOffline(item.id));
    // Its card, not a capture session: the sessions never hear of audio inputs.
    QVERIFY(!impl->uvcSessions->sourceAvailable(path));
    auto* store = impl->playlistPanel->findChild<PlaylistThumbnailStore*>();
    QVERIFY(store);
    QCOMPARE(store->thumbnail(item.id).size(), QSize(240, 136));
    QVERIFY(shown.isEmpty());

    // Gone from the machine, the item goes offline.
    unload();
    QTRY_VERIFY_WITH_TIMEOUT(impl->playlistModel->itemMediaOffline(item.id), 20000);
}

// A source whose listed name changed is not added: the kind's warning and a list refresh.
void TestPlaylistCommands::staleInputNameIsRefused() {
    const QList<UvcDevice> listed = impl->availableCaptureDevices();
    const QString path = listed.isEmpty()
                             ? tavrin::liveAudioSourcePath(QStringLiteral("coreaudio-input:none"))
                             : listed.first().id;
    impl->registerUvcDevice(QStringLiteral("A name nobody lists"), path);
    QCOMPARE(impl->playlistModel->itemCount(), 0);
    QVERIFY(waitForMessage(QStringLiteral("The selected UVC device is currently unavailable.")));
    const Shown warning =
        messages(QStringLiteral("The selected UVC device is currently unavailable.")).first();
    QCOMPARE(warning.source, QStringLiteral("UVC"));
    QCOMPARE(warning.severity, int(UserInfoSeverity::Warning));
    // A network-video path names its own kind.
    shown.clear();
    impl->registerUvcDevice(QStringLiteral("Studio"), QStringLiteral("network-video://Studio"));
    QVERIFY(waitForMessage(QStringLiteral("The selected NDI source is currently unavailable.")));
    QCOMPARE(messages(QStringLiteral("The selected NDI source is currently unavailable."))
                 .first()
                 .source,
             QStringLiteral("NDI"));
}

TAVRIN_TEST(TestPlaylistCommands)
#include "tst_playlist_commands.moc"
