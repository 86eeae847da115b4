/*
 * Holds a fixed table of switcher models and converts their connection settings to and from JSON.
 * Lookups by model or key scan the table, and normalising, validation and the password check take
 * their limits from the row found. Stored JSON is checked by loading it into a settings struct,
 * normalising that for its model and comparing the two, so a new normalising rule also narrows
 * what validation accepts. The shared state is function-local statics, built on first use and not
 * changed afterwards.
 */
#include "switchers/roland_switcher_profiles.h"

#include <QJsonValue>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace tavrin {
namespace {

using M = RolandSwitcherModel;
using T = RolandTransport;

// Upper bound for text fields in stored JSON. Passwords are cut to this length too, not to the
// model's own passwordLength, which overlongRolandPasswords compares separately.
constexpr int kMaximumTextLength = 32;

// JSON numbers are read as doubles, so a value counts as an integer when truncation leaves it
// unchanged and it fits 32 bits: 8023.0 gives 8023, while 8023.5 and 3000000000 give nullopt. The
// range test must come before the cast, since converting an out-of-range double to an integer is
// undefined.
std::optional<qint32> int32Of(const QJsonValue& value) {
    if (!value.isDouble())
        return std::nullopt;
    const double number = value.toDouble();
    if (number != std::trunc(number) || number < std::numeric_limits<qint32>::min()
        || number > std::numeric_limits<qint32>::max())
        return std::nullopt;
    return qint32(number);
}

// Serves validation as the list of permitted field names and their JSON types. It is built with
// the password included; otherwise a stored password would count as an unknown field.
const QJsonObject& fullDefaultForm() {
    static const QJsonObject form = rolandSettingsJson(RolandModelSettings(), true);
    return form;
}

}  // namespace

const QList<RolandSwitcherProfile>& rolandSwitcherProfiles() {
    // Lookups return references into this list, so it is static and stays const. The V-8HD row
    // must remain first because rolandSwitcherProfile falls back to first().
    static const QList<RolandSwitcherProfile> profiles = {
        {M::V8Hd, "v8hd", "V-8HD", T::UsbMidi, 8, 7, "001200", "00000068", true, true, 0,
         "V-8HD_reference_v2_eng03_W.pdf"},
        {M::Vr50HdMk2, "vr50hd-mk2", "VR-50HD MK II", T::Lan, 4, 4, "", "", true, true, 0,
         "VR-50HD-MK2_reference_eng02_W.pdf"},
        {M::V600Uhd, "v600uhd", "V-600UHD", T::Lan, 8, 7, "", "", false, true, 4,
         "V-600UHD_reference_eng07_W.pdf"},
        {M::V160Hd, "v160hd", "V-160HD", T::Lan, 16, 51, "002100", "", true, false, 4,
         "V-160HD_Control_jpn04_W.pdf"},
        {M::V80Hd, "v80hd", "V-80HD", T::Lan, 8, 56, "001500", "", true, false, 8,
         "V-80HD_Control_eng01_W.pdf"},
        {M::V1_4K, "v1-4k", "V-1-4K", T::Lan, 5, 15, "001200", "", true, false, 8,
         "V-1-4K_Remote_Control_eng01_W.pdf"},
        {M::V1HdPlus, "v1hd-plus", "V-1HD+", T::Rs232, 4, 3, "", "", true, true, 0,
         "V-1HD_plus_reference_eng02_W.pdf"},
        {M::V1Sdi, "v1sdi", "V-1SDI", T::UsbMidi, 4, 3, "710308", "00000031", true, true, 0,
         "V-1SDI_reference_v15_eng02_W.pdf"},
        {M::V1Hd, "v1hd", "V-1HD", T::UsbMidi, 4, 3, "710008", "00000020", true, true, 0,
         "V-1HD_RC_guide_e01_W.pdf"},
        // The one model whose id has five bytes.
        {M::V02HdMk2, "v02hd-mk2", "V-02HD MK II", T::UsbMidi, 2, 1, "002500", "000000000a", true,
         true, 0, "V-02HD_MKII_reference_eng03_W.pdf"},
        {M::Vr4Hd, "vr4hd", "VR-4HD", T::UsbMidi, 4, 3, "000700", "00000029", true, true, 0,
         "VR-4HD_reference_v2_eng01_W.pdf"},
        {M::Vr6Hd, "vr6hd", "VR-6HD", T::Lan, 6, 28, "000f00", "", true, false, 4,
         "VR-6HD_Control_eng02_W.pdf"},
        {M::Vr120Hd, "vr120hd", "VR-120HD", T::Lan, 12, 36, "001b00", "", true, true, 4,
         "VR-120HD_Control_eng04_W.pdf"},
    };
    return profiles;
}

