#pragma once

// The EDIT monitor's page for live sources: the latest still of the input, letterboxed on
// black. The panel assigns the image and repaints.

#include <QImage>
#include <QWidget>

class EditLivePreviewWidget : public QWidget {
public:
    explicit EditLivePreviewWidget(QWidget* parent = nullptr);
    ~EditLivePreviewWidget() override;

    QImage liveImage;

protected:
    void paintEvent(QPaintEvent* event) override;
};
