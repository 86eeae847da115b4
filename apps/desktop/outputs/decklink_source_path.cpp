#include "outputs/decklink_source_path.h"

#include <QRegularExpression>

namespace tavrin {

QString deckLinkSourcePath(const TavrinDeckLinkStreamOptions& options) {
    return QStringLiteral("decklink://%1/%2/%3/%4")
        .arg(options.device)
        .arg(options.channel)
        .arg(options.connection)
        .arg(options.mode);
}

bool deckLinkSourceOptions(const QString& path, TavrinDeckLinkStreamOptions* options) {
    static const QRegularExpression pattern(
        QStringLiteral("^decklink://(-?[0-9]+)/([0-9]+)/([0-9]+)/([0-9]+)$"));
    const QRegularExpressionMatch match = pattern.match(path);
    if (!match.hasMatch())
        return false;
    bool ok = false;
    // Values are collected in a local record, so a refused path leaves the caller's options
    // untouched.
    TavrinDeckLinkStreamOptions parsed{};
    parsed.struct_size = sizeof(TavrinDeckLinkStreamOptions);
    parsed.device = match.captured(1).toLongLong(&ok);
    if (!ok)
        return false;
    const auto unsigned32 = [&](int index, std::uint32_t& out) {
        bool fits = false;
        const qulonglong value = match.captured(index).toULongLong(&fits);
        // 4294967296 converts as a 64-bit number but is refused here, since the cast would turn it
        // into 0.
        if (!fits || value > 0xFFFFFFFFull)
            return false;
        out = std::uint32_t(value);
        return true;
    };
    if (!unsigned32(2, parsed.channel) || !unsigned32(3, parsed.connection)
        || !unsigned32(4, parsed.mode))
        return false;
    // One connector bit among the eight the add-on knows.
    const std::uint32_t connection = parsed.connection;
    // A power of two shares no bit with the number below it: 4 & 3 is 0 and passes, 6 & 5 is 4 and
    // is refused.
    if (connection == 0 || connection > 128 || (connection & (connection - 1)) != 0)
        return false;
    // Leading zeros, "-0" and the like have another canonical form.
    if (deckLinkSourcePath(parsed) != path)
        return false;
    if (options)
        *options = parsed;
    return true;
}

}  // namespace tavrin
