#include "playlist/thumbnail_waveform.h"

#include <QFont>
#include <QPainter>
#include <QPolygonF>

#include <algorithm>
#include <cmath>

namespace tavrin::media {

WaveformColumns::WaveformColumns(int columns, qint64 mappingDurationNs, int sampleRate)
    : m_columns(std::size_t(std::max(columns, 1))),
      m_mappingDurationNs(double(std::max<qint64>(mappingDurationNs, 1))),
      m_sampleRate(double(std::max(sampleRate, 1))) {}

int WaveformColumns::columnOf(double timeNs) const {
    const double column = timeNs * double(m_columns.size()) / m_mappingDurationNs;
    const int last = int(m_columns.size()) - 1;
    // Compared in double first: a wild time stamp must not overflow the conversion.
    if (!(column > 0)) {
        return 0;
    }
    if (column >= double(last)) {
        return last;
    }
    return int(column);
}

void WaveformColumns::addSamples(std::optional<quint64> ptsNs, const float* samples,
                                 std::size_t count) {
    for (std::size_t j = 0; j < count; ++j) {
        const double offset = double(ptsNs ? j : m_samplesSeen + j) * 1e9 / m_sampleRate;
        const double time = ptsNs ? double(*ptsNs) + offset : offset;
        Column& column = m_columns[std::size_t(columnOf(time))];
        const float value = std::isfinite(samples[j]) ? samples[j] : 0.0f;
        if (!column.set) {
            column = {value, value, true};
        } else {
            column.low = std::min(column.low, value);
            column.high = std::max(column.high, value);
        }
    }
    m_samplesSeen += count;
    m_received = true;
}

QImage WaveformColumns::draw(const QSize& size, const QString& extension) const {
    const int width = size.width();
    const int height = size.height();
    QImage canvas(2 * width, 2 * height, QImage::Format_RGBA8888);
    canvas.fill(Qt::black);
    {
        QPainter painter(&canvas);
        painter.setRenderHint(QPainter::Antialiasing, true);
        const int middle = height;
        const float amplitude = float(std::max(middle, 1));
        painter.setPen(
            QPen(QColor(0x25, 0x4d, 0x2c), 2, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
        painter.drawLine(QPointF(0, middle), QPointF(2 * width - 1, middle));

        // The trace runs along the columns' highs and back along their lows, and is filled: a
        // silent stretch is a line on the centre, a loud one a band as high as its peaks.
        const int columns = std::min<int>(width, int(m_columns.size()));
        QPolygonF trace(2 * columns);
        Column shown;
        const auto level = [amplitude](float value) {
            return std::lround(std::clamp(value, -1.0f, 1.0f) * amplitude);
        };
        for (int j = 0; j < columns; ++j) {
            if (m_columns[std::size_t(j)].set) {
                shown = m_columns[std::size_t(j)];
            }
            trace[j] = QPointF(2 * j, middle - level(shown.high));
            trace[2 * columns - 1 - j] = QPointF(2 * j, middle - level(shown.low));
        }
        painter.setPen(
            QPen(QColor(0x4d, 0xb8, 0x58), 2, Qt::SolidLine, Qt::FlatCap, Qt::RoundJoin));
        painter.setBrush(QColor(0x4d, 0xb8, 0x58));
        painter.drawPolygon(trace);
    }
    QImage picture = canvas.scaled(width, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    QPainter painter(&picture);
    QFont font = painter.font();
    font.setPointSizeF(6.5);
    painter.setFont(font);
    painter.setPen(QColor(0xae, 0xb6, 0xb9));
    painter.drawText(picture.rect().adjusted(3, 3, -3, -3), Qt::AlignHCenter | Qt::AlignBottom,
                     extension.toUpper());
    painter.end();
    return picture;
}

}  // namespace tavrin::media
