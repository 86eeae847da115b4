#include "frame/localized_text.h"

#include "frame/ui_text.h"

#include <map>

namespace tavrin {

namespace {

// Marker number at `pos` ("%N" or "%NN", 1 to 99), 0 when there is none; `length` gets the
// marker's length.
int markerAt(const QString& text, qsizetype pos, qsizetype* length) {
    if (text.at(pos) != QLatin1Char('%') || pos + 1 >= text.size())
        return 0;
    const QChar first = text.at(pos + 1);
    if (first < QLatin1Char('0') || first > QLatin1Char('9'))
        return 0;
    int number = first.digitValue();
    qsizetype end = pos + 2;
    if (end < text.size() && text.at(end) >= QLatin1Char('0') && text.at(end) <= QLatin1Char('9')) {
        number = number * 10 + text.at(end).digitValue();
        ++end;
    }
    if (number == 0)
        return 0;
    *length = end - pos;
    return number;
}

// Fills the markers of `text` in one pass: the first argument replaces every occurrence of the
// lowest-numbered marker, the second the next one, and so on. A marker inside an argument is
// left as it is, so a file name holding "%2" cannot pull in a later argument.
QString substituteTextMarkers(const QString& text, const QStringList& arguments) {
    if (arguments.isEmpty())
        return text;
    std::map<int, const QString*> replacement;
    qsizetype length = 0;
    for (qsizetype pos = 0; pos < text.size(); ++pos) {
        if (const int number = markerAt(text, pos, &length))
            replacement.emplace(number, nullptr);
    }
    qsizetype next = 0;
    for (auto& [number, value] : replacement) {
        if (next < arguments.size())
            value = &arguments.at(next++);
    }
    QString result;
    result.reserve(text.size());
    for (qsizetype pos = 0; pos < text.size();) {
        const int number = markerAt(text, pos, &length);
        const QString* value = number ? replacement[number] : nullptr;
        if (value) {
            result += *value;
            pos += length;
        } else {
            result += text.at(pos++);
        }
    }
    return result;
}

}  // namespace

LocalizedText::LocalizedText(const char* id) : m_id(id) {}

LocalizedText LocalizedText::fromRaw(const QString& text) {
    LocalizedText result;
    result.m_rawText = text;
    return result;
}

LocalizedText LocalizedText::arg(const QString& value) const {
    LocalizedText result = *this;
    result.m_arguments.append(value);
    return result;
}

LocalizedText LocalizedText::arg(qint64 value) const {
    return arg(QString::number(value));
}

LocalizedText LocalizedText::arg(int value) const {
    return arg(QString::number(value));
}

QString LocalizedText::resolve() const {
    if (m_id.isEmpty())
        return m_rawText;
    return substituteTextMarkers(uiText(m_id.constData()), m_arguments);
}

bool LocalizedText::isEmpty() const {
    return m_id.isEmpty() && m_rawText.isEmpty();
}

}  // namespace tavrin
