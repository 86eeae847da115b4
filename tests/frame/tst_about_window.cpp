#include "common/tavrin_test.h"
#include "frame/about_window.h"
#include "frame/ui_language_manager.h"
#include "frame/ui_scale.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QUrl>

#include <memory>

using tavrin::AboutWindow;
using tavrin::UiLanguage;

namespace {

void createFile(const QString& path) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
}

}  // namespace

class TestAboutWindow : public QObject {
    Q_OBJECT

public Q_SLOTS:
    // The desktop's URL opener while a test stands in for it.
    void openUrl(const QUrl& url) { m_openedUrls.append(url); }

private:
    tavrin::UiLanguageManager m_languages{QCoreApplication::instance()};
    std::unique_ptr<AboutWindow> m_window;
    QList<QUrl> m_openedUrls;

    template <typename T>
    T* child(const char* name) const {
        return m_window->findChild<T*>(QLatin1String(name));
    }

private Q_SLOTS:
    void initTestCase() {
        QCoreApplication::setApplicationVersion(QStringLiteral("3.0.0-test"));
        QVERIFY(m_languages.setLanguage(UiLanguage::English));
    }

    void init() {
        m_openedUrls.clear();
        m_window = std::make_unique<AboutWindow>();
    }

    void cleanup() {
        m_window.reset();
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
        QVERIFY(m_languages.setLanguage(UiLanguage::English));
        tavrin::setUiScale(1.0);
    }

    void layout() {
        QCOMPARE(m_window->objectName(), QStringLiteral("aboutWindow"));
        QCOMPARE(m_window->windowTitle(), QStringLiteral("About Tavrin"));
        QVERIFY(!m_window->isModal());
        QCOMPARE(m_window->size(), QSize(700, 360));
        QCOMPARE(child<QLabel>("aboutProductName")->text(), QStringLiteral("Tavrin"));
        QCOMPARE(child<QLabel>("aboutProductName")->font().pointSize(), 34);
        QCOMPARE(child<QLabel>("aboutVersion")->text(), QStringLiteral("Version 3.0.0-test"));
        QCOMPARE(child<QLabel>("aboutIcon")->size(), QSize(180, 180));
        const char* links[][2] = {{"aboutLicenseLink", "License"},
                                  {"aboutNoticesLink", "Notices"},
                                  {"aboutWebsiteLink", "Official Website"}};
        for (const auto& [name, text] : links) {
            auto* button = child<QPushButton>(name);
            QVERIFY2(button, name);
            QCOMPARE(button->text(), QString::fromLatin1(text));
            QCOMPARE(button->property("aboutLink").toBool(), true);
            QCOMPARE(button->cursor().shape(), Qt::PointingHandCursor);
            QCOMPARE(button->minimumHeight(), 36);
        }
        QVERIFY(!child<QLabel>("aboutCopyright")->text().isEmpty());
        QVERIFY(child<QLabel>("aboutStatus")->isHidden());
        QVERIFY(child<QWidget>("aboutHero"));
        QVERIFY(child<QWidget>("aboutFooter"));
    }

    void minimumSizeUnderEveryScale_data() {
        QTest::addColumn<double>("scale");
        QTest::newRow("0.5") << 0.5;
        QTest::newRow("1") << 1.0;
        QTest::newRow("2") << 2.0;
    }

    void minimumSizeUnderEveryScale() {
        QFETCH(double, scale);
        tavrin::setUiScale(scale);
        AboutWindow window;
        window.show();
        window.resize(100, 100);
        QCOMPARE(window.size(), QSize(600, 320));
        window.resize(650, 330);
        QCOMPARE(window.size(), QSize(650, 330));
    }

    void documentPath_data() {
        QTest::addColumn<QString>("tree");  // files to create below the scratch root
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("expected");
        QTest::newRow("installation resources") << "inst/share/tavrin/LICENSE/README.html"
                                                << "inst/bin"
                                                << "inst/share/tavrin/LICENSE/README.html";
        QTest::newRow("resources win over the program folder")
            << "both/share/tavrin/LICENSE/README.html,both/bin/LICENSE/README.html"
            << "both/bin"
            << "both/share/tavrin/LICENSE/README.html";
        QTest::newRow("beside the program") << "dev/tests/LICENSE/README.html"
                                            << "dev/tests"
                                            << "dev/tests/LICENSE/README.html";
        QTest::newRow("nowhere: beside the program") << ""
                                                     << "none/bin"
                                                     << "none/bin/LICENSE/README.html";
        QTest::newRow("dotted program path") << "dots/share/tavrin/LICENSE/README.html"
                                             << "dots/x/../bin"
                                             << "dots/share/tavrin/LICENSE/README.html";
    }

