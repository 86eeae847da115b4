#pragma once

#include <QString>
#include <QWidget>

class QLabel;
class QLineEdit;
class QPushButton;

// Where the controller puts the media it makes itself, and the page that lets the operator
// choose other directories ("files/stillCaptureDirectory", "files/documentConversionDirectory").

namespace tavrin {

// <documents>/<profile>/Generated; empty when the system knows no documents folder.
QString defaultGeneratedMediaDirectory();
// <generated media>/StillCapture; empty when that is empty.
QString defaultStillCaptureDirectory();

class FileManagementSettingsPage : public QWidget {
    Q_OBJECT

public:
    explicit FileManagementSettingsPage(QWidget* parent = nullptr);

    void reload();
    // Validates and stores row 0 (still captures) or row 1 (document conversion).
    void save(int row);
    void retranslate();

protected:
    void changeEvent(QEvent* event) override;

private:
    void browse(int row);

    struct Row {
        QString key;
        const char* labelId = nullptr;
        QLabel* label = nullptr;
        QLineEdit* edit = nullptr;
        QPushButton* browse = nullptr;
    };
    Row m_rows[2];
    QLabel* m_title = nullptr;
    QLabel* m_description = nullptr;
    QLabel* m_status = nullptr;
};

}  // namespace tavrin
