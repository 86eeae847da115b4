#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

#include "macros/macro_definition.h"

struct PlaylistItemSettings;

// The macro list that travels with a playlist document: its JSON form, its checks and the
// settings patch of item-settings steps. Static functions that touch no shared state; safe on
// the document reader's worker thread.
class MacroDocumentIo {
public:
    // Structure and ranges of the list; the first problem as one English sentence.
    static bool validateDefinitions(const QList<MacroDefinition>& macros, QString* error = nullptr);

    // Every target problem of the enabled steps against one document and its item ids.
    static QStringList referenceErrors(const QList<MacroDefinition>& macros,
                                       const QString& documentId, const QSet<quint64>& itemIds);

    // The array stored as the playlist document's "macros"; empty when there are no macros.
    static QJsonArray toJson(const QList<MacroDefinition>& macros);

    // Reads the "macros" value; an undefined value (no member) gives an empty list.
    static std::optional<QList<MacroDefinition>> fromJson(const QJsonValue& value,
                                                          QString* error = nullptr);

    // Applies a settings patch to `base` and checks the result; `out` is written only on
    // success.
    static bool applySettingsPatch(const PlaylistItemSettings& base, const QJsonObject& patch,
                                   PlaylistItemSettings* out, QString* error = nullptr);
};
