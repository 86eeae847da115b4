#include "common/tavrin_test.h"
#include "frame/ui_language_manager.h"
#include "frame/ui_text.h"
#include "settings/addon_runtime_status_widget.h"
#include "settings_test_support.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPointer>
#include <QPushButton>

using tavrin::AddonRuntimeKind;
using tavrin::AddonRuntimeStatusWidget;

namespace {

QString writeFile(const QString& name, const QByteArray& contents, bool executable = false) {
    const QString path = tavrin::test::scratchDirectory() + "/" + name;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return QString();
    file.write(contents);
    file.close();
    if (executable)
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

// A probe program: a shell script with `body`.
QString probeScript(const QString& name, const QByteArray& body) {
    return writeFile(name + ".sh", "#!/bin/sh\n" + body + "\n", true);
}

QString addonFile() {
    return writeFile("addon.so", "not really a library");
}

QString stateOf(const QWidget& widget) {
    return widget.property("runtimeState").toString();
}

QPushButton* button(QWidget& widget, const char* name) {
    return widget.findChild<QPushButton*>(name);
}

QLabel* label(QWidget& widget, const char* name) {
    return widget.findChild<QLabel*>(name);
}

}  // namespace

class TestAddonRuntimeStatusWidget : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { language_ = settingstest::englishTexts(); }
    void probeOutcome_data();
    void probeOutcome();
    void oversizedOutputKillsTheProbe();
    void sleepingProbeTimesOut();
    void missingAddonHidesWithoutProbing();
    void missingProbeProgram();
    void downloadOffer_data();
    void downloadOffer();
    void browserFailureShowsTheAddress();
    void destroyingMidProbeReleasesIt();

private:
    std::unique_ptr<tavrin::UiLanguageManager> language_;
};

void TestAddonRuntimeStatusWidget::probeOutcome_data() {
    QTest::addColumn<QByteArray>("output");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("detail");

    const QByteArray exact = [] {
        QByteArray json = R"({"status":"ready","detail":"edge"})";
        return json + QByteArray(16384 - json.size(), ' ');
    }();
    const QString longDetail(3000, QLatin1Char('d'));
    QTest::newRow("ready") << QByteArray(R"({"status":"ready","detail":"fine"})") << 0 << "ready"
                           << "fine";
    QTest::newRow("ready but exit 1")
        << QByteArray(R"({"status":"ready","detail":"fine"})") << 1 << "error"
        << "";
    QTest::newRow("missing") << QByteArray(R"({"status":"missing","detail":""})") << 0 << "missing"
                             << "";
    QTest::newRow("incompatible") << QByteArray(R"({"status":"incompatible","detail":"v"})") << 0
                                  << "incompatible"
                                  << "v";
    QTest::newRow("addon_error") << QByteArray(R"({"status":"addon_error","detail":"e"})") << 0
                                 << "addon_error"
                                 << "e";
    QTest::newRow("status timeout is not accepted")
        << QByteArray(R"({"status":"timeout","detail":"x"})") << 0 << "error"
        << "";
    QTest::newRow("malformed") << QByteArray("{not json") << 0 << "error"
                               << "";
    QTest::newRow("exactly 16384 bytes") << exact << 0 << "ready"
                                         << "edge";
    QTest::newRow("detail cut to 2048")
        << QByteArray(R"({"status":"missing","detail":")") + longDetail.toLatin1() + "\"}" << 0
        << "missing" << QString(2048, QLatin1Char('d'));
    QTest::newRow("markup stays text")
        << QByteArray(R"({"status":"error","detail":"<b>bold</b>"})") << 0 << "error"
        << "<b>bold</b>";
}

