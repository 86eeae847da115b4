#pragma once

#include "switchers/roland_switcher_profiles.h"
#include "switchers/switcher_check_session.h"

#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>

class ControllerOperations;

// The switcher link: its saved configuration, and the controller that ties the ON AIR playout to
// one external switcher both ways (ON AIR sets the switcher's program input, FTB follows, and the
// configured input on the switcher takes the selected item ON AIR).

namespace tavrin {

struct SwitcherControlSettings {
    bool rolandEnabled = false;
    RolandSwitcherModel rolandModel = RolandSwitcherModel::V8Hd;
    // By model key; the V-8HD and the VR-50HD MK II keep theirs in the fields below.
    QMap<QString, RolandModelSettings> rolandProfiles;
    QString rolandVr50HdHost;
    qint32 rolandVr50HdPort = 8023;
    qint32 rolandVr50HdSourceNumber = 1;
    bool rolandVr50HdTakeProgramWhenOnAir = false;
    bool rolandVr50HdTakeOnAirWhenProgramSelected = false;
    bool rolandVr50HdFtbFollowsProgram = false;
    qint32 rolandV8HdSourceNumber = 1;
    bool rolandV8HdTakeProgramWhenOnAir = false;
    bool rolandV8HdTakeOnAirWhenProgramSelected = false;
    bool rolandV8HdFtbFollowsProgram = false;
    bool atemEnabled = false;
    qint32 atemSourceNumber = 1;
    bool atemTakeProgramWhenOnAir = false;
    bool atemTakeOnAirWhenProgramSelected = false;
    bool atemFtbFollowsProgram = false;

    bool operator==(const SwitcherControlSettings&) const = default;
};

// The file both functions open: "TAVRIN_SWITCHER_SETTINGS_FILE" when set, else the controller's
// settings file.
QString switcherSettingsFilePath();
// Never fails: missing or unreadable values give the defaults, numbers are clamped, and ATEM
// wins when both switchers are enabled.
SwitcherControlSettings loadSwitcherControlSettings();
// False, with nothing written, for an enabled Roland model this platform cannot drive; false
// also when the file could not be written. A new file is readable by its owner only.
bool saveSwitcherControlSettings(const SwitcherControlSettings& settings);
// The selected Roland model's settings, normalised.
RolandModelSettings activeRolandSettings(const SwitcherControlSettings& settings);
void setActiveRolandSettings(SwitcherControlSettings& settings, const RolandModelSettings& model);

class AsyncSwitcher;
class SwitcherWorker;

class SwitcherController : public QObject {
    Q_OBJECT

public:
    // `playout` is the ON AIR playout; its "onAirChanged(bool)" and "ftbChanged(bool)" signals
    // drive the switcher. May be null.
    explicit SwitcherController(QObject* playout, QObject* parent = nullptr);
    ~SwitcherController() override;

    void applySettings(const SwitcherControlSettings& settings);
    void setOperations(ControllerOperations* operations);
    // Non-blocking; the worker thread ends after the device was closed.
    void requestShutdown();
    bool isShutdownComplete() const;
    bool switcherReady() const { return connectionReady; }
    QString switcherConnectionDetail() const { return connectionText; }
    bool atemAddonInstalled() const;
    void retryConnection();
    // Starts a recorded check of the selected Roland model; false for ATEM or when unavailable.
    bool startCheck();
    void stopCheck();

    SwitcherControlSettings settings() const { return switcherSettings; }
    const SwitcherCheckSession& checkSession() const { return session; }

Q_SIGNALS:
    void connectionStateChanged(bool ready, QString detail);

private Q_SLOTS:
    void handleProgramOnAirChanged(bool onAir);
    void handleProgramFtbChanged(bool active);
    void handleSwitcherProgramInputChanged(int sourceNumber);

private:
    void rebuildDevice();
    void setConnectionState(bool ready, const QString& detail);
    void reportDeviceError(const QString& detail);
    void programInputFrom(const QObject* facade, int sourceNumber);
    void sendFadeToBlack(bool active);
    int activeSourceNumber() const;
    bool activeTakeProgramWhenOnAir() const;
    bool activeTakeOnAirWhenProgramSelected() const;
    bool activeFtbFollowsProgram() const;

    QPointer<ControllerOperations> operations;
    QObject* playout = nullptr;
    SwitcherControlSettings switcherSettings;
    AsyncSwitcher* device = nullptr;
    quint64 generation = 0;
    bool switcherTakeInProgress = false;
    bool connectionReady = false;
    QString connectionText;
    std::shared_ptr<SwitcherWorker> worker;
    bool shutdownRequested = false;
    SwitcherCheckSession session;
    // True from an OFF AIR until the event loop turns; the FTB reset it brings is not sent.
    bool offAirInThisTurn = false;
};

}  // namespace tavrin
