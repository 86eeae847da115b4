/*
 * Pins down the table of thirteen Roland switcher models and the functions that work on their
 * stored settings. The table is checked by position and key, row by row against transcribed text,
 * and by platform support and display texts. Settings come in as small JSON texts and go one of
 * two ways: normalizing repairs values a model cannot take, while the validity check refuses them
 * and repairs nothing. The last test covers the form without passwords. The tests share no state,
 * so their order does not matter.
 */
#include "common/tavrin_test.h"
#include "switchers/roland_switcher_profiles.h"

#include <QJsonDocument>

using tavrin::RolandModelSettings;
using tavrin::RolandSwitcherModel;

namespace {

// A text that does not parse gives an empty object and no failure, so a typing slip in a row's
// literal turns up only as an unexpected comparison result, if at all.
QJsonObject json(const char* text) {
    return QJsonDocument::fromJson(QByteArray(text)).object();
}

}  // namespace

class TestRolandSwitcherProfiles : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void tableHoldsTheThirteenModelsInOrder();
    void modelKeysAreExact();
    void tableEqualsTheTranscribedRows();
    void platformSupportAndTexts();
    void normalizing_data();
    void normalizing();
    void profilesJson_data();
    void profilesJson();
    void publicFormDropsOnlyPasswords();
};

void TestRolandSwitcherProfiles::tableHoldsTheThirteenModelsInOrder() {
    const auto& profiles = tavrin::rolandSwitcherProfiles();
    QCOMPARE(profiles.size(), 13);
    const QStringList keys = {"v8hd",  "vr50hd-mk2", "v600uhd", "v160hd", "v80hd",
                              "v1-4k", "v1hd-plus",  "v1sdi",   "v1hd",   "v02hd-mk2",
                              "vr4hd", "vr6hd",      "vr120hd"};
    // Enum value, table position and key lookup must agree for a model: "v160hd" is entry 3, so
    // its model casts to 3 and the key leads back to 3. Inserting a row in the middle shifts the
    // ones after it and fails here unless the enum moves too.
    for (int i = 0; i < profiles.size(); ++i) {
        QCOMPARE(int(profiles.at(i).model), i);
        QCOMPARE(QString::fromLatin1(profiles.at(i).key), keys.at(i));
        QCOMPARE(int(tavrin::rolandSwitcherModel(keys.at(i))), i);
    }
    const auto& vr120 = tavrin::rolandSwitcherProfile(RolandSwitcherModel::Vr120Hd);
    QCOMPARE(QString::fromUtf8(vr120.name), QStringLiteral("VR-120HD"));
    QCOMPARE(vr120.inputs, 12);
    QCOMPARE(vr120.passwordLength, 4);
    QCOMPARE(vr120.transport, tavrin::RolandTransport::Lan);
    QCOMPARE(
        QString::fromLatin1(tavrin::rolandSwitcherProfile(RolandSwitcherModel::V02HdMk2).modelId),
        QStringLiteral("000000000a"));
    // A value outside the table reads as the first row.
    QCOMPARE(tavrin::rolandSwitcherProfile(RolandSwitcherModel(13)).model,
             RolandSwitcherModel::V8Hd);
}

void TestRolandSwitcherProfiles::modelKeysAreExact() {
    QVERIFY(tavrin::isRolandSwitcherModel("vr120hd"));
    QVERIFY(!tavrin::isRolandSwitcherModel("VR120HD"));
    QVERIFY(!tavrin::isRolandSwitcherModel(" vr120hd"));
    QVERIFY(!tavrin::isRolandSwitcherModel(""));
    QCOMPARE(tavrin::rolandSwitcherModel("V8HD"), RolandSwitcherModel::V8Hd);
    QCOMPARE(tavrin::rolandSwitcherModel("vr6hd"), RolandSwitcherModel::Vr6Hd);
}

