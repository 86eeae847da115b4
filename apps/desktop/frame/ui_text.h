#pragma once

#include <QString>
#include <QStringList>

// Every label, message, tooltip and accessible name of the controller is named by a text id (a
// dotted path such as "about.license") and looked up in the catalogue of the current UI language
// when it is shown.

namespace tavrin {

// The id's text in the installed catalogue; the id itself when no installed catalogue holds it.
// Callers pass the default count: no text has plural forms.
QString uiText(const char* id, int n = -1);

// Every id of the catalogue, each once. No caller may rely on the order.
QStringList knownUiTextIds();

}  // namespace tavrin
