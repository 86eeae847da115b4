#pragma once

#include <QImage>
#include <QSize>
#include <QString>

#include <cstddef>
#include <optional>
#include <vector>

namespace tavrin::media {

// The columns of a waveform trace: each column keeps the lowest and the highest decoded mono
// sample that fall into its time span, so a tone shows its peaks whatever its phase at the
// column's start. Sample times come from decoded buffers and are not trusted: any value lands in
// a column.
class WaveformColumns {
public:
    // `mappingDurationNs` above 0, `sampleRate` above 0; `columns` at least 1.
    WaveformColumns(int columns, qint64 mappingDurationNs, int sampleRate);

    // One buffer of `count` mono floats, with its presentation time when it has one.
    void addSamples(std::optional<quint64> ptsNs, const float* samples, std::size_t count);
    bool receivedAudio() const { return m_received; }

    // The trace drawn at twice `size` and scaled down, labelled with `extension`.
    QImage draw(const QSize& size, const QString& extension) const;

private:
    int columnOf(double timeNs) const;

    struct Column {
        float low = 0.0f;
        float high = 0.0f;
        bool set = false;
    };
    std::vector<Column> m_columns;
    double m_mappingDurationNs = 1;
    double m_sampleRate = 48000;
    quint64 m_samplesSeen = 0;
    bool m_received = false;
};

}  // namespace tavrin::media
