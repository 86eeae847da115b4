#include "frame/controller_window_scaling.h"

#include "frame/ui_scale.h"

#include <QAbstractButton>
#include <QApplication>
#include <QEvent>
#include <QGridLayout>
#include <QHash>
#include <QLayout>
#include <QListView>
#include <QPointer>
#include <QSpacerItem>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <cmath>

namespace tavrin {
namespace {

constexpr int kLargestWidgetSize = 16777215;

// Negative lengths (style defaults), 0 and the "no limit" size are never scaled.
int scaledLength(int value, double ratio) {
    if (value <= 0 || value == kLargestWidgetSize)
        return value;
    const double scaled = value * ratio;
    return std::max(1, static_cast<int>(std::trunc(scaled + 0.5)));
}

QSize scaledSize(const QSize& size, double ratio) {
    return QSize(scaledLength(size.width(), ratio), scaledLength(size.height(), ratio));
}

QMargins scaledMargins(const QMargins& margins, double ratio) {
    return QMargins(scaledLength(margins.left(), ratio), scaledLength(margins.top(), ratio),
                    scaledLength(margins.right(), ratio), scaledLength(margins.bottom(), ratio));
}

// One remembered value: its base, the UI scale the base belongs to (0: never captured) and the
// value seen last, by which a change made by other code is recognised.
template <typename T>
struct Metric {
    T base{};
    T last{};
    double baseScale = 0;

    void capture(const T& current, double currentScale) {
        if (baseScale == 0 || current != last) {
            base = current;
            baseScale = currentScale;
        }
        last = current;
    }

    double ratio(double newScale) const { return baseScale > 0 ? newScale / baseScale : 1.0; }
};

QFont fontAt(const Metric<QFont>& metric, double newScale) {
    const double ratio = metric.ratio(newScale);
    QFont font = metric.base;
    if (metric.base.pointSizeF() > 0)
        font.setPointSizeF(metric.base.pointSizeF() * ratio);
    else if (metric.base.pixelSize() > 0)
        font.setPixelSize(scaledLength(metric.base.pixelSize(), ratio));
    return font;
}

struct WidgetMetrics {
    QPointer<QWidget> widget;
    Metric<QSize> minimumSize{QSize(-1, -1), QSize(-1, -1)};
    Metric<QSize> maximumSize{QSize(-1, -1), QSize(-1, -1)};
    Metric<QSize> iconSize{QSize(-1, -1), QSize(-1, -1)};
    Metric<QSize> gridSize{QSize(-1, -1), QSize(-1, -1)};
    Metric<QFont> font;
    Metric<QString> styleSheet;
    Metric<int> spacing;
};

struct SpacerMetrics {
    QSpacerItem* spacer = nullptr;
    QSize base;
    QSize last;
    double baseScale = 0;
};

struct LayoutMetrics {
    QPointer<QLayout> layout;
    Metric<QMargins> margins;
    Metric<int> horizontalSpacing;
    Metric<int> verticalSpacing;
    QList<SpacerMetrics> spacers;
};

}  // namespace

class ControllerWindowScaling::Impl {
public:
    Impl(QWidget* window);

    void capture();
    void resize();
    void recordApplied();