const RolandSwitcherProfile& rolandSwitcherProfile(RolandSwitcherModel model) {
    const QList<RolandSwitcherProfile>& profiles = rolandSwitcherProfiles();
    for (const RolandSwitcherProfile& profile : profiles)
        if (profile.model == model)
            return profile;
    return profiles.first();
}

// An unknown key gives the same result as "v8hd", so a caller that must tell them apart asks
// isRolandSwitcherModel first, as validRolandProfilesJson does.
RolandSwitcherModel rolandSwitcherModel(const QString& key) {
    for (const RolandSwitcherProfile& profile : rolandSwitcherProfiles())
        if (key == QLatin1String(profile.key))
            return profile.model;
    return RolandSwitcherModel::V8Hd;
}

bool isRolandSwitcherModel(const QString& key) {
    for (const RolandSwitcherProfile& profile : rolandSwitcherProfiles())
        if (key == QLatin1String(profile.key))
            return true;
    return false;
}

// The V-1HD needs its own test because its row says USB MIDI, which the transport test alone would
// let through.
bool rolandSwitcherSupported(RolandSwitcherModel model) {
    return model != RolandSwitcherModel::V1Hd
           && rolandSwitcherProfile(model).transport != RolandTransport::Rs232;
}

QString rolandTransportName(RolandTransport transport) {
    switch (transport) {
        case RolandTransport::Lan:
            return QStringLiteral("LAN");
        case RolandTransport::UsbMidi:
            return QStringLiteral("USB MIDI");
        default:
            return QStringLiteral("RS-232 / USB\u2013RS-232");
    }
}

QString rolandInputDescription(RolandSwitcherModel model) {
    switch (model) {
        case M::V600Uhd:
            return QStringLiteral("XPT 1\u20138");
        case M::V160Hd:
            return QStringLiteral("1\u20138: HDMI 1\u20138 / 9\u201316: SDI 1\u20138");
        case M::V80Hd:
            return QStringLiteral("1\u20134: HDMI IN 1\u20134 / 5\u20138: SDI IN 1\u20134");
        case M::V1_4K:
            return QStringLiteral("HDMI IN 1\u20135");
        case M::Vr120Hd:
            return QStringLiteral("1\u20136: HDMI IN 1\u20136 / 7\u201312: SDI IN 1\u20136");
        default:
            return QStringLiteral("INPUT 1\u2013%1").arg(rolandSwitcherProfile(model).inputs);
    }
}

// Out-of-range values are pulled to a limit or a default rather than refused. The result depends
// on the model: source 12 stays 12 on the VR-120HD but becomes 8 on the V-8HD.
RolandModelSettings normalizeRolandSettings(RolandSwitcherModel model,
                                            RolandModelSettings settings) {
    const RolandSwitcherProfile& profile = rolandSwitcherProfile(model);
    // Fifteen characters hold the longest dotted IPv4 address, 255.255.255.255. The form of the
    // address is not checked here.
    settings.host = settings.host.trimmed().left(15);
    settings.port = std::clamp(settings.port, 1, 65535);
    settings.password = settings.password.left(kMaximumTextLength);
    settings.serialPort = settings.serialPort.trimmed().toUpper().left(12);
    if (settings.baudRate != 38400 && settings.baudRate != 115200)
        settings.baudRate = 38400;
    // The V-1HD keeps a chosen device id; for other models the value is overwritten with 16, so
    // validation rejects a different one.
    settings.midiDeviceId =
        model == RolandSwitcherModel::V1Hd ? std::clamp(settings.midiDeviceId, 0, 31) : 16;
    settings.sourceNumber = std::clamp(settings.sourceNumber, 1, profile.inputs);
    // A link that the model cannot serve is forced off, so a flag set for another model does not
    // survive here.
    if (!profile.canReceive)
        settings.takeOnAirWhenProgramSelected = false;
    if (!profile.canFtb)
        settings.ftbFollowsProgram = false;
    return settings;
}

QJsonObject rolandSettingsJson(const RolandModelSettings& settings, bool includePassword) {
    QJsonObject object{
        {QStringLiteral("host"), settings.host},
        {QStringLiteral("port"), settings.port},
        {QStringLiteral("serialPort"), settings.serialPort},
        {QStringLiteral("baudRate"), settings.baudRate},
        {QStringLiteral("midiDeviceId"), settings.midiDeviceId},
        {QStringLiteral("sourceNumber"), settings.sourceNumber},
        {QStringLiteral("takeProgramWhenOnAir"), settings.takeProgramWhenOnAir},
        {QStringLiteral("takeOnAirWhenProgramSelected"), settings.takeOnAirWhenProgramSelected},
        {QStringLiteral("ftbFollowsProgram"), settings.ftbFollowsProgram},
    };
    if (includePassword)
        object.insert(QStringLiteral("password"), settings.password);
    return object;
}

