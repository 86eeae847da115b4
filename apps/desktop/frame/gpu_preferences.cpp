#include "frame/gpu_preferences.h"

#include "frame/controller_settings_location.h"

#include <QCoreApplication>
#include <QSettings>
#include <QVariant>

namespace tavrin {
namespace {

constexpr char kFrozenProperty[] = "gpu.preferencesFrozen";
constexpr char kStartupAdapterProperty[] = "gpu.startupAdapterId";
constexpr char kStartupSoftwareDecodingProperty[] = "gpu.startupSoftwareDecoding";

}  // namespace

GpuPreferences readGpuPreferences(const QSettings& settings) {
    GpuPreferences preferences;
    preferences.adapterId = settings.value(QLatin1String(kGpuAdapterIdKey)).toString();
    preferences.softwareDecoding =
        settings.value(QLatin1String(kSoftwareDecodingKey), false).toBool();
    return preferences;
}

bool saveGpuPreferences(QSettings& settings, const GpuPreferences& preferences) {
    settings.sync();
    if (settings.status() != QSettings::NoError || !settings.isWritable())
        return false;
    const GpuPreferences previous = readGpuPreferences(settings);
    settings.setValue(QLatin1String(kGpuAdapterIdKey), preferences.adapterId);
    settings.setValue(QLatin1String(kSoftwareDecodingKey), preferences.softwareDecoding);
    settings.sync();
    if (settings.status() == QSettings::NoError)
        return true;
    settings.setValue(QLatin1String(kGpuAdapterIdKey), previous.adapterId);
    settings.setValue(QLatin1String(kSoftwareDecodingKey), previous.softwareDecoding);
    settings.sync();
    return false;
}

void freezeGpuPreferences() {
    QCoreApplication* application = QCoreApplication::instance();
    if (!application || application->property(kFrozenProperty).toBool())
        return;
    const QSettings settings(controllerSettingsFilePath(), QSettings::IniFormat);
    const GpuPreferences preferences = readGpuPreferences(settings);
    application->setProperty(kStartupAdapterProperty, preferences.adapterId);
    application->setProperty(kStartupSoftwareDecodingProperty, preferences.softwareDecoding);
    application->setProperty(kFrozenProperty, true);
}

GpuPreferences startupGpuPreferences() {
    freezeGpuPreferences();
    const QCoreApplication* application = QCoreApplication::instance();
    if (!application)
        return {};
    return {application->property(kStartupAdapterProperty).toString(),
            application->property(kStartupSoftwareDecodingProperty).toBool()};
}

}  // namespace tavrin
