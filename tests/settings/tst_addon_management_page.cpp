/*
 * Drives the add-on page against a loopback server and checks what it says, which buttons it
 * enables, which addresses it asks for and whether it leaves a job file. The page draws on three
 * things a test can change: the served catalog, the installed record in the state directory beside
 * the test program, and the maker's root certificate. init() sets these to a known start, so a
 * test changes them before it builds a page, or calls reload() afterwards. Checks and downloads
 * run asynchronously, and tests wait for a button to come back on. Answers to modal windows must
 * be armed before the call that opens the window.
 */
#include "addon_fixture.h"
#include "addon_test_server.h"
#include "addons/addon_catalog.h"
#include "addons/addon_registry.h"
#include "common/tavrin_test.h"
#include "frame/ui_text.h"
#include "settings/addon_management_page.h"
#include "settings_test_support.h"
#include "shared/installation_layout.h"

#include <QApplication>
#include <QBoxLayout>
#include <QCheckBox>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLayout>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSettings>
#include <QTabWidget>
#include <QTimeZone>
#include <QTimer>

#include <functional>

using tavrin::AddonManagementPage;

namespace {

// Must equal the path the page asks for, because the tests compare it with the server's list of
// requests.
const QString kCatalogPath = QStringLiteral("/tavrin/addon/download/catalog-linux.json");
const QString kNdi = QStringLiteral("tavrin-network-video-addon");
// Part of the object names that the page gives its row widgets, as in "addonRow1" and
// "addonInstall1". Rows count from 0, and ATEM comes before NDI.
const int kNdiRow = 1;

// The catalog is accepted only when an entry's address agrees with its id and version, so valid
// entries take theirs from here. For kNdi and "1.10.0" the path ends in
// "tavrin-network-video-addon-1.10.0-", the platform id and ".tavrinaddon".
QString packageAddress(const QString& id, const QString& version) {
    return QStringLiteral("https://%1/tavrin/addon/download/%2-%3-%4.tavrinaddon")
        .arg(tavrin::addons::catalogDownloadHost(), id, version, tavrin::addons::platformId());
}

// A catalog with one NDI entry. An empty `address` means the correct one for `version`, and the
// refusal cases pass a spoiled one instead.
QByteArray catalog(const QString& version, const QString& address = QString()) {
    // The checksum is 64 times the letter a, which has the right form but fits no package built
    // here. An offer can therefore be shown, while a download of it ends as a mismatch.
    QJsonObject entry{{"id", kNdi},
                      {"version", version},
                      {"platform", tavrin::addons::platformId()},
                      {"sha256", QString(64, 'a')},
                      {"url", address.isEmpty() ? packageAddress(kNdi, version) : address}};
    // The compact form matters: the "repeated key" case searches for the exact text
    // {"formatVersion":2, at the start. QJsonObject writes its keys in sorted order, so
    // formatVersion comes before packages.
    return QJsonDocument(QJsonObject{{"formatVersion", 2}, {"packages", QJsonArray{entry}}})
        .toJson(QJsonDocument::Compact);
}

// Finds the row's status line as the first label with the "status" role and no object name; named
// status labels inside the row are passed over. The row must exist. The answer is empty when no
// label fits.
QString statusOf(AddonManagementPage& page, int row) {
    auto* group = page.findChild<QWidget*>(QStringLiteral("addonRow%1").arg(row));
    for (QLabel* label : group->findChildren<QLabel*>()) {
        if (label->property("settingsRole").toString() == "status" && label->objectName().isEmpty())
            return label->text();
    }
    return {};
}

// Null when the page has no such row, so callers pass only rows that it builds.
QPushButton* install(AddonManagementPage& page, int row) {
    return page.findChild<QPushButton*>(QStringLiteral("addonInstall%1").arg(row));
}

QLabel* catalogLine(AddonManagementPage& page) {
    return page.findChild<QLabel*>("addonCatalogStatus");
}

QString catalogStatus(AddonManagementPage& page) {
    return catalogLine(page)->text();
}

// What the last check found: the catalog line after the time of the check, which it starts with,
// in the clock's zone (the default one here) and naming it.
QString catalogOutcome(AddonManagementPage& page) {
    // The time differs from run to run, so the prefix is matched by pattern and cut off, and only
    // the rest is compared as fixed text.
    static const QRegularExpression checked(
        "^Catalog checked at \\d\\d:\\d\\d:\\d\\d \\(Asia/Tokyo\\)\\. ");
    const QString text = catalogStatus(page);
    const QRegularExpressionMatch match = checked.match(text);
    // A line without the expected prefix comes back marked and whole, so the comparison fails and
    // its message shows what the page really said.
    return match.hasMatch() ? text.mid(match.capturedLength()) : "(no time) " + text;
}

// The installed record the add-on manager would have written.
void writeRecord(const QString& id, const QString& version) {
    // The state directory belongs to the copy in the test program's own folder, which is also the
    // copy the page manages here.
    const QString directory = QCoreApplication::applicationDirPath();
    const QString state = tavrin::addons::stateDirectory(directory);
    QDir().mkpath(state);
    QFile file(state + "/" + id + ".json");
    // Truncating lets a test write a second version over the first. A failing QVERIFY leaves only
    // this helper; the calling test goes on, already marked as failed.
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // The record names its copy by the canonical path, with symbolic links resolved, next to the
    // manifest's id and version.
    file.write(
        QJsonDocument(QJsonObject{{"root", QFileInfo(directory).canonicalFilePath()},
                                  {"manifest", QJsonObject{{"id", id}, {"version", version}}}})
            .toJson());
}

// A missing file is no error here, so it can run before and after tests that wrote no record.
void removeRecord(const QString& id) {
    QFile::remove(tavrin::addons::stateDirectory(QCoreApplication::applicationDirPath()) + "/" + id
                  + ".json");
}

// Answers the next modal window with `answer` once it is up; what it saw goes to `seen`.
void answerNextModal(std::function<void(QWidget*)> answer) {
    // A modal window blocks its caller in an event loop of its own, so the answer has to come from
    // a timer that fires inside that loop. Arm it before the call that opens the window, and only
    // when one will open, since it polls every 20 ms until it finds one.
    auto* timer = new QTimer;
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, [timer, answer] {
        if (QWidget* modal = QApplication::activeModalWidget()) {
            // Stopped before the answer runs, so that events handled during the answer cannot
            // start it a second time. The deletion is deferred because this slot still belongs to
            // the timer's connection.
            timer->stop();
            timer->deleteLater();
            answer(modal);
        }
    });
    timer->start();
}

