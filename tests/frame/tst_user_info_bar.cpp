/*
 * Checks how UserInfoBar renders what a UserInfoCenter announces, and how link clicks on the bar
 * travel back to the centre. A typical test builds a centre, a bar attached to it and a BarLabels
 * view of the bar's labels, calls a show method on the centre and reads the labels, tooltip,
 * accessible texts and severity property. For the way back it activates a link on the message
 * label and reads what recordAnswers() collected from the centre's signals. The expected words are
 * English, so cleanup() returns the shared language manager to English after a test has switched
 * it.
 */
#include "common/tavrin_test.h"
#include "frame/localized_text.h"
#include "frame/ui_language_manager.h"
#include "frame/ui_scale.h"
#include "frame/user_info_bar.h"
#include "frame/user_info_center.h"

#include <QCoreApplication>
#include <QLabel>
#include <QLayout>
#include <QSignalSpy>
#include <QTextDocument>

#include <memory>

using tavrin::LocalizedText;
using tavrin::UiLanguage;
using tavrin::UiLanguageManager;

namespace {

const QString kQuestionEnglish = QStringLiteral(
    "PFL audio will be sent to the on-air output. Are you sure you want to play it?");

// What the operator reads in a label or a tooltip, whichever way Qt decides to render it
// (a non-breaking space reads as a blank).
QString renderedText(const QString& text, bool richText) {
    if (!richText)
        return text;
    // Parsing the HTML resolves entities and drops tags; toPlainText() then turns non-breaking
    // spaces into ordinary ones. The separator made of a blank, a non-breaking space and a blank
    // therefore reads as three blanks, which is what the expected texts contain.
    QTextDocument document;
    document.setHtml(text);
    return document.toPlainText();
}

// A tooltip has no text format of its own, so Qt guesses from the content; the same guess is made
// here to read it as the operator would.
QString renderedToolTip(const QWidget& widget) {
    return renderedText(widget.toolTip(), Qt::mightBeRichText(widget.toolTip()));
}

// Finds the bar's labels by object name and holds plain pointers to them. The bar owns the labels,
// so this must not be used after the bar is gone. A label that is not found stays null, and the
// methods below complete() dereference without a check.
struct BarLabels {
    QLabel* severity = nullptr;
    QLabel* source = nullptr;
    QLabel* message = nullptr;

    explicit BarLabels(const UserInfoBar& bar)
        : severity(bar.findChild<QLabel*>(QStringLiteral("userInfoSeverityLabel"))),
          source(bar.findChild<QLabel*>(QStringLiteral("userInfoSourceLabel"))),
          message(bar.findChild<QLabel*>(QStringLiteral("userInfoMessageLabel"))) {}

    bool complete() const { return severity && source && message; }
    // shown() and hidden() are not opposites: with one label hidden and two not, both are false.
    // isHidden() looks at a label's own state, so it also works in the tests that do not open the
    // bar as a window, where isVisible() would be false.
    bool shown() const {
        return !severity->isHidden() && !source->isHidden() && !message->isHidden();
    }
    bool hidden() const {
        return severity->isHidden() && source->isHidden() && message->isHidden();
    }
    QString messageText() const {
        return renderedText(message->text(), message->textFormat() == Qt::RichText);
    }
    // Emits the label's own signal in place of a mouse click. Any string can be sent, even a link
    // the label does not offer, which is how stale and unknown links are tested.
    void activate(const QString& link) const { Q_EMIT message->linkActivated(link); }
};

// Decisions and settings requests of a centre, in the order they were emitted.
QStringList* recordAnswers(UserInfoCenter* centre) {
    // The list is freed when the centre is destroyed, so callers must not delete it or read it
    // after that.
    auto* answers = new QStringList;
    QObject::connect(centre, &QObject::destroyed, [answers] { delete answers; });
    QObject::connect(centre, &UserInfoCenter::pflSameDeviceDecision, centre, [answers](bool yes) {
        answers->append(yes ? QStringLiteral("yes") : QStringLiteral("no"));
    });
    QObject::connect(centre, &UserInfoCenter::audioSettingsRequested, centre,
                     [answers] { answers->append(QStringLiteral("settings")); });
    return answers;
}

QString anchor(const QString& link, const QString& label, const QString& color) {
    return QStringLiteral("<a href=\"%1\" style=\"color: %2; text-decoration: underline;\">%3</a>")
        .arg(link, color, label);
}

}  // namespace

