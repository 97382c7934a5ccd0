#include "Velmora/platform/portal/DesktopPortalConnection.h"

#include "base/Log.h"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstring>
#include <future>

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

namespace velmora {
namespace {

constexpr const char* requestInterface = "org.freedesktop.portal.Request";
constexpr std::uint64_t callTimeoutMicros = 10'000'000; // a portal started on demand included

std::string errorText(int r, const sd_bus_error& error)
{
    if (sd_bus_error_is_set(&error) && error.message) return error.message;
    return std::strerror(-r);
}

std::uint64_t monotonicMicros()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::uint64_t(now.tv_sec) * 1'000'000 + std::uint64_t(now.tv_nsec) / 1000;
}

/// Owns an sd_bus_message reference.
struct MessageRef {
    sd_bus_message* m = nullptr;
    ~MessageRef() { sd_bus_message_unref(m); }
};

/// Owns an sd_bus_error.
struct ErrorRef {
    sd_bus_error e = SD_BUS_ERROR_NULL;
    ~ErrorRef() { sd_bus_error_free(&e); }
};

} // namespace

struct DesktopPortalConnection::Pending {
    DesktopPortalConnection* owner = nullptr;
    std::uint64_t id = 0;
    Completion completion;
    std::vector<sd_bus_slot*> slots;
    bool answered = false;

    ~Pending()
    {
        for (auto* slot : slots) sd_bus_slot_unref(slot);
    }
};

DesktopPortalConnection::DesktopPortalConnection()
{
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { run(); });
}

DesktopPortalConnection::~DesktopPortalConnection()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    const std::uint64_t one = 1;
    (void)!write(wakeFd_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    if (wakeFd_ >= 0) close(wakeFd_);
}

std::string DesktopPortalConnection::requestPath(std::string_view uniqueName, std::string_view token)
{
    std::string sender(uniqueName.substr(uniqueName.starts_with(':') ? 1 : 0));
    for (auto& c : sender) {
        if (c == '.') c = '_';
    }
    return std::string(objectPath) + "/request/" + sender + "/" + std::string(token);
}

void DesktopPortalConnection::post(std::function<void()> task)
{
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    const std::uint64_t one = 1;
    (void)!write(wakeFd_, &one, sizeof one);
}