// Writes the entries as an archive under the scratch directory; a later call with the same name
// writes to the same path.
QString packageFile(const QString& name, const QList<addontest::ZipEntry>& entries) {
    const QString path = tavrin::test::scratchDirectory() + "/packages/" + name;
    addontest::writeFile(path, addontest::zipArchive(entries));
    return path;
}

// A queued change would be found here, beside the installed record but with its own ending. Tests
// look for its absence to show that nothing was queued; removeRecord() does not touch it.
QString jobFile(const QString& id) {
    return tavrin::addons::stateDirectory(QCoreApplication::applicationDirPath()) + "/" + id
           + ".job.json";
}

// Compared before and after a download to see whether one was left behind. Files from other runs
// are in both lists and do no harm.
QStringList temporaryPackages() {
    return QDir(QDir::tempPath()).entryList({"tavrin-addon-*"}, QDir::Files);
}

}  // namespace

// The server, its network and the English texts are set up once and shared, while served files,
// record and certificate are renewed around each test function and each data row. The pages are
// local to their tests and so are gone before the network they point to.
class TestAddonManagementPage : public QObject {
    Q_OBJECT

    std::unique_ptr<tavrin::UiLanguageManager> language;
    addontest::TestServer server;
    addontest::LoopbackNetwork network;
    // Installs need the maker's root certificate; every test but the one without it has one.
    std::unique_ptr<addontest::PlacedRootCertificate> placedRoot;

