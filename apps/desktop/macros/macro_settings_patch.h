#pragma once

#include <QJsonObject>
#include <QString>

#include <optional>

struct PlaylistItemSettings;

namespace tavrin::macros {

// The id of an item id string in canonical decimal form (no sign, no leading zero, no blank);
// empty for any other text. "0" reads as 0.
std::optional<quint64> canonicalItemId(const QString& text);

// Applies every key of a settings patch to `settings` in key order, without the final
// consistency checks; false with the first rejected key's message.
bool applyPatchKeys(const QJsonObject& patch, PlaylistItemSettings& settings, QString* error);

}  // namespace tavrin::macros
