#pragma once

// The program's file dialogs. Where Qt's own dialog is used (no desktop dialog is offered), it
// takes the look of the program's dialogs whatever skin is applied: the classic palette, tool
// buttons that show their icons whole on a light key, and detail columns as wide as what they
// show. The functions answer as QFileDialog's static functions of the same names do: an empty
// result when the operator cancelled.

#include <QString>
#include <QStringList>

class QFileDialog;
class QWidget;

namespace tavrin {

QString getOpenFileName(QWidget* parent, const QString& caption, const QString& directory,
                        const QString& filter);
QStringList getOpenFileNames(QWidget* parent, const QString& caption, const QString& directory,
                             const QString& filter);
QString getSaveFileName(QWidget* parent, const QString& caption, const QString& directory,
                        const QString& filter);
QString getExistingDirectory(QWidget* parent, const QString& caption, const QString& directory);

// What the functions above do to their dialog, for a caller that sets the dialog up itself.
void prepareFileDialog(QFileDialog& dialog);

}  // namespace tavrin