void TestRolandSwitcherProfiles::tableEqualsTheTranscribedRows() {
    // value|key|name|transport|inputs|maxTally|programAddress|modelId|receive|ftb|password|manual
    const QStringList rows = {
        "0|v8hd|V-8HD|0|8|7|001200|00000068|1|1|0|V-8HD_reference_v2_eng03_W.pdf",
        "1|vr50hd-mk2|VR-50HD MK II|1|4|4|||1|1|0|VR-50HD-MK2_reference_eng02_W.pdf",
        "2|v600uhd|V-600UHD|1|8|7|||0|1|4|V-600UHD_reference_eng07_W.pdf",
        "3|v160hd|V-160HD|1|16|51|002100||1|0|4|V-160HD_Control_jpn04_W.pdf",
        "4|v80hd|V-80HD|1|8|56|001500||1|0|8|V-80HD_Control_eng01_W.pdf",
        "5|v1-4k|V-1-4K|1|5|15|001200||1|0|8|V-1-4K_Remote_Control_eng01_W.pdf",
        "6|v1hd-plus|V-1HD+|2|4|3|||1|1|0|V-1HD_plus_reference_eng02_W.pdf",
        "7|v1sdi|V-1SDI|0|4|3|710308|00000031|1|1|0|V-1SDI_reference_v15_eng02_W.pdf",
        "8|v1hd|V-1HD|0|4|3|710008|00000020|1|1|0|V-1HD_RC_guide_e01_W.pdf",
        "9|v02hd-mk2|V-02HD MK II|0|2|1|002500|000000000a|1|1|0|V-02HD_MKII_reference_eng03_W.pdf",
        "10|vr4hd|VR-4HD|0|4|3|000700|00000029|1|1|0|VR-4HD_reference_v2_eng01_W.pdf",
        "11|vr6hd|VR-6HD|1|6|28|000f00||1|0|4|VR-6HD_Control_eng02_W.pdf",
        "12|vr120hd|VR-120HD|1|12|36|001b00||1|1|4|VR-120HD_Control_eng04_W.pdf",
    };
    const auto& profiles = tavrin::rolandSwitcherProfiles();
    QCOMPARE(profiles.size(), rows.size());
    for (int i = 0; i < rows.size(); ++i) {
        const auto& p = profiles.at(i);
        // Joins the twelve fields in the column order given above the rows, with enums and flags
        // as numbers, so a mismatch prints the whole row. Transport 1 is Lan, and two empty cells
        // side by side, as for the V-600UHD, mean neither a program address nor a model id.
        const QString actual = QStringList{QString::number(int(p.model)),
                                           p.key,
                                           QString::fromUtf8(p.name),
                                           QString::number(int(p.transport)),
                                           QString::number(p.inputs),
                                           QString::number(p.maxTallyIndex),
                                           p.programAddress,
                                           p.modelId,
                                           QString::number(p.canReceive),
                                           QString::number(p.canFtb),
                                           QString::number(p.passwordLength),
                                           p.manual}
                                   .join('|');
        QCOMPARE(actual, rows.at(i));
    }
}

void TestRolandSwitcherProfiles::platformSupportAndTexts() {
    // Support goes by model, not by transport: the V-1HD is out, while the V-1SDI, which also has
    // transport 0 in the rows above, is in.
    for (const auto& profile : tavrin::rolandSwitcherProfiles())
        QCOMPARE(tavrin::rolandSwitcherSupported(profile.model),
                 profile.model != RolandSwitcherModel::V1Hd
                     && profile.model != RolandSwitcherModel::V1HdPlus);
    QCOMPARE(tavrin::rolandTransportName(tavrin::RolandTransport::Lan), QStringLiteral("LAN"));
    QCOMPARE(tavrin::rolandTransportName(tavrin::RolandTransport::UsbMidi),
             QStringLiteral("USB MIDI"));
    QCOMPARE(tavrin::rolandTransportName(tavrin::RolandTransport::Rs232),
             QStringLiteral("RS-232 / USB\u2013RS-232"));
    QCOMPARE(tavrin::rolandInputDescription(RolandSwitcherModel::V160Hd),
             QStringLiteral("1\u20138: HDMI 1\u20138 / 9\u201316: SDI 1\u20138"));
    QCOMPARE(tavrin::rolandInputDescription(RolandSwitcherModel::V02HdMk2),
             QStringLiteral("INPUT 1\u20132"));
    QCOMPARE(tavrin::rolandInputDescription(RolandSwitcherModel::V600Uhd),
             QStringLiteral("XPT 1\u20138"));
}

