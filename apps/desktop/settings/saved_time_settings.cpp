/*
 * Turns stored time preferences into ready-to-use values, each read going through one helper that
 * opens the INI file and substitutes a default for a missing key.
 */
#include "settings/saved_time_settings.h"

#include <QFontDatabase>
#include <QSettings>

#include <algorithm>

#include "frame/controller_settings_location.h"

namespace tavrin {

namespace {

QVariant savedValue(const char* key, const QVariant& fallback) {
    const QSettings settings(controllerSettingsFilePath(), QSettings::IniFormat);
    return settings.value(QLatin1String(key), fallback);
}

}  // namespace

bool savedRemainingTotal() {
    return savedValue("time/remainingTotal", false).toBool();
}

QFont savedClockFont() {
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    const QString family = savedValue("time/fontFamily", QString()).toString();
    if (!family.isEmpty())
        font.setFamily(family);
    bool isNumber = false;
    int size = savedValue("time/fontSize", 12).toInt(&isNumber);
    if (!isNumber)
        size = 12;
    // The clamp comes after the number check, so 100 becomes 48 and 3 becomes 8, while unreadable
    // text has already become 12.
    font.setPointSize(std::clamp(size, 8, 48));
    font.setWeight(QFont::DemiBold);
    return font;
}

QTimeZone savedClockTimeZone() {
    const QByteArray id =
        savedValue("time/timeZone", QStringLiteral("Asia/Tokyo")).toString().toUtf8();
    // The default covers only a missing key; an entry stored as empty text arrives here empty and
    // falls through to the system zone.
    if (!id.isEmpty() && QTimeZone::isTimeZoneIdAvailable(id)) {
        const QTimeZone zone(id);
        if (zone.isValid())
            return zone;
    }
    return QTimeZone::systemTimeZone();
}

}  // namespace tavrin
