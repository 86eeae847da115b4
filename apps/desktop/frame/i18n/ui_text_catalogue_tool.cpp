// Build step: turns the one table of UI texts (id, English, Japanese; tab-separated) into the two
// id-based translation sources that lrelease compiles. A table that would ship a broken catalogue
// (duplicate or malformed id, missing text, markers that differ between languages) fails the
// build with the line at fault.
//
// Table syntax: one row per line; blank lines and lines starting with '#' are ignored; within a
// text "\n" is a line break, "\t" a tab and "\\" a backslash.
//
// Usage: ui_text_catalogue_tool TABLE ENGLISH_TS JAPANESE_TS

#include <QFile>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QXmlStreamWriter>

#include <cstdio>

namespace {

struct Row {
    QString id;
    QString english;
    QString japanese;
};

bool unescape(const QString& in, QString* out) {
    out->clear();
    for (qsizetype i = 0; i < in.size(); ++i) {
        const QChar c = in.at(i);
        if (c != QLatin1Char('\\')) {
            out->append(c);
            continue;
        }
        if (++i >= in.size())
            return false;
        switch (in.at(i).unicode()) {
            case 'n':
                out->append(QLatin1Char('\n'));
                break;
            case 't':
                out->append(QLatin1Char('\t'));
                break;
            case '\\':
                out->append(QLatin1Char('\\'));
                break;
            default:
                return false;
        }
    }
    return true;
}

QStringList markers(const QString& text) {
    static const QRegularExpression marker(QStringLiteral("%(\\d{1,2})"));
    QStringList found;
    for (auto it = marker.globalMatch(text); it.hasNext();)
        found.append(it.next().captured(1));
    found.sort();
    found.removeDuplicates();
    return found;
}

bool writeCatalogue(const QString& path, const char* language, const QList<Row>& rows,
                    bool japanese) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    QXmlStreamWriter xml(&file);
    xml.setAutoFormatting(true);
    xml.writeStartDocument();
    xml.writeDTD(QStringLiteral("<!DOCTYPE TS>"));
    xml.writeStartElement(QStringLiteral("TS"));
    xml.writeAttribute(QStringLiteral("version"), QStringLiteral("2.1"));
    xml.writeAttribute(QStringLiteral("language"), QString::fromLatin1(language));
    xml.writeStartElement(QStringLiteral("context"));
    xml.writeTextElement(QStringLiteral("name"), QString());
    for (const Row& row : rows) {
        xml.writeStartElement(QStringLiteral("message"));
        xml.writeAttribute(QStringLiteral("id"), row.id);
        xml.writeTextElement(QStringLiteral("source"), row.id);
        xml.writeTextElement(QStringLiteral("translation"), japanese ? row.japanese : row.english);
        xml.writeEndElement();
    }
    xml.writeEndElement();
    xml.writeEndElement();
    xml.writeEndDocument();
    return !xml.hasError() && file.commit();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s TABLE ENGLISH_TS JAPANESE_TS\n", argv[0]);
        return 2;
    }
    const QString tablePath = QString::fromLocal8Bit(argv[1]);
    QFile table(tablePath);
    if (!table.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "%s: cannot read\n", argv[1]);
        return 1;
    }
    static const QRegularExpression idPattern(
        QStringLiteral("^[a-z0-9_]+(\\.[a-z0-9_\\-]+)*\\.[A-Za-z0-9_\\-]+$"));

    QList<Row> rows;
    QSet<QString> seen;
    int lineNumber = 0;
    int failures = 0;
    auto fail = [&](const QString& message) {
        std::fprintf(stderr, "%s:%d: %s\n", argv[1], lineNumber, qPrintable(message));
        ++failures;
    };
    while (!table.atEnd()) {
        ++lineNumber;
        QString line = QString::fromUtf8(table.readLine());
        if (line.endsWith(QLatin1Char('\n')))
            line.chop(1);
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        if (line.trimmed().isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        const QStringList columns = line.split(QLatin1Char('\t'));
        if (columns.size() != 3) {
            fail(QStringLiteral("expected 3 tab-separated columns, found %1").arg(columns.size()));
            continue;
        }
        Row row;
        row.id = columns.at(0);
        if (!idPattern.match(row.id).hasMatch())
            fail(QStringLiteral("malformed id \"%1\"").arg(row.id));
        if (seen.contains(row.id))
            fail(QStringLiteral("duplicate id \"%1\"").arg(row.id));
        seen.insert(row.id);
        if (!unescape(columns.at(1), &row.english) || !unescape(columns.at(2), &row.japanese))
            fail(QStringLiteral("bad escape in \"%1\"").arg(row.id));
        if (row.english.trimmed().isEmpty() || row.japanese.trimmed().isEmpty())
            fail(QStringLiteral("empty text for \"%1\"").arg(row.id));
        if (markers(row.english) != markers(row.japanese))
            fail(QStringLiteral("markers differ between languages for \"%1\"").arg(row.id));
        rows.append(row);
    }
    if (failures)
        return 1;
    if (!writeCatalogue(QString::fromLocal8Bit(argv[2]), "en_US", rows, false)
        || !writeCatalogue(QString::fromLocal8Bit(argv[3]), "ja_JP", rows, true)) {
        std::fprintf(stderr, "cannot write the translation sources\n");
        return 1;
    }
    return 0;
}
