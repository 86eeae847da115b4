#include "playlist/mp3_gapless_tag.h"

#include <gst/gst.h>

#include <QFile>

#include <algorithm>

namespace tavrin::media {
namespace {

constexpr int kId3HeaderBytes = 10;
constexpr char kId3FooterFlag = 0x10;
// A layer III frame is at most 1,441 bytes (320 kbit/s at 32 kHz, or 160 kbit/s at 8 kHz).
constexpr qint64 kLongestFrameBytes = 2048;
// The Xing or Info header's fields after its name, present as its flags say.
constexpr quint32 kFramesFlag = 0x1;
constexpr quint32 kBytesFlag = 0x2;
constexpr quint32 kTableFlag = 0x4;
constexpr quint32 kScaleFlag = 0x8;
constexpr int kTableBytes = 100;
// The tag after them: its encoder name (9 bytes), the delay and padding (12 bits each) at 21,
// its checksum at 34; 36 bytes in all. The parser compares the name's first four bytes.
constexpr int kNameBytes = 9;
constexpr int kDelayAt = 21;
constexpr int kChecksumAt = 34;
constexpr int kTagBytes = 36;
const QByteArray kParserName = QByteArrayLiteral("LAME");
// ffmpeg's muxer names the tag after its libraries ("Lavc", "Lavf"); the bytes its checksum
// covers differ from the encoder's in some layouts (mono, variable bit rate).
const QByteArray kFfmpegName = QByteArrayLiteral("Lav");

quint32 readBe32(const QByteArray& bytes, int at) {
    const auto* p = reinterpret_cast<const uchar*>(bytes.constData()) + at;
    return (quint32(p[0]) << 24) | (quint32(p[1]) << 16) | (quint32(p[2]) << 8) | quint32(p[3]);
}

quint8 byteAt(const QByteArray& bytes, int at) {
    return quint8(bytes.at(at));
}

// The tag's checksum: CRC-16 with the reflected polynomial 0xA001, from 0.
quint16 checksum(const QByteArray& bytes, int size) {
    quint16 crc = 0;
    for (int i = 0; i < size; ++i) {
        crc ^= byteAt(bytes, i);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? quint16((crc >> 1) ^ 0xA001) : quint16(crc >> 1);
    }
    return crc;
}

struct FrameHeader {
    int sampleRate = 0;
    int samplesPerFrame = 0;
    int length = 0;
    // Where the Xing or Info header begins: after the frame header and its side information.
    int xingOffset = 0;
};

// A layer III frame header without a checksum (the parser looks for the Xing header right after
// the side information, as encoders write it).
std::optional<FrameHeader> readHeader(const QByteArray& frame) {
    if (frame.size() < 4)
        return std::nullopt;
    const quint32 header = readBe32(frame, 0);
    const int version = (header >> 19) & 3;  // 0 MPEG-2.5, 1 reserved, 2 MPEG-2, 3 MPEG-1
    const int layer = (header >> 17) & 3;    // 1 layer III
    const bool unprotected = (header >> 16) & 1;
    const int bitrateIndex = (header >> 12) & 0xF;
    const int rateIndex = (header >> 10) & 3;
    const int padding = (header >> 9) & 1;
    const bool mono = ((header >> 6) & 3) == 3;
    if ((header & 0xFFE00000u) != 0xFFE00000u || version == 1 || layer != 1 || !unprotected
        || bitrateIndex == 0 || bitrateIndex == 15 || rateIndex == 3)
        return std::nullopt;
    static constexpr int kMpeg1Kbps[15] = {0,   32,  40,  48,  56,  64,  80, 96,
                                           112, 128, 160, 192, 224, 256, 320};
    static constexpr int kMpeg2Kbps[15] = {0,  8,  16, 24,  32,  40,  48, 56,
                                           64, 80, 96, 112, 128, 144, 160};
    static constexpr int kMpeg1Rates[3] = {44100, 48000, 32000};
    const bool mpeg1 = version == 3;
    FrameHeader parsed;
    parsed.sampleRate = kMpeg1Rates[rateIndex] >> (mpeg1 ? 0 : version == 2 ? 1 : 2);
    parsed.samplesPerFrame = mpeg1 ? 1152 : 576;
    const int kbps = mpeg1 ? kMpeg1Kbps[bitrateIndex] : kMpeg2Kbps[bitrateIndex];
    parsed.length = (mpeg1 ? 144000 : 72000) * kbps / parsed.sampleRate + padding;
    const int sideInformation = mpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17);
    parsed.xingOffset = 4 + sideInformation;
    return parsed;
}

}  // namespace