    void documentPath() {
        QFETCH(QString, tree);
        QFETCH(QString, program);
        QFETCH(QString, expected);
        const QString root = tavrin::test::scratchDirectory() + QStringLiteral("/about/");
        for (const QString& file : tree.split(QLatin1Char(','), Qt::SkipEmptyParts))
            createFile(root + file);
        QDir().mkpath(root + QStringLiteral("dots/x"));
        const QString path =
            tavrin::aboutDocumentPath(QStringLiteral("README.html"), root + program);
        QCOMPARE(path, root + expected);
        QVERIFY(!path.contains(QLatin1String("/../")));
    }

    void shippedDocumentsAreFound_data() {
        QTest::addColumn<QString>("document");
        QTest::newRow("licence") << "README.html";
        QTest::newRow("notices") << "THIRD-PARTY-NOTICES.md";
    }

    void shippedDocumentsAreFound() {
        QFETCH(QString, document);
        // The controller of the build tree finds the copies in its resources folder.
        const QString path =
            tavrin::aboutDocumentPath(document, tavrin::test::buildRoot() + QStringLiteral("/bin"));
        QCOMPARE(path,
                 tavrin::test::buildRoot() + QStringLiteral("/share/tavrin/LICENSE/") + document);
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(file.size() > 0);
    }

    void missingDocumentShowsFailure_data() {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("document");
        QTest::newRow("licence") << "aboutLicenseLink"
                                 << "README.html";
        QTest::newRow("notices") << "aboutNoticesLink"
                                 << "THIRD-PARTY-NOTICES.md";
    }

    void missingDocumentShowsFailure() {
        QFETCH(QString, button);
        QFETCH(QString, document);
        // The test program's folder has no LICENSE folder, nor does its installation.
        m_window->show();
        child<QPushButton>(qPrintable(button))->click();
        auto* status = child<QLabel>("aboutStatus");
        QVERIFY(status->isVisible());
        QCOMPARE(status->text(), QStringLiteral("Could not open: %1/LICENSE/%2")
                                     .arg(QCoreApplication::applicationDirPath(), document));
    }

    void successfulOpenHidesStatus() {
        m_window->show();
        child<QPushButton>("aboutNoticesLink")->click();
        auto* status = child<QLabel>("aboutStatus");
        QVERIFY(status->isVisible());

        QDesktopServices::setUrlHandler(QStringLiteral("https"), this, "openUrl");
        child<QPushButton>("aboutWebsiteLink")->click();
        QCOMPARE(m_openedUrls, QList<QUrl>{QUrl(QString::fromLatin1(AboutWindow::kWebsiteUrl))});
        QVERIFY(m_openedUrls.at(0).scheme() == QLatin1String("https"));
        QCOMPARE(m_openedUrls.at(0).path(), QStringLiteral("/tavrin/"));
        QVERIFY(!status->isVisible());
    }

    void languageChangeRetitles() {
        m_window->show();
        child<QPushButton>("aboutLicenseLink")->click();
        const QString status = child<QLabel>("aboutStatus")->text();
        const QString copyright = child<QLabel>("aboutCopyright")->text();

        QVERIFY(m_languages.setLanguage(UiLanguage::Japanese));
        m_window->retranslate();
        QCOMPARE(m_window->windowTitle(), QStringLiteral("Tavrin について"));
        QCOMPARE(child<QLabel>("aboutVersion")->text(), QStringLiteral("バージョン 3.0.0-test"));
        QCOMPARE(child<QPushButton>("aboutLicenseLink")->text(), QStringLiteral("ライセンス"));
        QCOMPARE(child<QPushButton>("aboutNoticesLink")->text(), QStringLiteral("注意事項"));
        QCOMPARE(child<QPushButton>("aboutWebsiteLink")->text(),
                 QStringLiteral("公式ウェブサイト"));
        QCOMPARE(child<QLabel>("aboutProductName")->text(), QStringLiteral("Tavrin"));
        QCOMPARE(child<QLabel>("aboutCopyright")->text(), copyright);
        QCOMPARE(child<QLabel>("aboutStatus")->text(), status);
        QVERIFY(child<QLabel>("aboutStatus")->isVisible());
    }
};

TAVRIN_TEST(TestAboutWindow)
#include "tst_about_window.moc"
