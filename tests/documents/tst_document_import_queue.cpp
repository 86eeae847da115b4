/*
 * Runs DocumentImportQueue against a real PlaylistModel, UserInfoCenter and BackgroundIoQueue,
 * with PDFs generated once for the whole class. A test enqueues documents, which appear in the
 * model as placeholder items, calls startNext once to set the queue going, and then spins the
 * event loop until the queue is idle. Results are read back from the model's items and conversion
 * states, from the messages collected through messageChanged, and from the files below root_. The
 * output root reaches the queue through a stored controller setting, so init writes it anew before
 * each test. The directories test stands apart and checks only how that setting is turned into a
 * path.
 */
#include "common/tavrin_test.h"
#include "documents/document_import_queue.h"
#include "frame/background_io_queue.h"
#include "frame/controller_settings_location.h"
#include "frame/ui_language_manager.h"
#include "frame/user_info_center.h"
#include "pdf_fixtures.h"
#include "playlist/playlist_model.h"
#include "settings/file_management_settings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QtTest>

#include <gst/gst.h>

#include <memory>
#include <vector>

using namespace tavrin::test::documents;

namespace {

// Upper bound for waits that include real conversions. The QTRY macros return as soon as their
// condition holds, so the size of this value costs time only when a test fails.
constexpr int kImportTimeoutMs = 240000;
const char* const kConversionKey = "files/documentConversionDirectory";

struct Message {
    UserInfoSeverity severity;
    QString text;
    QString detail;
};

// Hues step by 37 degrees and wrap at 360, which gives distinct hues for the counts used here: the
// twelve-page list runs 0, 37, 74 up to 333, then wraps to 10 and 47.
std::vector<QColor> colours(int count) {
    std::vector<QColor> list;
    for (int i = 0; i < count; ++i)
        list.push_back(QColor::fromHsv((i * 37) % 360, 180, 200));
    return list;
}

// Going by the expectations below, value 0 keeps the document as one playlist item and value 2
// yields one item per page. Settings not assigned here keep their defaults.
PdfAddSettings method(int value, double page = 1.0) {
    PdfAddSettings settings;
    settings.method = value;
    settings.pageDurationSeconds = page;
    settings.crossDissolve = false;
    return settings;
}

// Hidden entries count too, so a leftover dot file would be seen. A directory that does not exist
// also gives an empty list, so comparing with an empty list passes whether the folder was emptied,
// removed or never made.
QStringList entries(const QString& dir) {
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
}

}  // namespace

class TestDocumentImportQueue : public QObject {
    Q_OBJECT
    std::unique_ptr<tavrin::UiLanguageManager> language_;
    QString one_;
    QString two_;
    QString twelve_;
    QString root_;

    std::unique_ptr<PlaylistModel> model_;
    std::unique_ptr<UserInfoCenter> info_;
    std::unique_ptr<BackgroundIoQueue> io_;
    // Declared after the three objects whose raw pointers it receives, so that even plain member
    // destruction, which runs in reverse order, ends the queue before them.
    std::unique_ptr<DocumentImportQueue> queue_;
    QList<Message> messages_;

    // On a timeout the macro returns from this helper only, so the calling test still goes on to
    // its next line with the failure already recorded.
    void waitUntilIdle() {
        QTRY_VERIFY_WITH_TIMEOUT(!queue_->hasPendingImports() && queue_->shutdownComplete(),
                                 kImportTimeoutMs);
    }

private Q_SLOTS:
    void initTestCase() {
        gst_init(nullptr, nullptr);
        language_ = std::make_unique<tavrin::UiLanguageManager>(QCoreApplication::instance());
        // The tests compare whole message texts in English, so the language must be fixed before
        // any message is produced.
        QVERIFY(language_->setLanguage(tavrin::UiLanguage::English));
        one_ = makeColourPdf(QStringLiteral("one page.pdf"), colours(1));
        two_ = makeColourPdf(QStringLiteral("two.pdf"), colours(2));
        twelve_ = makeColourPdf(QStringLiteral("twelve.pdf"), colours(12));
        // A failure here makes Qt Test skip all test functions, which would otherwise fail one by
        // one on missing fixtures.
        QVERIFY(!one_.isEmpty() && !two_.isEmpty() && !twelve_.isEmpty());
    }

