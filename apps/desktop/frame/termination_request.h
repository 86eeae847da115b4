#pragma once

#include <QPointer>
#include <QString>

class QWidget;

namespace tavrin {

// Where a termination signal goes: the close of the window that ends the run, or, while there is
// none, the end of the modal box that holds start-up and of the event loop that runs. A request
// that comes before the window exists closes it as soon as it is there; a request after the
// first is logged and changes nothing, since the close it asks for is already on its way.
class TerminationRequest {
public:
    void request(const QString& signalName);
    void setWindow(QWidget* window);

private:
    QPointer<QWidget> m_window;
    bool m_requested = false;
};

}  // namespace tavrin
