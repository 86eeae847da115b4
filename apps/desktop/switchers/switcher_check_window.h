#pragma once

#include <QJsonObject>
#include <QString>
#include <QUrl>

class QWidget;

// The "Operation Check" window: the operator starts and stops the switcher controller's check
// record, answers the five checks, and saves or mails the report. GUI thread only.

namespace tavrin {

class SwitcherController;
class UiLanguageManager;

// Nothing without a controller. One window per parent: a window already below `parent` is shown
// again; a null parent always gets a new window.
void showSwitcherCheckWindow(SwitcherController* controller, UiLanguageManager* languageManager,
                             QWidget* parent);

// "mailto:" the support address with the report's summary as subject and body (never the
// operator comment), naming the file to attach.
QUrl switcherCheckReportMailUrl(const QJsonObject& report, const QString& reportPath);

}  // namespace tavrin