class TestUserInfoBar : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanup();

    void showsTheCentresMessage_data();
    void showsTheCentresMessage();
    void namesAndMarkupShowLiterally_data();
    void namesAndMarkupShowLiterally();
    void lineFeeds();
    void questionLinks_data();
    void questionLinks();
    void questionLinkByKeyboard();
    void linksSpelledWithTheLabelColour();
    void audioLinkKeepsItsMessage();
    void linksAfterTheMessageHasGoneDoNothing();
    void severityPropertyRestylesTheBar();
    void retranslation_data();
    void retranslation();
    void withoutCentre();
    void sizesFollowTheUiScale();
    void wordsHaveRoomInTheSkinsFont();
    void centreDestroyedFirst();

private:
    std::unique_ptr<UiLanguageManager> m_language;
};

void TestUserInfoBar::initTestCase() {
    m_language = std::make_unique<UiLanguageManager>(QCoreApplication::instance());
    QVERIFY(m_language->setLanguage(UiLanguage::English));
}

// Runs even after a failed test, so a check that returns early while Japanese is active cannot
// spoil the next test. The comparison spares the switch when the language did not change.
void TestUserInfoBar::cleanup() {
    if (m_language->currentLanguage() != UiLanguage::English)
        QVERIFY(m_language->setLanguage(UiLanguage::English));
}

// The severity number picks the show method in the test: 1 success, 2 warning, anything else
// error. source is the tag handed to the centre, sourceWord the word expected on the label; the
// two differ for PROGRAM, for a tag with blanks around it and for a blank tag.
void TestUserInfoBar::showsTheCentresMessage_data() {
    QTest::addColumn<int>("severity");
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("severityWord");
    QTest::addColumn<QString>("sourceWord");
    QTest::addColumn<QString>("styleValue");

    QTest::newRow("success") << 1 << "PLAYLIST"
                             << "SUCCESS"
                             << "PLAYLIST"
                             << "success";
    QTest::newRow("warning") << 2 << "PROGRAM"
                             << "WARNING"
                             << "ON AIR"
                             << "warning";
    QTest::newRow("error") << 3 << "UVC"
                           << "ERROR"
                           << "UVC"
                           << "error";
    QTest::newRow("tag with blanks") << 2 << " EDIT "
                                     << "WARNING"
                                     << "EDIT"
                                     << "warning";
    QTest::newRow("blank tag") << 3 << "  "
                               << "ERROR"
                               << "SYSTEM"
                               << "error";
    QTest::newRow("unknown tag shown as it is") << 1 << "MIDI"
                                                << "SUCCESS"
                                                << "MIDI"
                                                << "success";
}

void TestUserInfoBar::showsTheCentresMessage() {
    QFETCH(int, severity);
    QFETCH(QString, source);
    QFETCH(QString, severityWord);
    QFETCH(QString, sourceWord);
    QFETCH(QString, styleValue);

    UserInfoCenter centre;
    // Short, because the end of the test waits for the expiry. The checks before that wait cannot
    // lose a race: they run without returning to the event loop, so the timer has no chance to
    // fire.
    centre.setDisplayDuration(30);
    UserInfoBar bar(&centre);
    const BarLabels labels(bar);
    QVERIFY(labels.complete());
    QVERIFY(labels.hidden());
    QCOMPARE(bar.property("severity").toString(), QStringLiteral("none"));

    const QString text = QStringLiteral("Clip could not be opened.");
    const QString detail = QStringLiteral("/media/clip one.mov");
    switch (severity) {
        case 1:
            centre.showSuccess(source, text, detail);
            break;
        case 2:
            centre.showWarning(source, text, detail);
            break;
        default:
            centre.showError(source, text, detail);
            break;
    }
    QVERIFY(labels.shown());
    QCOMPARE(labels.severity->text(), severityWord);
    QCOMPARE(labels.source->text(), sourceWord);
    QCOMPARE(labels.message->text(), text);
    QCOMPARE(bar.toolTip(), detail);
    QCOMPARE(bar.accessibleDescription(), detail);
    QCOMPARE(bar.accessibleName(),
             QStringLiteral("User information: %1, %2, %3").arg(severityWord, sourceWord, text));
    QCOMPARE(bar.property("severity").toString(), styleValue);

    // When the message has expired the bar stays, empty.
    QTRY_VERIFY_WITH_TIMEOUT(labels.hidden(), 60000);
    QVERIFY(bar.toolTip().isEmpty());
    QVERIFY(bar.accessibleName().isEmpty());
    QVERIFY(bar.accessibleDescription().isEmpty());
    QCOMPARE(bar.property("severity").toString(), QStringLiteral("none"));
}