void TestAddonRuntimeStatusWidget::probeOutcome() {
    QFETCH(QByteArray, output);
    QFETCH(int, exitCode);
    QFETCH(QString, state);
    QFETCH(QString, detail);

    const QString outputFile = writeFile("probe-output.txt", output);
    const QString probe = probeScript(
        "probe", "cat '" + outputFile.toUtf8() + "'\nexit " + QByteArray::number(exitCode));
    QWidget parent;
    AddonRuntimeStatusWidget widget(AddonRuntimeKind::DeckLink, addonFile(), &parent, probe);
    QCOMPARE(widget.objectName(), QString("deckLinkRuntimeStatus"));
    QVERIFY(!widget.isHidden());
    QTRY_VERIFY(stateOf(widget) != "checking");
    QCOMPARE(stateOf(widget), state);
    QTRY_VERIFY(button(widget, "addonRuntimeRetry")->isEnabled());
    QLabel* details = label(widget, "addonRuntimeDetails");
    QCOMPARE(details->text(), detail);
    QCOMPARE(details->isHidden(), detail.isEmpty());
    QCOMPARE(details->textFormat(), Qt::PlainText);
    QCOMPARE(label(widget, "addonRuntimeMessage")->text(),
             tavrin::uiText(("addons.runtime." + state).toLatin1().constData())
                 .arg("Blackmagic Desktop Video for Linux"));
}

void TestAddonRuntimeStatusWidget::oversizedOutputKillsTheProbe() {
    const QString outputFile = writeFile("probe-big.txt", QByteArray(16385, 'x'));
    const QString probe = probeScript("probe-big", "cat '" + outputFile.toUtf8() + "'\nsleep 30");
    QWidget parent;
    AddonRuntimeStatusWidget widget(AddonRuntimeKind::NetworkVideo, addonFile(), &parent, probe);
    QTRY_COMPARE(stateOf(widget), QString("error"));
    // The run ends by the kill: had it been left to the time limit it would read "timeout".
    QTRY_VERIFY(button(widget, "addonRuntimeRetry")->isEnabled());
    QCOMPARE(stateOf(widget), QString("error"));
}

void TestAddonRuntimeStatusWidget::sleepingProbeTimesOut() {
    const QString probe = probeScript("probe-sleep", "exec sleep 30");
    QWidget parent;
    AddonRuntimeStatusWidget widget(AddonRuntimeKind::Atem, addonFile(), &parent, probe);
    // The run starts on the next turn of the event loop.
    QTRY_VERIFY(!button(widget, "addonRuntimeRetry")->isEnabled());
    QCOMPARE(stateOf(widget), QString("checking"));
    QTRY_COMPARE_WITH_TIMEOUT(stateOf(widget), QString("timeout"), 15000);
    QCOMPARE(label(widget, "addonRuntimeMessage")->text(),
             "Checking ATEM Switchers Software timed out. You can continue using Tavrin and try "
             "again.");
    QTRY_VERIFY(button(widget, "addonRuntimeRetry")->isEnabled());
    QCOMPARE(stateOf(widget), QString("timeout"));
}

void TestAddonRuntimeStatusWidget::missingAddonHidesWithoutProbing() {
    const QString marker = tavrin::test::scratchDirectory() + "/probe-ran";
    QFile::remove(marker);
    const QString probe = probeScript("probe-marker", "touch '" + marker.toUtf8() + "'");
    QWidget parent;
    AddonRuntimeStatusWidget widget(AddonRuntimeKind::NetworkVideo,
                                    tavrin::test::scratchDirectory() + "/absent.so", &parent,
                                    probe);
    QVERIFY(widget.isHidden());
    // A scheduled check would have run in this turn and settled "addon_missing".
    QCoreApplication::processEvents();
    QCOMPARE(stateOf(widget), QString("checking"));
    widget.check();
    QCOMPARE(stateOf(widget), QString("addon_missing"));
    QVERIFY(widget.isHidden());
    QVERIFY(!QFile::exists(marker));
}

void TestAddonRuntimeStatusWidget::missingProbeProgram() {
    QWidget parent;
    AddonRuntimeStatusWidget widget(AddonRuntimeKind::NetworkVideo, addonFile(), &parent,
                                    tavrin::test::scratchDirectory() + "/no-probe");
    QTRY_COMPARE(stateOf(widget), QString("check_unavailable"));
    QVERIFY(!widget.isHidden());
    QVERIFY(button(widget, "addonRuntimeRetry")->isEnabled());
}

