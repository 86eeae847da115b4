/*
 * Talks to an X server over its own xcb connection to find, inspect, focus, restack and close
 * windows of other programs. The constructor opens the connection and picks the root window;
 * searches and stacking comparisons work relative to that root. Queries block until their reply
 * arrives, and a missing reply turns into a neutral result such as 0, -1, false or an empty
 * string. Requests that change something are checked or followed by a round trip, so the server
 * has processed them when the method returns. Replies and errors are heap blocks that the caller
 * of xcb owns, hence the std::free calls.
 */
#include "x11_windows.h"

#include <QElapsedTimer>
#include <QThread>
#include <QtDebug>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

// Failure is not thrown: m_root stays 0, and isConnected() then returns false.
X11Windows::X11Windows(const QString& display) {
    int screenNumber = 0;
    m_connection = xcb_connect(display.toLocal8Bit().constData(), &screenNumber);
    if (xcb_connection_has_error(m_connection))
        return;
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(m_connection));
    // The screen number comes from the display name: ":0.1" gives 1, so the iterator moves one
    // step. Checking rem keeps the walk inside the list when the number is too high.
    for (int i = 0; i < screenNumber && screens.rem; ++i)
        xcb_screen_next(&screens);
    if (screens.rem)
        m_root = screens.data->root;
}

X11Windows::~X11Windows() {
    // xcb_connect() returns an object even when connecting fails, and that one has to be released
    // too.
    if (m_connection)
        xcb_disconnect(m_connection);
}

bool X11Windows::isConnected() const {
    return m_connection && !xcb_connection_has_error(m_connection) && m_root;
}

bool X11Windows::hasWindowManager() {
    if (!isConnected())
        return false;
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        m_connection,
        xcb_get_property(m_connection, 0, m_root, atom("_NET_SUPPORTING_WM_CHECK"), XCB_ATOM_WINDOW,
                         0, 1),
        nullptr);
    // The request asked for one 4-byte unit, so a window id that is set gives a length of 4. A
    // missing property, or one of another type, gives 0.
    const bool found = reply && xcb_get_property_value_length(reply) == 4;
    std::free(reply);
    return found;
}

// With only_if_exists at 0 the server creates a name it does not know yet, so 0 comes back only
// when the request fails. Nothing is cached; each call costs a round trip.
quint32 X11Windows::atom(const char* name) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        m_connection, xcb_intern_atom(m_connection, 0, uint16_t(std::strlen(name)), name), nullptr);
    const quint32 value = reply ? reply->atom : 0;
    std::free(reply);
    return value;
}

QString X11Windows::title(quint32 window) {
    // _NET_WM_NAME is what window managers show; WM_NAME only for clients without it.
    for (const auto& [property, type] :
         {std::pair{atom("_NET_WM_NAME"), atom("UTF8_STRING")},
          std::pair{quint32(XCB_ATOM_WM_NAME), quint32(XCB_ATOM_STRING)}}) {
        // The length counts 4-byte units, so 1024 reads at most 4096 bytes of the title.
        xcb_get_property_reply_t* reply = xcb_get_property_reply(
            m_connection, xcb_get_property(m_connection, 0, window, property, type, 0, 1024),
            nullptr);
        QString text;
        if (reply && xcb_get_property_value_length(reply) > 0)
            text = QString::fromUtf8(static_cast<const char*>(xcb_get_property_value(reply)),
                                     xcb_get_property_value_length(reply));
        std::free(reply);
        // An empty _NET_WM_NAME counts as absent and lets WM_NAME have its turn.
        if (!text.isEmpty())
            return text;
    }
    return QString();
}

bool X11Windows::isViewable(quint32 window) {
    xcb_get_window_attributes_reply_t* reply = xcb_get_window_attributes_reply(
        m_connection, xcb_get_window_attributes(m_connection, window), nullptr);
    const bool viewable = reply && reply->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(reply);
    return viewable;
}

int X11Windows::stackingIndex(quint32 window) {
    if (!isConnected())
        return -1;
    // Climbs from the window to the ancestor whose parent is the root, because only that one
    // appears among the root's children. If the root holds A, F and B, and the window sits inside
    // F, the climb stops at F and the result is 1.
    quint32 topLevel = window;
    for (;;) {
        xcb_query_tree_reply_t* tree =
            xcb_query_tree_reply(m_connection, xcb_query_tree(m_connection, topLevel), nullptr);
        if (!tree)
            return -1;
        const quint32 parent = tree->parent;
        std::free(tree);
        if (parent == m_root)
            break;
        // Only a root window has no parent, so this ends the climb for m_root itself or for a
        // window on another screen.
        if (parent == XCB_WINDOW_NONE)
            return -1;
        topLevel = parent;
    }
    xcb_query_tree_reply_t* root =
        xcb_query_tree_reply(m_connection, xcb_query_tree(m_connection, m_root), nullptr);
    if (!root)
        return -1;
    int index = -1;
    const xcb_window_t* children = xcb_query_tree_children(root);
    for (int i = 0; i < xcb_query_tree_children_length(root) && index < 0; ++i) {
        if (children[i] == topLevel)
            index = i;
    }
    std::free(root);
    return index;
}

// Returns -1 when the property is missing. No real value collides with that, since the unsigned
// 32-bit number is widened to 64 bits and stays positive.
qint64 X11Windows::processId(quint32 window) {
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        m_connection,
        xcb_get_property(m_connection, 0, window, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 0, 1),
        nullptr);
    qint64 pid = -1;
    if (reply && xcb_get_property_value_length(reply) == 4)
        pid = *static_cast<const quint32*>(xcb_get_property_value(reply));
    std::free(reply);
    return pid;
}