// audioLink selects between two ways of drawing: a plain label, which shows tags as they are, and
// a rich-text label, where the message text must be escaped before the link is added behind it.
void TestUserInfoBar::namesAndMarkupShowLiterally_data() {
    QTest::addColumn<bool>("audioLink");
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("detail");

    QTest::newRow("plain message") << false << "<i>tag</i>"
                                   << "Cannot open <b>x</b> & \"y\" <a href=\"z\">z</a>"
                                   << "<b>x</b>";
    // The text already contains an escaped ampersand. It must come out as those five characters,
    // so the bar has to escape it once more and not treat it as finished HTML.
    QTest::newRow("audio-link message") << true << "SYSTEM"
                                        << "Device <b>x</b> & <i>y</i> &amp; gone"
                                        << "<b>x</b><br>next";
    QTest::newRow("detail that is only a tag") << false << "PLAYLIST"
                                               << "<html>"
                                               << "<p>";
}

void TestUserInfoBar::namesAndMarkupShowLiterally() {
    QFETCH(bool, audioLink);
    QFETCH(QString, source);
    QFETCH(QString, text);
    QFETCH(QString, detail);

    UserInfoCenter centre;
    UserInfoBar bar(&centre);
    const BarLabels labels(bar);
    if (audioLink)
        centre.showAudioOutputWarning(LocalizedText::fromRaw(text), detail);
    else
        centre.showWarning(source, text, detail);

    QCOMPARE(labels.source->textFormat(), Qt::PlainText);
    QCOMPARE(labels.source->text(), audioLink ? QStringLiteral("SYSTEM") : source);
    if (audioLink) {
        QCOMPARE(labels.message->textFormat(), Qt::RichText);
        QCOMPARE(labels.messageText(), text + QStringLiteral("   Open audio device settings"));
    } else {
        QCOMPARE(labels.message->textFormat(), Qt::PlainText);
        QCOMPARE(labels.messageText(), text);
    }
    // The tooltip is compared as rendered, since it may have to be escaped to get past Qt's guess,
    // while the accessible description is plain and must equal the detail unchanged.
    QCOMPARE(renderedToolTip(bar), detail);
    QCOMPARE(bar.accessibleDescription(), detail);
}

void TestUserInfoBar::lineFeeds() {
    UserInfoCenter centre;
    UserInfoBar bar(&centre);
    const BarLabels labels(bar);

    centre.showWarning(QStringLiteral("PLAYLIST"), QStringLiteral("first line\nsecond line"));
    QCOMPARE(labels.message->textFormat(), Qt::PlainText);
    QCOMPARE(labels.message->text(), QStringLiteral("first line\nsecond line"));
    QVERIFY(labels.message->wordWrap());

    // The error outranks the shown warning and replaces it at once, so the label can be read
    // straight away. In rich text a line feed counts as a mere blank, hence the break tag. The
    // comparison stops before the link, whose markup carries a colour from the palette.
    centre.showAudioOutputError(LocalizedText::fromRaw(QStringLiteral("first line\nsecond line")));
    QVERIFY(labels.message->text().startsWith(QLatin1String("first line<br>second line &nbsp; ")));
}

void TestUserInfoBar::questionLinks_data() {
    QTest::addColumn<QString>("link");
    QTest::addColumn<QStringList>("answers");
    QTest::addColumn<bool>("questionStays");

    QTest::newRow("yes") << "pfl-yes" << QStringList{"yes"} << false;
    QTest::newRow("no") << "pfl-no" << QStringList{"no"} << false;
    // Leaving for the settings also closes the question and counts as a refusal, so "no" has to be
    // emitted before "settings".
    QTest::newRow("audio settings answer no first")
        << "audio-settings" << QStringList{"no", "settings"} << false;
    QTest::newRow("unknown link") << "pfl-maybe" << QStringList{} << true;
    QTest::newRow("empty link") << "" << QStringList{} << true;
}

