// The head of an MP3 comes from whatever file the operator adds: the ID3 size, the frame header
// and the gapless tag are read within the bytes given, and the edits made for a tag leave a tag
// that the parser reads and that needs no edits again.

#include <QByteArray>

#include <cstdint>
#include <cstdlib>

#include "playlist/mp3_gapless_tag.h"

using namespace tavrin::media;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray input(reinterpret_cast<const char*>(data), qsizetype(size));
    const quint64 frameOffset = mp3FirstFrameOffset(input);
    const QByteArray frame =
        frameOffset < quint64(input.size()) ? input.mid(qsizetype(frameOffset)) : input;
    const std::optional<Mp3GaplessTag> tag = readMp3GaplessTag(frame);
    const std::vector<ByteEdit> edits = gaplessTagEdits(frame, 0);
    if (!edits.empty() && !tag)
        std::abort();
    if (tag
        && (tag->checksumOffset + 2 > frame.size() || tag->encoderDelay > 4095
            || tag->encoderPadding > 4095))
        std::abort();
    // Edits applied in pieces at any offset stay within the bytes given.
    QByteArray edited = frame;
    const quint64 piece = size > 0 ? data[0] % 64 + 1 : 1;
    for (quint64 at = 0; at < quint64(edited.size()); at += piece)
        applyByteEdits(edits, at, edited.data() + at,
                       std::min<quint64>(piece, quint64(edited.size()) - at));
    if (!edits.empty()) {
        const std::optional<Mp3GaplessTag> renamed = readMp3GaplessTag(edited);
        if (!renamed || !renamed->encoderName.startsWith("LAME")
            || renamed->soundSamples() != tag->soundSamples()
            || !gaplessTagEdits(edited, 0).empty())
            std::abort();
    }
    return 0;
}
