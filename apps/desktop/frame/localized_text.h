#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace tavrin {

// A text held as an id plus its arguments (or as a raw, untranslated text) and resolved only when
// it is shown, so that a message queued before a language change appears in the new language.
class LocalizedText {
public:
    LocalizedText() = default;
    explicit LocalizedText(const char* id);

    static LocalizedText fromRaw(const QString& text);

    // Copies with the value appended to the arguments; this text is left unchanged.
    [[nodiscard]] LocalizedText arg(const QString& value) const;
    [[nodiscard]] LocalizedText arg(qint64 value) const;
    [[nodiscard]] LocalizedText arg(int value) const;

    // The text in the catalogue installed now, the arguments in place of its markers.
    QString resolve() const;

    bool isEmpty() const;

    const QByteArray& id() const { return m_id; }
    const QStringList& arguments() const { return m_arguments; }
    const QString& rawText() const { return m_rawText; }

    friend bool operator==(const LocalizedText& a, const LocalizedText& b) {
        return a.m_id == b.m_id && a.m_arguments == b.m_arguments && a.m_rawText == b.m_rawText;
    }
    friend bool operator!=(const LocalizedText& a, const LocalizedText& b) { return !(a == b); }

private:
    QByteArray m_id;
    QStringList m_arguments;
    QString m_rawText;
};

}  // namespace tavrin