void TestUserInfoBar::questionLinks() {
    QFETCH(QString, link);
    QFETCH(QStringList, answers);
    QFETCH(bool, questionStays);

    UserInfoCenter centre;
    UserInfoBar bar(&centre);
    const BarLabels labels(bar);
    const QStringList* recorded = recordAnswers(&centre);

    centre.showPflSameDeviceConfirmation();
    // The question holds back even an error, which outranks its warning severity. This error then
    // serves as a marker: once the question is closed it appears on the bar by itself.
    centre.showError(QStringLiteral("PROGRAM"), QStringLiteral("waiting behind the question"));
    QCOMPARE(labels.source->text(), QStringLiteral("EDIT"));
    QVERIFY(labels.messageText().startsWith(kQuestionEnglish + QStringLiteral("   Yes / No")));

    labels.activate(link);
    QCOMPARE(*recorded, answers);
    if (questionStays) {
        QVERIFY(centre.hasPflSameDeviceConfirmation());
    } else {
        QCOMPARE(labels.severity->text(), QStringLiteral("ERROR"));
        QCOMPARE(labels.messageText(), QStringLiteral("waiting behind the question"));
    }
    // A second use of the same link finds no question any more.
    labels.activate(link);
    // In the answered rows the bar now shows a plain error, which has neither question nor
    // settings link, so the repeat adds nothing. In the rows with an unknown or empty link the
    // question is still open and goes on ignoring it.
    QCOMPARE(*recorded, answers);
}

void TestUserInfoBar::questionLinkByKeyboard() {
    UserInfoCenter centre;
    UserInfoBar bar(&centre);
    const BarLabels labels(bar);
    const QStringList* recorded = recordAnswers(&centre);
    bar.resize(900, 60);
    bar.show();
    QVERIFY(QTest::qWaitForWindowExposed(&bar));

    centre.showPflSameDeviceConfirmation();
    // The question has to be up first: until then the label is hidden and holds no links to walk.
    labels.message->setFocus();
    // Tab walks the links in order: Yes, No, audio settings.
    QTest::keyClick(labels.message, Qt::Key_Tab);
    QTest::keyClick(labels.message, Qt::Key_Tab);
    QTest::keyClick(labels.message, Qt::Key_Return);
    QCOMPARE(*recorded, QStringList{QStringLiteral("no")});
    QVERIFY(labels.hidden());
}

void TestUserInfoBar::linksSpelledWithTheLabelColour() {
    UserInfoCenter centre;
    UserInfoBar bar(&centre);
    const BarLabels labels(bar);
    // The colour is stored under the role the label draws its text with, and before the question
    // appears, because the colour ends up inside the link markup that is built for the message.
    QPalette palette = labels.message->palette();
    palette.setColor(labels.message->foregroundRole(), QColor(0x12, 0x34, 0xab));
    labels.message->setPalette(palette);

    centre.showPflSameDeviceConfirmation();
    const QString color = QStringLiteral("#1234ab");
    QCOMPARE(labels.message->text(),
             kQuestionEnglish.toHtmlEscaped() + QStringLiteral(" &nbsp; ")
                 + anchor(QStringLiteral("pfl-yes"), QStringLiteral("Yes"), color)
                 + QStringLiteral(" / ")
                 + anchor(QStringLiteral("pfl-no"), QStringLiteral("No"), color)
                 + QStringLiteral(" &nbsp; ")
                 + anchor(QStringLiteral("audio-settings"),
                          QStringLiteral("Open audio device settings"), color));
}

void TestUserInfoBar::audioLinkKeepsItsMessage() {
    UserInfoCenter centre;
    UserInfoBar bar(&centre);
    const BarLabels labels(bar);
    const QStringList* recorded = recordAnswers(&centre);

    centre.showAudioOutputWarning(LocalizedText::fromRaw(QStringLiteral("ON AIR output lost")),
                                  QStringLiteral("hw:0"));
    QVERIFY(!labels.message->text().contains(QLatin1String("pfl-yes")));
    QVERIFY(labels.message->text().contains(QLatin1String("href=\"audio-settings\"")));
    // Using the settings link leaves the message in place, unlike the question, which closes. The
    // pfl-yes sent after it finds no question and must leave no trace in the answers.
    labels.activate(QStringLiteral("audio-settings"));
    labels.activate(QStringLiteral("pfl-yes"));
    QCOMPARE(*recorded, QStringList{QStringLiteral("settings")});
    QCOMPARE(labels.severity->text(), QStringLiteral("WARNING"));
    QCOMPARE(labels.messageText(),
             QStringLiteral("ON AIR output lost   Open audio device settings"));
}

