#pragma once

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include "macros/macro_definition.h"

// Checks of the macro list that travels with a playlist document. Static functions that touch
// no shared state; safe on the document reader's worker thread.
class MacroDocumentIo {
public:
    // Structure and ranges of the list; the first problem as one English sentence.
    static bool validateDefinitions(const QList<MacroDefinition>& macros, QString* error = nullptr);

    // Every target problem of the enabled steps against one document and its item ids.
    static QStringList referenceErrors(const QList<MacroDefinition>& macros,
                                       const QString& documentId, const QSet<quint64>& itemIds);
};
