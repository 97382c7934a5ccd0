// A connection to the desktop portal (org.freedesktop.portal.Desktop) on the session bus.
//
// The bus is opened and served by a thread of the connection's own: portal answers arrive
// as Response signals on a request object, long after the method call returned, and
// whenever the user answers the desktop's prompt. Every entry point may be called from any
// thread.
#pragma once

#include "Velmora/platform/portal/PortalValue.h"
#include "base/Error.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

struct sd_bus;
struct sd_bus_slot;
struct sd_bus_message;

namespace velmora {

class DesktopPortalConnection {
public:
    /// The response codes of a portal request.
    enum class Response : std::uint32_t { success = 0, cancelled = 1, other = 2 };
    /// Runs once with the request's response, or with the error of a call that failed.
    using Completion = std::function<void(Result<Response>)>;
    /// A request's response code with the results the portal sent along.
    struct Reply {
        Response response = Response::other;
        PortalDict results;
    };
    using ReplyCompletion = std::function<void(Result<Reply>)>;

    static constexpr const char* busName = "org.freedesktop.portal.Desktop";
    static constexpr const char* objectPath = "/org/freedesktop/portal/desktop";
    static constexpr const char* errorDomain = "DesktopPortal";

    DesktopPortalConnection();
    /// Requests still waiting for their answer complete with an error; no completion runs after.
    ~DesktopPortalConnection();
    DesktopPortalConnection(const DesktopPortalConnection&) = delete;
    DesktopPortalConnection& operator=(const DesktopPortalConnection&) = delete;

    /// The `version` property of a portal interface; none when there is no session bus, no
    /// portal, no such interface, or no answer within `timeout` (a portal started on demand
    /// may take a moment).
    std::optional<std::uint32_t> interfaceVersion(const std::string& interface,
                                                  std::chrono::milliseconds timeout = std::chrono::seconds(10));
    /// An unsigned property of a portal interface (the screencast's AvailableCursorModes); none
    /// as for interfaceVersion().
    std::optional<std::uint32_t> uintProperty(const std::string& interface, const std::string& name,
                                              std::chrono::milliseconds timeout = std::chrono::seconds(10));

    /// Calls `interface.method(a{sv} options)` where the method answers with a request object
    /// and later a Response signal on it. `completion` runs once, on the connection's thread.
    void request(const std::string& interface, const std::string& method, Completion completion);
    /// Calls `interface.method(arguments..., a{sv} options)` (a handle_token is added to the
    /// options) and hands over the Response with its results. `completion` runs once, on the
    /// connection's thread.
    void request(const std::string& interface, const std::string& method, PortalArray arguments, PortalDict options,
                 ReplyCompletion completion);

    /// Calls `interface.method(arguments..., a{sv} options)`, a method that answers at once with
    /// a file descriptor (the screencast's OpenPipeWireRemote), and waits up to `timeout`. The
    /// caller owns the descriptor it gets (close-on-exec).
    Result<int> openFileDescriptor(const std::string& interface, const std::string& method, PortalArray arguments,
                                   PortalDict options, std::chrono::milliseconds timeout = std::chrono::seconds(10));

    /// Runs `closed` once, on the connection's thread, when the portal closes the session object
    /// at `sessionHandle` (its Closed signal) or goes away; `reason` says which. Returns a token
    /// for unwatchSession().
    std::uint64_t watchSession(const std::string& sessionHandle, std::function<void(const std::string& reason)> closed);
    /// Stops watching; once it returns, that watch's `closed` is not running and will not run.
    void unwatchSession(std::uint64_t token);
    /// Asks the portal to close the session (org.freedesktop.portal.Session.Close); returns at once.
    void closeSession(const std::string& sessionHandle);

    /// Calls `interface.method(arguments...)` on the portal, a method that answers at once, and
    /// waits up to `timeout`. Returns the reply's first value (variants unwrapped, an empty
    /// value for a reply without one), or the error: no session bus, no portal, an unknown
    /// method or a portal error.
    Result<PortalValue> call(const std::string& interface, const std::string& method, PortalArray arguments,
                             std::chrono::milliseconds timeout = std::chrono::seconds(10));

    /// The same for a desktop service beside the portal (the permission store): the object
    /// `path` of the bus name `destination`.
    Result<PortalValue> callService(const std::string& destination, const std::string& path, const std::string& interface,
                                    const std::string& method, PortalArray arguments,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(10));

    /// Runs `task` on the connection's thread and returns at once, so that a caller that must
    /// not wait (the GUI thread) can ask questions there: the synchronous entry points run at
    /// once from inside `task`. A task still queued when the connection closes is dropped.
    void runOnConnection(std::function<void()> task);

    /// Runs `received` with the arguments of every `interface.member` signal the portal sends,
    /// on the connection's thread. Returns a token for unwatchSignal().
    std::uint64_t watchSignal(const std::string& interface, const std::string& member,
                              std::function<void(const PortalArray& arguments)> received);
    /// Stops watching; once it returns, that watch's `received` is not running and will not run.
    void unwatchSignal(std::uint64_t token);

    /// A token unique within this connection, for handle and session tokens.
    std::string newToken();

    /// The request object a call with `token` from the connection `uniqueName` (":1.42")
    /// answers on, as the portal forms it.
    static std::string requestPath(std::string_view uniqueName, std::string_view token);

private:
    struct Pending;
    struct SessionWatch;
    struct SignalWatch;

    void run();
    /// Waits for the session bus to finish its greeting, at most 10 s and never past the stop;
    /// false when it did not.
    bool awaitGreeting();
    void post(std::function<void()> task);
    void startRequest(const std::string& interface, const std::string& method, const PortalArray& arguments,
                      PortalDict options, ReplyCompletion completion);
    static int onResponse(sd_bus_message* message, void* userdata, void* error);
    void finish(std::uint64_t id, Result<Reply> result);
    void sessionClosed(std::uint64_t token, const std::string& reason);
    void signalReceived(std::uint64_t token, const PortalArray& arguments);
    /// Runs `task` on the connection's thread and waits for it (at once when already there).
    void runOnThread(const std::function<void()>& task);
    bool watch(Pending& pending, const std::string& path);

    std::mutex mutex_; // guards tasks_ and stopping_
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;
    int wakeFd_ = -1;

    // Touched only on the connection's thread.
    sd_bus* bus_ = nullptr;
    std::string openError_;
    std::uint64_t nextRequest_ = 1;
    std::map<std::uint64_t, std::unique_ptr<Pending>> pending_;
    std::map<std::uint64_t, std::unique_ptr<SessionWatch>> sessions_;
    std::map<std::uint64_t, std::unique_ptr<SignalWatch>> signals_;
    std::atomic<std::uint64_t> nextToken_{1};

    std::thread thread_;
};

} // namespace velmora
