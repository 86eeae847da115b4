#include "frame/file_dialogs.h"

#include "frame/controller_skin.h"

#include <QApplication>
#include <QFileDialog>
#include <QHeaderView>
#include <QTreeView>

namespace tavrin {
namespace {

// The skins pad their keys for text; the dialog's small tool buttons carry only an icon, which
// that padding squeezes to a dot, and whose dark glyph would vanish on a dark key.
const char kFileDialogStyleSheet[] =
    "QFileDialog QToolButton {"
    "  background: #D9D9D9; border: 1px solid #555555; border-radius: 4px; padding: 2px;"
    "}"
    "QFileDialog QToolButton:hover { background: #EDEDED; }"
    "QFileDialog QToolButton:pressed, QFileDialog QToolButton:checked {"
    "  background: #A6A6A6;"
    "}"
    "QFileDialog QToolButton:disabled { background: #6E6E6E; }";

QString selectedFile(QFileDialog& dialog) {
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return QString();
    return dialog.selectedFiles().constFirst();
}

}  // namespace

void prepareFileDialog(QFileDialog& dialog) {
    dialog.setStyleSheet(QString::fromLatin1(kFileDialogStyleSheet));
    dialog.setPalette(controllerSkinPalette(*qApp, ControllerSkinPalette::Classic));
    // Size, type and date are short: each column as wide as its longest entry, the name takes
    // the rest.
    if (auto* details = dialog.findChild<QTreeView*>(QStringLiteral("treeView"))) {
        QHeaderView* header = details->header();
        header->setStretchLastSection(false);
        header->setSectionResizeMode(QHeaderView::ResizeToContents);
        header->setSectionResizeMode(0, QHeaderView::Stretch);
    }
}

QString getOpenFileName(QWidget* parent, const QString& caption, const QString& directory,
                        const QString& filter) {
    QFileDialog dialog(parent, caption, directory, filter);
    dialog.setFileMode(QFileDialog::ExistingFile);
    prepareFileDialog(dialog);
    return selectedFile(dialog);
}

QStringList getOpenFileNames(QWidget* parent, const QString& caption, const QString& directory,
                             const QString& filter) {
    QFileDialog dialog(parent, caption, directory, filter);
    dialog.setFileMode(QFileDialog::ExistingFiles);
    prepareFileDialog(dialog);
    if (dialog.exec() != QDialog::Accepted)
        return {};
    return dialog.selectedFiles();
}

QString getSaveFileName(QWidget* parent, const QString& caption, const QString& directory,
                        const QString& filter) {
    QFileDialog dialog(parent, caption, directory, filter);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    prepareFileDialog(dialog);
    return selectedFile(dialog);
}

QString getExistingDirectory(QWidget* parent, const QString& caption, const QString& directory) {
    QFileDialog dialog(parent, caption, directory);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly);
    prepareFileDialog(dialog);
    return selectedFile(dialog);
}

}  // namespace tavrin
