/*
 * Builds a non-modal dialog whose links open local licence documents or a web page through the
 * desktop. The constructor lays out an upper panel and a footer, wires the links and ends by
 * having the translatable texts filled in. A click on a document link resolves the file name to a
 * path, checks that the file exists and hands it to the desktop; the web link goes to the desktop
 * directly. Both routes end in the same status line, which a success hides and a failure fills
 * with the target that could not be opened.
 */
#include "frame/about_window.h"

#include "frame/ui_text.h"
#include "shared/installation_layout.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

namespace tavrin {
namespace {

const char kCopyright[] = "Copyright © 2026 The Tavrin developers";

// Returns a button without text; retranslate() supplies it. The object name differs per button,
// while the `aboutLink` property is common to them, so they can be selected singly or as a group.
QPushButton* linkButton(const char* objectName, QWidget* parent) {
    auto* button = new QPushButton(parent);
    button->setObjectName(QLatin1String(objectName));
    button->setProperty("aboutLink", true);
    button->setCursor(Qt::PointingHandCursor);
    button->setMinimumHeight(36);
    return button;
}

}  // namespace

// Only the resources path is tested for existence. With `programDirectory` "/opt/app" and no such
// file in the resources, "README.html" gives "/opt/app/LICENSE/README.html" whether or not that
// file exists, so callers must check the result.
QString aboutDocumentPath(const QString& fileName, const QString& programDirectory) {
    const QString directory =
        programDirectory.isEmpty() ? QCoreApplication::applicationDirPath() : programDirectory;
    const QString besideProgram = directory + QStringLiteral("/LICENSE/") + fileName;
    const QString inResources = installationFolder(InstallationFolder::Resources, directory)
                                + QStringLiteral("/LICENSE/") + fileName;
    if (QFileInfo::exists(inResources))
        return QDir::cleanPath(inResources);
    return besideProgram;
}

AboutWindow::AboutWindow(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("aboutWindow"));
    setAttribute(Qt::WA_StyledBackground, true);
    setModal(false);
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    setMinimumSize(600, 320);
    resize(700, 360);

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    auto* body = new QVBoxLayout;
    body->setContentsMargins(16, 16, 16, 18);
    // Stretch 1 here against 0 for the footer gives extra window height to the body.
    root->addLayout(body, 1);

    auto* hero = new QWidget(this);
    hero->setObjectName(QStringLiteral("aboutHero"));
    hero->setAttribute(Qt::WA_StyledBackground, true);
    auto* heroLayout = new QHBoxLayout(hero);
    heroLayout->setContentsMargins(26, 20, 26, 20);
    heroLayout->setSpacing(32);
    body->addWidget(hero);

    auto* icon = new QLabel(hero);
    icon->setObjectName(QStringLiteral("aboutIcon"));
    icon->setFixedSize(180, 180);
    icon->setAlignment(Qt::AlignCenter);
    // QIcon may return a pixmap smaller than asked for but does not enlarge one; the fixed label
    // size keeps the text column in place either way.
    icon->setPixmap(QApplication::windowIcon().pixmap(180, 180));
    heroLayout->addWidget(icon);

    auto* textColumn = new QVBoxLayout;
    textColumn->setSpacing(14);
    heroLayout->addLayout(textColumn, 1);
    auto* productName = new QLabel(QStringLiteral("Tavrin"), hero);
    productName->setObjectName(QStringLiteral("aboutProductName"));
    QFont nameFont = productName->font();
    nameFont.setPointSize(34);
    nameFont.setWeight(QFont::Bold);
    productName->setFont(nameFont);
    m_version = new QLabel(hero);
    m_version->setObjectName(QStringLiteral("aboutVersion"));
    m_version->setTextInteractionFlags(Qt::TextSelectableByMouse);
    textColumn->addStretch(1);
    textColumn->addWidget(productName);
    textColumn->addWidget(m_version);
    textColumn->addStretch(1);

    auto* footer = new QWidget(this);
    footer->setObjectName(QStringLiteral("aboutFooter"));
    footer->setAttribute(Qt::WA_StyledBackground, true);
    auto* footerLayout = new QVBoxLayout(footer);
    footerLayout->setContentsMargins(32, 13, 32, 16);
    footerLayout->setSpacing(5);
    root->addWidget(footer, 0);

    auto* links = new QHBoxLayout;
    links->setSpacing(28);
    m_licenseLink = linkButton("aboutLicenseLink", footer);
    m_noticesLink = linkButton("aboutNoticesLink", footer);
    m_websiteLink = linkButton("aboutWebsiteLink", footer);
    links->addStretch(1);
    links->addWidget(m_licenseLink);
    links->addWidget(m_noticesLink);
    links->addWidget(m_websiteLink);
    links->addStretch(1);
    footerLayout->addLayout(links);

    auto* copyright = new QLabel(QString::fromUtf8(kCopyright), footer);
    copyright->setObjectName(QStringLiteral("aboutCopyright"));
    copyright->setAlignment(Qt::AlignCenter);
    footerLayout->addWidget(copyright);

    m_status = new QLabel(footer);
    m_status->setObjectName(QStringLiteral("aboutStatus"));
    m_status->setAlignment(Qt::AlignCenter);
    m_status->setWordWrap(true);
    // A hidden widget takes no room in the layout, so the footer grows only once a failure is
    // shown.
    m_status->hide();
    footerLayout->addWidget(m_status);

    connect(m_licenseLink, &QPushButton::clicked, this,
            [this] { openLocalDocument(QStringLiteral("README.html")); });
    connect(m_noticesLink, &QPushButton::clicked, this,
            [this] { openLocalDocument(QStringLiteral("THIRD-PARTY-NOTICES.md")); });
    connect(m_websiteLink, &QPushButton::clicked, this, [this] { openWebsite(); });
    // Has to come after the version label and the link buttons are created, because it
    // dereferences them.
    retranslate();
}

AboutWindow::~AboutWindow() = default;

void AboutWindow::retranslate() {
    setWindowTitle(uiText("menu.help.about"));
    // The translated text needs a place marker such as %1 for the version to appear.
    m_version->setText(uiText("about.version").arg(QCoreApplication::applicationVersion()));
    m_licenseLink->setText(uiText("about.license"));
    m_noticesLink->setText(uiText("about.notices"));
    m_websiteLink->setText(uiText("about.website"));
}

void AboutWindow::openLocalDocument(const QString& fileName) {
    const QString path = aboutDocumentPath(fileName);
    // The existence check comes first because openUrl() returning true means only that the desktop
    // accepted the request, not that the document opened.
    if (QFileInfo::exists(path) && QDesktopServices::openUrl(QUrl::fromLocalFile(path)))
        m_status->hide();
    else
        showOpenFailure(path);
}

void AboutWindow::openWebsite() {
    const QUrl address(QString::fromLatin1(kWebsiteUrl));
    if (QDesktopServices::openUrl(address))
        m_status->hide();
    else
        showOpenFailure(address.toString());
}

// Shows the line hidden at construction; it stays until a later open succeeds, and another failure
// replaces its text.
void AboutWindow::showOpenFailure(const QString& target) {
    m_status->setText(uiText("about.open_failed").arg(target));
    m_status->show();
}

}  // namespace tavrin
