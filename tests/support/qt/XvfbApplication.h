// A test program's window system under Xvfb: one private Xvfb for the process, made before the
// QApplication (Qt keeps its platform for the process's life), then the application on it.
#pragma once

#include "tests/support/XvfbServer.h"
#include "tests/support/qt/ApplicationEnd.h"

#include <QApplication>

#include <cstdlib>
#include <memory>
#include <string>

namespace velmora::test {

/// The process's private Xvfb, started at the first call with that call's screen size.
inline XvfbServer* xvfbDisplay(int width = 1280, int height = 800)
{
    static std::unique_ptr<XvfbServer> xvfb = [width, height] {
        auto server = std::make_unique<XvfbServer>(width, height);
        return server->ok() ? std::move(server) : nullptr;
    }();
    return xvfb.get();
}

/// Makes the process's QApplication on the private Xvfb (a screen of `width` x `height`); true
/// when one runs there (made now or earlier), else false with the reason in `why`.
inline bool startXvfbApplication(std::string& why, int width = 1280, int height = 800)
{
    if (QCoreApplication::instance()) return qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr;
    if (!XvfbServer::available()) {
        why = "Xvfb is not installed (scripts/install-deps)";
        return false;
    }
    if (!xvfbDisplay(width, height)) {
        why = "Xvfb did not start";
        return false;
    }
    ::setenv("DISPLAY", xvfbDisplay()->display().c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    static int argc = 1;
    static char name[] = "velmora-test";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);
    endApplicationAfterTheTests();
    return true;
}

} // namespace velmora::test
