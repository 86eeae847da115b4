#pragma once

#include "documents/pdf_add_settings.h"
#include "playlist/playlist_types.h"

#include <QDialog>
#include <QString>

#include <optional>

class QAbstractButton;
class QButtonGroup;
class QCheckBox;
class QDialogButtonBox;
class QDoubleSpinBox;
class QGroupBox;
class QLabel;
class QRadioButton;

// Asks how long a PNG or JPEG still is shown; run modally by the caller.
class ImageAddDialog : public QDialog {
public:
    explicit ImageAddDialog(QWidget* parent = nullptr);
    ImageAddSettings settings() const;
    // At least the minimum width, and the height the wrapped texts need at that width.
    QSize sizeHint() const override;

protected:
    void changeEvent(QEvent* event) override;

private:
    void retranslateUi();

    QLabel* description_ = nullptr;
    QGroupBox* group_ = nullptr;
    QLabel* durationLabel_ = nullptr;
    QDoubleSpinBox* duration_ = nullptr;
    QCheckBox* remember_ = nullptr;
    QDialogButtonBox* buttons_ = nullptr;
};

// Asks how a document is added (native pages, converted video, PNG sequence) with its timing.
// Texts come from "<text prefix>.<key>", object names start with the object-name prefix.
class DocumentAddMethodDialog : public QDialog {
public:
    DocumentAddMethodDialog(const QString& textIdPrefix, const QString& objectNamePrefix,
                            const QString& unitWord, QWidget* parent = nullptr);
    DocumentAddMethodDialog(const QString& textIdPrefix, const QString& objectNamePrefix,
                            QWidget* parent = nullptr);
    // The timing values are returned even when their controls are disabled.
    PdfAddSettings documentSettings() const;
    // At least the minimum width, and the height the wrapped texts need at that width.
    QSize sizeHint() const override;

protected:
    void changeEvent(QEvent* event) override;

private:
    void retranslateUi();
    void updateConversionControls();
    QString translated(const QString& key) const;
    QString prefixedObjectName(const QString& name) const;

    QString textIdPrefix_;
    QString objectNamePrefix_;
    QString unitWord_;
    QLabel* description_ = nullptr;
    QGroupBox* methodGroup_ = nullptr;
    QButtonGroup* methods_ = nullptr;
    QRadioButton* native_ = nullptr;
    QRadioButton* video_ = nullptr;
    QRadioButton* png_ = nullptr;
    QLabel* nativeDescription_ = nullptr;
    QLabel* videoDescription_ = nullptr;
    QLabel* pngDescription_ = nullptr;
    QGroupBox* timingGroup_ = nullptr;
    QLabel* durationLabel_ = nullptr;
    QDoubleSpinBox* duration_ = nullptr;
    QCheckBox* crossDissolve_ = nullptr;
    QLabel* dissolveLabel_ = nullptr;
    QDoubleSpinBox* dissolve_ = nullptr;
    QCheckBox* remember_ = nullptr;
    QDialogButtonBox* buttons_ = nullptr;
};

// A file name ending in png, jpg or jpeg, in any letter case; the file need not exist.
bool isPngOrJpegImagePath(const QString& path);

// The playlist registration of an existing still image file; none for another kind of file, a
// duration below 1 ms or a playlist number below 1.
std::optional<PlaylistItemRegistration> makeImagePlaylistRegistration(const QString& path,
                                                                      qint64 displayDurationMs,
                                                                      int playlistNumber);
