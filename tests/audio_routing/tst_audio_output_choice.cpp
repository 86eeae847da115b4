#include "audio_routing/audio_output_choice.h"
#include "common/tavrin_test.h"

class TestAudioOutputChoice : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void sameDevice_data();
    void sameDevice();
};

void TestAudioOutputChoice::sameDevice_data() {
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("pfl");
    QTest::addColumn<QString>("defaultDevice");
    QTest::addColumn<bool>("same");

    QTest::newRow("both on the default") << ""
                                         << "@system-default"
                                         << "dev-a" << true;
    QTest::newRow("both on the default, none known") << ""
                                                     << "@system-default"
                                                     << "" << false;
    QTest::newRow("same device id") << "dev-a"
                                    << "dev-a"
                                    << "dev-b" << true;
    QTest::newRow("ids differ only in case") << "dev-a"
                                             << "DEV-A"
                                             << "" << false;
    QTest::newRow("different devices") << "dev-a"
                                       << "dev-b"
                                       << "dev-a" << false;
    QTest::newRow("ON AIR default, PFL names the default device") << ""
                                                                  << "dev-a"
                                                                  << "dev-a" << true;
    QTest::newRow("PFL default, ON AIR names the default device") << "dev-a"
                                                                  << "@system-default"
                                                                  << "dev-a" << true;
    QTest::newRow("PFL default, ON AIR elsewhere") << "dev-b"
                                                   << "@system-default"
                                                   << "dev-a" << false;
    QTest::newRow("no PFL device") << "dev-a"
                                   << ""
                                   << "dev-a" << false;
    QTest::newRow("no PFL device, ON AIR default") << ""
                                                   << ""
                                                   << "dev-a" << false;
    QTest::newRow("ON AIR default unknown") << ""
                                            << "dev-a"
                                            << "" << false;
    QTest::newRow("the default word on the ON AIR side is an id") << "@system-default"
                                                                  << "@system-default"
                                                                  << "dev-a" << false;
}

void TestAudioOutputChoice::sameDevice() {
    QFETCH(QString, program);
    QFETCH(QString, pfl);
    QFETCH(QString, defaultDevice);
    QFETCH(bool, same);
    QCOMPARE(tavrin::sameAudioOutputDevice(program, pfl, defaultDevice), same);
}

TAVRIN_TEST(TestAudioOutputChoice)
#include "tst_audio_output_choice.moc"
