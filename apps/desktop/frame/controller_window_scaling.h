#pragma once

#include <QObject>

#include <memory>

class QWidget;

namespace tavrin {

// Shrinks the whole controller window in proportion when the operator makes it smaller than its
// designed size, down to 75 % of the scale it was attached at: fonts, style-sheet lengths,
// minimum and maximum sizes, icon sizes, list grids, layout margins, spacings and spacers, and
// the process-wide UI scale with them. Every value is computed from a remembered base, so a
// resize back restores it exactly; a value other code changed in between becomes the new base.
// The window must have a layout and owns the instance. GUI thread only.
class ControllerWindowScaling : public QObject {
    Q_OBJECT

public:
    explicit ControllerWindowScaling(QWidget* window);
    ~ControllerWindowScaling() override;

    bool eventFilter(QObject* watched, QEvent* event) override;

    class Impl;

private:
    std::unique_ptr<Impl> d;
};

}  // namespace tavrin
