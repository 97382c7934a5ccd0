#include "Velmora/platform/inhibit/SleepInhibitor.h"

#include "Velmora/platform/dbus/BoundedBusCall.h"
#include "base/Log.h"

#include <systemd/sd-bus.h>

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>

namespace velmora {
namespace {

constexpr const char* portalName = "org.freedesktop.portal.Desktop";
constexpr const char* portalPath = "/org/freedesktop/portal/desktop";

// A bus at `address`, or the default one of its kind; null when it cannot be reached.
sd_bus* openBus(const std::string& address, bool system)
{
    sd_bus* bus = nullptr;
    int r = 0;
    if (address.empty()) {
        r = system ? sd_bus_open_system(&bus) : sd_bus_open_user(&bus);
    } else {
        r = sd_bus_new(&bus);
        if (r >= 0) r = sd_bus_set_address(bus, address.c_str());
        if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
        if (r >= 0) r = sd_bus_start(bus);
    }
    if (r < 0) {
        sd_bus_unref(bus);
        return nullptr;
    }
    return bus;
}

std::string errorText(const sd_bus_error& error, int r)
{
    if (sd_bus_error_is_set(&error)) return std::string(error.name) + ": " + (error.message ? error.message : "");
    return std::strerror(-r);
}

// Reads and drops whatever the bus has queued (signals nobody asked for), so a long hold does
// not pile them up.
void drain(sd_bus* bus)
{
    while (bus && sd_bus_process(bus, nullptr) > 0) {
    }
}

} // namespace

SleepInhibitor::SleepInhibitor() : SleepInhibitor(Options()) {}

SleepInhibitor::SleepInhibitor(Options options)
    : options_(std::move(options)), cancelFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
}

SleepInhibitor::~SleepInhibitor()
{
    // The app's end must not wait for a bus: a call under way (a bus that took the connection
    // and never answers held it for sd-bus's 90 s) and every call after it stop at once. The
    // hold ends all the same: the portal's with our connection, logind's with its descriptor.
    if (cancelFd_ >= 0) {
        const std::uint64_t one = 1;
        (void)!::write(cancelFd_, &one, sizeof one);
    }
    queue_.sync([this] { endOnQueue(); });
    if (cancelFd_ >= 0) ::close(cancelFd_);
}

void SleepInhibitor::begin(const std::string& reason)
{
    queue_.async([this, reason] { beginOnQueue(reason); });
}

void SleepInhibitor::end()
{
    queue_.async([this] { endOnQueue(); });
}

SleepInhibitor::Holder SleepInhibitor::holder()
{
    return queue_.sync([this] { return holder_; });
}

void SleepInhibitor::beginOnQueue(const std::string& reason)
{
    if (holder_ != Holder::none) return;
    if (inhibitThroughPortal(reason)) holder_ = Holder::portal;
    else if (inhibitThroughLogind(reason)) holder_ = Holder::logind;
    else log::line("[KeepAwake] neither the desktop portal nor logind holds the computer awake");
}

bool SleepInhibitor::inhibitThroughPortal(const std::string& reason)
{
    sd_bus* bus = openBus(options_.sessionBusAddress, false);
    if (!bus) return false;
    const std::string token = "velmora_keepawake_" + std::to_string(getpid()) + "_" + std::to_string(++tokens_);
    sd_bus_message* call = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int r = sd_bus_message_new_method_call(bus, &call, portalName, portalPath, "org.freedesktop.portal.Inhibit",
                                           "Inhibit");
    // No parent window; suspend and idle; the reason shown and our handle token.
    if (r >= 0) r = sd_bus_message_append(call, "su", "", portalSuspendFlag | portalIdleFlag);
    if (r >= 0)
        r = sd_bus_message_append(call, "a{sv}", 2, "reason", "s", reason.c_str(), "handle_token", "s", token.c_str());
    if (r >= 0) r = boundedBusCall(bus, call, options_.timeout, cancelFd_, &error, &reply);
    const char* handle = nullptr;
    if (r >= 0) r = sd_bus_message_read(reply, "o", &handle);
    if (r >= 0) portalRequest_ = handle;
    else log::line("[KeepAwake] the desktop portal did not inhibit: " + errorText(error, r));
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(call);
    if (r < 0) {
        closeBus(bus);
        return false;
    }
    session_ = bus;
    log::line("[KeepAwake] held by the desktop portal");
    return true;
}

bool SleepInhibitor::inhibitThroughLogind(const std::string& reason)
{
    sd_bus* bus = openBus(options_.systemBusAddress, true);
    if (!bus) return false;
    sd_bus_message* call = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int r = sd_bus_message_new_method_call(bus, &call, "org.freedesktop.login1", "/org/freedesktop/login1",
                                           "org.freedesktop.login1.Manager", "Inhibit");
    if (r >= 0)
        r = sd_bus_message_append(call, "ssss", "idle:sleep", options_.applicationName.c_str(), reason.c_str(), "block");
    if (r >= 0) r = boundedBusCall(bus, call, options_.timeout, cancelFd_, &error, &reply);
    int fd = -1;
    if (r >= 0) r = sd_bus_message_read(reply, "h", &fd);
    // The descriptor belongs to the reply: keep a copy of our own.
    if (r >= 0) {
        logindFd_ = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        if (logindFd_ < 0) r = -errno;
    }
    if (r < 0) log::line("[KeepAwake] logind did not inhibit: " + errorText(error, r));
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(call);
    closeBus(bus);
    if (r < 0) return false;
    log::line("[KeepAwake] held by logind");
    return true;
}

void SleepInhibitor::endOnQueue()
{
    if (holder_ == Holder::portal && session_) {
        drain(session_);
        sd_bus_message* call = nullptr;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        int r = sd_bus_message_new_method_call(session_, &call, portalName, portalRequest_.c_str(),
                                               "org.freedesktop.portal.Request", "Close");
        if (r >= 0) r = boundedBusCall(session_, call, options_.timeout, cancelFd_, &error, nullptr);
        // Should the close go unanswered, closing our connection ends the hold as well.
        if (r < 0) log::line("[KeepAwake] the desktop portal did not close its request: " + errorText(error, r));
        sd_bus_error_free(&error);
        sd_bus_message_unref(call);
        closeBus(session_);
        session_ = nullptr;
        portalRequest_.clear();
    }
    if (holder_ == Holder::logind && logindFd_ >= 0) {
        ::close(logindFd_);
        logindFd_ = -1;
    }
    if (holder_ != Holder::none) log::line("[KeepAwake] released");
    holder_ = Holder::none;
}

} // namespace velmora
