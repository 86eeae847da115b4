#include "settings/settings_style_sheet.h"

#include "frame/ui_scale.h"

#include <QDebug>
#include <QFile>

namespace tavrin {

QString settingsStyleSheet(const QString& objectName) {
    QFile file(QStringLiteral(":/tavrin/apps/desktop/settings.qss"));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        qWarning().noquote() << "Cannot load settings stylesheet:" << file.errorString();
        return QString();
    }
    QString sheet = QString::fromUtf8(file.readAll());
    sheet.replace(QStringLiteral("QDialog#controllerSettingsDialog"),
                  QStringLiteral("QDialog#") + objectName);
    // Lengths are written for a UI scale of 1.
    return scaledStyleSheet(sheet, uiScale());
}

}  // namespace tavrin
