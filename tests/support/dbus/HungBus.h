// A bus for the tests of D-Bus clients that must not wait on a hung desktop: it takes the
// connection and never finishes the greeting, as a frozen or broken session bus does (sd-bus
// then waited its own 90 s inside any call, whatever the call's timeout).
#pragma once

#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TemporaryDirectory.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <optional>
#include <string>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace velmora::test {

/// A session bus that takes one connection and reads what the client says, but answers nothing
/// (not even the greeting) until release(); it tells whether the client closed the
/// connection first. While it lives it is the session bus (or the bus the given variable
/// names) of the process's environment.
class HungBus {
public:
    /// `variable`: the environment variable that names it (the session bus's by default).
    explicit HungBus(const char* variable = "DBUS_SESSION_BUS_ADDRESS")
        : socketPath_(dir_ / "bus"), environment_(variable, "unix:path=" + socketPath_.string())
    {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath_.c_str());
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 1) != 0)
            return;
        auto released = released_.get_future().share();
        closedFirst_ = std::async(std::launch::async, [this, released] {
            const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            accepted_.set_value();
            if (connection < 0) return true;
            bool closed = false;
            char buffer[512];
            while (released.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
                pollfd p{connection, POLLIN, 0};
                if (::poll(&p, 1, 5) > 0 && ::read(connection, buffer, sizeof buffer) <= 0) {
                    closed = true;
                    break;
                }
            }
            ::close(connection);
            return closed;
        });
    }
    ~HungBus()
    {
        release();
        if (closedFirst_.valid()) closedFirst_.wait();
        if (listener_ >= 0) ::close(listener_);
    }
    bool listening() const { return closedFirst_.valid(); }
    /// Waits until a client connected.
    bool waitForClient() { return accepted_.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready; }
    /// Ends the bus; true when the client had closed the connection before.
    bool release()
    {
        if (!releasedOnce_) {
            releasedOnce_ = true;
            released_.set_value();
        }
        if (!closedFirst_.valid()) return false;
        if (!closed_) closed_ = closedFirst_.get();
        return *closed_;
    }
    const TemporaryDirectory& dir() const { return dir_; }
    /// Its D-Bus address.
    std::string address() const { return "unix:path=" + socketPath_.string(); }

private:
    TemporaryDirectory dir_;
    std::filesystem::path socketPath_;
    ScopedEnvironment environment_;
    int listener_ = -1;
    std::promise<void> accepted_;
    std::promise<void> released_;
    bool releasedOnce_ = false;
    std::future<bool> closedFirst_;
    std::optional<bool> closed_;
};

} // namespace velmora::test
