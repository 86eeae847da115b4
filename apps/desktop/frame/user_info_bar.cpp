/*
 * Shows the current message of a UserInfoCenter as two word labels and a text label, and hands
 * clicked links back to it. The centre's messageChanged signal drives updateMessage, which sets
 * texts, links, tooltip, accessibility texts and the "severity" style property in one pass. The
 * signal does not carry the two link flags, so they are read from the centre, which must already
 * hold the announced message. Clicks go through activateLink to the centre, whose next
 * announcement refreshes the bar. An event filter refits the word labels when their font changes.
 */
#include "frame/user_info_bar.h"

#include "frame/label_text_room.h"
#include "frame/localized_text.h"
#include "frame/ui_scale.h"
#include "frame/ui_text.h"

#include <QColor>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QStyle>
#include <QTextDocument>
#include <QTimer>

#include <algorithm>

namespace {

QString severityWord(UserInfoSeverity severity) {
    switch (severity) {
        case UserInfoSeverity::Success:
            return tavrin::uiText("info.severity.success");
        case UserInfoSeverity::Warning:
            return tavrin::uiText("info.severity.warning");
        case UserInfoSeverity::Error:
            return tavrin::uiText("info.severity.error");
        default:
            return QString();
    }
}

// These words are never translated: they go into the "severity" property, where style sheet
// selectors can match them whatever the UI language.
QString styleValue(UserInfoSeverity severity) {
    switch (severity) {
        case UserInfoSeverity::Success:
            return QStringLiteral("success");
        case UserInfoSeverity::Warning:
            return QStringLiteral("warning");
        case UserInfoSeverity::Error:
            return QStringLiteral("error");
        default:
            return QStringLiteral("none");
    }
}

// The comparison is exact and case-sensitive; a tag outside the table is shown as it came.
QString sourceWord(const QString& source) {
    static const struct {
        const char* tag;
        const char* id;
    } known[] = {
        {"SYSTEM", "info.source.system"},     {"EDIT", "info.source.edit"},
        {"PLAYLIST", "info.source.playlist"}, {"PROGRAM", "info.source.program"},
        {"UVC", "info.source.uvc"},
    };
    for (const auto& entry : known) {
        if (source == QLatin1String(entry.tag))
            return tavrin::uiText(entry.id);
    }
    return source;
}

// A tooltip that looks like markup would be rendered as markup; such a detail goes in as
// escaped rich text so that it reads exactly as written.
QString literalToolTip(const QString& detail) {
    return Qt::mightBeRichText(detail) ? Qt::convertFromPlainText(detail, Qt::WhiteSpacePre)
                                       : detail;
}

// Nothing is escaped here, so callers must pass a label that is already valid HTML. The
// three-argument arg() fills all places in one pass, so a "%1" inside the label is not taken for a
// placeholder.
QString anchor(const QString& link, const QString& label, const QString& color) {
    return QStringLiteral("<a href=\"%1\" style=\"color: %2; text-decoration: underline;\">%3</a>")
        .arg(link, color, label);
}

// Tags and file names from outside must never be taken for markup.
QLabel* plainLabel(QWidget* parent, const QString& objectName) {
    auto* label = new QLabel(parent);
    label->setObjectName(objectName);
    label->setTextFormat(Qt::PlainText);
    return label;
}

// Holds a word label's base width, because the label's own minimum width is overwritten on each
// fit.
constexpr char kLeastWidthProperty[] = "leastWidth";

QLabel* wordLabel(QWidget* parent, const QString& objectName, int minimumWidth) {
    QLabel* label = plainLabel(parent, objectName);
    label->setAlignment(Qt::AlignCenter);
    label->setProperty(kLeastWidthProperty, minimumWidth);
    label->setMinimumWidth(minimumWidth);
    label->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    return label;
}

// A word label is at least its set width, and wide enough for its word in the skin's font.
void fitWordLabel(QLabel* label) {
    // Starting from the stored base rather than the current minimum lets the label shrink again:
    // with a base of 58, a word needing 71 gives 71, and a following one needing 40 goes back to
    // 58.
    label->setMinimumWidth(std::max(label->property(kLeastWidthProperty).toInt(),
                                    tavrin::labelWidthForTexts(*label, {label->text()})));
}

// Qt does not re-evaluate style sheet selectors when a dynamic property changes; taking the style
// off and applying it again forces that.
void repolish(QWidget* widget) {
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
    widget->update();
}

}  // namespace

// The QPointer turns null when the centre is destroyed, which is what updateMessage and
// activateLink test before they use it.
struct UserInfoBar::Impl {
    QPointer<UserInfoCenter> centre;
    QLabel* severityLabel = nullptr;
    QLabel* sourceLabel = nullptr;
    QLabel* messageLabel = nullptr;
    QString lastStyleValue;
};

