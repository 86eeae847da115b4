#include "playlist/thumbnail_gst_support.h"

#include <QUrl>

namespace tavrin::media {

QString takeGErrorDetail(GError** error) {
    if (!error || !*error) {
        return {};
    }
    QString text = (*error)->message ? QString::fromUtf8((*error)->message) : QString();
    g_clear_error(error);
    return text;
}

QByteArray fileUri(const QString& path) {
    return QUrl::fromLocalFile(path).toEncoded(QUrl::FullyEncoded);
}

}  // namespace tavrin::media
