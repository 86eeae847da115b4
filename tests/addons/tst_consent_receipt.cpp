/*
 * Checks which consent receipts count as agreement to a package, using archives put together in
 * memory. twoAgreementPackage builds an archive and readPackageBytes parses it; the result for one
 * README is kept in package_, which initTestCase must fill before the tests and the data rows use
 * it. From there the tests take a fresh receipt and change one side: a key of the receipt, the
 * package it is held against, or the package's agreements and format.
 */
#include "addon_fixture.h"
#include "addons/addon_internal.h"
#include "addons/addon_package.h"
#include "addons/consent_receipt.h"
#include "common/tavrin_test.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>

class TestConsentReceipt : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void receiptOfAPackage();
    void changedReceipts_data();
    void changedReceipts();
    void otherPackage();
    void packageWithoutAgreements();

private:
    tavrin::addons::Package package_;
};

namespace {

// A failed read is just logged and the package returned as the reader left it, so callers compare
// the number of agreements before they rely on it.
tavrin::addons::Package readPackageBytes(const QByteArray& archive) {
    tavrin::addons::Package package;
    QString error;
    if (!tavrin::addons::readPackageData(archive, &package, &error))
        qWarning("%s", qPrintable(error));
    return package;
}

// The README is the one input that varies. Two calls with different text give packages with equal
// id, version and agreements but different archive digests.
tavrin::addons::Package twoAgreementPackage(const QByteArray& readme) {
    const QByteArray first = "First\n";
    const QByteArray second = "Second\n";
    QList<addontest::ZipEntry> entries = addontest::packageEntries("tavrin-atem-addon");
    // The replacements go by position: manifest at 0, README at 1, first agreement at 2. A change
    // in the order of packageEntries would break this. The manifest is rebuilt because it has to
    // list both documents.
    entries[0].data = QJsonDocument(addontest::manifestFor(
                                        "tavrin-atem-addon", "1.2.3",
                                        {{"licenses/a.txt", first}, {"licenses/b.md", second}}))
                          .toJson();
    entries[1].data = readme;
    entries[2] = {"licenses/a.txt", first};
    entries.append({"licenses/b.md", second});
    return readPackageBytes(addontest::zipArchive(entries));
}

}  // namespace

void TestConsentReceipt::initTestCase() {
    package_ = twoAgreementPackage("# One\n");
    QCOMPARE(package_.agreements.size(), 2);
}

void TestConsentReceipt::receiptOfAPackage() {
    // One millisecond of slack, as the receipt's time is no finer than milliseconds.
    const QDateTime before = QDateTime::currentDateTimeUtc().addMSecs(-1);
    const QJsonObject receipt = tavrin::addons::consentReceipt(package_);
    // QJsonObject returns its keys sorted, so this comparison also fails on an additional key.
    QCOMPARE(receipt.keys(),
             QStringList({"acceptedAtUtc", "agreements", "id", "packageSha256", "version"}));
    QCOMPARE(receipt["id"].toString(), QString("tavrin-atem-addon"));
    QCOMPARE(receipt["version"].toString(), QString("1.2.3"));
    QCOMPARE(receipt["packageSha256"].toString(), package_.sha256);
    const QJsonArray agreements = receipt["agreements"].toArray();
    QCOMPARE(agreements.size(), 2);
    QCOMPARE(agreements[0].toObject(),
             QJsonObject({{"path", "licenses/a.txt"}, {"sha256", package_.agreements[0].sha256}}));
    const QString accepted = receipt["acceptedAtUtc"].toString();
    // Ten characters of date, "T", twelve of time with milliseconds and "Z" make 24, as in
    // 2026-01-02T03:04:05.678Z.
    QVERIFY2(accepted.endsWith('Z') && accepted.size() == 24, qPrintable(accepted));
    const QDateTime moment = QDateTime::fromString(accepted, Qt::ISODateWithMs);
    QVERIFY(moment >= before && moment <= QDateTime::currentDateTimeUtc());
    QVERIFY(tavrin::addons::validConsent(package_, receipt));
}

