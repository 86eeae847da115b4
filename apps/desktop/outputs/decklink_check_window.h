#pragma once

#include <QJsonObject>
#include <QString>
#include <QUrl>

class QWidget;

// The DeckLink operation report: the operator's observations of seven hardware checks next to a
// snapshot of the software's own DeckLink status, saved as JSON or prepared as an e-mail. Nothing
// here changes a DeckLink setting or output. GUI thread only.

namespace tavrin {

// The software status without names, paths or error texts: only counts, modes and flags.
QJsonObject deckLinkCheckSnapshot();

// "mailto:" the support address with the results in the body, naming the file to attach.
QUrl deckLinkCheckReportMailUrl(const QJsonObject& report, const QString& savedPath);

// Shows the report window below `parent` again when there is one, else opens a new one.
void showDeckLinkCheckWindow(QWidget* parent);

}  // namespace tavrin