// A row names only the members it is about. Input and expectation are read by the same
// rolandSettingsFromJson, so the members left out start equal on both sides, and normalizing must
// leave them as they are.
void TestRolandSwitcherProfiles::normalizing_data() {
    QTest::addColumn<int>("model");
    QTest::addColumn<QJsonObject>("input");
    QTest::addColumn<QJsonObject>("expected");
    const int v8 = int(RolandSwitcherModel::V8Hd);
    // Blanks go first, then the cut: trimmed, the text has 16 characters and loses its last 0.
    // Cutting first would spend one of the 15 places on the leading blank and end in .10.
    QTest::newRow("long host kept to 15")
        << v8 << json(R"({"host":" 192.168.100.1000 "})") << json(R"({"host":"192.168.100.100"})");
    QTest::newRow("port 0") << v8 << json(R"({"port":0})") << json(R"({"port":1})");
    QTest::newRow("port 70000") << v8 << json(R"({"port":70000})") << json(R"({"port":65535})");
    QTest::newRow("baud 9600") << v8 << json(R"({"baudRate":9600})")
                               << json(R"({"baudRate":38400})");
    QTest::newRow("baud 115200") << v8 << json(R"({"baudRate":115200})")
                                 << json(R"({"baudRate":115200})");
    // The input has 34 characters including the leading blank, which counts as one of the 32 that
    // stay. A password may begin with a blank, so trimming would change it.
    QTest::newRow("password cut, not trimmed")
        << v8 << json(R"({"password":" 234567890123456789012345678901234"})")
        << json(R"({"password":" 2345678901234567890123456789012"})");
    // Trimmed, put in upper case and cut to 12 characters: COM and nine of the eleven digits
    // remain.
    QTest::newRow("serial port") << v8 << json(R"({"serialPort":" com12345678901 "})")
                                 << json(R"({"serialPort":"COM123456789"})");
    // The V-1HD may have a device id from 0 to 31, and values outside go to the nearer end. The
    // VR-4HD row shows the other case: its 5 is replaced by the fixed 16.
    const int v1hd = int(RolandSwitcherModel::V1Hd);
    QTest::newRow("V-1HD keeps id 5")
        << v1hd << json(R"({"midiDeviceId":5})") << json(R"({"midiDeviceId":5})");
    QTest::newRow("V-1HD id 40") << v1hd << json(R"({"midiDeviceId":40})")
                                 << json(R"({"midiDeviceId":31})");
    QTest::newRow("V-1HD id -3") << v1hd << json(R"({"midiDeviceId":-3})")
                                 << json(R"({"midiDeviceId":0})");
    QTest::newRow("other models id 16")
        << int(RolandSwitcherModel::Vr4Hd) << json(R"({"midiDeviceId":5})")
        << json(R"({"midiDeviceId":16})");
    // The upper limit is the model's own input count, 2 here, so 9 becomes 2.
    const int v02 = int(RolandSwitcherModel::V02HdMk2);
    QTest::newRow("source 9 on two inputs")
        << v02 << json(R"({"sourceNumber":9})") << json(R"({"sourceNumber":2})");
    QTest::newRow("source 0") << v02 << json(R"({"sourceNumber":0})")
                              << json(R"({"sourceNumber":1})");
    // Turns on the three flags together, so a row shows which one a model loses; a flag missing
    // from an expected object stands for off.
    const QJsonObject allFlags = json(
        R"({"takeProgramWhenOnAir":true,"takeOnAirWhenProgramSelected":true,
            "ftbFollowsProgram":true})");
    QTest::newRow("V-600UHD cannot receive")
        << int(RolandSwitcherModel::V600Uhd) << allFlags
        << json(R"({"takeProgramWhenOnAir":true,"ftbFollowsProgram":true})");
    for (RolandSwitcherModel model : {RolandSwitcherModel::V160Hd, RolandSwitcherModel::V80Hd,
                                      RolandSwitcherModel::V1_4K, RolandSwitcherModel::Vr6Hd})
        QTest::addRow("%s cannot fade", tavrin::rolandSwitcherProfile(model).key)
            << int(model) << allFlags
            << json(R"({"takeProgramWhenOnAir":true,"takeOnAirWhenProgramSelected":true})");
}

void TestRolandSwitcherProfiles::normalizing() {
    QFETCH(int, model);
    QFETCH(QJsonObject, input);
    QFETCH(QJsonObject, expected);
    const RolandModelSettings result = tavrin::normalizeRolandSettings(
        RolandSwitcherModel(model), tavrin::rolandSettingsFromJson(input));
    QCOMPARE(result, tavrin::rolandSettingsFromJson(expected));
}