void TestConsentReceipt::changedReceipts_data() {
    QTest::addColumn<QString>("key");
    QTest::addColumn<QJsonValue>("value");  // undefined: the key is removed
    QTest::addColumn<bool>("valid");
    const QJsonObject receipt = tavrin::addons::consentReceipt(package_);
    const QJsonArray agreements = receipt["agreements"].toArray();
    QTest::newRow("sixth key") << "note" << QJsonValue("x") << false;
    QTest::newRow("missing key") << "version" << QJsonValue(QJsonValue::Undefined) << false;
    QTest::newRow("other id") << "id" << QJsonValue("tavrin-vst3-addon") << false;
    QTest::newRow("other version") << "version" << QJsonValue("1.2.4") << false;
    // The same digest in another spelling: the match is on the text, not on the value.
    QTest::newRow("digest in capitals")
        << "packageSha256" << QJsonValue(package_.sha256.toUpper()) << false;
    QTest::newRow("agreements reordered")
        << "agreements" << QJsonValue(QJsonArray{agreements[1], agreements[0]}) << false;
    QTest::newRow("agreement dropped")
        << "agreements" << QJsonValue(QJsonArray{agreements[0]}) << false;
    QJsonObject extra = agreements[0].toObject();
    extra["title"] = "x";
    QTest::newRow("agreement with a third key")
        << "agreements" << QJsonValue(QJsonArray{extra, agreements[1]}) << false;
    // Valid although it is not the moment the receipt was made: the time is not compared with the
    // original, and the rows below vary its form.
    QTest::newRow("UTC time") << "acceptedAtUtc" << QJsonValue("2026-01-02T03:04:05.678Z") << true;
    QTest::newRow("local time") << "acceptedAtUtc" << QJsonValue("2026-01-02T03:04:05.678")
                                << false;
    // Names the same instant as the valid row, yet "Z" is the required spelling.
    QTest::newRow("zero offset written out")
        << "acceptedAtUtc" << QJsonValue("2026-01-02T03:04:05.678+00:00") << false;
    QTest::newRow("offset") << "acceptedAtUtc" << QJsonValue("2026-01-02T03:04:05.678+09:00")
                            << false;
    QTest::newRow("no milliseconds")
        << "acceptedAtUtc" << QJsonValue("2026-01-02T03:04:05Z") << false;
    QTest::newRow("trailing text")
        << "acceptedAtUtc" << QJsonValue("2026-01-02T03:04:05.678Zjunk") << false;
    // Has the right length and shape; it fails because February 2026 ends on the 28th.
    QTest::newRow("impossible date")
        << "acceptedAtUtc" << QJsonValue("2026-02-30T03:04:05.678Z") << false;
    QTest::newRow("not a date") << "acceptedAtUtc" << QJsonValue("yesterday") << false;
    QTest::newRow("number") << "acceptedAtUtc" << QJsonValue(5) << false;
}

void TestConsentReceipt::changedReceipts() {
    QFETCH(QString, key);
    QFETCH(QJsonValue, value);
    QFETCH(bool, valid);
    QJsonObject receipt = tavrin::addons::consentReceipt(package_);
    // Assigning to an absent key inserts it, which is how "note" becomes the sixth key.
    if (value.isUndefined())
        receipt.remove(key);
    else
        receipt[key] = value;
    QCOMPARE(tavrin::addons::validConsent(package_, receipt), valid);
}

void TestConsentReceipt::otherPackage() {
    // Same id, version and documents; one byte of the README differs.
    const tavrin::addons::Package other = twoAgreementPackage("# Two\n");
    // Shows that the second archive was read properly; otherwise the differing digest below could
    // come from a failed read.
    QCOMPARE(other.agreements.size(), 2);
    QVERIFY(other.sha256 != package_.sha256);
    QVERIFY(!tavrin::addons::validConsent(other, tavrin::addons::consentReceipt(package_)));
    QVERIFY(tavrin::addons::validConsent(other, tavrin::addons::consentReceipt(other)));
}

void TestConsentReceipt::packageWithoutAgreements() {
    // Id, version and digest stay those of package_, so the missing agreements alone decide.
    tavrin::addons::Package bare = package_;
    bare.agreements.clear();
    QVERIFY(tavrin::addons::consentReceipt(bare).isEmpty());
    QVERIFY(!tavrin::addons::validConsent(bare, tavrin::addons::consentReceipt(package_)));
    // consentReceipt gives an empty object for such a package, and that result must not pass as
    // consent.
    QVERIFY(!tavrin::addons::validConsent(bare, {}));
    // The agreements are still there; format version 1 by itself is enough for an empty receipt.
    tavrin::addons::Package oldFormat = package_;
    oldFormat.manifest["formatVersion"] = 1;
    QVERIFY(tavrin::addons::consentReceipt(oldFormat).isEmpty());
}

TAVRIN_TEST(TestConsentReceipt)
#include "tst_consent_receipt.moc"