quint64 Mp3GaplessTag::soundSamples() const {
    const quint64 all = frames * quint64(samplesPerFrame);
    const quint64 padded = quint64(encoderDelay) + quint64(encoderPadding);
    return all > padded ? all - padded : 0;
}

quint64 mp3FirstFrameOffset(const QByteArray& head) {
    if (head.size() < kId3HeaderBytes || !head.startsWith("ID3"))
        return 0;
    quint64 size = 0;
    for (int i = 6; i < kId3HeaderBytes; ++i) {
        const quint8 part = byteAt(head, i);
        if (part & 0x80)
            return 0;
        size = (size << 7) | part;
    }
    const bool footer = head.at(5) & kId3FooterFlag;
    return kId3HeaderBytes + size + (footer ? kId3HeaderBytes : 0);
}

std::optional<Mp3GaplessTag> readMp3GaplessTag(const QByteArray& frame) {
    const std::optional<FrameHeader> header = readHeader(frame);
    if (!header)
        return std::nullopt;
    // The parser reads the tag from the frame alone.
    const int available = std::min(int(frame.size()), header->length);
    int at = header->xingOffset;
    if (available < at + 8)
        return std::nullopt;
    const QByteArray name = frame.mid(at, 4);
    if (name != "Xing" && name != "Info")
        return std::nullopt;
    const quint32 flags = readBe32(frame, at + 4);
    at += 8;
    if (!(flags & kFramesFlag) || available < at + 4)
        return std::nullopt;
    Mp3GaplessTag tag;
    tag.frames = readBe32(frame, at);
    at += 4;
    if (flags & kBytesFlag)
        at += 4;
    if (flags & kTableFlag)
        at += kTableBytes;
    if (flags & kScaleFlag)
        at += 4;
    if (tag.frames == 0 || available < at + kTagBytes)
        return std::nullopt;
    tag.sampleRate = header->sampleRate;
    tag.samplesPerFrame = header->samplesPerFrame;
    tag.tagOffset = at;
    tag.checksumOffset = at + kChecksumAt;
    tag.encoderName = frame.mid(at, kNameBytes);
    const quint8 middle = byteAt(frame, at + kDelayAt + 1);
    tag.encoderDelay = (int(byteAt(frame, at + kDelayAt)) << 4) | (middle >> 4);
    tag.encoderPadding = (int(middle & 0x0F) << 8) | byteAt(frame, at + kDelayAt + 2);
    const quint16 stored =
        quint16((byteAt(frame, tag.checksumOffset) << 8) | byteAt(frame, tag.checksumOffset + 1));
    const bool tagLayout = checksum(frame, tag.checksumOffset) == stored
                           || tag.encoderName.startsWith(kParserName)
                           || tag.encoderName.startsWith(kFfmpegName);
    if (!tagLayout || tag.soundSamples() == 0)
        return std::nullopt;
    return tag;
}

std::vector<ByteEdit> gaplessTagEdits(const QByteArray& frame, quint64 frameOffset) {
    const std::optional<Mp3GaplessTag> tag = readMp3GaplessTag(frame);
    if (!tag || tag->encoderName.startsWith(kParserName))
        return {};
    QByteArray renamed = frame.left(tag->checksumOffset);
    renamed.replace(tag->tagOffset, kParserName.size(), kParserName);
    const quint16 crc = checksum(renamed, renamed.size());
    QByteArray checksumBytes;
    checksumBytes.append(char(crc >> 8));
    checksumBytes.append(char(crc & 0xFF));
    return {{frameOffset + quint64(tag->tagOffset), kParserName},
            {frameOffset + quint64(tag->checksumOffset), checksumBytes}};
}