// Validity is strict where normalizing is lenient: values that the other test sees corrected, such
// as a lower-case port name, source 0 or a host with blanks, make the whole object invalid here.
void TestRolandSwitcherProfiles::profilesJson_data() {
    QTest::addColumn<QJsonObject>("profiles");
    QTest::addColumn<bool>("valid");
    const QJsonObject full = tavrin::rolandSettingsJson(RolandModelSettings(), true);
    QTest::newRow("empty") << QJsonObject() << true;
    QTest::newRow("full default form") << QJsonObject{{"vr120hd", full}} << true;
    QTest::newRow("part of the form")
        << json(R"({"vr120hd":{"host":"10.0.0.2","password":"abcd"}})") << true;
    QTest::newRow("fractional port") << json(R"({"vr120hd":{"port":8023.5}})") << false;
    // 4294975319 is 2 to the power of 32 plus 8023, so a value narrowed to 32 bits before the
    // range check would look like port 8023.
    QTest::newRow("port beyond 32 bits") << json(R"({"vr120hd":{"port":4294975319}})") << false;
    QTest::newRow("lower-case serial port")
        << json(R"({"v1hd-plus":{"serialPort":"com3"}})") << false;
    QTest::newRow("upper-case serial port")
        << json(R"({"v1hd-plus":{"serialPort":"COM3"}})") << true;
    QTest::newRow("serial port COM0") << json(R"({"v1hd-plus":{"serialPort":"COM0"}})") << false;
    QTest::newRow("source number 0") << json(R"({"vr120hd":{"sourceNumber":0}})") << false;
    QTest::newRow("unknown member") << json(R"({"vr120hd":{"user":"x"}})") << false;
    QTest::newRow("unknown model") << json(R"({"vr121hd":{}})") << false;
    QTest::newRow("member is a number") << json(R"({"vr120hd":3})") << false;
    QTest::newRow("null value") << json(R"({"vr120hd":{"host":null}})") << false;
    QTest::newRow("string for a number") << json(R"({"vr120hd":{"port":"8023"}})") << false;
    QTest::newRow("host with blanks") << json(R"({"vr120hd":{"host":" 10.0.0.2"}})") << false;
    QTest::newRow("host not IPv4") << json(R"({"vr120hd":{"host":"switcher.local"}})") << false;
    QTest::newRow("host leading zero") << json(R"({"vr120hd":{"host":"10.0.0.02"}})") << false;
    // 32 characters is the general limit; the VR-120HD's own passwordLength of 4 plays no part in
    // this check.
    QTest::newRow("password of 32")
        << QJsonObject{{"vr120hd", QJsonObject{{"password", QString(32, 'p')}}}} << true;
    QTest::newRow("password of 33")
        << QJsonObject{{"vr120hd", QJsonObject{{"password", QString(33, 'p')}}}} << false;
    // The text has four characters, so its length is not the reason for refusal. QStringLiteral
    // keeps what follows the NUL, where a plain C string would end.
    QTest::newRow("NUL in password")
        << QJsonObject{{"vr120hd", QJsonObject{{"password", QStringLiteral("ab\u0000d")}}}}
        << false;
    QTest::newRow("flag the model cannot honour")
        << json(R"({"v600uhd":{"takeOnAirWhenProgramSelected":true}})") << false;
    QTest::newRow("device id 5 on the V-1HD") << json(R"({"v1hd":{"midiDeviceId":5}})") << true;
    QTest::newRow("device id 5 elsewhere") << json(R"({"v8hd":{"midiDeviceId":5}})") << false;
}

void TestRolandSwitcherProfiles::profilesJson() {
    QFETCH(QJsonObject, profiles);
    QFETCH(bool, valid);
    QCOMPARE(tavrin::validRolandProfilesJson(profiles), valid);
}

void TestRolandSwitcherProfiles::publicFormDropsOnlyPasswords() {
    // This input would not pass the validity check, since v80hd holds a number; here that number
    // has to become an empty object. A model whose only member was the password stays listed as
    // {}.
    const QJsonObject stored = json(R"({"vr120hd":{"host":"10.0.0.2","password":"abcd","port":8023},
                 "v160hd":{"password":"wxyz"},"v8hd":{"sourceNumber":3},"v80hd":7})");
    const QJsonObject expected = json(
        R"({"vr120hd":{"host":"10.0.0.2","port":8023},"v160hd":{},"v8hd":{"sourceNumber":3},
            "v80hd":{}})");
    QCOMPARE(tavrin::publicRolandProfilesJson(stored), expected);
    // Applying it to its own result must change nothing, so a caller need not know whether the
    // passwords are already gone.
    const QJsonObject withoutPasswords = tavrin::publicRolandProfilesJson(stored);
    QCOMPARE(tavrin::publicRolandProfilesJson(withoutPasswords), withoutPasswords);
}

TAVRIN_TEST(TestRolandSwitcherProfiles)
#include "tst_roland_switcher_profiles.moc"
