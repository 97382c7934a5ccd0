#include "Velmora/platform/x11/DisplayFence.h"

#include <QGuiApplication>

#include <xcb/xcb.h>
#include <xcb/xcbext.h> // xcb_poll_for_reply

#include <cstdlib>

namespace velmora {

DisplayFence::DisplayFence()
{
    auto* app = qGuiApp;
    auto* x11 = app ? app->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
    if (!connection || xcb_connection_has_error(connection)) return;
    // The server answers requests in order: the answer to the smallest one with a reply says
    // that all before it are done.
    sequence_ = xcb_get_input_focus(connection).sequence;
    xcb_flush(connection);
    connection_ = connection;
}

DisplayFence::~DisplayFence()
{
    if (connection_) xcb_discard_reply(static_cast<xcb_connection_t*>(connection_), sequence_);
}

bool DisplayFence::passed()
{
    if (!connection_) return true;
    auto* connection = static_cast<xcb_connection_t*>(connection_);
    void* reply = nullptr;
    xcb_generic_error_t* error = nullptr;
    // Reads what has arrived without blocking; a connection that broke answers nothing more.
    if (!xcb_poll_for_reply(connection, sequence_, &reply, &error) && !xcb_connection_has_error(connection)) return false;
    std::free(reply);
    std::free(error);
    connection_ = nullptr;
    return true;
}

} // namespace velmora