    QWidget* window;
    QSize baseSize;
    double attachScale;
    double currentScale;
    bool applying = false;
    QTimer rescaleTimer;
    Metric<QFont> applicationFont;
    Metric<QString> applicationStyleSheet;
    QHash<QWidget*, WidgetMetrics> widgets;
    QList<QPointer<QWidget>> widgetList;
    QHash<QLayout*, LayoutMetrics> layouts;
};

ControllerWindowScaling::Impl::Impl(QWidget* scaledWindow)
    : window(scaledWindow),
      baseSize(scaledWindow->size()),
      attachScale(uiScale()),
      currentScale(attachScale) {
    baseSize = baseSize.expandedTo(window->minimumSizeHint());
    applicationFont.capture(QApplication::font(), currentScale);
    applicationStyleSheet.capture(qApp->styleSheet(), currentScale);
    capture();
    if (QLayout* layout = window->layout())
        layout->setSizeConstraint(QLayout::SetNoConstraint);
    window->setMinimumSize(scaledSize(baseSize, 0.75));
    rescaleTimer.setSingleShot(true);
    rescaleTimer.setInterval(32);
    QObject::connect(&rescaleTimer, &QTimer::timeout, [this] { resize(); });
    rescaleTimer.start();
}

void ControllerWindowScaling::Impl::capture() {
    widgets.removeIf([](const auto& entry) { return entry.value().widget.isNull(); });
    layouts.removeIf([](const auto& entry) { return entry.value().layout.isNull(); });

    const QList<QWidget*> found = window->findChildren<QWidget*>();
    widgetList.clear();
    widgetList.reserve(found.size());
    for (QWidget* widget : found) {
        widgetList.append(widget);
        WidgetMetrics& entry = widgets[widget];
        if (entry.widget.isNull())
            entry = WidgetMetrics();
        entry.widget = widget;
        entry.minimumSize.capture(widget->minimumSize(), currentScale);
        entry.maximumSize.capture(widget->maximumSize(), currentScale);
        entry.font.capture(widget->font(), currentScale);
        entry.styleSheet.capture(widget->styleSheet(), currentScale);
        if (auto* button = qobject_cast<QAbstractButton*>(widget))
            entry.iconSize.capture(button->iconSize(), currentScale);
        if (auto* list = qobject_cast<QListView*>(widget)) {
            entry.gridSize.capture(list->gridSize(), currentScale);
            entry.spacing.capture(list->spacing(), currentScale);
        }
    }

    for (QLayout* layout : window->findChildren<QLayout*>()) {
        LayoutMetrics& entry = layouts[layout];
        if (entry.layout.isNull())
            entry = LayoutMetrics();
        entry.layout = layout;
        entry.margins.capture(layout->contentsMargins(), currentScale);
        if (auto* grid = qobject_cast<QGridLayout*>(layout)) {
            entry.horizontalSpacing.capture(grid->horizontalSpacing(), currentScale);
            entry.verticalSpacing.capture(grid->verticalSpacing(), currentScale);
        } else {
            entry.horizontalSpacing.capture(layout->spacing(), currentScale);
            entry.verticalSpacing.capture(layout->spacing(), currentScale);
        }
        QList<SpacerMetrics> spacers;
        for (int i = 0; i < layout->count(); ++i) {
            QSpacerItem* spacer = layout->itemAt(i)->spacerItem();
            if (!spacer)
                continue;
            SpacerMetrics record;
            record.spacer = spacer;
            for (const SpacerMetrics& old : std::as_const(entry.spacers)) {
                if (old.spacer == spacer)
                    record = old;
            }
            const QSize current = spacer->sizeHint();
            if (record.baseScale == 0 || current != record.last) {
                record.base = current;
                record.baseScale = currentScale;
            }
            record.last = current;
            spacers.append(record);
        }
        entry.spacers = spacers;
    }
}

void ControllerWindowScaling::Impl::resize() {
    if (applying || window->isMinimized())
        return;
    const double ratio = std::clamp(std::min(double(window->width()) / baseSize.width(),
                                             double(window->height()) / baseSize.height()),
                                    0.75, 1.0);
    const double newScale = attachScale * ratio;
    if (std::abs(newScale - currentScale) < attachScale * 0.002)
        return;

    const bool wasApplying = applying;
    applying = true;
    capture();
    applicationStyleSheet.capture(qApp->styleSheet(), currentScale);
    applicationFont.capture(QApplication::font(), currentScale);

    setUiScale(newScale);
    window->setUpdatesEnabled(false);

    const QFont font = fontAt(applicationFont, newScale);
    QApplication::setFont(font);
    QApplication::setFont(font, "QMenuBar");
    QApplication::setFont(font, "QMenu");

    const QVariant unscaled = qApp->property("controllerUnscaledStyleSheet");
    const QString sheet =
        unscaled.isValid()
            ? scaledStyleSheet(unscaled.toString())
            : scaledStyleSheet(applicationStyleSheet.base, applicationStyleSheet.ratio(newScale));
    if (sheet != qApp->styleSheet())
        qApp->setStyleSheet(sheet);

    for (LayoutMetrics& entry : layouts) {
        QLayout* layout = entry.layout;
        if (!layout)
            continue;
        layout->setContentsMargins(
            scaledMargins(entry.margins.base, entry.margins.ratio(newScale)));
        const int horizontal =
            scaledLength(entry.horizontalSpacing.base, entry.horizontalSpacing.ratio(newScale));
        if (auto* grid = qobject_cast<QGridLayout*>(layout)) {
            grid->setHorizontalSpacing(horizontal);
            grid->setVerticalSpacing(
                scaledLength(entry.verticalSpacing.base, entry.verticalSpacing.ratio(newScale)));
        } else {
            layout->setSpacing(horizontal);
        }
        for (const SpacerMetrics& record : std::as_const(entry.spacers)) {
            const QSize size = scaledSize(record.base, newScale / record.baseScale);
            const QSizePolicy policy = record.spacer->sizePolicy();
            record.spacer->changeSize(size.width(), size.height(), policy.horizontalPolicy(),
                                      policy.verticalPolicy());
        }
        layout->invalidate();
    }

    for (const QPointer<QWidget>& guarded : std::as_const(widgetList)) {
        QWidget* widget = guarded;
        if (!widget)
            continue;
        const WidgetMetrics& entry = widgets[widget];
        widget->setFont(fontAt(entry.font, newScale));
        if (!entry.styleSheet.base.isEmpty())
            widget->setStyleSheet(
                scaledStyleSheet(entry.styleSheet.base, entry.styleSheet.ratio(newScale)));
        widget->setMinimumSize(
            scaledSize(entry.minimumSize.base, entry.minimumSize.ratio(newScale)));
        widget->setMaximumSize(
            scaledSize(entry.maximumSize.base, entry.maximumSize.ratio(newScale)));
        if (auto* button = qobject_cast<QAbstractButton*>(widget))
            button->setIconSize(scaledSize(entry.iconSize.base, entry.iconSize.ratio(newScale)));
        if (auto* list = qobject_cast<QListView*>(widget)) {
            list->setGridSize(scaledSize(entry.gridSize.base, entry.gridSize.ratio(newScale)));
            list->setSpacing(scaledLength(entry.spacing.base, entry.spacing.ratio(newScale)));
            list->doItemsLayout();
        }
        widget->updateGeometry();
        widget->update();
    }

    currentScale = newScale;
    if (QLayout* layout = window->layout())
        layout->activate();
    recordApplied();
    window->setUpdatesEnabled(true);
    applying = wasApplying;
}

void ControllerWindowScaling::Impl::recordApplied() {
    for (WidgetMetrics& entry : widgets) {
        QWidget* widget = entry.widget;
        if (!widget)
            continue;
        entry.minimumSize.last = widget->minimumSize();
        entry.maximumSize.last = widget->maximumSize();
        entry.font.last = widget->font();
        entry.styleSheet.last = widget->styleSheet();
        if (auto* button = qobject_cast<QAbstractButton*>(widget))
            entry.iconSize.last = button->iconSize();
        if (auto* list = qobject_cast<QListView*>(widget)) {
            entry.gridSize.last = list->gridSize();
            entry.spacing.last = list->spacing();
        }
    }
    for (LayoutMetrics& entry : layouts) {
        QLayout* layout = entry.layout;
        if (!layout)
            continue;
        entry.margins.last = layout->contentsMargins();
        if (auto* grid = qobject_cast<QGridLayout*>(layout)) {
            entry.horizontalSpacing.last = grid->horizontalSpacing();
            entry.verticalSpacing.last = grid->verticalSpacing();
        } else {
            entry.horizontalSpacing.last = layout->spacing();
            entry.verticalSpacing.last = layout->spacing();
        }
        for (SpacerMetrics& record : entry.spacers)
            record.last = record.spacer->sizeHint();
    }
    // The application font's last value stays the one read before the rescale: the scaled font
    // then counts as changed and becomes the base at the next rescale.
    applicationStyleSheet.last = qApp->styleSheet();
}

ControllerWindowScaling::ControllerWindowScaling(QWidget* window)
    : QObject(window), d(std::make_unique<Impl>(window)) {
    window->installEventFilter(this);
}

ControllerWindowScaling::~ControllerWindowScaling() = default;

bool ControllerWindowScaling::eventFilter(QObject* watched, QEvent* event) {
    if (watched == d->window && event->type() == QEvent::Resize && !d->applying
        && !d->rescaleTimer.isActive())
        d->rescaleTimer.start();
    return QObject::eventFilter(watched, event);
}

}  // namespace tavrin