void TestAddonRuntimeStatusWidget::downloadOffer_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("status");
    QTest::addColumn<bool>("offered");
    QTest::newRow("atem missing") << int(AddonRuntimeKind::Atem) << "missing" << true;
    QTest::newRow("atem ready") << int(AddonRuntimeKind::Atem) << "ready" << false;
    QTest::newRow("ndi incompatible")
        << int(AddonRuntimeKind::NetworkVideo) << "incompatible" << true;
    QTest::newRow("decklink addon_error")
        << int(AddonRuntimeKind::DeckLink) << "addon_error" << false;
    QTest::newRow("vst3 missing") << int(AddonRuntimeKind::Vst3) << "missing" << false;
    QTest::newRow("vst3 incompatible") << int(AddonRuntimeKind::Vst3) << "incompatible" << false;
    QTest::newRow("unknown kind acts as ndi") << 17 << "missing" << true;
}

void TestAddonRuntimeStatusWidget::downloadOffer() {
    QFETCH(int, kind);
    QFETCH(QString, status);
    QFETCH(bool, offered);
    const QString probe = probeScript(
        "probe-offer", "printf '{\"status\":\"" + status.toLatin1() + "\",\"detail\":\"\"}'");
    QWidget parent;
    AddonRuntimeStatusWidget widget(AddonRuntimeKind(kind), addonFile(), &parent, probe);
    QTRY_COMPARE(stateOf(widget), status);
    QPushButton* download = button(widget, "addonRuntimeDownload");
    QCOMPARE(!download->isHidden(), offered);
    QCOMPARE(download->toolTip(), widget.downloadUrl().toString());
    QCOMPARE(widget.downloadUrl().isEmpty(), AddonRuntimeKind(kind) == AddonRuntimeKind::Vst3);
    if (kind == 17)
        QCOMPARE(widget.objectName(), QString("networkVideoRuntimeStatus"));
}

void TestAddonRuntimeStatusWidget::browserFailureShowsTheAddress() {
    const QString probe =
        probeScript("probe-missing", R"(printf '{"status":"missing","detail":""}')");
    QWidget parent;
    AddonRuntimeStatusWidget widget(AddonRuntimeKind::Atem, addonFile(), &parent, probe);
    QTRY_COMPARE(stateOf(widget), QString("missing"));
    // The offscreen platform has no browser to hand the address to.
    button(widget, "addonRuntimeDownload")->click();
    QLabel* details = label(widget, "addonRuntimeDetails");
    QCOMPARE(details->text(), tavrin::uiText("addons.runtime.browser_failed") + "\n"
                                  + widget.downloadUrl().toString());
    QVERIFY(!details->isHidden());
}

void TestAddonRuntimeStatusWidget::destroyingMidProbeReleasesIt() {
    const QString pidFile = tavrin::test::scratchDirectory() + "/probe.pid";
    QFile::remove(pidFile);
    const QString probe =
        probeScript("probe-pid", "echo $$ > '" + pidFile.toUtf8() + "'\nexec sleep 30");
    auto* parent = new QWidget;
    auto* widget =
        new AddonRuntimeStatusWidget(AddonRuntimeKind::NetworkVideo, addonFile(), parent, probe);
    QTRY_VERIFY(QFile(pidFile).size() > 0);
    QFile file(pidFile);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray pid = file.readAll().trimmed();
    QVERIFY(QFile::exists("/proc/" + pid));
    QPointer<AddonRuntimeStatusWidget> guard(widget);
    delete parent;
    QVERIFY(guard.isNull());
    QTRY_VERIFY(!QFile::exists("/proc/" + pid));
}

TAVRIN_TEST(TestAddonRuntimeStatusWidget)
#include "tst_addon_runtime_status_widget.moc"
