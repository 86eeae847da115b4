/*
 * Builds a settings page with two directory rows and keeps them in step with the controller's INI
 * file. The constructor creates the widgets, reload() fills them from the file and retranslate()
 * supplies the texts. Both ways of changing a directory, finishing an edit and picking a folder in
 * the dialog, end in save(), which checks the path, writes it and reports in the status label.
 * Paths are stored with forward slashes and converted to native separators for display.
 */
#include "settings/file_management_settings.h"

#include "frame/controller_settings_location.h"
#include "frame/file_dialogs.h"
#include "frame/ui_scale.h"
#include "frame/ui_text.h"
#include "settings/settings_style.h"
#include "shared/product_identity.h"

#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QStandardPaths>
#include <QVBoxLayout>

namespace tavrin {

// Only composes the path text; the directory is not created here. The result uses forward slashes,
// so callers that display it convert the separators.
QString defaultGeneratedMediaDirectory() {
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    // Without this check the result would start with a slash followed by the profile, an absolute
    // path at the root of the drive.
    if (documents.isEmpty())
        return QString();
    const QString profile = profileWord(QCoreApplication::applicationDirPath());
    return documents + QLatin1Char('/') + profile + QStringLiteral("/Generated");
}

QString defaultStillCaptureDirectory() {
    const QString generated = defaultGeneratedMediaDirectory();
    return generated.isEmpty() ? QString() : generated + QStringLiteral("/StillCapture");
}

FileManagementSettingsPage::FileManagementSettingsPage(QWidget* parent) : QWidget(parent) {
    const SettingsPageHeader header = beginSettingsPage(this, "fileManagementSettingsPage");
    QVBoxLayout* layout = header.layout;
    m_title = header.title;
    m_description = header.description;

    // The row number is the contract between this table, the signal handlers and save(): 0 is
    // still captures, 1 is document conversion. The label id is kept in the row so that
    // retranslate() can look the text up again.
    m_rows[0].key = QStringLiteral("files/stillCaptureDirectory");
    m_rows[0].labelId = "settings.files.still";
    m_rows[1].key = QStringLiteral("files/documentConversionDirectory");
    m_rows[1].labelId = "settings.files.documents";
    for (int index = 0; index < 2; ++index) {
        Row& row = m_rows[index];
        row.label = new QLabel(this);
        row.label->setWordWrap(true);
        layout->addWidget(row.label);
        auto* line = new QHBoxLayout;
        row.edit = new QLineEdit(this);
        row.edit->setObjectName(index == 0 ? QStringLiteral("stillCaptureDirectory")
                                           : QStringLiteral("documentConversionDirectory"));
        row.label->setBuddy(row.edit);
        row.browse = new QPushButton(this);
        line->addWidget(row.edit, 1);
        line->addWidget(row.browse);
        layout->addLayout(line);
        layout->addSpacing(scalePx(12));
        // The index is captured by value, because the loop variable is gone by the time the signal
        // arrives.
        connect(row.edit, &QLineEdit::editingFinished, this, [this, index] { save(index); });
        connect(row.browse, &QPushButton::clicked, this, [this, index] { browse(index); });
    }
    m_status = new QLabel(this);
    m_status->setObjectName(QStringLiteral("fileManagementStatusLabel"));
    m_status->setWordWrap(true);
    layout->addWidget(m_status);
    layout->addStretch();

    reload();
    retranslate();
}

// An unset or empty value leaves the field blank, and the placeholder then shows the default
// directory. setText() does not emit editingFinished, so filling the fields does not write them
// back.
void FileManagementSettingsPage::reload() {
    const QSettings settings(controllerSettingsFilePath(), QSettings::IniFormat);
    for (Row& row : m_rows)
        row.edit->setText(QDir::toNativeSeparators(settings.value(row.key).toString()));
    m_rows[0].edit->setPlaceholderText(QDir::toNativeSeparators(defaultStillCaptureDirectory()));
    m_rows[1].edit->setPlaceholderText(QDir::toNativeSeparators(defaultGeneratedMediaDirectory()));
}

// An empty field skips the checks and is stored as an empty string. A rejected path returns before
// the file is opened, so the stored value stays and the typed text remains for correction.
void FileManagementSettingsPage::save(int index) {
    if (index < 0 || index > 1)
        return;
    Row& row = m_rows[index];
    QString path = QDir::fromNativeSeparators(row.edit->text().trimmed());
    if (!path.isEmpty()) {
        if (QDir::isRelativePath(path) || path.contains(QChar(0))) {
            m_status->setText(uiText("settings.files.absolute_path"));
            return;
        }
        // Normalises the path before storing: " /media//stills/../out/ " is trimmed first and
        // becomes "/media/out" here.
        path = QDir::cleanPath(path);
    }
    QSettings settings(controllerSettingsFilePath(), QSettings::IniFormat);
    // The old state is read before the write, with presence and value kept apart, so that a failed
    // write can put back either the old value or the absence of the key.
    const bool existed = settings.contains(row.key);
    const QVariant previous = settings.value(row.key);
    settings.setValue(row.key, path);
    // setValue() only changes the values in memory; status() can report a write error only after
    // the flush.
    settings.sync();
    if (settings.status() != QSettings::NoError) {
        if (existed)
            settings.setValue(row.key, previous);
        else
            settings.remove(row.key);
        settings.sync();
        m_status->setText(settingsWriteFailedText(uiText("settings.files.save_failed")));
        return;
    }
    row.edit->setText(QDir::toNativeSeparators(path));
    m_status->setText(uiText("settings.files.saved"));
}

void FileManagementSettingsPage::browse(int index) {
    Row& row = m_rows[index];
    // With a blank field the dialog starts in the default directory shown as the placeholder. A
    // cancelled dialog returns an empty string and changes nothing.
    const QString start =
        row.edit->text().isEmpty() ? row.edit->placeholderText() : row.edit->text();
    const QString chosen = tavrin::getExistingDirectory(this, row.label->text(), start);
    if (chosen.isEmpty())
        return;
    row.edit->setText(QDir::toNativeSeparators(chosen));
    save(index);
}

void FileManagementSettingsPage::retranslate() {
    m_title->setText(uiText("settings.files.title"));
    m_description->setText(uiText("settings.files.description"));
    for (Row& row : m_rows) {
        row.label->setText(uiText(row.labelId));
        row.edit->setAccessibleName(row.label->text());
        row.browse->setText(uiText("settings.files.browse"));
        row.browse->setAccessibleName(row.label->text() + QStringLiteral(" — ")
                                      + row.browse->text());
    }
    // The last message was fetched in the previous language, so it is dropped rather than left
    // untranslated.
    m_status->clear();
}

void FileManagementSettingsPage::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::LanguageChange)
        retranslate();
}

}  // namespace tavrin