// Sizes are taken at the UI scale in force now; a later setUiScale does not resize an existing
// bar.
UserInfoBar::UserInfoBar(UserInfoCenter* centre, QWidget* parent)
    : QWidget(parent), d(std::make_unique<Impl>()) {
    d->centre = centre;
    setObjectName(QStringLiteral("userInfoBar"));
    setAttribute(Qt::WA_StyledBackground, true);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
    setMinimumHeight(tavrin::scalePx(34));

    d->severityLabel =
        wordLabel(this, QStringLiteral("userInfoSeverityLabel"), tavrin::scalePx(58));
    d->sourceLabel = wordLabel(this, QStringLiteral("userInfoSourceLabel"), tavrin::scalePx(62));
    d->messageLabel = plainLabel(this, QStringLiteral("userInfoMessageLabel"));
    d->messageLabel->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    d->messageLabel->setWordWrap(true);
    // With external opening off, a click is emitted as linkActivated instead of being given to the
    // desktop as a URL.
    d->messageLabel->setOpenExternalLinks(false);
    d->messageLabel->setTextInteractionFlags(Qt::TextBrowserInteraction);
    d->messageLabel->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(tavrin::scalePx(6), tavrin::scalePx(3), tavrin::scalePx(8),
                               tavrin::scalePx(3));
    layout->setSpacing(tavrin::scalePx(6));
    layout->addWidget(d->severityLabel, 0);
    layout->addWidget(d->sourceLabel, 0);
    layout->addWidget(d->messageLabel, 1);
    // A skin or text size change gives the words another font.
    d->severityLabel->installEventFilter(this);
    d->sourceLabel->installEventFilter(this);

    // Without a centre there is nothing to connect to; the bar starts, and stays, blank unless
    // updateMessage is called directly.
    if (!centre) {
        updateMessage(UserInfoSeverity::None, QString(), QString(), QString());
        return;
    }
    connect(d->messageLabel, &QLabel::linkActivated, this, &UserInfoBar::activateLink);
    connect(centre, &UserInfoCenter::messageChanged, this, &UserInfoBar::updateMessage);
    // The centre may have been showing a message before this bar existed, and it will not announce
    // that one again by itself, so the current state is fetched once.
    updateMessage(centre->severity(), centre->source(), centre->text(), centre->detail());
}

// Defined here because unique_ptr needs the complete Impl to delete it.
UserInfoBar::~UserInfoBar() = default;

bool UserInfoBar::eventFilter(QObject* watched, QEvent* event) {
    if ((event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange)
        && (watched == d->severityLabel || watched == d->sourceLabel)) {
        // Once the skin has finished with the label: its font may still change in this pass.
        QPointer<QLabel> label(static_cast<QLabel*>(watched));
        // A zero timer runs once control is back in the event loop. Having the bar as context
        // drops the call if the bar dies first, and the QPointer covers a label that dies first.
        QTimer::singleShot(0, this, [label] {
            if (label)
                fitWordLabel(label);
        });
    }
    // The event is observed, not consumed, so the label still handles its own font or style
    // change.
    return QWidget::eventFilter(watched, event);
}

void UserInfoBar::updateMessage(UserInfoSeverity severity, const QString& source,
                                const QString& text, const QString& detail) {
    const bool visible = severity != UserInfoSeverity::None;
    d->severityLabel->setVisible(visible);
    d->sourceLabel->setVisible(visible);
    d->messageLabel->setVisible(visible);

    const QString word = severityWord(severity);
    d->severityLabel->setText(word);
    d->sourceLabel->setText(sourceWord(source));
    // The fit measures the label's current text, so it has to follow setText.
    fitWordLabel(d->severityLabel);
    fitWordLabel(d->sourceLabel);

    // When the centre is gone both flags are false, and the message is shown as plain text without
    // links.
    const bool audioLink = d->centre && d->centre->hasAudioSettingsAction();
    const bool question = d->centre && d->centre->hasPflSameDeviceConfirmation();
    if (audioLink) {
        // Links in rich text take the palette's link colour by default; the label's own text
        // colour is written into each anchor instead.
        const QString color = d->messageLabel->palette()
                                  .color(d->messageLabel->foregroundRole())
                                  .name(QColor::HexRgb);
        // Escaping comes first, since the other order would escape the inserted line breaks too:
        // "a<b", newline, "c" becomes "a&lt;b<br>c".
        QString html = text.toHtmlEscaped().replace(u'\n', QStringLiteral("<br>"));
        if (question) {
            html += QStringLiteral(" &nbsp; ")
                    + anchor(QStringLiteral("pfl-yes"), QStringLiteral("Yes"), color)
                    + QStringLiteral(" / ")
                    + anchor(QStringLiteral("pfl-no"), QStringLiteral("No"), color);
        }
        html += QStringLiteral(" &nbsp; ")
                + anchor(QStringLiteral("audio-settings"),
                         tavrin::uiText("info.action.audio_settings").toHtmlEscaped(), color);
        d->messageLabel->setTextFormat(Qt::RichText);
        d->messageLabel->setText(html);
    } else {
        // Sets the format back after a message with links; otherwise the next text could be read
        // as markup.
        d->messageLabel->setTextFormat(Qt::PlainText);
        d->messageLabel->setText(text);
    }

    if (visible) {
        setToolTip(literalToolTip(detail));
        // Built from the plain text rather than the HTML, so the accessible name holds neither
        // tags nor link labels.
        setAccessibleName(tavrin::LocalizedText("info.accessible.summary")
                              .arg(word)
                              .arg(d->sourceLabel->text())
                              .arg(text)
                              .resolve());
        setAccessibleDescription(detail);
    } else {
        setToolTip(QString());
        setAccessibleName(QString());
        setAccessibleDescription(QString());
    }

    const QString value = styleValue(severity);
    // Repolishing is limited to real changes of severity. The stored value starts empty and
    // styleValue never returns an empty string, so the first call sets the property. If the new
    // style brings another font, the event filter fits the word labels again.
    if (value != d->lastStyleValue) {
        d->lastStyleValue = value;
        setProperty("severity", value);
        repolish(this);
        repolish(d->severityLabel);
    }
}

// The link names must match those written in updateMessage; others are ignored. The centre checks
// its shown message again, so a link that no longer applies to it has no effect.
void UserInfoBar::activateLink(const QString& link) {
    UserInfoCenter* centre = d->centre;
    if (!centre)
        return;
    if (link == QLatin1String("pfl-yes") || link == QLatin1String("pfl-no"))
        centre->resolvePflSameDeviceConfirmation(link == QLatin1String("pfl-yes"));
    else if (link == QLatin1String("audio-settings"))
        centre->activateAudioSettings();
}