    void init() {
        root_ = QDir(tavrin::test::scratchDirectory()).filePath(QStringLiteral("conversions"));
        // Files of an earlier test would spoil the checks that expect no PDF folder or an empty
        // one.
        QDir(root_).removeRecursively();
        // Must be repeated for each test, because anUnwritableOutputRootFails and directories
        // store other values under the same key.
        QVERIFY(tavrin::storeControllerSetting(kConversionKey, root_));
        model_ = std::make_unique<PlaylistModel>();
        info_ = std::make_unique<UserInfoCenter>();
        info_->setDisplayDuration(0);
        io_ = std::make_unique<BackgroundIoQueue>();
        queue_ =
            std::make_unique<DocumentImportQueue>(model_.get(), nullptr, info_.get(), io_.get());
        // The list belongs to the test object and outlives a single test, unlike the connection
        // below, which ends with its UserInfoCenter.
        messages_.clear();
        connect(info_.get(), &UserInfoCenter::messageChanged, this,
                [this](UserInfoSeverity severity, const QString&, const QString& text,
                       const QString& detail) {
                    messages_.append({severity, text, detail});
                });
    }

    void cleanup() {
        // The queue goes first because it was given raw pointers to the other three objects.
        queue_.reset();
        io_.reset();
        info_.reset();
        model_.reset();
    }

    // Three documents: placeholders at once in adding order, imports strictly one after the
    // other, each replaced by its pages; the last one is the 12-page document.
    void importsOneAtATimeInAddingOrder() {
        // A preset text proves that a successful enqueue clears the caller's error string instead
        // of leaving it alone.
        QString error = QStringLiteral("stale");
        QVERIFY(queue_->enqueuePdf(one_, method(2), 1, &error));
        QVERIFY(error.isEmpty());
        QVERIFY(queue_->enqueuePdf(two_, method(2), 1));
        QVERIFY(queue_->enqueuePdf(twelve_, method(2, 2.5), 1));
        QCOMPARE(model_->itemCount(1), 3);
        // The ids are taken before anything runs, since placeholders are later replaced by page
        // items and the rows shift.
        QList<quint64> ids;
        for (int row = 0; row < 3; ++row)
            ids << model_->itemIdAt(1, row);
        QCOMPARE(model_->itemState(ids[0])->displayName, QStringLiteral("one page"));
        QCOMPARE(model_->itemState(ids[2])->sourceType, PlaylistSourceType::Pdf);
        for (const quint64 id : ids) {
            QVERIFY(queue_->contains(id));
            QCOMPARE(model_->itemConversionState(id)->stage, PlaylistItemConversionStage::Waiting);
        }

        // Whenever an import leaves the waiting stage, every earlier one has finished.
        QList<quint64> started;
        bool overlapped = false;
        connect(model_.get(), &PlaylistModel::itemConversionStateChanged, this, [&](quint64 id) {
            // No state means the item has finished or is gone. Later stage changes of an import
            // already noted are ignored as well, so each id enters the list once, at its first
            // step out of Waiting.
            const auto state = model_->itemConversionState(id);
            if (!state || state->stage == PlaylistItemConversionStage::Waiting
                || started.contains(id))
                return;
            started << id;
            // For the third id this looks at the first two; for the first id the list is empty and
            // nothing is checked.
            for (const quint64 earlier : ids.mid(0, ids.indexOf(id)))
                overlapped = overlapped || queue_->contains(earlier);
        });
        // One call is enough for all three documents, as the queue moves on by itself. The first
        // stage change is visible before the event loop runs again.
        queue_->startNext();
        QCOMPARE(model_->itemConversionState(ids[0])->stage,
                 PlaylistItemConversionStage::Preparing);
        QCOMPARE(model_->itemConversionState(ids[1])->stage, PlaylistItemConversionStage::Waiting);
        waitUntilIdle();
        QCOMPARE(started, ids);
        QVERIFY(!overlapped);

        // 1 + 2 + 12 page items, with no placeholder left over.
        QCOMPARE(model_->itemCount(1), 15);
        for (int page = 0; page < 12; ++page) {
            // The first two documents fill rows 0 to 2. Page 0 is therefore row 3 with the file
            // prefix "twelve-page-001-", and page 11 is row 14 with "twelve-page-012-".
            const PlaylistItemState item = *model_->itemState(model_->itemIdAt(1, 3 + page));
            QVERIFY(QFileInfo(item.filePath)
                        .fileName()
                        .startsWith(
                            QStringLiteral("twelve-page-%1-").arg(page + 1, 3, 10, QChar('0'))));
            // The page duration of 2.5 s given at enqueue, in milliseconds.
            QCOMPARE(item.settings.outPointMs, std::optional<qint64>(2500));
            QVERIFY(QFileInfo(item.filePath).absolutePath().startsWith(root_ + "/PDF/"));
            QVERIFY(!model_->itemConversionState(item.id));
        }
        QCOMPARE(messages_.size(), 3);
        QCOMPARE(messages_[0].text, QStringLiteral("Added 1 PDF playlist item(s)."));
        QCOMPARE(messages_[1].text, QStringLiteral("Added 2 PDF playlist item(s)."));
        QCOMPARE(messages_[2].text, QStringLiteral("Added 12 PDF playlist item(s)."));
        QCOMPARE(messages_[2].severity, UserInfoSeverity::Success);
        QVERIFY(!queue_->contains(ids[0]));
    }