void TestUserInfoBar::linksAfterTheMessageHasGoneDoNothing() {
    UserInfoCenter centre;
    centre.setDisplayDuration(20);
    UserInfoBar bar(&centre);
    const BarLabels labels(bar);
    const QStringList* recorded = recordAnswers(&centre);

    centre.showPflSameDeviceConfirmation();
    centre.cancelPflSameDeviceConfirmation();
    labels.activate(QStringLiteral("pfl-yes"));
    labels.activate(QStringLiteral("audio-settings"));

    centre.showAudioOutputError(LocalizedText::fromRaw(QStringLiteral("gone")));
    // This time the message goes by expiry. It carried a settings link while shown, so the
    // activation after the wait checks that the offer ended with the message.
    QTRY_VERIFY_WITH_TIMEOUT(labels.hidden(), 60000);
    labels.activate(QStringLiteral("audio-settings"));
    QVERIFY(recorded->isEmpty());
}

void TestUserInfoBar::severityPropertyRestylesTheBar() {
    UserInfoCenter centre;
    UserInfoBar bar(&centre);
    const BarLabels labels(bar);
    // Both selectors depend on the bar's dynamic property but colour a child label. Qt does not
    // re-evaluate such rules by itself when a property changes, so the colours follow only if the
    // style is applied again, the child included.
    bar.setStyleSheet(QStringLiteral(
        "#userInfoBar[severity=\"error\"] #userInfoSeverityLabel { color: #ff0000; }"
        "#userInfoBar[severity=\"warning\"] #userInfoSeverityLabel { color: #00ff00; }"));
    bar.show();
    QVERIFY(QTest::qWaitForWindowExposed(&bar));
    // A style sheet puts its text colour into the widget's palette, so the palette tells which
    // rule is in force without drawing anything.
    auto severityColour = [&] {
        return labels.severity->palette().color(labels.severity->foregroundRole());
    };

    centre.showError(QStringLiteral("PROGRAM"), QStringLiteral("failed"));
    QCOMPARE(bar.property("severity").toString(), QStringLiteral("error"));
    QCOMPARE(severityColour(), QColor(0xff, 0, 0));

    centre.resolvePflSameDeviceConfirmation(false);  // not the question: nothing changes
    centre.showPflSameDeviceConfirmation();
    QCOMPARE(bar.property("severity").toString(), QStringLiteral("warning"));
    QCOMPARE(severityColour(), QColor(0, 0xff, 0));
}

void TestUserInfoBar::retranslation_data() {
    QTest::addColumn<bool>("raw");
    QTest::addColumn<QString>("english");
    QTest::addColumn<QString>("japanese");

    QTest::newRow("text id follows the language") << false << "Open audio device settings"
                                                  << "音声デバイスの設定を開く";
    QTest::newRow("raw text keeps its words") << true << "Kept as written"
                                              << "Kept as written";
}

void TestUserInfoBar::retranslation() {
    QFETCH(bool, raw);
    QFETCH(QString, english);
    QFETCH(QString, japanese);

    UserInfoCenter centre;
    UserInfoBar bar(&centre);
    const BarLabels labels(bar);
    const LocalizedText text =
        raw ? LocalizedText::fromRaw(english) : LocalizedText("info.action.audio_settings");
    centre.showWarning(QStringLiteral("PLAYLIST"), text, QStringLiteral("detail"));
    QCOMPARE(labels.message->text(), english);

    // The switch alone is not relied on: retranslate() makes the centre resolve its message again
    // and announce it, and the bar redraws from that announcement.
    QVERIFY(m_language->setLanguage(UiLanguage::Japanese));
    centre.retranslate();
    QCOMPARE(labels.severity->text(), QStringLiteral("警告"));
    QCOMPARE(labels.source->text(), QStringLiteral("プレイリスト"));
    QCOMPARE(labels.message->text(), japanese);
    QCOMPARE(centre.text(), japanese);
    QCOMPARE(bar.accessibleName(),
             QStringLiteral("ユーザー情報: 警告、プレイリスト、%1").arg(japanese));
    QCOMPARE(bar.toolTip(), QStringLiteral("detail"));
}

