#pragma once

#include <QList>
#include <QString>

struct xcb_connection_t;

// A plain X client for tests that look at another process's windows the way a window manager
// does: find top-level windows by title and ask them to close.
class X11Windows {
public:
    explicit X11Windows(const QString& display);
    ~X11Windows();

    bool isConnected() const;

    // Whether a window manager runs on the screen (it names its check window on the root).
    bool hasWindowManager();

    // Windows anywhere below the root whose title (_NET_WM_NAME, else WM_NAME) is `title` and
    // that belong to the process `pid` (_NET_WM_PID).
    QList<quint32> windowsTitled(const QString& title, qint64 pid);

    // Whether the window is mapped and all its ancestors are (shown on the screen).
    bool isViewable(quint32 window);

    // Where the window's top-level ancestor (the window manager's frame around it, or the window
    // itself without one) stands among the root's children, bottom first; -1 when unknown.
    int stackingIndex(quint32 window);

    // Sends WM_DELETE_WINDOW, as a window manager's close button does, and waits until the
    // server has handled it.
    bool requestClose(quint32 window);

    // Destroys the window from this client, as xkill-like tools and xdotool do, and waits
    // until the server has done it.
    bool destroyWindow(quint32 window);

    // Gives the keyboard focus to the root window and then to `window`, as a window manager
    // does when the operator clicks it: the window gets a focus-in event even when it had the
    // focus already.
    bool refocus(quint32 window);

    // The window that has the keyboard focus (the root, or 0 when none or unknown).
    quint32 inputFocus();

    // Puts the window at the bottom of its siblings, as an operator's click on another window
    // does, and waits until the server has done it.
    bool lower(quint32 window);

    // Whether `upper` lies above `lower` on the screen: their top-level windows compared in the
    // root window's stacking order.
    bool isAbove(quint32 upper, quint32 lower);

private:
    // The child of the root window that holds `window` (itself for a top-level one), 0 if none.
    quint32 topLevel(quint32 window);

    QString title(quint32 window);
    qint64 processId(quint32 window);
    quint32 atom(const char* name);

    xcb_connection_t* m_connection = nullptr;
    quint32 m_root = 0;
};
