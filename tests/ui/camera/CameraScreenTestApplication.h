// The QApplication of the camera screen's Xvfb tests: on a private Xvfb when one is installed,
// else offscreen. Made once for the process and kept to its end, with its display.
#pragma once

#include "tests/support/XvfbServer.h"
#include "tests/support/qt/ApplicationEnd.h"

#include <QApplication>

#include <cstdlib>
#include <memory>

namespace velmora::test {

inline void ensureCameraScreenApplication(int width = 1280, int height = 800)
{
    if (QCoreApplication::instance()) return;
    static std::unique_ptr<XvfbServer> xvfb;
    if (XvfbServer::available()) {
        xvfb = std::make_unique<XvfbServer>(width, height);
        if (xvfb->ok()) {
            ::setenv("DISPLAY", xvfb->display().c_str(), 1);
            ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        }
    }
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    static int argc = 1;
    static char name[] = "velmora-camera-screen-test";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);
    endApplicationAfterTheTests();
}

} // namespace velmora::test
