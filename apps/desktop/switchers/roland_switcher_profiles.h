#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>

// The Roland switcher models the controller can drive, their constant profiles, and the rules
// that keep per-model connection settings in range. Pure: callable from any thread.

namespace tavrin {

enum class RolandSwitcherModel : qint32 {
    V8Hd = 0,
    Vr50HdMk2 = 1,
    V600Uhd = 2,
    V160Hd = 3,
    V80Hd = 4,
    V1_4K = 5,
    V1HdPlus = 6,
    V1Sdi = 7,
    V1Hd = 8,
    V02HdMk2 = 9,
    Vr4Hd = 10,
    Vr6Hd = 11,
    Vr120Hd = 12,
};

enum class RolandTransport : qint32 {
    UsbMidi = 0,
    Lan = 1,
    Rs232 = 2,
};

struct RolandSwitcherProfile {
    RolandSwitcherModel model;
    // Stable model key of settings, JSON and reports.
    const char* key;
    const char* name;
    RolandTransport transport;
    // Upper bound of every source number of the model.
    qint32 inputs;
    // Highest 0-based input index a LAN tally or input reply may carry.
    qint32 maxTallyIndex;
    // Six lower-case hex digits; empty where the model has none.
    const char* programAddress;
    // Model id bytes of exclusive messages; empty for models not driven over MIDI.
    const char* modelId;
    bool canReceive;
    bool canFtb;
    // Characters of the network password; 0 when the model asks for none.
    qint32 passwordLength;
    const char* manual;
};

// Connection and link settings of one model.
struct RolandModelSettings {
    QString host;
    qint32 port = 8023;
    QString password;
    QString serialPort;
    qint32 baudRate = 38400;
    qint32 midiDeviceId = 16;
    qint32 sourceNumber = 1;
    bool takeProgramWhenOnAir = false;
    bool takeOnAirWhenProgramSelected = false;
    bool ftbFollowsProgram = false;

    bool operator==(const RolandModelSettings&) const = default;
};

// The 13 rows in model order.
const QList<RolandSwitcherProfile>& rolandSwitcherProfiles();
// The row of `model`; the V-8HD row for a value outside the table.
const RolandSwitcherProfile& rolandSwitcherProfile(RolandSwitcherModel model);
// The model of `key` (exact, case-sensitive); V-8HD for an unknown key.
RolandSwitcherModel rolandSwitcherModel(const QString& key);
bool isRolandSwitcherModel(const QString& key);
// False for the models this platform cannot drive: the V-1HD and every RS-232 model.
bool rolandSwitcherSupported(RolandSwitcherModel model);
// "LAN", "USB MIDI" or "RS-232 / USB–RS-232".
QString rolandTransportName(RolandTransport transport);
// The input range of the model as the settings dialog shows it.
QString rolandInputDescription(RolandSwitcherModel model);

// `settings` brought into the ranges `model` accepts.
RolandModelSettings normalizeRolandSettings(RolandSwitcherModel model,
                                            RolandModelSettings settings);
// The full profile form; "password" only when `includePassword`. Values as they are.
QJsonObject rolandSettingsJson(const RolandModelSettings& settings, bool includePassword);
// Each field from the member of its name; a missing member or one of the wrong kind gives the
// field's default. Not normalised.
RolandModelSettings rolandSettingsFromJson(const QJsonObject& object);

// A dotted IPv4 address: four decimal octets 0 to 255 without leading zeros, nothing else.
bool isRolandHostAddress(const QString& text);

// Whether a "switcher/roland/profiles" object may be stored as it is: model keys only, each
// holding the full profile form (or part of it) with values that load back unchanged.
bool validRolandProfilesJson(const QJsonObject& profiles);
// `profiles` with the "password" member taken out of every model's object.
QJsonObject publicRolandProfilesJson(QJsonObject profiles);

// The models of a "switcher/roland/profiles" object whose password is longer than the model's
// network password, in model order. Models that take no password are not named.
QList<RolandSwitcherModel> overlongRolandPasswords(const QJsonObject& profiles);

}  // namespace tavrin
