/*
 * Keeps the DeckLink settings in the controller's INI file and in one process-wide record. Saving
 * writes the keys and, once the file has taken them, hands the same values to
 * applyDeckLinkSettings, which updates the record under its mutex and signals a changed output
 * configuration through atomic counters. State snapshots are copied out under that mutex, while
 * the input check reads the file again and not the record. The mutex is not recursive: a caller
 * must not hold it when applying settings or asking for the state, but must hold it for
 * dropPendingMedia.
 */
#include "outputs/decklink_settings.h"

#include "frame/controller_settings_location.h"
#include "outputs/decklink_addon.h"
#include "outputs/decklink_shared.h"

#include <QRegularExpression>
#include <QSettings>

#include <chrono>

namespace tavrin {

namespace {

// A missing key reads as "0". The conversion alone would accept " 5", so the digit pattern is
// checked too, and 4294967301, which the cast would cut down to 5, gives 0.
std::uint32_t modeValue(const QSettings& file, const char* key) {
    bool ok = false;
    const QString text = file.value(QLatin1String(key), QStringLiteral("0")).toString();
    const qulonglong value = text.toULongLong(&ok);
    // Only plain decimal numbers count; anything else is the automatic mode.
    static const QRegularExpression digits(QStringLiteral("^[0-9]+$"));
    if (!ok || value > 0xFFFFFFFFull || !digits.match(text).hasMatch())
        return 0;
    return std::uint32_t(value);
}

}  // namespace

// applyDeckLinkSettings relies on this to notice changes, so a new field has to be compared here
// as well; otherwise a change to it alone would be ignored.
bool DeckLinkSettings::operator==(const DeckLinkSettings& other) const {
    return inputEnabled == other.inputEnabled && outputEnabled == other.outputEnabled
           && outputChannel == other.outputChannel && outputMode == other.outputMode
           && inputMode == other.inputMode && compositeEnabled == other.compositeEnabled
           && fillEnabled == other.fillEnabled && keyEnabled == other.keyEnabled
           && premultipliedFill == other.premultipliedFill && fillChannel == other.fillChannel
           && keyChannel == other.keyChannel && fillMode == other.fillMode
           && keyMode == other.keyMode;
}

// With Fill and Key on and Composite off the result is 2 | 4 = 6.
std::uint32_t DeckLinkSettings::wantedOutputs() const {
    if (!outputEnabled)
        return 0;
    return (compositeEnabled ? 1u : 0u) | (fillEnabled ? 2u : 0u) | (keyEnabled ? 4u : 0u);
}

// The defaults given here repeat the initialisers of DeckLinkSettings, so an empty file yields the
// same values as a fresh object.
DeckLinkSettings savedDeckLinkSettings() {
    const QSettings file(controllerSettingsFilePath(), QSettings::IniFormat);
    DeckLinkSettings settings;
    settings.inputEnabled = file.value("deckLink/inputEnabled", true).toBool();
    settings.outputEnabled = file.value("deckLink/outputEnabled", false).toBool();
    settings.outputChannel = file.value("deckLink/outputChannel").toString();
    settings.outputMode = modeValue(file, "deckLink/outputMode");
    settings.inputMode = modeValue(file, "deckLink/inputMode");
    settings.compositeEnabled = file.value("deckLink/compositeEnabled", true).toBool();
    settings.fillEnabled = file.value("deckLink/fillEnabled", false).toBool();
    settings.keyEnabled = file.value("deckLink/keyEnabled", false).toBool();
    // Any text other than "premultiplied" counts as straight.
    settings.premultipliedFill =
        file.value("deckLink/fillFormat", QStringLiteral("straight")).toString()
        == QLatin1String("premultiplied");
    settings.fillChannel = file.value("deckLink/fillChannel").toString();
    settings.keyChannel = file.value("deckLink/keyChannel").toString();
    settings.fillMode = modeValue(file, "deckLink/fillMode");
    settings.keyMode = modeValue(file, "deckLink/keyMode");
    return settings;
}

void saveDeckLinkSettings(const DeckLinkSettings& settings) {
    {
        QSettings file(controllerSettingsFilePath(), QSettings::IniFormat);
        file.setValue("deckLink/inputEnabled", settings.inputEnabled);
        file.setValue("deckLink/outputEnabled", settings.outputEnabled);
        file.setValue("deckLink/outputChannel", settings.outputChannel);
        // Modes are stored as decimal text, the form modeValue accepts when reading.
        file.setValue("deckLink/outputMode", QString::number(settings.outputMode));
        file.setValue("deckLink/inputMode", QString::number(settings.inputMode));
        file.setValue("deckLink/compositeEnabled", settings.compositeEnabled);
        file.setValue("deckLink/fillEnabled", settings.fillEnabled);
        file.setValue("deckLink/keyEnabled", settings.keyEnabled);
        file.setValue("deckLink/fillFormat", settings.premultipliedFill
                                                 ? QStringLiteral("premultiplied")
                                                 : QStringLiteral("straight"));
        file.setValue("deckLink/fillChannel", settings.fillChannel);
        file.setValue("deckLink/keyChannel", settings.keyChannel);
        file.setValue("deckLink/fillMode", QString::number(settings.fillMode));
        file.setValue("deckLink/keyMode", QString::number(settings.keyMode));
        // The values are written out here so that status() can report a failed write; without it
        // an error could surface only after the settings had been applied.
        file.sync();
        // A file that did not take the keys leaves the running system as it was.
        if (file.status() != QSettings::NoError)
            return;
    }
    applyDeckLinkSettings(settings);
}

void applyDeckLinkSettings(const DeckLinkSettings& settings) {
    decklink::Shared& record = decklink::shared();
    std::lock_guard lock(record.mutex);
    if (settings == record.settings)
        return;
    // To tell whether an output field changed, the old settings are given the new input fields and
    // compared with the new ones. If only inputMode goes from 0 to 5, the copy equals the new
    // settings and the running outputs are left alone; a new outputMode still differs.
    DeckLinkSettings outputsOnly = record.settings;
    outputsOnly.inputEnabled = settings.inputEnabled;
    outputsOnly.inputMode = settings.inputMode;
    const bool outputChange = outputsOnly != settings;
    record.settings = settings;
    // An atomic copy of the switch, which can be read without taking the mutex.
    record.inputAllowed = settings.inputEnabled;
    if (outputChange) {
        // Frames rendered for the old configuration stop at once, before the restart.
        ++record.settingsGeneration;
        // Generation 0 means that no output accepts frames, so publishing pauses until a new
        // generation is set.
        record.outputGeneration = 0;
    }
}

// Returns a copy made under the mutex, so the caller can read it at leisure; it does not follow
// later changes.
DeckLinkState deckLinkState() {
    decklink::Shared& record = decklink::shared();
    std::lock_guard lock(record.mutex);
    return record.state;
}

// The checks run from left to right and stop at the first failure, so the settings file is read
// only when the add-on is installed. The parsed options serve only to validate the path and are
// then discarded.
bool deckLinkInputAllowed(const QString& path, QString* detail) {
    TavrinDeckLinkStreamOptions options{};
    if (deckLinkAddonInstalled() && savedDeckLinkSettings().inputEnabled
        && deckLinkSourceOptions(path, &options))
        return true;
    if (detail)
        *detail = QStringLiteral(
            "DeckLink input is disabled, unavailable or has an invalid channel identifier.");
    return false;
}

namespace decklink {

Shared::Shared() {
    // Every field off, 0 or empty except the two that are on by default.
    settings.inputEnabled = true;
    settings.compositeEnabled = true;
}

// The first call creates the record; C++ runs the initialiser of a local static once even when
// several threads arrive together.
Shared& shared() {
    // Never freed: detached runtime and capture threads use it until the process ends.
    static Shared* const record = new Shared;
    return *record;
}

// Steady time does not jump when the system clock is set, but only differences between two
// readings mean anything.
std::int64_t monotonicNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void dropPendingMedia(Shared& record) {
    record.pendingComposite.clear();
    record.pendingKeyable.clear();
    record.pendingWidth = 0;
    record.pendingHeight = 0;
    record.pendingGeneration = 0;
    record.pendingArrival = 0;
    record.pendingTime = 0;
    record.audioQueue.clear();
    // The byte total is kept apart from the queue, so it must be reset with it or the dropped
    // audio would still be counted.
    record.queuedAudioBytes = 0;
}

}  // namespace decklink

}  // namespace tavrin
