#pragma once

// How a controller child tells its test what it found: one "key=value" line per finding, on
// standard output, flushed at once.

#include <QString>
#include <QTextStream>

inline void report(const QString& key, const QString& value) {
    static QTextStream stream(stdout);
    stream << key << '=' << value << Qt::endl;
}