void applyByteEdits(const std::vector<ByteEdit>& edits, quint64 offset, char* data, quint64 size) {
    for (const ByteEdit& edit : edits) {
        const quint64 editEnd = edit.offset + quint64(edit.bytes.size());
        const quint64 from = std::max(edit.offset, offset);
        const quint64 to = std::min(editEnd, offset + size);
        for (quint64 at = from; at < to; ++at)
            data[at - offset] = edit.bytes.at(qsizetype(at - edit.offset));
    }
}

std::vector<ByteEdit> mp3GaplessTagEdits(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const quint64 frameOffset = mp3FirstFrameOffset(file.read(kId3HeaderBytes));
    if (frameOffset > quint64(file.size()) || !file.seek(qint64(frameOffset)))
        return {};
    return gaplessTagEdits(file.read(kLongestFrameBytes), frameOffset);
}

namespace {

bool touches(const std::vector<ByteEdit>& edits, quint64 offset, quint64 size) {
    return std::any_of(edits.begin(), edits.end(), [&](const ByteEdit& edit) {
        return edit.offset < offset + size && offset < edit.offset + quint64(edit.bytes.size());
    });
}

GstPadProbeReturn editBuffer(GstPad*, GstPadProbeInfo* info, gpointer data) {
    const auto& edits = *static_cast<const std::vector<ByteEdit>*>(data);
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (!buffer)
        return GST_PAD_PROBE_OK;
    // The source stamps each buffer with where in the file it was read; a pulled range also
    // comes with it.
    quint64 offset = GST_BUFFER_OFFSET(buffer);
    if (offset == GST_BUFFER_OFFSET_NONE
        && (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_PULL))
        offset = GST_PAD_PROBE_INFO_OFFSET(info);
    if (offset == GST_BUFFER_OFFSET_NONE || !touches(edits, offset, gst_buffer_get_size(buffer)))
        return GST_PAD_PROBE_OK;
    buffer = gst_buffer_make_writable(buffer);
    GST_PAD_PROBE_INFO_DATA(info) = buffer;
    GstMapInfo map;
    if (gst_buffer_map(buffer, &map, GST_MAP_WRITE)) {
        applyByteEdits(edits, offset, reinterpret_cast<char*>(map.data), map.size);
        gst_buffer_unmap(buffer, &map);
    }
    return GST_PAD_PROBE_OK;
}

void onSourceSetup(GstElement*, GstElement* source, gpointer) {
    exposeMp3GaplessTag(source);
}

}  // namespace

void exposeMp3GaplessTag(GstElement* source) {
    if (!source)
        return;
    GParamSpec* property = g_object_class_find_property(G_OBJECT_GET_CLASS(source), "location");
    if (!property || G_PARAM_SPEC_VALUE_TYPE(property) != G_TYPE_STRING)
        return;
    gchar* location = nullptr;
    g_object_get(source, "location", &location, nullptr);
    const QString path = location ? QFile::decodeName(location) : QString();
    g_free(location);
    if (path.isEmpty())
        return;
    std::vector<ByteEdit> edits = mp3GaplessTagEdits(path);
    if (edits.empty())
        return;
    GstPad* pad = gst_element_get_static_pad(source, "src");
    if (!pad)
        return;
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, editBuffer,
                      new std::vector<ByteEdit>(std::move(edits)),
                      [](gpointer data) { delete static_cast<std::vector<ByteEdit>*>(data); });
    gst_object_unref(pad);
}

void exposeMp3GaplessTags(void* sourceOwner) {
    if (!G_IS_OBJECT(sourceOwner) || !g_signal_lookup("source-setup", G_OBJECT_TYPE(sourceOwner)))
        return;
    g_signal_connect(sourceOwner, "source-setup", G_CALLBACK(onSourceSetup), nullptr);
}

}  // namespace tavrin::media