    // With method 0 the placeholder itself becomes the finished item: it keeps its id, passes
    // through the analysis stages instead of Waiting and Preparing, and no PDF output folder is
    // created.
    void nativeCompletesThePlaceholder() {
        QVERIFY(queue_->enqueuePdf(two_, method(0), 1));
        const quint64 id = model_->itemIdAt(1, 0);
        QCOMPARE(model_->itemConversionState(id)->stage,
                 PlaylistItemConversionStage::AnalysisWaiting);
        queue_->startNext();
        QCOMPARE(model_->itemConversionState(id)->stage, PlaylistItemConversionStage::Analyzing);
        waitUntilIdle();
        QCOMPARE(model_->itemCount(1), 1);
        QCOMPARE(model_->itemIdAt(1, 0), id);
        QVERIFY(!model_->itemConversionState(id));
        QCOMPARE(messages_.size(), 1);
        QCOMPARE(messages_[0].text, QStringLiteral("Added 1 PDF playlist item(s)."));
        QVERIFY(!QFileInfo::exists(root_ + "/PDF"));
    }

    // The running placeholder goes: silently, nothing generated is left, and the next starts.
    void removingTheRunningPlaceholderStartsTheNext() {
        QVERIFY(queue_->enqueuePdf(twelve_, method(1, 10.0), 1));
        QVERIFY(queue_->enqueuePdf(one_, method(0), 1));
        const quint64 running = model_->itemIdAt(1, 0);
        const quint64 next = model_->itemIdAt(1, 1);
        // Rendering may be signalled more than once; the flag lets only the first signal post the
        // cancel.
        bool canceled = false;
        connect(model_.get(), &PlaylistModel::itemConversionStateChanged, this, [&](quint64 id) {
            const auto state = model_->itemConversionState(id);
            if (id == running && !canceled && state
                && state->stage == PlaylistItemConversionStage::Rendering) {
                // The cancel is posted to the event loop and not called here, because it removes
                // the very item whose change the model is still signalling.
                canceled = true;
                // As the main controller does when the operator removes the item.
                QMetaObject::invokeMethod(
                    this,
                    [&] {
                        // The item leaves the model at once, but the queue goes on listing its id
                        // while the stopped import winds down. The startNext call does not change
                        // that.
                        queue_->cancel(running, true);
                        queue_->startNext();
                        QVERIFY(!model_->itemState(running));
                        QVERIFY(queue_->contains(running));
                    },
                    Qt::QueuedConnection);
            }
        });
        queue_->startNext();
        QTRY_VERIFY_WITH_TIMEOUT(canceled, kImportTimeoutMs);
        waitUntilIdle();
        QVERIFY(!queue_->contains(running));
        QCOMPARE(model_->itemCount(1), 1);
        QVERIFY(!model_->itemConversionState(next));
        // The single message belongs to the one-page document; the canceled import reports
        // nothing.
        QCOMPARE(messages_.size(), 1);
        QCOMPARE(messages_[0].text, QStringLiteral("Added 1 PDF playlist item(s)."));
        // waitUntilIdle looks at queue_ alone, so io_ must finish as well before the directory is
        // read.
        QTRY_VERIFY(io_->shutdownComplete());
        QCOMPARE(entries(root_ + "/PDF"), QStringList());
    }

    void removingAWaitingPlaceholderForgetsIt() {
        QVERIFY(queue_->enqueuePdf(two_, method(2), 1));
        QVERIFY(queue_->enqueuePdf(one_, method(2), 1));
        const quint64 waiting = model_->itemIdAt(1, 1);
        queue_->startNext();
        queue_->cancel(waiting, true);
        // Unlike a running import, a waiting one is forgotten within the cancel call itself, and
        // the import already running is not disturbed.
        QVERIFY(!queue_->contains(waiting));
        QVERIFY(!model_->itemState(waiting));
        waitUntilIdle();
        QCOMPARE(model_->itemCount(1), 2);
        QCOMPARE(messages_.size(), 1);
        QCOMPARE(messages_[0].text, QStringLiteral("Added 2 PDF playlist item(s)."));
    }