void DesktopPortalConnection::run()
{
    if (const int r = sd_bus_open_user(&bus_); r < 0) {
        bus_ = nullptr;
        openError_ = std::strerror(-r);
    }
    // The portal going away (a crash, a logout) ends every request it still owes an answer.
    sd_bus_slot* ownerSlot = nullptr;
    if (bus_) {
        const std::string rule = std::string("type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                                             "member='NameOwnerChanged',arg0='") +
                                 busName + "'";
        sd_bus_add_match(
            bus_, &ownerSlot, rule.c_str(),
            [](sd_bus_message* m, void* userdata, sd_bus_error*) -> int {
                auto* self = static_cast<DesktopPortalConnection*>(userdata);
                const char *name = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
                if (sd_bus_message_read(m, "sss", &name, &oldOwner, &newOwner) < 0) return 0;
                if (newOwner && *newOwner) return 0;
                for (auto& [id, pending] : self->pending_) {
                    const auto requestID = id;
                    self->post([self, requestID] {
                        self->finish(requestID, Error{errorDomain, 3, "The desktop portal went away"});
                    });
                }
                return 0;
            },
            this);
    }

    for (;;) {
        std::deque<std::function<void()>> tasks;
        bool stopping = false;
        {
            std::lock_guard lock(mutex_);
            tasks.swap(tasks_);
            stopping = stopping_;
        }
        for (auto& task : tasks) task();
        if (stopping) break;

        pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {-1, 0, 0}};
        int timeoutMs = -1;
        if (bus_) {
            while (sd_bus_process(bus_, nullptr) > 0) {
            }
            fds[1].fd = sd_bus_get_fd(bus_);
            fds[1].events = short(sd_bus_get_events(bus_));
            std::uint64_t until = 0;
            if (sd_bus_get_timeout(bus_, &until) >= 0 && until != UINT64_MAX) {
                const auto now = monotonicMicros();
                timeoutMs = until <= now ? 0 : int(std::min<std::uint64_t>((until - now + 999) / 1000, 60'000));
            }
        }
        if (poll(fds, bus_ ? 2 : 1, timeoutMs) < 0 && errno != EINTR) break;
        std::uint64_t count = 0;
        (void)!read(wakeFd_, &count, sizeof count);
    }

    // Nothing answers these any more: tell their owners, then let the bus go.
    auto pending = std::move(pending_);
    for (auto& [id, request] : pending) {
        if (!request->answered) request->completion(Error{errorDomain, 4, "The portal connection was closed"});
    }
    pending.clear();
    sd_bus_slot_unref(ownerSlot);
    if (bus_) sd_bus_flush_close_unref(bus_);
    bus_ = nullptr;
}

std::optional<std::uint32_t> DesktopPortalConnection::interfaceVersion(const std::string& interface,
                                                                       std::chrono::milliseconds timeout)
{
    auto ask = [this, interface, timeout]() -> std::optional<std::uint32_t> {
        if (!bus_) return std::nullopt;
        MessageRef call, reply;
        ErrorRef error;
        if (sd_bus_message_new_method_call(bus_, &call.m, busName, objectPath, "org.freedesktop.DBus.Properties", "Get") < 0 ||
            sd_bus_message_append(call.m, "ss", interface.c_str(), "version") < 0) {
            return std::nullopt;
        }
        const auto micros = std::uint64_t(std::max<std::int64_t>(1, timeout.count())) * 1000;
        if (sd_bus_call(bus_, call.m, micros, &error.e, &reply.m) < 0) return std::nullopt;
        std::uint32_t version = 0;
        if (sd_bus_message_read(reply.m, "v", "u", &version) < 0) return std::nullopt;
        return version;
    };
    if (std::this_thread::get_id() == thread_.get_id()) return ask();

    auto promise = std::make_shared<std::promise<std::optional<std::uint32_t>>>();
    auto answer = promise->get_future();
    post([promise, ask] { promise->set_value(ask()); });
    // The call itself is bounded by `timeout`; the slack covers the hop onto the thread.
    if (answer.wait_for(timeout + std::chrono::seconds(2)) != std::future_status::ready) return std::nullopt;
    return answer.get();
}

void DesktopPortalConnection::request(const std::string& interface, const std::string& method, Completion completion)
{
    post([this, interface, method, completion = std::move(completion)]() mutable {
        startRequest(interface, method, std::move(completion));
    });
}

bool DesktopPortalConnection::watch(Pending& pending, const std::string& path)
{
    sd_bus_slot* slot = nullptr;
    if (sd_bus_match_signal(bus_, &slot, busName, path.c_str(), requestInterface, "Response",
                            [](sd_bus_message* m, void* userdata, sd_bus_error* error) {
                                return onResponse(m, userdata, error);
                            },
                            &pending) < 0) {
        return false;
    }
    pending.slots.push_back(slot);
    return true;
}

void DesktopPortalConnection::startRequest(const std::string& interface, const std::string& method, Completion completion)
{
    if (!bus_) {
        completion(Error{errorDomain, 1, "No session bus: " + openError_});
        return;
    }
    auto pending = std::make_unique<Pending>();
    pending->owner = this;
    pending->id = nextRequest_++;
    pending->completion = std::move(completion);

    // The answer comes as a signal on a path the token fixes; subscribing before the call
    // means an answer that comes at once is not missed.
    const std::string token = "velmora" + std::to_string(pending->id);
    const char* unique = nullptr;
    if (sd_bus_get_unique_name(bus_, &unique) < 0 || !watch(*pending, requestPath(unique ? unique : "", token))) {
        pending->completion(Error{errorDomain, 2, "Could not watch the portal's answer"});
        return;
    }

    MessageRef call, reply;
    ErrorRef error;
    int r = sd_bus_message_new_method_call(bus_, &call.m, busName, objectPath, interface.c_str(), method.c_str());
    if (r >= 0) r = sd_bus_message_append(call.m, "a{sv}", 1, "handle_token", "s", token.c_str());
    if (r >= 0) r = sd_bus_call(bus_, call.m, callTimeoutMicros, &error.e, &reply.m);
    if (r < 0) {
        log::error("[DesktopPortal] " + interface + "." + method + " failed: " + errorText(r, error.e));
        pending->completion(Error{errorDomain, 2, errorText(r, error.e)});
        return;
    }
    // A portal that names its request object differently answers there instead.
    const char* handle = nullptr;
    if (sd_bus_message_read(reply.m, "o", &handle) >= 0 && handle &&
        handle != requestPath(unique ? unique : "", token)) {
        watch(*pending, handle);
    }
    const auto id = pending->id;
    pending_.emplace(id, std::move(pending));
}

int DesktopPortalConnection::onResponse(sd_bus_message* message, void* userdata, void*)
{
    auto* pending = static_cast<Pending*>(userdata);
    std::uint32_t code = 2;
    if (sd_bus_message_read(message, "u", &code) < 0) code = 2;
    auto* self = pending->owner;
    const auto id = pending->id;
    // The slot whose callback this is goes with the request: drop it after the dispatch.
    self->post([self, id, code] {
        self->finish(id, code <= 2 ? Result<Response>(Response(code)) : Result<Response>(Response::other));
    });
    return 0;
}

void DesktopPortalConnection::finish(std::uint64_t id, Result<Response> result)
{
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    auto pending = std::move(it->second);
    pending_.erase(it);
    if (pending->answered) return;
    pending->answered = true;
    pending->completion(std::move(result));
}

} // namespace velmora
