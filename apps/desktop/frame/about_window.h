#pragma once

#include <QDialog>
#include <QString>

class QLabel;
class QPushButton;

namespace tavrin {

// Where the About window looks for a document of the installation's "LICENSE" folder: in the
// installation's resources when it is there, else beside the program (a development tree).
// An empty `programDirectory` stands for the running program's directory.
QString aboutDocumentPath(const QString& fileName, const QString& programDirectory = QString());

// The controller's About window: icon, product name, version, links to the licence overview, the
// third-party notices and the product's web page, and a status line shown only after a failed
// open. Its owner keeps it and calls retranslate() before each showing and after a language
// change. GUI thread.
class AboutWindow : public QDialog {
    Q_OBJECT

public:
    static constexpr char kWebsiteUrl[] = "https://www.tavrin.example/tavrin/";

    explicit AboutWindow(QWidget* parent = nullptr);
    ~AboutWindow() override;

    void retranslate();

    // Opens a document of the "LICENSE" folder with the desktop's default application.
    void openLocalDocument(const QString& fileName);

private:
    void openWebsite();
    void showOpenFailure(const QString& target);

    QLabel* m_version = nullptr;
    QLabel* m_status = nullptr;
    QPushButton* m_licenseLink = nullptr;
    QPushButton* m_noticesLink = nullptr;
    QPushButton* m_websiteLink = nullptr;
};

}  // namespace tavrin