// Starts from the struct's defaults and overwrites a field when its member has the right kind, so
// an empty or partial object is valid input: a lone port of 9000 leaves source 1 and baud rate
// 38400.
RolandModelSettings rolandSettingsFromJson(const QJsonObject& object) {
    RolandModelSettings settings;
    const auto text = [&object](const char* key, QString* field) {
        const QJsonValue value = object.value(QLatin1String(key));
        if (value.isString())
            *field = value.toString();
    };
    const auto number = [&object](const char* key, qint32* field) {
        if (const std::optional<qint32> value = int32Of(object.value(QLatin1String(key))))
            *field = *value;
    };
    const auto flag = [&object](const char* key, bool* field) {
        const QJsonValue value = object.value(QLatin1String(key));
        if (value.isBool())
            *field = value.toBool();
    };
    text("host", &settings.host);
    number("port", &settings.port);
    text("password", &settings.password);
    text("serialPort", &settings.serialPort);
    number("baudRate", &settings.baudRate);
    number("midiDeviceId", &settings.midiDeviceId);
    number("sourceNumber", &settings.sourceNumber);
    flag("takeProgramWhenOnAir", &settings.takeProgramWhenOnAir);
    flag("takeOnAirWhenProgramSelected", &settings.takeOnAirWhenProgramSelected);
    flag("ftbFollowsProgram", &settings.ftbFollowsProgram);
    return settings;
}

bool isRolandHostAddress(const QString& text) {
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(
        QStringLiteral("(?:(?:25[0-5]|2[0-4][0-9]|1[0-9]{2}|[1-9]?[0-9])\\.){3}"
                       "(?:25[0-5]|2[0-4][0-9]|1[0-9]{2}|[1-9]?[0-9])")));
    return pattern.match(text).hasMatch();
}

bool validRolandProfilesJson(const QJsonObject& profiles) {
    static const QRegularExpression serialPortPattern(
        QRegularExpression::anchoredPattern(QStringLiteral("COM[1-9][0-9]{0,3}")));
    const QJsonObject& form = fullDefaultForm();
    for (auto member = profiles.begin(); member != profiles.end(); ++member) {
        if (!isRolandSwitcherModel(member.key()) || !member.value().isObject())
            return false;
        const QJsonObject object = member.value().toObject();
        for (auto field = object.begin(); field != object.end(); ++field) {
            // The type must equal that of the default form, so a port stored as a string is
            // refused here instead of silently loading as the default port.
            const auto known = form.constFind(field.key());
            if (known == form.constEnd() || known.value().type() != field.value().type())
                return false;
            if (field.value().isString()) {
                const QString text = field.value().toString();
                if (text.size() > kMaximumTextLength || text.contains(QChar(u'\0')))
                    return false;
            } else if (field.value().isDouble() && !int32Of(field.value())) {
                return false;
            }
        }
        // Anything normalising would alter is refused: a host with spaces around it, com3 in lower
        // case, or source 9 for the V-8HD, which would become 8. Fields left out pass because the
        // defaults are in range for every model.
        const RolandModelSettings settings = rolandSettingsFromJson(object);
        if (normalizeRolandSettings(rolandSwitcherModel(member.key()), settings) != settings)
            return false;
        // Normalising trims and shortens text without checking its form, so host and serial port
        // get a pattern test here. Empty means not filled in and is accepted.
        if (!settings.host.isEmpty() && !isRolandHostAddress(settings.host))
            return false;
        if (!settings.serialPort.isEmpty()
            && !serialPortPattern.match(settings.serialPort).hasMatch())
            return false;
    }
    return true;
}

QList<RolandSwitcherModel> overlongRolandPasswords(const QJsonObject& profiles) {
    QList<RolandSwitcherModel> models;
    // Looping over the table instead of the JSON gives model order and skips unknown keys. A
    // missing model or password yields an undefined value that fails isString. A five-character
    // password for the V-160HD, whose limit is 4, is listed although validation accepts up to 32.
    for (const RolandSwitcherProfile& profile : rolandSwitcherProfiles()) {
        const QJsonValue password =
            profiles.value(QLatin1String(profile.key)).toObject().value(QStringLiteral("password"));
        if (profile.passwordLength > 0 && password.isString()
            && password.toString().size() > profile.passwordLength)
            models.append(profile.model);
    }
    return models;
}

QJsonObject publicRolandProfilesJson(QJsonObject profiles) {
    for (auto member = profiles.begin(); member != profiles.end(); ++member) {
        // toObject returns a copy, so the shortened object has to be written back into the member.
        // The parameter is a copy as well, which leaves the caller's passwords in place.
        QJsonObject object = member.value().toObject();
        object.remove(QStringLiteral("password"));
        member.value() = object;
    }
    return profiles;
}

}  // namespace tavrin
