/*
 * Turns lengths of a fixed design into lengths for the actual screen, from two process-wide
 * values: a UI scale and a text size step. Single lengths are converted by scalePx and
 * scaleTextPx, while the scaledStyleSheet overloads rewrite the numbers inside a sheet. The
 * setters only store their value, so lengths and sheets computed earlier keep their size until
 * computed again. controllerScaleForGeometry derives a scale but does not store it.
 */
#include "frame/ui_scale.h"

#include <QRegularExpression>

#include <algorithm>
#include <cmath>
#include <limits>

namespace tavrin {
namespace {

double g_uiScale = 1.0;
int g_uiTextSize = 0;

// Half away from zero, as every length of the controller is rounded.
double roundedHalfAway(double value) {
    // Adding half a unit away from zero and truncating sends 2.5 to 3 and -2.5 to -3.
    return value >= 0 ? std::trunc(value + 0.5) : std::trunc(value - 0.5);
}

// Lengths beyond the int range cannot be laid out; they are held at its ends rather than
// overflowing.
int roundedLength(double value) {
    // The clamp must come before the casts, since converting a double outside the int range is
    // undefined. NaN passes through it, fails both comparisons below and ends as 0.
    const double rounded =
        std::clamp(roundedHalfAway(value), double(-std::numeric_limits<int>::max()),
                   double(std::numeric_limits<int>::max()));
    // A 1 px line at scale 0.4 would round to 0 and vanish; here it stays 1, and -1 stays -1.
    if (value > 0)
        return static_cast<int>(std::max(1.0, rounded));
    if (value < 0)
        return static_cast<int>(std::min(-1.0, rounded));
    return 0;
}

bool isOne(double factor) {
    // A relative tolerance of about 1e-12, so that a factor off by mere floating-point error still
    // counts as 1.
    return std::abs(factor - 1.0) * 1e12 <= std::min(std::abs(factor), 1.0);
}

// `copied` marks the end of the source text already taken over; each match adds the untouched text
// before its number, then the new number. At 1.2, "13px" gives 15.6 and becomes "16px", while
// "10.5pt" becomes "12.600pt".
QString scaledFontSizes(const QString& declarations, double textScale) {
    static const QRegularExpression fontSize(
        QStringLiteral("(font-size\\s*:\\s*)([0-9.]+)(px|pt)"));
    QString result;
    qsizetype copied = 0;
    for (auto it = fontSize.globalMatch(declarations); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        bool ok = false;
        const double number = match.captured(2).toDouble(&ok);
        if (!ok)
            continue;  // "1.2.3px" is no number; the sheet keeps it as written
        const double value = number * textScale;
        result += QStringView(declarations).mid(copied, match.capturedStart(2) - copied);
        if (match.captured(3) == QLatin1String("px"))
            result += QString::number(roundedHalfAway(value), 'f', 0);
        else
            result += QString::number(value, 'f', 3);
        result += match.captured(3);
        copied = match.capturedEnd(3);
    }
    result += QStringView(declarations).mid(copied);
    return result;
}

}  // namespace

double controllerScaleForGeometry(const QSizeF& screenSize, const QSizeF& availableSize) {
    // A zero dimension would otherwise win the minimum and give a scale of 0.
    if (screenSize.width() <= 0 || screenSize.height() <= 0 || availableSize.width() <= 0
        || availableSize.height() <= 0)
        return 1.0;
    // The tightest ratio wins so that the design fits in both directions. A 1366x768 screen with
    // 1366x728 available gives 0.711, 0.711, 0.724 and 0.904; the height ratio 768/1080 is the
    // smallest. Nothing caps the result, so large screens give more than 1.
    return std::min({screenSize.width() / 1920.0, screenSize.height() / 1080.0,
                     availableSize.width() / 1886.0, availableSize.height() / 805.0});
}

void setUiScale(double scale) {
    g_uiScale = std::isfinite(scale) && scale > 0 ? scale : 1.0;
}

double uiScale() {
    return g_uiScale;
}

int scalePx(int px) {
    return roundedLength(g_uiScale * px);
}

QSize scaleSize(int width, int height) {
    return QSize(scalePx(width), scalePx(height));
}

void setUiTextSize(int step) {
    g_uiTextSize = std::clamp(step, 0, 2);
}

int uiTextSize() {
    return g_uiTextSize;
}

double uiTextScale() {
    return 1.0 + 0.2 * g_uiTextSize;
}

int scaleTextPx(int px) {
    // Both factors are applied before the single rounding: 11 at scale 0.75 and step 2 is 8.25 *
    // 1.4 = 11.55, hence 12, where rounding 8.25 first would give 11. The outer max also lifts 0
    // and negative sizes to 1.
    return std::max(1, roundedLength((g_uiScale * px) * uiTextScale()));
}

QString scaledStyleSheet(const QString& styleSheet, double factor) {
    if (isOne(factor))
        return styleSheet;
    // Numbers without a px or pt unit, such as percentages, do not match, and the word boundary
    // rejects units that run on into a longer word.
    static const QRegularExpression length(QStringLiteral("(-?\\d+(?:\\.\\d+)?)(px|pt)\\b"));
    QString result;
    result.reserve(styleSheet.size() + styleSheet.size() / 8);
    qsizetype copied = 0;
    for (auto it = length.globalMatch(styleSheet); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        const double value = match.captured(1).toDouble() * factor;
        result += QStringView(styleSheet).mid(copied, match.capturedStart() - copied);
        // Points keep four decimals; pixels become whole numbers under the one-pixel rule of
        // roundedLength, so "0px" stays 0 but a thin border survives.
        if (match.captured(2) == QLatin1String("pt"))
            result += QString::number(value, 'f', 4);
        else
            result += QString::number(roundedLength(value));
        result += match.captured(2);
        copied = match.capturedEnd();
    }
    result += QStringView(styleSheet).mid(copied);
    return result;
}

QString scaledStyleSheet(const QString& styleSheet) {
    if (g_uiTextSize == 0)
        return scaledStyleSheet(styleSheet, g_uiScale);

    // Only brace-free blocks count as rule blocks; a stray brace or the outer part of a nested
    // block is copied as it stands.
    static const QRegularExpression block(QStringLiteral("([^{}]+)\\{([^{}]*)\\}"));
    static const QLatin1String compactReadOuts[] = {QLatin1String("audioDelayControl"),
                                                    QLatin1String("programRemainingTime"),
                                                    QLatin1String("operatorTimerRemaining")};
    const double textScale = uiTextScale();
    QString result;
    qsizetype copied = 0;
    for (auto it = block.globalMatch(styleSheet); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        result += QStringView(styleSheet).mid(copied, match.capturedStart() - copied);
        const QString selector = match.captured(1);
        const bool keepsSize = std::any_of(
            std::begin(compactReadOuts), std::end(compactReadOuts),
            [&](QLatin1String name) { return selector.contains(name, Qt::CaseSensitive); });
        result += selector;
        result += QLatin1Char('{');
        // A block that keeps its size skips the text scale only; the last line of the function
        // still applies the UI scale to it.
        result += keepsSize ? match.captured(2) : scaledFontSizes(match.captured(2), textScale);
        result += QLatin1Char('}');
        copied = match.capturedEnd();
    }
    result += QStringView(styleSheet).mid(copied);
    // Pixel font sizes are thus rounded in both passes: 11px at step 2 and scale 0.75 becomes
    // 15px, then 11.25, written as 11px.
    return scaledStyleSheet(result, g_uiScale);
}

}  // namespace tavrin
