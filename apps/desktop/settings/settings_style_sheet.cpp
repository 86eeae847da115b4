/*
 * Loads a style sheet resource, retargets and scales it, and applies it with a matching palette so
 * that a dialog has its own fixed look.
 */
#include "settings/settings_style_sheet.h"

#include "frame/controller_skin.h"
#include "frame/ui_scale.h"

#include <QApplication>
#include <QDebug>
#include <QFile>
#include <QWidget>

namespace tavrin {

QString settingsStyleSheet(const QString& objectName) {
    QFile file(QStringLiteral(":/tavrin/apps/desktop/settings.qss"));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        qWarning().noquote() << "Cannot load settings stylesheet:" << file.errorString();
        return QString();
    }
    QString sheet = QString::fromUtf8(file.readAll());
    // The object name must match the dialog's exactly, or the rules under this selector do not
    // apply to it.
    sheet.replace(QStringLiteral("QDialog#controllerSettingsDialog"),
                  QStringLiteral("QDialog#") + objectName);
    // Lengths are written for a UI scale of 1.
    return scaledStyleSheet(sheet, uiScale());
}

void styleLikeTheSettings(QWidget* dialog) {
    dialog->setAttribute(Qt::WA_StyledBackground);
    if (auto* application = qobject_cast<QApplication*>(QCoreApplication::instance()))
        dialog->setPalette(controllerSkinPalette(*application, ControllerSkinPalette::Classic));
    // If the resource could not be read, this sets an empty sheet, leaving the dialog with just
    // the palette and background attribute.
    dialog->setStyleSheet(settingsStyleSheet(dialog->objectName()));
}

}  // namespace tavrin
