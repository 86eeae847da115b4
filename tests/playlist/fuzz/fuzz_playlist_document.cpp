// Feeds arbitrary bytes to the playlist document reader and, when a document comes out, to the
// restore check and the writer, whose output must read back. The reader's byte scan must agree
// with the JSON parser: what it passes the parser reads, with the same counts, and where it
// stops the parser fails.

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>
#include <QString>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <vector>

#include "playlist/playlist_document_budget.h"
#include "playlist/playlist_document_io.h"
#include "playlist/playlist_model.h"

namespace {

using tavrin::playlist::document::Cost;
using tavrin::playlist::document::ScanOutcome;

Cost countOf(const QJsonDocument& document) {
    Cost cost;
    std::vector<QJsonValue> stack;
    stack.emplace_back(document.isObject() ? QJsonValue(document.object())
                                           : QJsonValue(document.array()));
    while (!stack.empty()) {
        const QJsonValue value = std::move(stack.back());
        stack.pop_back();
        ++cost.values;
        if (value.isString()) {
            cost.stringUnits += value.toString().size();
        } else if (value.isArray()) {
            for (const QJsonValue& element : value.toArray()) {
                stack.push_back(element);
            }
        } else if (value.isObject()) {
            const QJsonObject object = value.toObject();
            for (auto it = object.begin(); it != object.end(); ++it) {
                cost.stringUnits += it.key().size();
                stack.push_back(it.value());
            }
        }
    }
    return cost;
}

void checkScanAgainstParser(const QByteArray& bytes) {
    constexpr qint64 kUnbounded = std::numeric_limits<qint64>::max();
    const auto scan = tavrin::playlist::document::scanJson(bytes, nullptr, nullptr,
                                                           {kUnbounded, kUnbounded, kUnbounded});
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &parseError);
    const bool parsed = parseError.error == QJsonParseError::NoError;
    if (scan.outcome == ScanOutcome::Malformed && parsed) {
        std::abort();
    }
    if (scan.outcome == ScanOutcome::Complete) {
        if (!parsed) {
            std::abort();
        }
        const Cost counted = countOf(document);
        if (counted.values != scan.totals.values
            || counted.stringUnits != scan.totals.stringUnits) {
            std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes =
        QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size));
    checkScanAgainstParser(bytes);
    QString error;
    const auto snapshot = PlaylistDocumentIo::fromJson(bytes, &error);
    if (!snapshot) {
        if (error.isEmpty()) {
            std::abort();  // every refusal carries its message
        }
        return 0;
    }
    if (PlaylistModel::canRestoreSnapshot(*snapshot)) {
        const auto again = PlaylistDocumentIo::fromJson(PlaylistDocumentIo::toJson(*snapshot));
        if (!again || again->items.size() != snapshot->items.size()) {
            std::abort();
        }
    }
    return 0;
}
