// A system-like D-Bus for one test: dbus-daemon with its own configuration on a socket of a
// temporary folder (any name may be owned, anyone may call). DBUS_SYSTEM_BUS_ADDRESS points
// at it while it lives, so children started meanwhile find it too.
#pragma once

#include "tests/support/Processes.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/UnixSocket.h"
#include "tests/support/WaitUntil.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace velmora::test {

class PrivateSystemBus {
public:
    PrivateSystemBus()
    {
        const std::string socket = (folder_ / "system_bus_socket").string();
        address_ = "unix:path=";
        address_ += socket;
        const auto config = folder_ / "system.conf";
        std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                                 " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                 "<busconfig>\n"
                                 "  <type>system</type>\n"
                                 "  <listen>"
                              << address_
                              << "</listen>\n"
                                 "  <auth>EXTERNAL</auth>\n"
                                 "  <policy context=\"default\">\n"
                                 "    <allow own=\"*\"/>\n"
                                 "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                                 "    <allow receive_sender=\"*\"/>\n"
                                 "    <allow user=\"*\"/>\n"
                                 "  </policy>\n"
                                 "</busconfig>\n";
        pid_ = startProcess({"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--nopidfile"});
        ready_ = waitUntil([socket] { return unixSocketListens(socket); }, std::chrono::seconds(60));
        point(address_);
    }
    ~PrivateSystemBus()
    {
        if (pid_ > 0) stopProcess(pid_);
        if (previous_) setenv("DBUS_SYSTEM_BUS_ADDRESS", previous_->c_str(), 1);
        else unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
    bool ready() const { return pid_ > 0 && ready_; }
    // Points the process at another address (a socket nobody listens on: no bus at all).
    void point(const std::string& address) { setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1); }
    const TemporaryDirectory& folder() const { return folder_; }
    const std::string& address() const { return address_; }

private:
    TemporaryDirectory folder_;
    std::string address_;
    std::optional<std::string> previous_ = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")
                                               ? std::optional<std::string>(std::getenv("DBUS_SYSTEM_BUS_ADDRESS"))
                                               : std::nullopt;
    int pid_ = -1;
    bool ready_ = false;
};

} // namespace velmora::test
