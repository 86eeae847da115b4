// Feeds arbitrary bytes to the playlist document reader and, when a document comes out, to the
// restore check and the writer, whose output must read back.

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <cstdlib>

#include "playlist/playlist_document_io.h"
#include "playlist/playlist_model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes =
        QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size));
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
