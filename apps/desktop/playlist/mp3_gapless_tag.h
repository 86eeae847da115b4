#pragma once

// The gapless tag of an MP3: the encoder delay and padding that the encoder wrote into its first
// frame (the Xing or Info frame), and how GStreamer's MPEG audio parser is made to use it.
//
// The parser already plays an MP3 without its encoder delay, decoder delay and padding, and gives
// the length of its sound, but only when the tag's encoder name begins "LAME". ffmpeg's muxer
// writes the same tag with its own name ("Lavc..."), so such a file would start with 23 ms of
// silence at 48 kHz and read 24 ms too long. The file's source hands the parser that tag under
// the name it looks for (and the tag's checksum to match); nothing else of the stream changes.

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <optional>
#include <vector>

typedef struct _GstElement GstElement;

namespace tavrin::media {

// Where an MP3's first frame begins: after the ID3v2 tag at the file's start (its header's size,
// and its footer when it has one), else at 0. `head` holds the file's first bytes (10 suffice).
quint64 mp3FirstFrameOffset(const QByteArray& head);

// What the tag of an MP3's first frame says. Offsets count from the frame's start.
struct Mp3GaplessTag {
    int sampleRate = 0;
    int samplesPerFrame = 0;
    // The audio frames after this one.
    quint64 frames = 0;
    int encoderDelay = 0;
    int encoderPadding = 0;
    // Where the tag (its encoder name first) and its checksum lie.
    int tagOffset = 0;
    int checksumOffset = 0;
    QByteArray encoderName;
    // Samples per channel of the sound: the frames without the encoder's delay and padding.
    quint64 soundSamples() const;
};

// Reads the gapless tag at the start of `frame` (an MPEG audio layer III frame, as many of its
// bytes as there are): absent when the frame is no Xing or Info frame, when it gives no frame
// count, or when what follows it is no tag of that layout (its checksum does not match, and its
// name is not ffmpeg's, whose checksum covers other bytes). Never reads past `frame`.
std::optional<Mp3GaplessTag> readMp3GaplessTag(const QByteArray& frame);

// Bytes of a file to be read as other bytes.
struct ByteEdit {
    quint64 offset = 0;
    QByteArray bytes;
};

// The edits that give the parser a tag it otherwise passes over, for a first frame `frame` at
// `frameOffset` of the file: the name "LAME" and the checksum over the renamed tag. None when the
// frame has no tag, or when the parser reads its tag as it is.
std::vector<ByteEdit> gaplessTagEdits(const QByteArray& frame, quint64 frameOffset);

// Applies to `size` bytes at `data`, read from `offset` of the file, whatever part of `edits`
// falls within them.
void applyByteEdits(const std::vector<ByteEdit>& edits, quint64 offset, char* data, quint64 size);

// The edits for the file at `path` (reads its head and first frame); none for any other file.
std::vector<ByteEdit> mp3GaplessTagEdits(const QString& path);

// For a pipeline's "source-setup": when `source` reads a local MP3 whose tag the parser would
// pass over, every buffer it gives out carries the edits. Any thread.
void exposeMp3GaplessTag(GstElement* source);

// Connects exposeMp3GaplessTag to the "source-setup" signal of a playbin, uridecodebin or
// discoverer.
void exposeMp3GaplessTags(void* sourceOwner);

}  // namespace tavrin::media