void TestUserInfoBar::withoutCentre() {
    UserInfoBar bar(nullptr);
    const BarLabels labels(bar);
    QVERIFY(labels.complete());
    QVERIFY(labels.hidden());
    QCOMPARE(bar.objectName(), QStringLiteral("userInfoBar"));
    QCOMPARE(bar.property("severity").toString(), QStringLiteral("none"));
    labels.activate(QStringLiteral("pfl-yes"));

    // The slot alone still draws what it is given, as plain text without links.
    bar.updateMessage(UserInfoSeverity::Error, QStringLiteral("UVC"), QStringLiteral("<b>x</b>"),
                      QString());
    QVERIFY(labels.shown());
    QCOMPARE(labels.message->textFormat(), Qt::PlainText);
    // 7 matches none of the severities, so there is no word and no style for it; the bar must fall
    // back to an empty word and "none".
    bar.updateMessage(static_cast<UserInfoSeverity>(7), QStringLiteral("UVC"), QStringLiteral("x"),
                      QString());
    QVERIFY(labels.severity->text().isEmpty());
    QCOMPARE(bar.property("severity").toString(), QStringLiteral("none"));
}

void TestUserInfoBar::sizesFollowTheUiScale() {
    // The bar takes its sizes from the scale in force while it is constructed. The global scale is
    // set to 1.0 before the first check, because a failing check returns from the test and would
    // leave later ones at 1.5.
    tavrin::setUiScale(1.5);
    UserInfoBar bar(nullptr);
    tavrin::setUiScale(1.0);
    const BarLabels labels(bar);
    QCOMPARE(bar.minimumHeight(), 51);
    QCOMPARE(labels.severity->minimumWidth(), 87);
    QCOMPARE(labels.source->minimumWidth(), 93);
    QCOMPARE(bar.layout()->contentsMargins(), QMargins(9, 5, 12, 5));
    QCOMPARE(bar.layout()->spacing(), 9);
}

// The severity and source words keep room for themselves in whatever font the skin gives them,
// whether the skin comes before the message or after it.
void TestUserInfoBar::wordsHaveRoomInTheSkinsFont() {
    QVERIFY(m_language->setLanguage(UiLanguage::Japanese));
    UserInfoCenter centre;
    UserInfoBar bar(&centre);
    const BarLabels labels(bar);
    // Returns an empty string when both words fit, otherwise a sentence with the stage, the word
    // and the two widths for the failure report. Pending events run first, so that a style or font
    // change still in the queue is counted.
    const auto checkRoom = [&](const char* when) {
        QCoreApplication::processEvents();
        for (QLabel* word : {labels.severity, labels.source}) {
            word->ensurePolished();
            const QRect text = word->fontMetrics().boundingRect(QRect(0, 0, 1 << 20, 1 << 20),
                                                                Qt::AlignLeft, word->text());
            const QMargins box = word->contentsMargins();
            // A word 200 pixels wide between margins of 7 needs 214, so a minimum width of 213
            // would be reported.
            const int needed = text.width() + box.left() + box.right();
            if (word->minimumWidth() < needed)
                return QStringLiteral("%1: '%2' needs %3, has %4")
                    .arg(QLatin1String(when), word->text())
                    .arg(needed)
                    .arg(word->minimumWidth());
        }
        return QString();
    };
    const QString skin = QStringLiteral(
        "QLabel#userInfoSeverityLabel, QLabel#userInfoSourceLabel {"
        " font-size: 40px; font-weight: bold; padding: 0 7px; }");

    bar.setStyleSheet(skin);
    centre.showWarning(QStringLiteral("PLAYLIST"), LocalizedText("info.action.audio_settings"),
                       QString());
    QCOMPARE(labels.source->text(), QStringLiteral("プレイリスト"));
    QString fault = checkRoom("skin first");
    QVERIFY2(fault.isEmpty(), qPrintable(fault));

    // Clearing the sheet first makes the next call a real change of font while the words are
    // already on show.
    bar.setStyleSheet(QString());
    bar.setStyleSheet(skin);
    fault = checkRoom("skin after the message");
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
}

void TestUserInfoBar::centreDestroyedFirst() {
    // Held by pointer so that it can be destroyed while the bar lives on; a local centre would go
    // after the bar.
    auto centre = std::make_unique<UserInfoCenter>();
    UserInfoBar bar(centre.get());
    const BarLabels labels(bar);
    centre->showPflSameDeviceConfirmation();
    centre.reset();

    // Losing the centre does not empty the bar, which keeps the last message. Its links lead
    // nowhere now: activating them must neither touch the deleted centre nor change the text.
    QVERIFY(labels.shown());
    QVERIFY(labels.messageText().startsWith(kQuestionEnglish));
    labels.activate(QStringLiteral("pfl-yes"));
    labels.activate(QStringLiteral("audio-settings"));
    QVERIFY(labels.messageText().startsWith(kQuestionEnglish));
}

TAVRIN_TEST(TestUserInfoBar)
#include "tst_user_info_bar.moc"
