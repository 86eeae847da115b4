#pragma once

// Real media for the import and thumbnail tests, made once per test process in its scratch
// folder with the tools of the test image (gst-launch-1.0, ffmpeg, sox, ghostscript). Each
// function returns the file's path, or an empty string with a test failure when the tool
// failed.

#include <QDir>
#include <QFile>
#include <QHash>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTest>

#include "common/tavrin_test.h"

namespace media_fixtures {

inline bool run(const QString& program, const QStringList& arguments,
                QByteArray* output = nullptr) {
    QProcess process;
    process.setProcessChannelMode(output ? QProcess::SeparateChannels : QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit
        || process.exitCode() != 0) {
        qWarning().noquote() << program << arguments.join(QLatin1Char(' '))
                             << "failed:" << process.readAll();
        return false;
    }
    if (output) {
        *output = process.readAllStandardOutput();
    }
    return true;
}

inline QString scratchPath(const QString& name) {
    return QDir(tavrin::test::scratchDirectory()).filePath(name);
}

// Makes `name` once with `make` (given the target path).
template <typename Make>
QString made(const QString& name, Make make) {
    static QHash<QString, QString> done;
    if (auto it = done.constFind(name); it != done.constEnd()) {
        return *it;
    }
    const QString path = scratchPath(name);
    if (!make(path) || !QFile::exists(path)) {
        return {};
    }
    done.insert(name, path);
    return path;
}

// 2 s of H.264 video (320×180, 25 fps) with AAC sound.
inline QString videoWithSound() {
    return made(QStringLiteral("clip.mp4"), [](const QString& path) {
        return run(QStringLiteral("ffmpeg"),
                   {"-nostdin", "-loglevel", "error",    "-y",
                    "-f",       "lavfi",     "-i",       "testsrc2=size=320x180:rate=25",
                    "-f",       "lavfi",     "-i",       "sine=frequency=440:sample_rate=48000",
                    "-t",       "2",         "-c:v",     "libx264",
                    "-preset",  "ultrafast", "-pix_fmt", "yuv420p",
                    "-c:a",     "aac",       path});
    });
}

// 3 s of the SMPTE colour bars (320×180) as H.264 in MP4.
inline QString colourBars() {
    return made(QStringLiteral("bars.mp4"), [](const QString& path) {
        return run(QStringLiteral("gst-launch-1.0"),
                   {"-q", "videotestsrc", "num-buffers=75", "pattern=smpte", "!",
                    "video/x-raw,width=320,height=180,framerate=25/1", "!", "videoconvert", "!",
                    "x264enc", "speed-preset=ultrafast", "!", "h264parse", "!", "mp4mux", "!",
                    "filesink", "location=" + path});
    });
}

// 1.5 s of a 330 Hz tone, stereo 48 kHz WAV; its phase differs from one waveform column to the
// next.
inline QString tone() {
    return made(QStringLiteral("tone.wav"), [](const QString& path) {
        return run(QStringLiteral("sox"),
                   {"-n", "-r", "48000", "-c", "2", path, "synth", "1.5", "sine", "330"});
    });
}

// 1.5 s of a 330 Hz tone at half level (−6 dBFS), stereo 48 kHz WAV.
inline QString halfLevelTone() {
    return made(QStringLiteral("tone-half.wav"), [](const QString& path) {
        return run(QStringLiteral("sox"), {"-n", "-r", "48000", "-c", "2", path, "synth", "1.5",
                                           "sine", "330", "vol", "0.5"});
    });
}

// 1.5 s of digital silence, stereo 48 kHz WAV.
inline QString silence() {
    return made(QStringLiteral("silence.wav"), [](const QString& path) {
        return run(QStringLiteral("sox"),
                   {"-n", "-r", "48000", "-c", "2", "-b", "16", path, "trim", "0", "1.5"});
    });
}

// A 64×48 PNG, red.
inline QString stillImage() {
    return made(QStringLiteral("still.png"), [](const QString& path) {
        return run(QStringLiteral("ffmpeg"), {"-nostdin", "-loglevel", "error", "-y", "-f", "lavfi",
                                              "-i", "color=c=red:s=64x48", "-frames:v", "1", path});
    });
}

// An MP3 of the tone with an embedded blue cover picture.
inline QString toneWithCoverArt() {
    return made(QStringLiteral("cover.mp3"), [](const QString& path) {
        const QString source = tone();
        const QString cover = scratchPath(QStringLiteral("cover-art.png"));
        return !source.isEmpty()
               && run(QStringLiteral("ffmpeg"),
                      {"-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                       "color=c=blue:s=80x80", "-frames:v", "1", cover})
               && run(QStringLiteral("ffmpeg"), {"-nostdin",
                                                 "-loglevel",
                                                 "error",
                                                 "-y",
                                                 "-i",
                                                 source,
                                                 "-i",
                                                 cover,
                                                 "-map",
                                                 "0:a",
                                                 "-map",
                                                 "1:v",
                                                 "-c:a",
                                                 "libmp3lame",
                                                 "-c:v",
                                                 "copy",
                                                 "-id3v2_version",
                                                 "3",
                                                 "-disposition:v",
                                                 "attached_pic",
                                                 path});
    });
}

// Three 400×300 pt pages filled blue, green and red.
inline QString threePagePdf() {
    return made(QStringLiteral("document.pdf"), [](const QString& path) {
        return run(QStringLiteral("gs"), {"-q", "-dNOPAUSE", "-dBATCH", "-dSAFER",
                                          "-sDEVICE=pdfwrite", "-sOutputFile=" + path, "-c",
                                          "<< /PageSize [400 300] >> setpagedevice "
                                          "0 0 1 setrgbcolor 0 0 400 300 rectfill showpage "
                                          "0 1 0 setrgbcolor 0 0 400 300 rectfill showpage "
                                          "1 0 0 setrgbcolor 0 0 400 300 rectfill showpage"});
    });
}

// The first 4 KiB of the video: no index, no complete stream.
inline QString truncatedVideo() {
    return made(QStringLiteral("truncated.mp4"), [](const QString& path) {
        QFile source(videoWithSound());
        QFile target(path);
        return source.open(QIODevice::ReadOnly) && target.open(QIODevice::WriteOnly)
               && target.write(source.read(4096)) == 4096;
    });
}

// Plain text named like a video.
inline QString textAsVideo() {
    return made(QStringLiteral("notes.mp4"), [](const QString& path) {
        QFile target(path);
        return target.open(QIODevice::WriteOnly)
               && target.write("These are the running order notes, not a video.\n") > 0;
    });
}

// ffprobe's container duration truncated to whole milliseconds; -1 when it has none.
inline qint64 ffprobeDurationMs(const QString& path) {
    QByteArray output;
    if (!run(QStringLiteral("ffprobe"),
             {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path},
             &output)) {
        return -1;
    }
    const QByteArray text = output.trimmed();
    const qsizetype dot = text.indexOf('.');
    if (dot < 0) {
        return -1;
    }
    bool ok = false;
    const qint64 seconds = text.left(dot).toLongLong(&ok);
    const QByteArray fraction = (text.mid(dot + 1) + "000").left(3);
    return ok ? seconds * 1000 + fraction.toLongLong() : -1;
}

}  // namespace media_fixtures
