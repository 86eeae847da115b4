#include "addon_test_server.h"
#include "addons/addon_catalog.h"
#include "addons/addon_registry.h"
#include "common/tavrin_test.h"
#include "frame/ui_text.h"
#include "settings/addon_management_page.h"
#include "settings_test_support.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPushButton>

using tavrin::AddonManagementPage;

namespace {

const QString kCatalogPath = QStringLiteral("/tavrin/addon/download/catalog-linux.json");
const QString kNdi = QStringLiteral("tavrin-network-video-addon");
const int kNdiRow = 1;

QString packageAddress(const QString& id, const QString& version) {
    return QStringLiteral("https://%1/tavrin/addon/download/%2-%3-%4.tavrinaddon")
        .arg(tavrin::addons::catalogDownloadHost(), id, version, tavrin::addons::platformId());
}

QByteArray catalog(const QString& version, const QString& address = QString()) {
    QJsonObject entry{{"id", kNdi},
                      {"version", version},
                      {"platform", tavrin::addons::platformId()},
                      {"sha256", QString(64, 'a')},
                      {"url", address.isEmpty() ? packageAddress(kNdi, version) : address}};
    return QJsonDocument(QJsonObject{{"formatVersion", 2}, {"packages", QJsonArray{entry}}})
        .toJson(QJsonDocument::Compact);
}

QString statusOf(AddonManagementPage& page, int row) {
    auto* group = page.findChild<QWidget*>(QStringLiteral("addonRow%1").arg(row));
    for (QLabel* label : group->findChildren<QLabel*>()) {
        if (label->property("settingsRole").toString() == "status" && label->objectName().isEmpty())
            return label->text();
    }
    return {};
}

QPushButton* install(AddonManagementPage& page, int row) {
    return page.findChild<QPushButton*>(QStringLiteral("addonInstall%1").arg(row));
}

QString catalogStatus(AddonManagementPage& page) {
    for (QLabel* label : page.findChildren<QLabel*>()) {
        if (label->parentWidget() == &page && label->property("settingsRole").toString() == "status"
            && label->objectName().isEmpty())
            return label->text();
    }
    return {};
}

// The installed record the add-on manager would have written.
void writeRecord(const QString& id, const QString& version) {
    const QString directory = QCoreApplication::applicationDirPath();
    const QString state = tavrin::addons::stateDirectory(directory);
    QDir().mkpath(state);
    QFile file(state + "/" + id + ".json");
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(
        QJsonDocument(QJsonObject{{"root", QFileInfo(directory).canonicalFilePath()},
                                  {"manifest", QJsonObject{{"id", id}, {"version", version}}}})
            .toJson());
}

void removeRecord(const QString& id) {
    QFile::remove(tavrin::addons::stateDirectory(QCoreApplication::applicationDirPath()) + "/" + id
                  + ".json");
}

}  // namespace

class TestAddonManagementPage : public QObject {
    Q_OBJECT

    std::unique_ptr<tavrin::UiLanguageManager> language;
    addontest::TestServer server;
    addontest::LoopbackNetwork network;

    void fetchCatalog(AddonManagementPage& page) {
        page.refreshCatalog();
        QVERIFY(!page.findChild<QPushButton*>("addonCatalogRefresh")->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(page.findChild<QPushButton*>("addonCatalogRefresh")->isEnabled(),
                                 40000);
    }

private Q_SLOTS:
    void initTestCase() {
        language = settingstest::englishTexts();
        QVERIFY(server.start(tavrin::test::scratchDirectory() + "/addon-server",
                             tavrin::addons::catalogDownloadHost(),
                             tavrin::test::sourceRoot() + "/tests/settings/addon_test_server.py"));
        server.attach(&network);
    }
    void init() {
        server.clearFiles();
        removeRecord(kNdi);
    }
    void cleanup() { removeRecord(kNdi); }

    void catalogOffersAndVersions() {
        QVERIFY(server.serve(kCatalogPath, catalog("1.10.0")));
        AddonManagementPage page(nullptr, &network);
        QCOMPARE(statusOf(page, kNdiRow), QString("Not installed"));
        QVERIFY(!install(page, kNdiRow)->isEnabled());
        fetchCatalog(page);
        QCOMPARE(catalogStatus(page), tavrin::uiText("settings.addons.catalog_ready"));
        QCOMPARE(statusOf(page, kNdiRow), QString("Not installed  ·  Available version 1.10.0"));
        QCOMPARE(install(page, kNdiRow)->text(), QString("Install"));
        QVERIFY(install(page, kNdiRow)->isEnabled());
        QVERIFY(!install(page, 0)->isEnabled());

        writeRecord(kNdi, "1.2.0");
        page.reload();
        QCOMPARE(statusOf(page, kNdiRow),
                 QString("Installed version 1.2.0  ·  Available version 1.10.0"));
        QCOMPARE(install(page, kNdiRow)->text(), QString("Update"));
        QVERIFY(install(page, kNdiRow)->isEnabled());

        writeRecord(kNdi, "1.10.0");
        page.reload();
        QVERIFY(!install(page, kNdiRow)->isEnabled());
        QCOMPARE(server.requests(), QStringList{kCatalogPath});
    }

    void catalogRefused_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("redirect");
        const QByteArray valid = catalog("1.10.0");
        QTest::newRow("65,536 bytes is accepted")
            << valid + QByteArray(65536 - valid.size(), ' ') << false;
        QTest::newRow("65,537 bytes") << valid + QByteArray(65537 - valid.size(), ' ') << false;
        QTest::newRow("repeated key") << QByteArray(valid).replace(
            "{\"formatVersion\":2,", "{\"formatVersion\":2,\"formatVersion\":2,")
                                      << false;
        QTest::newRow("redirect") << valid << true;
        QTest::newRow("address with a query")
            << catalog("1.10.0", packageAddress(kNdi, "1.10.0") + "?x=1") << false;
        QTest::newRow("address with a port")
            << catalog("1.10.0", packageAddress(kNdi, "1.10.0").replace(".app/", ".app:443/"))
            << false;
        QTest::newRow("another host") << catalog(
            "1.10.0", packageAddress(kNdi, "1.10.0").replace("tavrin.app", "example.org"))
                                      << false;
        QTest::newRow("another version")
            << catalog("1.10.0", packageAddress(kNdi, "1.9.0")) << false;
    }
    void catalogRefused() {
        QFETCH(QByteArray, body);
        QFETCH(bool, redirect);
        const bool accepted = QByteArray(QTest::currentDataTag()).contains("accepted");
        if (redirect) {
            QVERIFY(server.serve(kCatalogPath, "/elsewhere.json", ".redirect"));
            QVERIFY(server.serve("/elsewhere.json", body));
        } else {
            QVERIFY(server.serve(kCatalogPath, body));
        }
        AddonManagementPage page(nullptr, &network);
        fetchCatalog(page);
        QCOMPARE(catalogStatus(page),
                 tavrin::uiText(accepted ? "settings.addons.catalog_ready"
                                         : "settings.addons.catalog_unavailable"));
        QCOMPARE(install(page, kNdiRow)->isEnabled(), accepted);
        if (accepted)
            return;
        QCOMPARE(statusOf(page, kNdiRow), QString("Not installed"));
        // No offer: the install path sends nothing.
        page.downloadAndQueue(kNdiRow);
        QCOMPARE(page.findChild<QLabel*>("addonOperationStatus")->text(), QString());
        QCOMPARE(server.requests(), QStringList{kCatalogPath});
    }
};

TAVRIN_TEST(TestAddonManagementPage)
#include "tst_addon_management_page.moc"
