#pragma once

// The stereo peak meter of the operator console: two bars of 60 one-dB cells and a clip lamp.
// It has no timer: the owner feeds it from its own poll and keeps feeding it while
// setPeakLevelsDbfs answers true; release, cell fades and the clip hold run on the time that
// passes between those calls.

#include <QWidget>

#include <array>
#include <functional>

class AudioMeterWidget : public QWidget {
public:
    static constexpr int kCells = 60;
    using Cells = std::array<double, kCells>;
    // Monotonic nanoseconds; tests feed their own time stamps.
    using Clock = std::function<qint64()>;

    explicit AudioMeterWidget(QWidget* parent = nullptr);

    void setClock(Clock clock);

    void setCompactStripMode(bool compact);
    bool compactStripMode() const { return compactStripMode_; }
    void setExtendedTopRange(bool extended);

    bool setPeakLevelsDbfs(double leftDb, double rightDb, bool clipping);
    void resetToSilence();

    double displayedLeftDb() const { return displayedLeft_; }
    double displayedRightDb() const { return displayedRight_; }
    const Cells& leftCells() const { return leftCells_; }
    const Cells& rightCells() const { return rightCells_; }
    bool clipLit() const { return clipLit_; }

    // One animation step of one channel; answers whether any cell changed.
    static bool updateCellBrightness(Cells& cells, double levelDb, double elapsedSeconds,
                                     bool immediate);
    static bool cellFadePending(const Cells& cells, double levelDb);
    // How many bottom cells a level lights.
    static int litCellCount(double levelDb);

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    qint64 now() const;

    double displayedLeft_ = -60.0;
    double displayedRight_ = -60.0;
    Cells leftCells_{};
    Cells rightCells_{};
    Clock clock_;
    // The two clocks of the meter: a start stamp, or -1 while the clock is not running.
    qint64 fadeClockStartNs_ = -1;
    qint64 clipClockStartNs_ = -1;
    qint64 clipHoldUntilMs_ = 0;
    bool clipLit_ = false;
    bool fadePending_ = false;
    bool compactStripMode_ = false;
    bool extendedTopRange_ = false;
};