QList<quint32> X11Windows::windowsTitled(const QString& wanted, qint64 pid) {
    QList<quint32> found;
    if (!isConnected())
        return found;
    // A breadth-first walk over the whole tree, since a window manager may have put client windows
    // inside frames. The root itself is never compared, only its descendants.
    QList<quint32> pending{m_root};
    while (!pending.isEmpty()) {
        const quint32 window = pending.takeFirst();
        xcb_query_tree_reply_t* tree =
            xcb_query_tree_reply(m_connection, xcb_query_tree(m_connection, window), nullptr);
        // A window can vanish between being listed and being queried; its branch is then skipped
        // and the search goes on.
        if (!tree)
            continue;
        const xcb_window_t* children = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
            // The title is compared first, so the extra round trip for the process id is spent
            // only on windows that match.
            if (title(children[i]) == wanted && processId(children[i]) == pid)
                found.append(children[i]);
            pending.append(children[i]);
        }
        // children points into this reply, so it can be freed only after the loop.
        std::free(tree);
    }
    return found;
}

bool X11Windows::requestClose(quint32 window) {
    if (!isConnected())
        return false;
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = atom("WM_PROTOCOLS");
    event.data.data32[0] = atom("WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    // With an empty event mask the server delivers the event to the client that created the
    // window, whatever events that client selected.
    xcb_send_event(m_connection, 0, window, XCB_EVENT_MASK_NO_EVENT,
                   reinterpret_cast<const char*>(&event));
    // A round trip: once answered, the server has passed the message on.
    xcb_get_input_focus_reply_t* focus =
        xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr);
    // True means that the server answered, not that the program has closed its window; the program
    // may still ask the user or ignore the message.
    const bool handled = focus != nullptr;
    std::free(focus);
    return handled;
}

bool X11Windows::destroyWindow(quint32 window) {
    if (!isConnected())
        return false;
    // The checked form lets xcb_request_check() wait for the outcome and return the error, or null
    // on success.
    const xcb_void_cookie_t cookie = xcb_destroy_window_checked(m_connection, window);
    xcb_generic_error_t* error = xcb_request_check(m_connection, cookie);
    const bool destroyed = error == nullptr;
    std::free(error);
    return destroyed;
}

bool X11Windows::refocus(quint32 window) {
    if (!isConnected())
        return false;
    // A window that was just shown may not be mapped yet (its program's requests reach the
    // server in their own time), and the focus cannot go to a window that is not viewable.
    QElapsedTimer waited;
    waited.start();
    while (!isViewable(window)) {
        // Gives up after 10 seconds. A window that no longer exists also ends here, as
        // isViewable() returns false for it.
        if (waited.elapsed() > 10000) {
            qWarning() << "window" << window << "did not become viewable";
            return false;
        }
        QThread::msleep(10);
    }
    // The root has to come first: it takes the focus away, so that giving it to the window is a
    // real change.
    for (const quint32 target : {m_root, window}) {
        const xcb_void_cookie_t cookie = xcb_set_input_focus_checked(
            m_connection, XCB_INPUT_FOCUS_POINTER_ROOT, target, XCB_CURRENT_TIME);
        xcb_generic_error_t* error = xcb_request_check(m_connection, cookie);
        const bool done = error == nullptr;
        if (!done)
            qWarning() << "the focus did not go to window" << target << "(X error"
                       << error->error_code << ")";
        std::free(error);
        if (!done)
            return false;
    }
    return true;
}

quint32 X11Windows::inputFocus() {
    if (!isConnected())
        return 0;
    xcb_get_input_focus_reply_t* reply =
        xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr);
    const quint32 focus = reply ? reply->focus : 0;
    std::free(reply);
    return focus;
}

bool X11Windows::lower(quint32 window) {
    if (!isConnected())
        return false;
    // With no sibling named, BELOW means below all siblings. The value is passed by address
    // because the request reads one 32-bit value per bit set in the mask.
    const quint32 below = XCB_STACK_MODE_BELOW;
    const xcb_void_cookie_t cookie =
        xcb_configure_window_checked(m_connection, window, XCB_CONFIG_WINDOW_STACK_MODE, &below);
    xcb_generic_error_t* error = xcb_request_check(m_connection, cookie);
    const bool done = error == nullptr;
    std::free(error);
    return done;
}

// Passing the root, whose parent is 0, ends the loop and returns 0, as does a window that
// disappears during the climb.
quint32 X11Windows::topLevel(quint32 window) {
    while (window) {
        xcb_query_tree_reply_t* tree =
            xcb_query_tree_reply(m_connection, xcb_query_tree(m_connection, window), nullptr);
        if (!tree)
            return 0;
        const quint32 parent = tree->parent;
        std::free(tree);
        if (parent == m_root)
            return window;
        window = parent;
    }
    return 0;
}

bool X11Windows::isAbove(quint32 upper, quint32 lower) {
    if (!isConnected())
        return false;
    const quint32 upperTop = topLevel(upper);
    const quint32 lowerTop = topLevel(lower);
    xcb_query_tree_reply_t* tree =
        xcb_query_tree_reply(m_connection, xcb_query_tree(m_connection, m_root), nullptr);
    if (!tree || !upperTop || !lowerTop) {
        std::free(tree);
        return false;
    }
    // The children come bottom first.
    int upperAt = -1;
    int lowerAt = -1;
    const xcb_window_t* children = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
        if (children[i] == upperTop)
            upperAt = i;
        if (children[i] == lowerTop)
            lowerAt = i;
    }
    std::free(tree);
    return upperAt >= 0 && lowerAt >= 0 && upperAt > lowerAt;
}
