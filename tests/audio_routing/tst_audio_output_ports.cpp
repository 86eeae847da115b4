/*
 * Checks the port through which audio output code talks to the user, with a real UserInfoCenter
 * behind it. Messages go one way and are read back from the center; the PFL question goes in
 * through the port, is resolved on the center, and its answer returns as a signal of the port.
 */
#include "audio_routing/audio_output_ports.h"
#include "common/tavrin_test.h"
#include "frame/user_info_center.h"

#include <QSignalSpy>

class TestAudioOutputPorts : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void messagesReachTheMessageCentre();
    void questionIsAnsweredThroughThePort();
};

void TestAudioOutputPorts::messagesReachTheMessageCentre() {
    UserInfoCenter center;
    center.setDisplayDuration(0);
    tavrin::UserInfoCenterAudioMessages port(&center);
    // The caller passes no source for errors and warnings; the port fills in SYSTEM. A success
    // names its own, as EDIT below.
    port.showAudioOutputError(tavrin::LocalizedText("audio.outputs.check_failed"),
                              QStringLiteral("why"));
    QCOMPARE(center.severity(), UserInfoSeverity::Error);
    QCOMPARE(center.source(), QStringLiteral("SYSTEM"));
    QCOMPARE(center.detail(), QStringLiteral("why"));
    QVERIFY(center.hasAudioSettingsAction());
    port.showAudioOutputWarning(tavrin::LocalizedText("startup.pfl_output_missing"), QString());
    QCOMPARE(center.severity(), UserInfoSeverity::Warning);
    QVERIFY(center.hasAudioSettingsAction());
    port.showSuccess(QStringLiteral("EDIT"),
                     tavrin::LocalizedText("audio.output.selection_changed"), QString());
    QCOMPARE(center.severity(), UserInfoSeverity::Success);
    QCOMPARE(center.source(), QStringLiteral("EDIT"));
    // The same center showed the action for the warning just before, so a success has to clear it.
    QVERIFY(!center.hasAudioSettingsAction());
}

void TestAudioOutputPorts::questionIsAnsweredThroughThePort() {
    UserInfoCenter center;
    tavrin::UserInfoCenterAudioMessages port(&center);
    QSignalSpy decisions(&port, &tavrin::AudioOutputMessagePort::pflSameDeviceDecision);
    port.showPflSameDeviceConfirmation();
    QVERIFY(center.hasPflSameDeviceConfirmation());
    center.resolvePflSameDeviceConfirmation(true);
    // Compared without waiting: the answer arrives within the resolve call.
    QCOMPARE(decisions.count(), 1);
    QCOMPARE(decisions.at(0).at(0).toBool(), true);

    // Withdrawn: no answer.
    port.showPflSameDeviceConfirmation();
    port.cancelPflSameDeviceConfirmation();
    QVERIFY(!center.hasPflSameDeviceConfirmation());
    // A yes that comes after the withdrawal must not reach the listener, so the count stays at 1.
    center.resolvePflSameDeviceConfirmation(true);
    QCOMPARE(decisions.count(), 1);
}

TAVRIN_TEST(TestAudioOutputPorts)
#include "tst_audio_output_ports.moc"
