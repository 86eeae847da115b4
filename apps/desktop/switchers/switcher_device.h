#pragma once

#include <QObject>
#include <QString>

// One external video switcher as the controller drives it. Concrete devices live on the switcher
// worker thread; the controller reaches them only through a facade on the GUI thread that has
// the same interface.

namespace tavrin {

class SwitcherDevice : public QObject {
    Q_OBJECT

public:
    explicit SwitcherDevice(QObject* parent = nullptr) : QObject(parent) {}
    ~SwitcherDevice() override;

    // Error out-parameters may be null; a device writes them only when it returns false.
    virtual bool open(QString* error) = 0;
    // True when `open` only starts the connection and `connectionOpened` reports the outcome.
    virtual bool opensAsynchronously() const { return false; }
    virtual void close() = 0;
    // `sourceNumber` is 1-based.
    virtual bool setProgramInput(int sourceNumber, QString* error) = 0;
    virtual bool setFadeToBlack(bool active, QString* error) = 0;
    virtual QString connectionDetail() const { return QStringLiteral("Ready"); }

Q_SIGNALS:
    // An open attempt resolved, or the connection was lost (false) or came back (true).
    void connectionOpened(bool ready, QString detail);
    // The switcher's program input, 1-based.
    void programInputChanged(int sourceNumber);
    void errorOccurred(QString detail);
    // One protocol trace event for the switcher check record.
    void diagnosticEvent(QString kind, QString detail);
};

}  // namespace tavrin
