// Keeps the desktop from idling into sleep or suspending while held: through the desktop
// portal's Inhibit interface (org.freedesktop.portal.Inhibit, flags suspend and idle) on the
// session bus, or, where no portal answers, through logind's Inhibit ("idle:sleep", mode
// "block") on the system bus. The portal's hold lasts until its request is closed (or our
// session-bus connection goes), logind's until its file descriptor is closed.
//
// Threads: begin() and end() may be called from any thread and return at once; the bus work
// runs in order on the serial queue "velmora.keepawake", each call bounded as a whole by the
// timeout (the bus's greeting included), so a hung desktop service never stalls the caller;
// the destructor stops a call under way at once, so it never holds the app's end either.
#pragma once

#include "base/DispatchQueue.h"

#include <chrono>
#include <string>

struct sd_bus;

namespace velmora {

class SleepInhibitor {
public:
    enum class Holder { none, portal, logind };

    static constexpr unsigned portalSuspendFlag = 4;
    static constexpr unsigned portalIdleFlag = 8;

    struct Options {
        /// Bus addresses ("unix:path=..."); empty: the user's session bus and the system bus
        /// as the environment names them.
        std::string sessionBusAddress;
        std::string systemBusAddress;
        /// The bound of each bus call.
        std::chrono::milliseconds timeout{2000};
        /// Who inhibits, for logind's list of inhibitors.
        std::string applicationName = "KIVO Camera";
    };

    /// The user's session bus and the system bus.
    SleepInhibitor();
    explicit SleepInhibitor(Options options);
    /// Lets the desktop sleep again if held.
    ~SleepInhibitor();
    SleepInhibitor(const SleepInhibitor&) = delete;
    SleepInhibitor& operator=(const SleepInhibitor&) = delete;

    /// Starts holding, giving `reason` to the desktop; nothing when already held.
    void begin(const std::string& reason);
    /// Lets the desktop sleep again; nothing when not held.
    void end();
    /// Who holds once the work asked for so far is done (waits for it).
    Holder holder();

private:
    void beginOnQueue(const std::string& reason);
    void endOnQueue();
    bool inhibitThroughPortal(const std::string& reason);
    bool inhibitThroughLogind(const std::string& reason);

    const Options options_;
    const int cancelFd_; // readable once the destructor began: bus calls stop at once
    DispatchQueue queue_{"velmora.keepawake"};
    // On queue_.
    Holder holder_ = Holder::none;
    sd_bus* session_ = nullptr;  // kept open while the portal holds: the hold ends with it
    std::string portalRequest_;  // the request object to close
    int logindFd_ = -1;
    unsigned tokens_ = 0;
};

} // namespace velmora
