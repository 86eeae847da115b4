/*
 * Draws a test clip whose pictures carry their own frame number, and reads that number back from a
 * picture. The filter text that draws and the functions that read share one layout: eleven equal
 * bars over the top third, the lowest bit leftmost, and below them red, green and blue as bits 0,
 * 1 and 2. A change to one side has to be made on the other as well. The clip is kept on disk
 * under its frame rate, so each rate is encoded once for a scratch directory.
 */
#include "common/counter_clip.h"

#include "common/tavrin_test.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QtDebug>

namespace tavrin::test {

QString counterClip(int numerator, int denominator) {
    const QString path =
        QDir(scratchDirectory())
            .filePath(QStringLiteral("counter-%1-%2.mp4").arg(numerator).arg(denominator));
    // A file found here is returned unexamined, so a failed run must not leave one behind. The
    // name holds only the rate: after a change to the picture, the old file has to go first.
    if (QFile::exists(path))
        return path;
    // geq's N is the frame number. Above Y 66 the bars, 32 pixels each, bar 10 white; below, the
    // colour of the code mod(N,7)+1.
    const QString bars =
        QStringLiteral("if(gte(X,320),255,255*mod(floor(N/pow(2,floor(X/32))),2))");
    // The divisor 1 << bit is 1, 2 or 4. Frame 9 has code 9 mod 7 + 1 = 3, so red and green are
    // full and blue is 0. The inner quotes keep ffmpeg from reading the commas as separators
    // between filters.
    const auto channel = [&](int bit) {
        return QStringLiteral("'if(lt(Y,66),%1,255*mod(floor((mod(N,7)+1)/%2),2))'")
            .arg(bars)
            .arg(1 << bit);
    };
    QProcess ffmpeg;
    ffmpeg.setProcessChannelMode(QProcess::MergedChannels);
    ffmpeg.start(QStringLiteral("ffmpeg"),
                 {QStringLiteral("-nostdin"),
                  QStringLiteral("-loglevel"),
                  QStringLiteral("error"),
                  QStringLiteral("-y"),
                  QStringLiteral("-f"),
                  QStringLiteral("lavfi"),
                  QStringLiteral("-i"),
                  QStringLiteral("color=c=black:s=352x198:r=%1/%2:d=6,format=gbrp")
                      .arg(numerator)
                      .arg(denominator),
                  QStringLiteral("-vf"),
                  QStringLiteral("geq=r=%1:g=%2:b=%3").arg(channel(0), channel(1), channel(2)),
                  QStringLiteral("-c:v"),
                  QStringLiteral("libx264"),
                  QStringLiteral("-preset"),
                  QStringLiteral("ultrafast"),
                  QStringLiteral("-qp"),
                  QStringLiteral("10"),
                  QStringLiteral("-g"),
                  QStringLiteral("12"),
                  QStringLiteral("-pix_fmt"),
                  QStringLiteral("yuv420p"),
                  path});
    if (!ffmpeg.waitForFinished(120'000) || ffmpeg.exitStatus() != QProcess::NormalExit
        || ffmpeg.exitCode() != 0) {
        qWarning().noquote() << "ffmpeg failed:" << ffmpeg.readAll();
        // A partly written clip would be taken for a finished one by the next call.
        QFile::remove(path);
        return {};
    }
    return path;
}

int counterFrameNumber(const QImage& picture) {
    if (picture.width() < 11 || picture.height() < 6)
        return -1;
    int number = 0;
    for (int bar = 0; bar <= 10; ++bar) {
        // The middle of each bar at any scale: at 352 pixels wide, bar 0 is read at x 16 and bar
        // 10 at x 336. A sixth of the height is the middle of the top third.
        const int grey =
            qGray(picture.pixel(picture.width() * (2 * bar + 1) / 22, picture.height() / 6));
        if (grey > 80 && grey < 176)
            return -1;
        // Without this an all black picture would read as frame 0.
        if (bar == 10 && grey < 176)
            return -1;
        if (bar < 10 && grey >= 176)
            number |= 1 << bar;
    }
    return number;
}

int counterColourCode(int frameNumber) {
    // The added 1 keeps 0 free for black: frame 6 gives 7, frame 7 gives 1 again.
    return frameNumber % 7 + 1;
}

int counterColourCodeOf(QRgb pixel) {
    int code = 0;
    const int parts[] = {qRed(pixel), qGreen(pixel), qBlue(pixel)};
    for (int bit = 0; bit < 3; ++bit) {
        if (parts[bit] > 80 && parts[bit] < 176)
            return 0;
        if (parts[bit] >= 176)
            code |= 1 << bit;
    }
    return code;
}

qint64 counterFrameStartMs(int number, int numerator, int denominator) {
    // number * 1000 * denominator / numerator in integers, rounded up.
    const qint64 scaled = qint64(number) * 1000 * denominator;
    return (scaled + numerator - 1) / numerator;
}

}  // namespace tavrin::test
