#pragma once

#include <QJsonObject>
#include <QString>

class PlaylistModel;
struct PlaylistItemSettings;

namespace tavrin::macros {

// The texts a refused item-settings change carries: the runtime texts when a step runs or the
// editor applies a patch, the numbered texts ("#<step>: ...") when a macro is checked before it
// starts.
enum class AdmissionTexts { Runtime, Preflight };

// "Item settings are locked" unless the model lets the item's settings change.
bool admitItemSettingsUnlocked(const PlaylistModel& model, quint64 itemId, AdmissionTexts texts,
                               int stepNumber, QString* error);

// Whether a macro may apply `patch` on `base` to the item `itemId`: settings not locked (only
// with `checkLock`), the patch applies, IN and OUT stay put while the item's edit points are
// locked, a GOTO target names an existing item and IN/OUT lie within the known media duration.
// On success the patched settings go to `patched` (when given).
bool admitItemSettingsChange(const PlaylistModel& model, quint64 itemId,
                             const PlaylistItemSettings& base, const QJsonObject& patch,
                             AdmissionTexts texts, int stepNumber, bool checkLock,
                             PlaylistItemSettings* patched, QString* error);

}  // namespace tavrin::macros