    // An item removed without a cancel is skipped at its turn and forgotten with it.
    void anItemGoneAtItsTurnLeavesThePendingImports() {
        QVERIFY(queue_->enqueuePdf(two_, method(2), 1));
        QVERIFY(queue_->enqueuePdf(one_, method(0), 1));
        const quint64 gone = model_->itemIdAt(1, 0);
        // Removing through the model bypasses the queue, which still holds the id until startNext
        // reaches it.
        QVERIFY(model_->removeItem(gone));
        queue_->startNext();
        QVERIFY(!queue_->contains(gone));
        waitUntilIdle();
        QVERIFY(!queue_->hasPendingImports());
        QCOMPARE(model_->itemCount(1), 1);
        QCOMPARE(messages_.size(), 1);
    }

    void anUnwritableOutputRootFails() {
        // A folder below a regular file cannot be created by anyone, root included.
        QFile blocker(QDir(tavrin::test::scratchDirectory()).filePath("blocker"));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        // Stored after init has built the queue, so the test relies on the directory being read
        // later than construction. Enqueueing still succeeds; the failure shows up when the import
        // runs, as a general text plus a specific detail, and the placeholder is removed.
        QVERIFY(tavrin::storeControllerSetting(kConversionKey, blocker.fileName()));
        QVERIFY(queue_->enqueuePdf(two_, method(2), 1));
        queue_->startNext();
        waitUntilIdle();
        QCOMPARE(model_->itemCount(1), 0);
        QCOMPARE(messages_.size(), 1);
        QCOMPARE(messages_[0].severity, UserInfoSeverity::Warning);
        QCOMPARE(messages_[0].text, QStringLiteral("Document conversion failed."));
        QCOMPARE(messages_[0].detail,
                 QStringLiteral("The PDF generated-media directory is unavailable."));
    }

    void shutdownRefusesAndCompletesAfterTheRunningImport() {
        QVERIFY(queue_->enqueuePdf(twelve_, method(2), 1));
        QVERIFY(queue_->enqueuePdf(one_, method(2), 1));
        queue_->startNext();
        queue_->requestShutdown();
        // Both placeholders vanish within the call, while shutdownComplete stays false for the
        // import that is still running.
        QCOMPARE(model_->itemCount(1), 0);
        QVERIFY(!queue_->shutdownComplete());
        QString error;
        QVERIFY(!queue_->enqueuePdf(two_, method(2), 1, &error));
        QCOMPARE(error, QStringLiteral("Document import is shutting down."));
        QCOMPARE(model_->itemCount(1), 0);
        // After the request this must start nothing; the absence of messages below shows that
        // neither document was reported as added.
        queue_->startNext();
        QTRY_VERIFY_WITH_TIMEOUT(queue_->shutdownComplete(), kImportTimeoutMs);
        QVERIFY(messages_.isEmpty());
    }

    void refusedPlaceholder() {
        QString error;
        // The model accepts no item for 7 here, where the other tests pass 1. The refusal must
        // leave nothing pending.
        QVERIFY(!queue_->enqueuePdf(two_, method(0), 7, &error));
        QCOMPARE(error, QStringLiteral("The PDF conversion item could not be registered."));
        QVERIFY(!queue_->hasPendingImports());
    }

    void directories_data() {
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<QString>("expected");
        const QString fallback = tavrin::defaultGeneratedMediaDirectory() + "/PDF";
        // Outer blanks are trimmed first, then the path is normalised: the double slash and "."
        // collapse, "x/.." cancels out, and "/PDF" is appended to "/srv/media/conv".
        QTest::newRow("trimmed and cleaned")
            << QVariant("  /srv/media//conv/./x/../  ") << QStringLiteral("/srv/media/conv/PDF");
        QTest::newRow("unset") << QVariant() << fallback;
        QTest::newRow("blank") << QVariant("   ") << fallback;
    }

    void directories() {
        QFETCH(QVariant, stored);
        QFETCH(QString, expected);
        // With an empty default the two fallback rows would compare against a bare "/PDF" and
        // prove little.
        QVERIFY(!tavrin::defaultGeneratedMediaDirectory().isEmpty());
        QVERIFY(tavrin::storeControllerSetting(kConversionKey, stored));
        QCOMPARE(tavrin::documentConversionDirectory(QStringLiteral("PDF")), expected);
    }
};

TAVRIN_TEST(TestDocumentImportQueue)
#include "tst_document_import_queue.moc"
