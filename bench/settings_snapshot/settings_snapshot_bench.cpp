// The settings snapshot the controller takes every 500 ms, with 0 and 64 per-camera mapping
// keys, beside its peer: the same keys read as plain settings values, without conversion.

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QStringList>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include "settings/controller_settings_snapshot.h"

namespace {

// Text that does not parse gives an empty object without any error, so a typo in a literal would
// silently shrink the settings file.
QJsonObject json(const char* text) {
    return QJsonDocument::fromJson(QByteArray(text)).object();
}

// The key is the prefix and the 64 hex digits of the SHA-256 of the camera's number, 82 characters
// in all. It is the same on each run, and the plain reads find these keys by that prefix.
QString mappingKey(int camera) {
    return QStringLiteral("audio/uvcMappings/")
           + QString::fromLatin1(
               QCryptographicHash::hash(QByteArray::number(camera), QCryptographicHash::Sha256)
                   .toHex());
}

// A settings file as a show leaves it: structured values, a profile with its password, keys of
// other components, and `mappings` camera mappings.
QString settingsFile(const QTemporaryDir& directory, int mappings) {
    // The count is part of the name, so the files for 0 and 64 mappings lie side by side in one
    // directory.
    const QString path = directory.filePath(QStringLiteral("user-%1.ini").arg(mappings));
    QSettings settings(path, QSettings::IniFormat);
    // Stored as a variant map, which the INI format keeps as one encoded value under a single key.
    settings.setValue("shortcuts/bindings",
                      json(R"({"OffAir":["F12"],"TakeOnAir":["Return","Ctrl+T"]})").toVariantMap());
    settings.setValue("midi/control", json(R"({"enabled":true,"device":"coremidi:-1404","bindings":{
                            "SetMasterVolume":{"type":"cc","channel":1,"number":7,"scale":"fader"},
                            "OffAir":{"type":"note","channel":10,"number":36}}})")
                                          .toVariantMap());
    settings.setValue("switcher/roland/profiles",
                      json(R"({"vr120hd":{"host":"192.168.0.20","port":8023,"password":"abcd",
                            "sourceNumber":7}})")
                          .toVariantMap());
    settings.setValue("switcher/roland/model", "vr120hd");
    settings.setValue("time/fontSize", 20);
    settings.setValue("time/timeZone", "Europe/Berlin");
    settings.setValue("testPatterns/entries", QStringList{"builtin:bars", "/srv/patterns/a.png"});
    settings.setValue("fileDialog/lastMediaDirectory", "/srv/media");
    settings.setValue("operatorMonitor/timerEnabled", true);
    for (int camera = 0; camera < mappings; ++camera)
        settings.setValue(mappingKey(camera), QStringLiteral("coreaudio-input:mic-%1").arg(camera));
    // Writes the file out before its path is handed to the benchmarks, which open it themselves.
    settings.sync();
    return path;
}

// The directory lives until the program ends and is then removed with its files.
const QTemporaryDir& directory() {
    static const QTemporaryDir dir;
    return dir;
}

// The first call writes both files, whichever is asked for. Any count other than 0 gets the file
// with 64 mappings, so the registered arguments must stay 0 and 64.
const QString& fileWith(int mappings) {
    static const QString none = settingsFile(directory(), 0);
    static const QString many = settingsFile(directory(), 64);
    return mappings == 0 ? none : many;
}

// The file is opened before the loop, so only the snapshot is timed.
void BM_Snapshot(benchmark::State& state) {
    const QSettings settings(fileWith(int(state.range(0))), QSettings::IniFormat);
    for (auto _ : state)
        benchmark::DoNotOptimize(tavrin::controllerSettingsSnapshot(settings));
    // One more snapshot after the timing, just to report how many keys it returns.
    state.counters["keys"] = double(tavrin::controllerSettingsSnapshot(settings).size());
}

// Reads each key of the defaults table, present in the file or not, and then the camera mappings.
void BM_PlainReads(benchmark::State& state) {
    const QSettings settings(fileWith(int(state.range(0))), QSettings::IniFormat);
    const QStringList tableKeys = tavrin::controllerSettings::defaults().keys();
    for (auto _ : state) {
        for (const QString& key : tableKeys)
            benchmark::DoNotOptimize(settings.value(key));
        // The mapping keys are looked up by listing the whole file on each pass, and that listing
        // is part of the timed work.
        const QStringList keys = settings.allKeys();
        for (const QString& key : keys)
            if (key.startsWith(QLatin1String("audio/uvcMappings/")))
                benchmark::DoNotOptimize(settings.value(key));
    }
}

// As the controller calls it: the settings file opened for the one read.
void BM_OpenAndSnapshot(benchmark::State& state) {
    const QString& path = fileWith(int(state.range(0)));
    for (auto _ : state) {
        // Constructed and destroyed inside the loop, so both count towards the time.
        const QSettings settings(path, QSettings::IniFormat);
        benchmark::DoNotOptimize(tavrin::controllerSettingsSnapshot(settings));
    }
}

// The peer of BM_OpenAndSnapshot: the same reads as BM_PlainReads, with the file opened on each
// pass. The table's keys are fetched once, outside the timing.
void BM_OpenAndPlainReads(benchmark::State& state) {
    const QString& path = fileWith(int(state.range(0)));
    const QStringList tableKeys = tavrin::controllerSettings::defaults().keys();
    for (auto _ : state) {
        const QSettings settings(path, QSettings::IniFormat);
        for (const QString& key : tableKeys)
            benchmark::DoNotOptimize(settings.value(key));
        const QStringList keys = settings.allKeys();
        for (const QString& key : keys)
            if (key.startsWith(QLatin1String("audio/uvcMappings/")))
                benchmark::DoNotOptimize(settings.value(key));
    }
}

}  // namespace

// Comparing 0 with 64 shows what the mappings add, and comparing the first two benchmarks with the
// last two shows the cost of opening.
BENCHMARK(BM_Snapshot)->Arg(0)->Arg(64)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainReads)->Arg(0)->Arg(64)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenAndSnapshot)->Arg(0)->Arg(64)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenAndPlainReads)->Arg(0)->Arg(64)->Unit(benchmark::kMicrosecond);

// No application object is made; settings opened by path and format need no organisation or
// application name.
BENCHMARK_MAIN();
