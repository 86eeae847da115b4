/*
 * Checks how saved plug-in state is decoded, validated, written to disk and located, by passing
 * good and damaged input to the vststate functions. blobOf builds a correct blob, base64 text
 * beside the SHA-256 of the raw bytes, and stateFor wraps one in a complete state. The table rows
 * then change one detail at a time, so a refusal points at a single rule.
 */
#include "audio_routing/vst_state.h"
#include "common/tavrin_test.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <sys/stat.h>

namespace vststate = tavrin::vststate;

namespace {

QString sha(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

QJsonObject blobOf(const QByteArray& bytes) {
    return {{"data", QString::fromLatin1(bytes.toBase64())}, {"sha256", sha(bytes)}};
}

const QString kUid = QStringLiteral("0123456789ABCDEF0123456789ABCDEF");

}  // namespace

// The temporary folder lives as long as the test object, so tests share it and keep to file names
// of their own.
class TestVstState : public QObject {
    Q_OBJECT

    QTemporaryDir folder;

    // The controller is an explicit null, which counts as valid; a state lacking the key
    // altogether is refused.
    QJsonObject stateFor(const QString& module) const {
        return {{"format", "tavrin-vst3-state"},
                {"version", 1},
                {"module", vststate::moduleKey(module)},
                {"uid", kUid},
                {"component", blobOf("abc")},
                {"controller", QJsonValue::Null},
                {"serial", 1}};
    }

private Q_SLOTS:
    void decodesBlobs_data();
    void decodesBlobs();
    void validatesStates_data();
    void validatesStates();
    void writesOwnerOnlyFiles();
    void keysFollowSlotModuleAndLinks();
};

void TestVstState::decodesBlobs_data() {
    QTest::addColumn<QJsonValue>("blob");
    QTest::addColumn<bool>("accepted");
    // The limit is inclusive and counts decoded bytes: 4 * 1024 * 1024 = 4194304. Both sizes
    // encode to 5592408 base64 characters, so the text length alone can't tell them apart.
    const QByteArray largest(4194304, '\x5a');
    const QByteArray tooLarge(4194305, '\x5a');
    QTest::newRow("4 MiB") << QJsonValue(blobOf(largest)) << true;
    QTest::newRow("4 MiB and a byte") << QJsonValue(blobOf(tooLarge)) << false;
    QTest::newRow("empty") << QJsonValue(blobOf({})) << true;
    QJsonObject unpadded = blobOf("ab");
    // "ab" encodes to "YWI=". The hash still matches, so only the missing "=" can cause the
    // refusal.
    unpadded["data"] = "YWI";
    QTest::newRow("no padding") << QJsonValue(unpadded) << false;
    QJsonObject broken = blobOf(QByteArray(100, 'x'));
    // 100 bytes encode to 136 characters, so the break falls inside the text. Qt's default base64
    // decoding skips such characters and would still match the hash; decode has to be stricter.
    broken["data"] = QString::fromLatin1(QByteArray(100, 'x').toBase64()).insert(40, '\n');
    QTest::newRow("line break") << QJsonValue(broken) << false;
    QJsonObject noSha = blobOf("abc");
    noSha.remove("sha256");
    QTest::newRow("no sha256") << QJsonValue(noSha) << false;
    QJsonObject upper = blobOf("abc");
    upper["sha256"] = sha("abc").toUpper();
    QTest::newRow("upper-case sha256") << QJsonValue(upper) << false;
    QJsonObject wrong = blobOf("abc");
    wrong["sha256"] = sha("abd");
    QTest::newRow("other bytes' sha256") << QJsonValue(wrong) << false;
    // This is valid base64 of "abc", refused because it comes as a bare string.
    QTest::newRow("not an object") << QJsonValue("YWJj") << false;
}

void TestVstState::decodesBlobs() {
    QFETCH(QJsonValue, blob);
    QFETCH(bool, accepted);
    QByteArray out;
    QCOMPARE(vststate::decode(blob, out), accepted);
}

// A change reads "name=value": an empty value removes the key, "blob" puts in a correct blob, and
// anything else replaces the field.
void TestVstState::validatesStates_data() {
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("as written") << "" << true;
    QTest::newRow("controller blob") << "controller=blob" << true;
    QTest::newRow("no controller") << "controller=" << false;
    QTest::newRow("other format") << "format=x" << false;
    QTest::newRow("version 2") << "version=2" << false;
    QTest::newRow("other module") << "module=/elsewhere.vst3" << false;
    QTest::newRow("other uid") << "uid=x" << false;
    QTest::newRow("no component") << "component=" << false;
}

void TestVstState::validatesStates() {
    QFETCH(QString, change);
    QFETCH(bool, accepted);
    const QString module = folder.path() + "/m.vst3";
    QDir().mkpath(module);
    QJsonObject state = stateFor(module);
    if (!change.isEmpty()) {
        const QString name = change.section('=', 0, 0);
        const QString value = change.section('=', 1);
        if (value.isEmpty())
            state.remove(name);
        else if (value == "blob")
            state[name] = blobOf("controller");
        else if (name == "version")
            state[name] = value.toInt();
        else
            state[name] = value;
    }
    QCOMPARE(vststate::valid(state, module, kUid), accepted);
}

void TestVstState::writesOwnerOnlyFiles() {
    const QString path = folder.path() + "/state.json";
    const QJsonObject state{{"component", blobOf("abc")}};
    QVERIFY(vststate::write(path, state));
    struct stat info {};
    QCOMPARE(::stat(QFile::encodeName(path).constData(), &info), 0);
    QCOMPARE(info.st_mode & 0777, mode_t(0600));
    QCOMPARE(vststate::read(path, vststate::kMaxStateBytes), state);
    // With a cap one byte below the file's size, read returns an empty object, not a truncated
    // state.
    QVERIFY(vststate::read(path, QFileInfo(path).size() - 1).isEmpty());

    // The largest state the files may hold, and one byte more.
    QJsonObject large{{"pad", QString()}};
    // Compact {"pad":""} takes 10 bytes and each 'p' adds exactly one, so the padding sets the
    // file size to the byte.
    const qsizetype overhead = QJsonDocument(large).toJson(QJsonDocument::Compact).size();
    large["pad"] = QString(vststate::kMaxStateBytes - overhead, 'p');
    QVERIFY(vststate::write(path, large));
    QCOMPARE(QFileInfo(path).size(), vststate::kMaxStateBytes);
    large["pad"] = QString(vststate::kMaxStateBytes - overhead + 1, 'p');
    QVERIFY(!vststate::write(path, large));
}

void TestVstState::keysFollowSlotModuleAndLinks() {
    const QString settings = folder.path() + "/conf/user.ini";
    const QString module = folder.path() + "/real.vst3";
    const QString link = folder.path() + "/link.vst3";
    QDir().mkpath(module);
    QVERIFY(QFile::link(module, link));
    QCOMPARE(vststate::moduleKey(link), vststate::moduleKey(module));
    const QString edit = vststate::savedFile(settings, "edit", module, kUid);
    const QString master = vststate::savedFile(settings, "master", module, kUid);
    QVERIFY(edit != master);
    QVERIFY(edit.startsWith(folder.path() + "/conf/vst3-state/edit/"));
    QVERIFY(master.startsWith(folder.path() + "/conf/vst3-state/master/"));
    QCOMPARE(vststate::savedFile(settings, "edit", link, kUid), edit);
    // The file name hashes path, NUL, then uid. The NUL keeps different pairs from joining into
    // the same bytes, as "a" + "bc" and "ab" + "c" would.
    QByteArray name = module.toUtf8();
    name.append('\0');
    name.append(kUid.toUtf8());
    QCOMPARE(QFileInfo(edit).fileName(), sha(name) + ".json");
}

TAVRIN_TEST(TestVstState)
#include "tst_vst_state.moc"