    // The button is off while a check runs and on again when it ends, whether it succeeded or
    // failed. Seeing it off first proves that the check has begun; otherwise the wait could pass
    // at once with the old state.
    void fetchCatalog(AddonManagementPage& page) {
        page.refreshCatalog();
        QVERIFY(!page.findChild<QPushButton*>("addonCatalogRefresh")->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(page.findChild<QPushButton*>("addonCatalogRefresh")->isEnabled(),
                                 40000);
    }

private Q_SLOTS:
    // Failing here stops the whole unit, since no test can fetch a catalog without the server.
    void initTestCase() {
        language = settingstest::englishTexts();
        QVERIFY(server.start(tavrin::test::scratchDirectory() + "/addon-server",
                             tavrin::addons::catalogDownloadHost(),
                             tavrin::test::sourceRoot() + "/tests/settings/addon_test_server.py"));
        server.attach(&network);
    }
    // Runs before each data row too, so a row never sees the files or the record of the one before
    // it.
    void init() {
        server.clearFiles();
        removeRecord(kNdi);
        placedRoot = std::make_unique<addontest::PlacedRootCertificate>();
        QVERIFY(placedRoot->placed());
    }
    void cleanup() {
        // init() removes it as well, but the record lies outside the scratch directory and would
        // otherwise remain after the last test.
        removeRecord(kNdi);
        // Let go here so that init() starts with an empty pointer. Assigning over a held object
        // would destroy the old one only after the new one had been made.
        placedRoot.reset();
    }

    // Without the maker's root certificate no add-on can be verified, so none can be installed:
    // every install button is off, and at the top of the page, in place of the description that
    // promises changes, the page says why and where the certificate belongs, in the words of
    // the copy it runs in (this unit runs from the build tree). With it, the buttons work and
    // the description is back.
    void missingVerificationRootIsSaid() {
        placedRoot.reset();
        const QString root =
            tavrin::codesignRootCertificate(QCoreApplication::applicationDirPath());
        // Confirms that the certificate is really gone from the place where the page looks, so the
        // messages below have the intended cause.
        QVERIFY(!QFile::exists(root));
        // A usable offer is served on purpose: the missing certificate is then the only thing that
        // keeps the install button off.
        QVERIFY(server.serve(kCatalogPath, catalog("1.10.0")));
        AddonManagementPage page(nullptr, &network);
        fetchCatalog(page);
        auto* notice = page.findChild<QLabel*>("addonVerificationRootMissing");
        auto* local = page.findChild<QPushButton*>("addonInstallLocal");
        QVERIFY(notice && local);
        const QString reason =
            "This copy runs from a build tree and accepts no add-ons: it has no maker's root "
            "certificate ("
            + root
            + "), so no add-on signature can be verified. Use an installation that includes it.";
        // The page is never shown, so isVisible() would be false for all its labels. isVisibleTo()
        // tells whether the label would appear if the page were shown.
        QVERIFY(notice->isVisibleTo(&page));
        QCOMPARE(notice->text(), reason);
        QVERIFY(notice->property("error").toBool());
        // Right below the title, above the catalog line and every add-on, with no description.
        auto* layout = qobject_cast<QBoxLayout*>(page.layout());
        QVERIFY(layout);
        // Index 0 is the title and index 1 the description, which keeps its place in the layout
        // while hidden; the notice therefore stands at 2.
        QCOMPARE(layout->indexOf(notice), 2);
        auto* description = qobject_cast<QLabel*>(layout->itemAt(1)->widget());
        QVERIFY(description);
        QVERIFY(!description->isVisibleTo(&page));
        QVERIFY(!local->isEnabled());
        QCOMPARE(local->toolTip(), reason);
        // The catalog offers the add-on, yet it cannot be installed.
        QCOMPARE(statusOf(page, kNdiRow), QString("Not installed  ·  Available version 1.10.0"));
        QVERIFY(!install(page, kNdiRow)->isEnabled());
        QCOMPARE(install(page, kNdiRow)->toolTip(), reason);
        // Asked all the same, the page downloads nothing and queues nothing.
        page.downloadAndQueue(kNdiRow);
        // An empty line means that the call was ignored, not tried and failed, which would have
        // left a message.
        QCOMPARE(page.findChild<QLabel*>("addonOperationStatus")->text(), QString());
        QCOMPARE(server.requests(), QStringList{kCatalogPath});
        QVERIFY(!QFile::exists(jobFile(kNdi)));

        placedRoot = std::make_unique<addontest::PlacedRootCertificate>();
        QVERIFY(placedRoot->placed());
        // No new check is made: reload() looks for the certificate again and keeps the offer
        // already fetched, so the install button comes on.
        page.reload();
        QVERIFY(!notice->isVisibleTo(&page));
        QVERIFY(description->isVisibleTo(&page));
        QCOMPARE(description->text(),
                 QString("Manage add-ons for this Tavrin copy. Changes apply after Tavrin exits. "
                         "ATEM, NDI and VST3 features are still being prepared for Linux. Feature "
                         "settings are kept; vendor runtimes are installed separately."));
        QVERIFY(local->isEnabled());
        QCOMPARE(local->toolTip(), QString());
        QVERIFY(install(page, kNdiRow)->isEnabled());
    }

    // The time of the check is read in the zone of the controller's clock, which is named; a
    // zone changed afterwards shows at the next reload.
    void catalogTimeIsTheClocks_data() {
        QTest::addColumn<QString>("zone");
        QTest::newRow("fixed offset, not the computer's") << "America/Sao_Paulo";
        // At UTC+5:30 a conversion by whole hours would be 30 minutes off, far more than the
        // minute that checkedIn() allows.
        QTest::newRow("half-hour offset") << "Asia/Kolkata";
    }
    void catalogTimeIsTheClocks() {
        QFETCH(QString, zone);
        // The settings file is a property of the whole application. The guard puts the old one
        // back even when a QVERIFY leaves the test early.
        const QVariant previous = qApp->property("tavrin.settingsFile");
        const auto restore =
            qScopeGuard([previous] { qApp->setProperty("tavrin.settingsFile", previous); });
        const QString file = settingstest::freshSettingsFile("addon-clock-zone");
        // The temporary QSettings writes its file when it is destroyed at the end of this
        // statement, before the page is built and reads the zone.
        QSettings(file, QSettings::IniFormat).setValue("time/timeZone", zone);
        QVERIFY(server.serve(kCatalogPath, catalog("1.10.0")));
        AddonManagementPage page(nullptr, &network);
        fetchCatalog(page);
        // Taken once, after the check has ended. Both comparisons use it, because a reload changes
        // the zone shown but not the time of the check.
        const QDateTime now = QDateTime::currentDateTimeUtc();
        // The line names `named` and shows the time of the check in it.
        const auto checkedIn = [&](const QString& named) {
            // The first group is the time and the second the zone's name. The counts are fixed in
            // the pattern, so a reload that lost the offer would fail as well.
            static const QRegularExpression line(
                "^Catalog checked at (\\d\\d:\\d\\d:\\d\\d) \\(([^)]+)\\)\\. Add-ons "
                "available: 1\\. Updates: 0\\.$");
            const QRegularExpressionMatch match = line.match(catalogStatus(page));
            if (!match.hasMatch() || match.captured(2) != named)
                return false;
            const QTime shown = QTime::fromString(match.captured(1), "HH:mm:ss");
            // Only times of day are compared, so midnight may fall between them: 23:59:58 against
            // 00:00:03 gives 86395 seconds, which is at least 86340 and so counts as close.
            const int apart = qAbs(shown.secsTo(now.toTimeZone(QTimeZone(named.toUtf8())).time()));
            return apart <= 60 || apart >= 86400 - 60;
        };
        QVERIFY2(checkedIn(zone), qPrintable(catalogStatus(page)));
        QSettings(file, QSettings::IniFormat).setValue("time/timeZone", "UTC");
        page.reload();
        QVERIFY2(checkedIn("UTC"), qPrintable(catalogStatus(page)));
    }

    // Each row says what its add-on does; the DeckLink row does not describe output settings
    // that live on the DeckLink page.
    void rowsSayWhatTheAddonsDo() {
        AddonManagementPage page(nullptr, &network);
        // The position in this list is the row number, so the order of the add-ons on the page is
        // tested too.
        const QStringList expected = {
            "ATEM switcher control", "NDI video and audio input/output", "VST3 audio effects",
            "DeckLink capture card video and audio input/output\nHardware operation unverified — "
            "volunteers wanted. Linux DeckLink input, output, audio and Fill/Key require testing "
            "with real devices. Please share your results using Operation Report."};
        for (int row = 0; row < expected.size(); ++row) {
            auto* group = page.findChild<QWidget*>(QStringLiteral("addonRow%1").arg(row));
            QStringList descriptions;
            // The row's own, not its runtime status widget's.
            for (QLabel* label : group->findChildren<QLabel*>(Qt::FindDirectChildrenOnly)) {
                if (label->property("settingsRole").toString() == "description")
                    descriptions.append(label->text());
            }
            // Comparing whole lists also fails when a row has no description or more than one.
            QCOMPARE(descriptions, QStringList{expected.at(row)});
        }
    }

    void catalogOffersAndVersions() {
        QVERIFY(server.serve(kCatalogPath, catalog("1.10.0")));
        AddonManagementPage page(nullptr, &network);
        // Before the first check there is no offer, so the button is off although the certificate
        // is in place.
        QCOMPARE(statusOf(page, kNdiRow), QString("Not installed"));
        QVERIFY(!install(page, kNdiRow)->isEnabled());
        fetchCatalog(page);
        QCOMPARE(catalogOutcome(page), QString("Add-ons available: 1. Updates: 0."));
        QCOMPARE(statusOf(page, kNdiRow), QString("Not installed  ·  Available version 1.10.0"));
        QCOMPARE(install(page, kNdiRow)->text(), QString("Install"));
        QVERIFY(install(page, kNdiRow)->isEnabled());
        // The catalog has no entry for row 0; an offer for one add-on must not open another.
        QVERIFY(!install(page, 0)->isEnabled());

        // Versions must be compared number by number: 10 is greater than 2, so 1.10.0 is an
        // update. Compared as text, "1.2.0" would come after "1.10.0" and no update would be
        // offered.
        writeRecord(kNdi, "1.2.0");
        page.reload();
        QCOMPARE(statusOf(page, kNdiRow),
                 QString("Installed version 1.2.0  ·  Available version 1.10.0"));
        QCOMPARE(install(page, kNdiRow)->text(), QString("Update"));
        QVERIFY(install(page, kNdiRow)->isEnabled());
        QCOMPARE(catalogOutcome(page), QString("Add-ons available: 1. Updates: 1."));

        // With the offered version installed there is nothing left to do: the add-on still counts
        // as available but no longer as an update.
        writeRecord(kNdi, "1.10.0");
        page.reload();
        QVERIFY(!install(page, kNdiRow)->isEnabled());
        QCOMPARE(catalogOutcome(page), QString("Add-ons available: 1. Updates: 0."));
        // One request in all: both reloads read the record again and reuse the fetched catalog.
        QCOMPARE(server.requests(), QStringList{kCatalogPath});
    }

    // A catalog that cannot be used is refused, and the catalog line says why.
    void catalogRefused_data() {
        QTest::addColumn<QByteArray>("body");  // empty: none served
        QTest::addColumn<bool>("redirect");
        QTest::addColumn<QString>("outcome");
        const QByteArray valid = catalog("1.10.0");
        const QString invalid =
            "Could not get the catalog: the answer is not a valid add-on "
            "catalog. You can still install a local package.";
        // Spaces after the JSON text are allowed, so the padding changes the size and nothing
        // else. This is the largest answer accepted, and the next row is one byte longer.
        QTest::newRow("65,536 bytes is accepted") << valid + QByteArray(65536 - valid.size(), ' ')
                                                  << false << "Add-ons available: 1. Updates: 0.";
        QTest::newRow("65,537 bytes")
            << valid + QByteArray(65537 - valid.size(), ' ') << false
            << "Could not get the catalog: the answer is larger than 65536 bytes. You can still "
               "install a local package.";
        // Both values are 2, so only the repetition itself can be the reason for the refusal.
        QTest::newRow("repeated key") << QByteArray(valid).replace(
            "{\"formatVersion\":2,", "{\"formatVersion\":2,\"formatVersion\":2,")
                                      << false << invalid;
        QTest::newRow("not JSON") << QByteArray("<html>maintenance</html>") << false << invalid;
        // The target holds a valid catalog, so the check would succeed if the page followed the
        // redirect.
        QTest::newRow("redirect") << valid << true
                                  << "Could not get the catalog: the server answered HTTP status "
                                     "302. You can still install a local package.";
        QTest::newRow("not found") << QByteArray() << false
                                   << "Could not get the catalog: the server answered HTTP status "
                                      "404. You can still install a local package.";
        QTest::newRow("address with a query")
            << catalog("1.10.0", packageAddress(kNdi, "1.10.0") + "?x=1") << false << invalid;
        // 443 is already the default port of https, so this address leads to the same place; it is
        // refused for the way it is written.
        QTest::newRow("address with a port")
            << catalog("1.10.0", packageAddress(kNdi, "1.10.0").replace(".app/", ".app:443/"))
            << false << invalid;
        // This replacement and the one for the port need "tavrin.app" in the download host's name.
        // With another host the address would stay valid and the row would fail.
        QTest::newRow("another host") << catalog(
            "1.10.0", packageAddress(kNdi, "1.10.0").replace("tavrin.app", "example.org"))
                                      << false << invalid;
        // The entry offers 1.10.0 while its address names 1.9.0.
        QTest::newRow("another version")
            << catalog("1.10.0", packageAddress(kNdi, "1.9.0")) << false << invalid;
    }
    void catalogRefused() {
        QFETCH(QByteArray, body);
        QFETCH(bool, redirect);
        QFETCH(QString, outcome);
        // The expectation is read from the row's name, so a row for an accepted catalog must have
        // "accepted" in it.
        const bool accepted = QByteArray(QTest::currentDataTag()).contains("accepted");
        if (redirect) {
            // The file with the extra ending makes the server answer with a redirect to the path
            // given as its content.
            QVERIFY(server.serve(kCatalogPath, "/elsewhere.json", ".redirect"));
            QVERIFY(server.serve("/elsewhere.json", body));
        } else if (!body.isEmpty()) {
            QVERIFY(server.serve(kCatalogPath, body));
        }
        AddonManagementPage page(nullptr, &network);
        fetchCatalog(page);
        QCOMPARE(catalogOutcome(page), outcome);
        QCOMPARE(install(page, kNdiRow)->isEnabled(), accepted);
        if (accepted)
            return;
        QCOMPARE(statusOf(page, kNdiRow), QString("Not installed"));
        // No offer: the install path sends nothing.
        page.downloadAndQueue(kNdiRow);
        QCOMPARE(page.findChild<QLabel*>("addonOperationStatus")->text(), QString());
        // In the redirect case this also shows that the target was never asked for.
        QCOMPARE(server.requests(), QStringList{kCatalogPath});
    }
    // When the catalog cannot be used, the line says what the buttons still allow, and only that;
    // it follows a change of language at once.
    void catalogFailureSaysWhatIsLeft_data() {
        QTest::addColumn<bool>("root");
        QTest::addColumn<bool>("installed");
        QTest::addColumn<QString>("left");
        QTest::newRow("root, an add-on installed")
            << true << true << " You can still uninstall add-ons or install a local package.";
        QTest::newRow("root, nothing installed")
            << true << false << " You can still install a local package.";
        QTest::newRow("no root, an add-on installed")
            << false << true << " You can still uninstall add-ons.";
        // With neither a certificate nor an installed add-on no action remains, so the sentence is
        // left out altogether.
        QTest::newRow("no root, nothing installed") << false << false << "";
    }
    void catalogFailureSaysWhatIsLeft() {
        QFETCH(bool, root);
        QFETCH(bool, installed);
        QFETCH(QString, left);
        if (!root)
            placedRoot.reset();
        if (installed)
            writeRecord(kNdi, "1.2.0");
        AddonManagementPage page(nullptr, &network);
        fetchCatalog(page);  // nothing is served
        QCOMPARE(catalogOutcome(page),
                 "Could not get the catalog: the server answered HTTP status 404." + left);
        // The buttons are checked against the same two flags as the sentence, so text and buttons
        // cannot drift apart.
        QCOMPARE(page.findChild<QPushButton*>("addonInstallLocal")->isEnabled(), root);
        QCOMPARE(page.findChild<QPushButton*>(QStringLiteral("addonUninstall%1").arg(kNdiRow))
                     ->isEnabled(),
                 installed);
        // Later tests compare English texts. The guard is declared after the page and so runs
        // while the page still exists, and the queued change events are delivered before the test
        // ends.
        const auto english = qScopeGuard([this] {
            language->setLanguage(tavrin::UiLanguage::English);
            QCoreApplication::sendPostedEvents();
        });
        QVERIFY(language->setLanguage(tavrin::UiLanguage::Japanese));
        // The new language reaches the page through events, hence the wait. Only the middle of the
        // line is compared, without the time and the closing advice.
        QTRY_VERIFY(catalogStatus(page).contains(
            "カタログを取得できませんでした: サーバーが HTTP ステータス 404 を返しました。"));
    }

    void downloadedPackageMustMatchTheCatalog() {
        // Must be the path part of packageAddress() for the same version, or the download would
        // end in a 404 instead of reaching the comparison.
        const QString packagePath = "/tavrin/addon/download/" + kNdi + "-1.10.0-"
                                    + tavrin::addons::platformId() + ".tavrinaddon";
        // The package itself is well formed; its checksum is what differs from the catalog's.
        QVERIFY(server.serve(packagePath,
                             addontest::zipArchive(addontest::packageEntries(kNdi, "1.10.0"))));
        QVERIFY(server.serve(kCatalogPath, catalog("1.10.0")));
        const QStringList before = temporaryPackages();
        AddonManagementPage page(nullptr, &network);
        fetchCatalog(page);
        install(page, kNdiRow)->click();
        // click() returns while the download is still running, and the button is off so that it
        // cannot be started twice.
        QVERIFY(!install(page, kNdiRow)->isEnabled());
        // The button for local packages coming back on marks the end of the operation, also when
        // it failed.
        QTRY_VERIFY_WITH_TIMEOUT(page.findChild<QPushButton*>("addonInstallLocal")->isEnabled(),
                                 40000);
        QCOMPARE(page.findChild<QLabel*>("addonOperationStatus")->text(),
                 tavrin::uiText("settings.addons.operation_failed")
                     .arg("The package does not match the catalog."));
        QCOMPARE(server.requests(), (QStringList{kCatalogPath, packagePath}));
        QCOMPARE(temporaryPackages(), before);
        QVERIFY(!QFile::exists(jobFile(kNdi)));
    }

    void localPackageReview() {
        AddonManagementPage page(nullptr, &network);
        QString error;
        // Without agreement documents.
        QList<addontest::ZipEntry> entries = addontest::packageEntries(kNdi, "1.0.0");
        // Entry 0 is the manifest and entry 2 the agreement. Both are changed so that the manifest
        // names no document the archive lacks; changing the order in packageEntries() would break
        // this.
        entries[0].data = QJsonDocument(addontest::manifestFor(kNdi, "1.0.0", {})).toJson();
        entries.removeAt(2);
        QVERIFY(!page.reviewAndQueue(packageFile("no-agreement.tavrinaddon", entries), {}, {}, {},
                                     &error));
        // The package reader already refuses it, with its own words.
        QCOMPARE(error, QString("The package needs an agreement document."));
        QVERIFY(!QFile::exists(jobFile(kNdi)));

        // Declined: the accept button waits for the tick; Cancel queues nothing.
        bool acceptWaited = false;
        int tabs = 0;
        // reviewAndQueue() does not return until the dialog is closed, so the answer is armed
        // first. The variables captured by reference are still alive when it runs.
        answerNextModal([&](QWidget* dialog) {
            auto* accept = dialog->findChild<QPushButton*>("addonAgreementAccept");
            acceptWaited =
                dialog->objectName() == "addonAgreementDialog" && accept && !accept->isEnabled();
            tabs = dialog->findChild<QTabWidget*>("addonAgreementDocuments")->count();
            static_cast<QDialog*>(dialog)->reject();
        });
        // A marker: finding the text empty afterwards proves that declining clears it, and so is
        // not reported as an error.
        error = "unchanged";
        const QString package =
            packageFile("good.tavrinaddon", addontest::packageEntries(kNdi, "1.0.0"));
        // Empty expectations are not compared, as suits a local package that no catalog describes,
        // so the call gets as far as the dialog.
        QVERIFY(!page.reviewAndQueue(package, {}, {}, {}, &error));
        QVERIFY(acceptWaited);
        QCOMPARE(tabs, 1);
        QCOMPARE(error, QString());
        QVERIFY(!QFile::exists(jobFile(kNdi)));

        // An expectation that differs is a mismatch.
        QVERIFY(!page.reviewAndQueue(package, kNdi, "1.0.1", {}, &error));
        QCOMPARE(error, QString("The package does not match the catalog."));
    }

    void uninstallAsksWithCancelFirst() {
        // Written before the page is built, because the uninstall button is on only for an
        // installed add-on.
        writeRecord(kNdi, "1.0.0");
        AddonManagementPage page(nullptr, &network);
        auto* uninstall = page.findChild<QPushButton*>(QString("addonUninstall%1").arg(kNdiRow));
        QVERIFY(uninstall->isEnabled());
        QString text;
        // Starts as false, so the test also fails if no window ever asked.
        bool cancelFirst = false;
        answerNextModal([&](QWidget* modal) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            QVERIFY(box);
            text = box->text();
            // The default button is the one that Enter presses, so a hasty key press keeps the
            // add-on.
            cancelFirst = box->defaultButton() == box->button(QMessageBox::Cancel);
            box->button(QMessageBox::Cancel)->click();
        });
        // Returns only after the box has been closed, so the checks below see the final state.
        uninstall->click();
        QVERIFY(cancelFirst);
        QCOMPARE(text,
                 QString("Uninstall NDI after Tavrin exits? Its feature settings will stay."));
        QCOMPARE(page.findChild<QLabel*>("addonOperationStatus")->text(), QString());
        QVERIFY(!QFile::exists(jobFile(kNdi)));
        QVERIFY(!QApplication::activeModalWidget());
    }
};

TAVRIN_TEST(TestAddonManagementPage)
#include "tst_addon_management_page.moc"
