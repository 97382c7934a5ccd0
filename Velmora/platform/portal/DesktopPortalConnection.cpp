/*
 * Talks to the desktop portal over the session bus from one thread that owns the bus, so public
 * methods hand their work to it as queued tasks. run() opens the bus, then alternates between
 * running tasks, letting sd-bus dispatch messages and sleeping in poll until the bus or an eventfd
 * wakes it. A request subscribes to its answer's path, makes the call and stays in pending_ until
 * a Response signal, the portal's exit or shutdown completes it. Signal handlers change no map
 * themselves: they post a task that looks its target up again by number. Blocking calls wait on a
 * promise or condition variable with a time limit.
 */
#include "Velmora/platform/portal/DesktopPortalConnection.h"

#include "Velmora/platform/dbus/BoundedBusCall.h"
#include "base/Log.h"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <future>

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

namespace velmora {
namespace {

constexpr const char* requestInterface = "org.freedesktop.portal.Request";
constexpr const char* sessionInterface = "org.freedesktop.portal.Session";
constexpr std::uint64_t callTimeoutMicros = 10'000'000; // a portal started on demand included
// How long the session bus may take to finish its greeting (a daemon answers in milliseconds).
constexpr std::uint64_t greetingTimeoutMicros = 10'000'000;

// `r` is the negative errno sd-bus returned, hence the sign change. The service's own message is
// preferred, as it says more than an errno text; without one, -ETIMEDOUT for example gives the
// system's timeout text.
std::string errorText(int r, const sd_bus_error& error)
{
    if (sd_bus_error_is_set(&error) && error.message) return error.message;
    return std::strerror(-r);
}

// Uses CLOCK_MONOTONIC because sd_bus_get_timeout reports absolute times on that clock, so the two
// can be compared directly. 2 s and 500,000,000 ns give 2,500,000.
std::uint64_t monotonicMicros()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::uint64_t(now.tv_sec) * 1'000'000 + std::uint64_t(now.tv_nsec) / 1000;
}

/// Owns an sd_bus_message reference.
struct MessageRef {
    // Stays null until a call fills it; sd-bus accepts null in the unref, so an early return
    // before there is a reply needs no check.
    sd_bus_message* m = nullptr;
    ~MessageRef() { sd_bus_message_unref(m); }
};

/// Owns an sd_bus_error.
struct ErrorRef {
    sd_bus_error e = SD_BUS_ERROR_NULL;
    ~ErrorRef() { sd_bus_error_free(&e); }
};

/// The D-Bus type of a value we send; empty for what the portal's options never carry.
std::string signatureOf(const PortalValue& v)
{
    // Must stay in step with appendValue: appendDict opens the variant with this signature and
    // then lets appendValue write the content, and sd-bus refuses content that does not match the
    // container.
    return std::visit(
        [](const auto& x) -> std::string {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, bool>) return "b";
            else if constexpr (std::is_same_v<T, std::int32_t>) return "i";
            else if constexpr (std::is_same_v<T, std::uint32_t>) return "u";
            else if constexpr (std::is_same_v<T, std::int64_t>) return "x";
            else if constexpr (std::is_same_v<T, std::uint64_t>) return "t";
            else if constexpr (std::is_same_v<T, double>) return "d";
            else if constexpr (std::is_same_v<T, std::string>) return "s";
            else if constexpr (std::is_same_v<T, PortalObjectPath>) return "o";
            else if constexpr (std::is_same_v<T, PortalDict>) return "a{sv}";
            else return "";
        },
        v.value);
}

// Declared ahead because appendValue and appendDict call each other when a dictionary holds a
// dictionary.
int appendDict(sd_bus_message* m, const PortalDict& dict);

/// Appends `v` with its own type (not wrapped in a variant).
int appendValue(sd_bus_message* m, const PortalValue& v)
{
    return std::visit(
        [m](const auto& x) -> int {
            using T = std::decay_t<decltype(x)>;
            // sd-bus reads a 'b' argument as an int, not as a one-byte bool.
            if constexpr (std::is_same_v<T, bool>) return sd_bus_message_append(m, "b", int(x));
            else if constexpr (std::is_same_v<T, std::int32_t>) return sd_bus_message_append(m, "i", x);
            else if constexpr (std::is_same_v<T, std::uint32_t>) return sd_bus_message_append(m, "u", x);
            else if constexpr (std::is_same_v<T, std::int64_t>) return sd_bus_message_append(m, "x", x);
            else if constexpr (std::is_same_v<T, std::uint64_t>) return sd_bus_message_append(m, "t", x);
            else if constexpr (std::is_same_v<T, double>) return sd_bus_message_append(m, "d", x);
            else if constexpr (std::is_same_v<T, std::string>) return sd_bus_message_append(m, "s", x.c_str());
            else if constexpr (std::is_same_v<T, PortalObjectPath>) return sd_bus_message_append(m, "o", x.path.c_str());
            else if constexpr (std::is_same_v<T, PortalDict>) return appendDict(m, x);
            else return -EINVAL;
        },
        v.value);
}

// Writes an a{sv}: each entry is a container holding the key and a variant with the value. {"x":
// uint32 1} becomes an entry "sv" with the string "x" and a variant "u" holding 1. An empty
// dictionary still writes an empty array. On a negative result containers may be left open, so the
// message must be dropped, which the callers do by not sending it.
int appendDict(sd_bus_message* m, const PortalDict& dict)
{
    int r = sd_bus_message_open_container(m, 'a', "{sv}");
    for (auto it = dict.begin(); r >= 0 && it != dict.end(); ++it) {
        const auto signature = signatureOf(it->second);
        // Without a signature the variant cannot be opened, so one unsupported value fails the
        // whole dictionary instead of being left out silently.
        if (signature.empty()) return -EINVAL;
        r = sd_bus_message_open_container(m, 'e', "sv");
        if (r >= 0) r = sd_bus_message_append(m, "s", it->first.c_str());
        if (r >= 0) r = sd_bus_message_open_container(m, 'v', signature.c_str());
        if (r >= 0) r = appendValue(m, it->second);
        if (r >= 0) r = sd_bus_message_close_container(m);
        if (r >= 0) r = sd_bus_message_close_container(m);
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
    return r;
}

// PortalDict is keyed by strings while D-Bus allows any basic type as key. Numbers become decimal
// text, so the key uint32 7 is stored under "7"; a bool gives "1" or "0". A key that is neither
// text nor number becomes an empty string.
std::string keyText(const PortalValue& key)
{
    if (const auto* s = key.get<std::string>()) return *s;
    if (const auto* o = key.get<PortalObjectPath>()) return o->path;
    return std::visit(
        [](const auto& x) -> std::string {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_arithmetic_v<T>) return std::to_string(x);
            else return {};
        },
        key.value);
}

// `T` must have exactly the size sd-bus writes for `type`, since the library fills it through an
// untyped pointer. `out` is changed only when a value was read; 0 (end of container) and errors
// pass through.
template <class T>
int readBasic(sd_bus_message* m, char type, PortalValue& out)
{
    T v{};
    const int r = sd_bus_message_read_basic(m, type, &v);
    if (r > 0) out = PortalValue(v);
    return r;
}

/// Reads the next value of any type; 0 at the end of the enclosing container.
int readValue(sd_bus_message* m, PortalValue& out)
{
    // The result follows sd-bus: positive when `out` was filled, 0 when nothing is left, negative
    // on failure. Callers loop on "> 0", so each case has to keep to it. Small integers are
    // widened to 32 bits to keep the set of PortalValue types short: a byte 200 arrives as uint32
    // 200, an int16 -5 as int32 -5.
    char type = 0;
    const char* contents = nullptr;
    int r = sd_bus_message_peek_type(m, &type, &contents);
    if (r <= 0) return r;
    switch (type) {
    case 'b': {
        // sd-bus stores a boolean as an int, so the target must be an int and is converted
        // afterwards.
        int v = 0;
        r = sd_bus_message_read_basic(m, 'b', &v);
        if (r > 0) out = PortalValue(v != 0);
        return r;
    }
    case 'y': {
        std::uint8_t v = 0;
        r = sd_bus_message_read_basic(m, 'y', &v);
        if (r > 0) out = PortalValue(std::uint32_t(v));
        return r;
    }
    case 'n': {
        std::int16_t v = 0;
        r = sd_bus_message_read_basic(m, 'n', &v);
        if (r > 0) out = PortalValue(std::int32_t(v));
        return r;
    }
    case 'q': {
        std::uint16_t v = 0;
        r = sd_bus_message_read_basic(m, 'q', &v);
        if (r > 0) out = PortalValue(std::uint32_t(v));
        return r;
    }
    case 'i':
    case 'h': return readBasic<std::int32_t>(m, type, out);
    case 'u': return readBasic<std::uint32_t>(m, type, out);
    case 'x': return readBasic<std::int64_t>(m, type, out);
    case 't': return readBasic<std::uint64_t>(m, type, out);
    case 'd': return readBasic<double>(m, type, out);
    // A signature ('g') becomes a plain string; only an object path keeps a type of its own, so
    // that it can be sent back as 'o'.
    case 's':
    case 'g':
    case 'o': {
        const char* v = nullptr;
        r = sd_bus_message_read_basic(m, type, &v);
        if (r <= 0) return r;
        if (type == 'o') out = PortalValue(PortalObjectPath{v ? v : ""});
        else out = PortalValue(std::string(v ? v : ""));
        return r;
    }
    case 'v': {
        // The variant is unwrapped: `out` receives the inner value, and nothing in it tells that a
        // variant was around it. An a{sv} therefore reads as a map straight to its values.
        if ((r = sd_bus_message_enter_container(m, 'v', contents)) <= 0) return r;
        if ((r = readValue(m, out)) < 0) return r;
        return sd_bus_message_exit_container(m) < 0 ? -EBADMSG : 1;
    }
    // Structs and arrays both become a PortalArray, with the struct's fields in order; only an
    // array of dictionary entries becomes a PortalDict.
    case 'r':
    case 'a': {
        if ((r = sd_bus_message_enter_container(m, type, contents)) <= 0) return r;
        if (type == 'a' && contents && contents[0] == '{') {
            PortalDict dict;
            // Strips the braces to get the signature of one entry: for "{sv}" the length is 4, so
            // two characters from index 1 are kept, "sv".
            std::string entry(contents + 1, std::strlen(contents) - 2);
            while ((r = sd_bus_message_enter_container(m, 'e', entry.c_str())) > 0) {
                PortalValue key, value;
                // Here 0 is an error too: an entry that was entered must hold both a key and a
                // value.
                if (readValue(m, key) <= 0 || readValue(m, value) <= 0) return -EBADMSG;
                // A key that occurs twice keeps its last value.
                dict[keyText(key)] = std::move(value);
                if (sd_bus_message_exit_container(m) < 0) return -EBADMSG;
            }
            if (r < 0) return r;
            out = PortalValue(std::move(dict));
        } else {
            PortalArray array;
            PortalValue item;
            while ((r = readValue(m, item)) > 0) array.push_back(std::move(item));
            if (r < 0) return r;
            out = PortalValue(std::move(array));
        }
        // The loops above end with `r` at 0, so success is reported as 1 explicitly; otherwise an
        // array, even one with items, would look like the end of the enclosing container to the
        // caller.
        return sd_bus_message_exit_container(m) < 0 ? -EBADMSG : 1;
    }
    default: return -EBADMSG;
    }
}

} // namespace

// Lives on the heap in sessions_, because sd-bus keeps its raw address as the callback's userdata.
// Destroying it drops the slot and with it the subscription, so the callback cannot run on a freed
// watch. The slot stays null when there is no bus.
struct DesktopPortalConnection::SessionWatch {
    DesktopPortalConnection* owner = nullptr;
    std::uint64_t token = 0;
    std::function<void(const std::string&)> closed;
    sd_bus_slot* slot = nullptr;
    ~SessionWatch() { sd_bus_slot_unref(slot); }
};

// Same ownership as SessionWatch, but held in signals_ and kept after a delivery: `received` may
// run many times, `closed` at most once.
struct DesktopPortalConnection::SignalWatch {
    DesktopPortalConnection* owner = nullptr;
    std::uint64_t token = 0;
    std::function<void(const PortalArray&)> received;
    sd_bus_slot* slot = nullptr;
    ~SignalWatch() { sd_bus_slot_unref(slot); }
};

// A request between its call and its answer. The slots' callbacks hold its raw address, so it must
// stay in the same heap object while it moves from startRequest into pending_; only the unique_ptr
// moves.
struct DesktopPortalConnection::Pending {
    DesktopPortalConnection* owner = nullptr;
    std::uint64_t id = 0;
    ReplyCompletion completion;
    // One slot for the path worked out beforehand and, when the portal names another request
    // object, a second one for that path.
    std::vector<sd_bus_slot*> slots;
    bool answered = false;

    ~Pending()
    {
        for (auto* slot : slots) sd_bus_slot_unref(slot);
    }
};

DesktopPortalConnection::DesktopPortalConnection()
{
    // Created before the thread, which polls it from the start. It must not block: run() reads it
    // after every poll, including those that only the bus ended, when the counter is 0.
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { run(); });
}

// Must run on another thread than the connection's own, which cannot join itself. Tasks already
// queued still run once, requests still waiting are completed with error 4, and only then does the
// join return.
DesktopPortalConnection::~DesktopPortalConnection()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    const std::uint64_t one = 1;
    (void)!write(wakeFd_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    // Closed after the join, as the thread polls and reads this descriptor until it ends.
    if (wakeFd_ >= 0) close(wakeFd_);
}

// Builds the path on which the portal will send a request's answer: the caller's unique name
// without its colon and with dots as underscores, then the token. ":1.42" and "velmora7" give
// objectPath + "/request/1_42/velmora7".
std::string DesktopPortalConnection::requestPath(std::string_view uniqueName, std::string_view token)
{
    std::string sender(uniqueName.substr(uniqueName.starts_with(':') ? 1 : 0));
    for (auto& c : sender) {
        if (c == '.') c = '_';
    }
    return std::string(objectPath) + "/request/" + sender + "/" + std::string(token);
}

// May be called from any thread, including from a task. The task is queued before the eventfd is
// written, so a thread woken by the write finds it. Tasks run in the order they were posted.
void DesktopPortalConnection::post(std::function<void()> task)
{
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    const std::uint64_t one = 1;
    (void)!write(wakeFd_, &one, sizeof one);
}

// Drives the connection setup by hand until sd-bus reports it ready. Returns false on an error, at
// the deadline or when the destructor has asked to stop; run() then gives the bus up.
bool DesktopPortalConnection::awaitGreeting()
{
    const std::uint64_t deadline = monotonicMicros() + greetingTimeoutMicros;
    for (;;) {
        const int ready = sd_bus_is_ready(bus_);
        if (ready != 0) return ready > 0;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return false;
        }
        const int r = sd_bus_process(bus_, nullptr);
        if (r < 0) return false;
        // Something was processed, so more may be ready: check again before sleeping.
        if (r > 0) continue;
        const std::uint64_t now = monotonicMicros();
        if (now >= deadline) return false;
        const int events = sd_bus_get_events(bus_);
        if (events < 0) return false;
        // The wake-up says a task came or the stop: the tasks wait for the bus, the stop not.
        pollfd fds[2] = {{sd_bus_get_fd(bus_), short(events), 0}, {wakeFd_, POLLIN, 0}};
        std::uint64_t until = deadline;
        // sd-bus may want to be called before the deadline; the earlier of the two wins. When it
        // has no timeout it reports the largest value, and the deadline stays.
        if (std::uint64_t busWake = 0; sd_bus_get_timeout(bus_, &busWake) >= 0) until = std::min(until, busWake);
        // Rounded up to whole milliseconds: 1,500 µs becomes 2 ms. Rounding down would wake poll
        // too early and spin through the last fraction with a wait of 0.
        const int wait = until <= now ? 0 : int(std::min<std::uint64_t>((until - now + 999) / 1000, 60'000));
        if (poll(fds, 2, wait) < 0 && errno != EINTR) return false;
        if (fds[1].revents != 0) {
            // Resets the counter, or poll would return at once from here on. No task is lost by
            // it: run() takes the queue before its first poll.
            std::uint64_t count = 0;
            (void)!read(wakeFd_, &count, sizeof count);
        }
    }
}

// Body of the connection's thread. bus_, openError_, pending_, sessions_ and signals_ are used
// here and in tasks without a lock because this thread alone touches them; the mutex covers only
// tasks_ and stopping_. Without a bus the loop still runs, so that queued requests get an error
// instead of silence.
void DesktopPortalConnection::run()
{
    if (const int r = sd_bus_open_user(&bus_); r < 0) {
        bus_ = nullptr;
        openError_ = std::strerror(-r);
    }
    // sd-bus waits for the bus's greeting inside the first call that needs it, for its own 90 s
    // whatever the call's timeout: a bus that takes the connection and never answers held this
    // thread that long, and the destructor's join held the app's end. The greeting is awaited
    // here instead, bounded, and given up at once when the connection ends.
    if (bus_ && !awaitGreeting()) {
        closeBus(bus_);
        bus_ = nullptr;
        openError_ = "the session bus did not answer";
        std::lock_guard lock(mutex_);
        if (!stopping_) log::line("[DesktopPortal] the session bus took the connection but did not answer");
    }
    // The portal going away (a crash, a logout) ends every request it still owes an answer.
    sd_bus_slot* ownerSlot = nullptr;
    if (bus_) {
        // The arg0 filter limits the signal to the portal's own name; otherwise each client that
        // joins or leaves the bus would wake this handler.
        const std::string rule = std::string("type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                                             "member='NameOwnerChanged',arg0='") +
                                 busName + "'";
        sd_bus_add_match(
            bus_, &ownerSlot, rule.c_str(),
            [](sd_bus_message* m, void* userdata, sd_bus_error*) -> int {
                auto* self = static_cast<DesktopPortalConnection*>(userdata);
                const char *name = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
                if (sd_bus_message_read(m, "sss", &name, &oldOwner, &newOwner) < 0) return 0;
                // A non-empty new owner means the portal started or changed hands; only an empty
                // one means that nobody holds the name.
                if (newOwner && *newOwner) return 0;
                // Ends the requests through posted tasks, because finish() erases from the map
                // this loop walks. A request answered in the meantime is no longer found, and its
                // task does nothing.
                for (auto& [id, pending] : self->pending_) {
                    const auto requestID = id;
                    self->post([self, requestID] {
                        self->finish(requestID, Error{errorDomain, 3, "The desktop portal went away"});
                    });
                }
                for (auto& [token, watch] : self->sessions_) {
                    const auto watchToken = token;
                    self->post([self, watchToken] { self->sessionClosed(watchToken, "The desktop portal went away."); });
                }
                return 0;
            },
            this);
    }

    for (;;) {
        std::deque<std::function<void()>> tasks;
        bool stopping = false;
        {
            // Queue and stop flag are read under one lock, so tasks posted before the stop are in
            // this batch and run before the loop ends. Swapping the queue out lets tasks post new
            // ones without a deadlock; those run in the next round.
            std::lock_guard lock(mutex_);
            tasks.swap(tasks_);
            stopping = stopping_;
        }
        for (auto& task : tasks) task();
        if (stopping) break;

        pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {-1, 0, 0}};
        int timeoutMs = -1;
        if (bus_) {
            // Drained before sleeping: messages sd-bus read into its own queue during a blocking
            // call no longer make the socket readable. Handlers that post here also write the
            // eventfd, so the poll below returns at once and their tasks run.
            while (sd_bus_process(bus_, nullptr) > 0) {
            }
            fds[1].fd = sd_bus_get_fd(bus_);
            fds[1].events = short(sd_bus_get_events(bus_));
            std::uint64_t until = 0;
            // UINT64_MAX means sd-bus has no timer running; the wait then stays at -1, without
            // limit.
            if (sd_bus_get_timeout(bus_, &until) >= 0 && until != UINT64_MAX) {
                const auto now = monotonicMicros();
                timeoutMs = until <= now ? 0 : int(std::min<std::uint64_t>((until - now + 999) / 1000, 60'000));
            }
        }
        if (poll(fds, bus_ ? 2 : 1, timeoutMs) < 0 && errno != EINTR) break;
        // Read before the queue is taken at the top of the loop. A post that falls in between is
        // either in that batch or leaves the counter set for the next poll.
        std::uint64_t count = 0;
        (void)!read(wakeFd_, &count, sizeof count);
    }

    // Nothing answers these any more: tell their owners, then let the bus go.
    auto pending = std::move(pending_);
    // Works on a map moved out of pending_, so a completion cannot disturb the iteration.
    for (auto& [id, request] : pending) {
        if (!request->answered) request->completion(Error{errorDomain, 4, "The portal connection was closed"});
    }
    // The watches go without their callbacks being run; only requests are told of the end. All
    // slots are released before the bus is closed.
    pending.clear();
    sessions_.clear();
    signals_.clear();
    sd_bus_slot_unref(ownerSlot);
    closeBus(bus_);
    bus_ = nullptr;
}

std::optional<std::uint32_t> DesktopPortalConnection::interfaceVersion(const std::string& interface,
                                                                       std::chrono::milliseconds timeout)
{
    return uintProperty(interface, "version", timeout);
}

// Returns nothing when there is no bus, the call fails or times out, or the property is not a
// uint32. Otherwise it blocks the caller until the connection's thread has asked.
std::optional<std::uint32_t> DesktopPortalConnection::uintProperty(const std::string& interface, const std::string& name,
                                                                   std::chrono::milliseconds timeout)
{
    // Captures copies, and the promise below is shared, because the task may still run after the
    // caller has given up and its arguments are gone.
    auto ask = [this, interface, name, timeout]() -> std::optional<std::uint32_t> {
        if (!bus_) return std::nullopt;
        MessageRef call, reply;
        ErrorRef error;
        if (sd_bus_message_new_method_call(bus_, &call.m, busName, objectPath, "org.freedesktop.DBus.Properties", "Get") < 0 ||
            sd_bus_message_append(call.m, "ss", interface.c_str(), name.c_str()) < 0) {
            return std::nullopt;
        }
        // sd-bus takes a timeout of 0 as its own default, so at least 1 ms is passed: 0 or a
        // negative value gives 1,000 µs.
        const auto micros = std::uint64_t(std::max<std::int64_t>(1, timeout.count())) * 1000;
        if (sd_bus_call(bus_, call.m, micros, &error.e, &reply.m) < 0) return std::nullopt;
        std::uint32_t version = 0;
        if (sd_bus_message_read(reply.m, "v", "u", &version) < 0) return std::nullopt;
        return version;
    };
    // On the connection's own thread a posted task could not start before this function returned,
    // so the question is asked directly.
    if (std::this_thread::get_id() == thread_.get_id()) return ask();

    auto promise = std::make_shared<std::promise<std::optional<std::uint32_t>>>();
    auto answer = promise->get_future();
    post([promise, ask] { promise->set_value(ask()); });
    // The call itself is bounded by `timeout`; the slack covers the hop onto the thread.
    if (answer.wait_for(timeout + std::chrono::seconds(2)) != std::future_status::ready) return std::nullopt;
    return answer.get();
}

// For callers that need only the response code: sends no arguments and no options, and drops the
// results.
void DesktopPortalConnection::request(const std::string& interface, const std::string& method, Completion completion)
{
    request(interface, method, {}, {}, [completion = std::move(completion)](Result<Reply> reply) {
        if (!reply) completion(reply.error());
        else completion(reply->response);
    });
}

// Returns at once. The completion runs on the connection's thread, so blocking in it holds up all
// other traffic of this connection.
void DesktopPortalConnection::request(const std::string& interface, const std::string& method, PortalArray arguments,
                                      PortalDict options, ReplyCompletion completion)
{
    post([this, interface, method, arguments = std::move(arguments), options = std::move(options),
          completion = std::move(completion)]() mutable {
        startRequest(interface, method, arguments, std::move(options), std::move(completion));
    });
}

// The counter is shared with the watch tokens, so request numbers may skip: "velmora3" can be
// followed by "velmora5". They only have to be unique within the connection, as the request path
// also carries the bus name.
std::string DesktopPortalConnection::newToken() { return "velmora" + std::to_string(nextToken_++); }

// Waits without a time limit until the task has run, which is why callers may capture their locals
// by reference. It relies on run() still taking tasks, so it must not be used once destruction has
// begun. On the connection's thread the task runs directly, since waiting there would never end.
void DesktopPortalConnection::runOnThread(const std::function<void()>& task)
{
    if (std::this_thread::get_id() == thread_.get_id()) {
        task();
        return;
    }
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    post([task, done] {
        task();
        done->set_value();
    });
    future.wait();
}

// On success the caller owns the returned descriptor and must close it. The work is always posted,
// so this must be called from another thread: on the connection's own it would block the loop and
// end in error 5.
Result<int> DesktopPortalConnection::openFileDescriptor(const std::string& interface, const std::string& method,
                                                        PortalArray arguments, PortalDict options,
                                                        std::chrono::milliseconds timeout)
{
    // Shared with the call on the connection's thread; a descriptor that comes after the
    // caller gave up is closed there.
    struct Answer {
        std::mutex mutex;
        std::condition_variable ready;
        std::optional<Result<int>> result;
        // Guarded by `mutex` together with `result`, so exactly one side ends up with the
        // descriptor: either the caller finds the result, or the task sees this flag.
        bool abandoned = false;
    };
    auto answer = std::make_shared<Answer>();
    post([this, answer, interface, method, arguments = std::move(arguments), options = std::move(options), timeout] {
        Result<int> result = Error{errorDomain, 1, "No session bus: " + openError_};
        if (bus_) {
            MessageRef call, reply;
            ErrorRef error;
            int r = sd_bus_message_new_method_call(bus_, &call.m, busName, objectPath, interface.c_str(), method.c_str());
            for (std::size_t i = 0; r >= 0 && i < arguments.size(); ++i) r = appendValue(call.m, arguments[i]);
            if (r >= 0) r = appendDict(call.m, options);
            if (r >= 0) r = sd_bus_call(bus_, call.m, std::uint64_t(timeout.count()) * 1000, &error.e, &reply.m);
            int fd = -1;
            if (r >= 0) r = sd_bus_message_read(reply.m, "h", &fd);
            // The descriptor read from the reply belongs to the message and is closed with it, so
            // a duplicate is handed out. Its number is 3 or higher, clear of the standard streams,
            // and it is not inherited by programs started later.
            if (r >= 0 && (fd = fcntl(fd, F_DUPFD_CLOEXEC, 3)) < 0) r = -errno;
            if (r < 0) {
                log::error("[DesktopPortal] " + interface + "." + method + " failed: " + errorText(r, error.e));
                result = Error{errorDomain, 2, errorText(r, error.e)};
            } else {
                result = fd;
            }
        }
        std::lock_guard lock(answer->mutex);
        if (answer->abandoned) {
            if (result) close(*result);
            return;
        }
        answer->result = std::move(result);
        answer->ready.notify_all();
    });
    std::unique_lock lock(answer->mutex);
    // The call itself is bounded by `timeout`; the slack covers the hop onto the thread.
    if (!answer->ready.wait_for(lock, timeout + std::chrono::seconds(2), [&] { return answer->result.has_value(); })) {
        answer->abandoned = true;
        return Error{errorDomain, 5, "The desktop portal did not answer " + method};
    }
    return std::move(*answer->result);
}

// `closed` runs on the connection's thread, at most once, when the desktop closes the session or
// the portal goes away. The token returned is what unwatchSession takes.
std::uint64_t DesktopPortalConnection::watchSession(const std::string& sessionHandle,
                                                    std::function<void(const std::string& reason)> closed)
{
    const std::uint64_t token = nextToken_++;
    runOnThread([&] {
        auto watch = std::make_unique<SessionWatch>();
        watch->owner = this;
        watch->token = token;
        watch->closed = std::move(closed);
        // Without a bus the watch is still stored, so the token stays valid for unwatchSession; it
        // just never fires.
        if (bus_) {
            sd_bus_match_signal(
                bus_, &watch->slot, busName, sessionHandle.c_str(), sessionInterface, "Closed",
                [](sd_bus_message*, void* userdata, sd_bus_error*) -> int {
                    auto* w = static_cast<SessionWatch*>(userdata);
                    auto* self = w->owner;
                    const auto t = w->token;
                    // Posted, because sessionClosed destroys the watch and its slot, and this
                    // callback is still running from that slot. The token is passed instead of the
                    // pointer, as the watch may be gone by the time the task runs.
                    self->post([self, t] { self->sessionClosed(t, "The session was closed by the desktop."); });
                    return 0;
                },
                watch.get());
        }
        sessions_.emplace(token, std::move(watch));
    });
    return token;
}

// After it returns `closed` is not called any more: a closing already posted finds no token. An
// unknown or already ended token does nothing.
void DesktopPortalConnection::unwatchSession(std::uint64_t token)
{
    runOnThread([&] { sessions_.erase(token); });
}

// Takes the watch out of the map before calling it, so the callback can unwatch the same token
// without destroying itself while it runs. A second reason for the same session, such as the
// portal exiting right after a close, finds nothing.
void DesktopPortalConnection::sessionClosed(std::uint64_t token, const std::string& reason)
{
    auto it = sessions_.find(token);
    if (it == sessions_.end()) return;
    auto watch = std::move(it->second);
    sessions_.erase(it);
    if (watch->closed) watch->closed(reason);
}

void DesktopPortalConnection::closeSession(const std::string& sessionHandle)
{
    post([this, sessionHandle] {
        if (!bus_) return;
        // Nobody waits for the answer: a session the portal already closed answers with an error.
        sd_bus_call_method_async(bus_, nullptr, busName, sessionHandle.c_str(), sessionInterface, "Close", nullptr,
                                 nullptr, "");
    });
}

Result<PortalValue> DesktopPortalConnection::call(const std::string& interface, const std::string& method,
                                                  PortalArray arguments, std::chrono::milliseconds timeout)
{
    return callService(busName, objectPath, interface, method, std::move(arguments), timeout);
}

// Always queues, even from the connection's own thread, where runOnThread would run the task at
// once.
void DesktopPortalConnection::runOnConnection(std::function<void()> task) { post(std::move(task)); }

// Blocks until the answer is there. Error 1 stands for no bus, 2 for a failed call, 5 for no
// answer in time and 6 for an answer that cannot be read.
Result<PortalValue> DesktopPortalConnection::callService(const std::string& destination, const std::string& path,
                                                         const std::string& interface, const std::string& method,
                                                         PortalArray arguments, std::chrono::milliseconds timeout)
{
    auto ask = [this, destination, path, interface, method, arguments = std::move(arguments), timeout]() -> Result<PortalValue> {
        if (!bus_) return Error{errorDomain, 1, "No session bus: " + openError_};
        MessageRef call, reply;
        ErrorRef error;
        int r = sd_bus_message_new_method_call(bus_, &call.m, destination.c_str(), path.c_str(), interface.c_str(), method.c_str());
        for (std::size_t i = 0; r >= 0 && i < arguments.size(); ++i) r = appendValue(call.m, arguments[i]);
        const auto micros = std::uint64_t(std::max<std::int64_t>(1, timeout.count())) * 1000;
        if (r >= 0) r = sd_bus_call(bus_, call.m, micros, &error.e, &reply.m);
        if (r < 0) return Error{errorDomain, 2, errorText(r, error.e)};
        PortalValue value;
        // Only the first value of the answer is read. An answer without content makes readValue
        // return 0, which is no error: the caller gets a default PortalValue.
        if (readValue(reply.m, value) < 0) return Error{errorDomain, 6, "The desktop portal's answer to " + method + " is malformed"};
        return value;
    };
    // As in uintProperty, waiting for a posted task on this thread would block the very loop that
    // has to run it.
    if (std::this_thread::get_id() == thread_.get_id()) return ask();

    auto promise = std::make_shared<std::promise<Result<PortalValue>>>();
    auto answer = promise->get_future();
    post([promise, ask] { promise->set_value(ask()); });
    // The call itself is bounded by `timeout`; the slack covers the hop onto the thread.
    if (answer.wait_for(timeout + std::chrono::seconds(2)) != std::future_status::ready) {
        return Error{errorDomain, 5, "The desktop portal did not answer " + method};
    }
    return answer.get();
}

// Listens for `member` on the portal's main object. `received` runs on the connection's thread
// with the signal's arguments in order.
std::uint64_t DesktopPortalConnection::watchSignal(const std::string& interface, const std::string& member,
                                                   std::function<void(const PortalArray&)> received)
{
    const std::uint64_t token = nextToken_++;
    runOnThread([&] {
        auto watch = std::make_unique<SignalWatch>();
        watch->owner = this;
        watch->token = token;
        watch->received = std::move(received);
        if (bus_) {
            sd_bus_match_signal(
                bus_, &watch->slot, busName, objectPath, interface.c_str(), member.c_str(),
                [](sd_bus_message* m, void* userdata, sd_bus_error*) -> int {
                    auto* w = static_cast<SignalWatch*>(userdata);
                    // Reading stops at the end of the message or at the first value that cannot be
                    // read; what came before is still delivered.
                    PortalArray arguments;
                    PortalValue value;
                    while (readValue(m, value) > 0) arguments.push_back(std::move(value));
                    auto* self = w->owner;
                    const auto t = w->token;
                    // Posted, so that a watch may end itself from inside `received`.
                    self->post([self, t, arguments = std::move(arguments)] { self->signalReceived(t, arguments); });
                    return 0;
                },
                watch.get());
        }
        signals_.emplace(token, std::move(watch));
    });
    return token;
}

// Deliveries already posted look the token up again and find it gone, so none starts after this
// returns.
void DesktopPortalConnection::unwatchSignal(std::uint64_t token)
{
    runOnThread([&] { signals_.erase(token); });
}

void DesktopPortalConnection::signalReceived(std::uint64_t token, const PortalArray& arguments)
{
    const auto it = signals_.find(token);
    if (it != signals_.end() && it->second->received) it->second->received(arguments);
}

// Subscribes `pending` to Response on `path`. sd-bus keeps its address, so it must not move while
// the slot lives. On failure nothing is added to its slots.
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

// Runs on the connection's thread. The failures found here are reported through the completion
// directly, before the request has entered pending_; on those returns `pending` is destroyed and
// its subscriptions end.
void DesktopPortalConnection::startRequest(const std::string& interface, const std::string& method,
                                           const PortalArray& arguments, PortalDict options, ReplyCompletion completion)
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
    const std::string token = newToken();
    const char* unique = nullptr;
    if (sd_bus_get_unique_name(bus_, &unique) < 0 || !watch(*pending, requestPath(unique ? unique : "", token))) {
        pending->completion(Error{errorDomain, 2, "Could not watch the portal's answer"});
        return;
    }

    MessageRef call, reply;
    ErrorRef error;
    int r = sd_bus_message_new_method_call(bus_, &call.m, busName, objectPath, interface.c_str(), method.c_str());
    for (std::size_t i = 0; r >= 0 && i < arguments.size(); ++i) r = appendValue(call.m, arguments[i]);
    // Overwrites whatever the caller put under this key: the portal builds the request path from
    // it, and that must be the path watched above.
    options["handle_token"] = token;
    if (r >= 0) r = appendDict(call.m, options);
    // This waits only for the portal to accept the request and return its handle. The user's
    // decision comes later as the Response signal and has no time limit here.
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
    // Storing it after the call is early enough: a Response that arrived during sd_bus_call stays
    // queued in sd-bus until run() processes it, and finish() then finds the entry.
    pending_.emplace(id, std::move(pending));
}

// Turns the signal into a Reply and posts it. Codes 0 to 2 map directly to Response; a higher one,
// say 7, becomes `other`, and an unreadable one counts as 2. Results that are missing or not a
// dictionary stay empty, and the response code is still delivered.
int DesktopPortalConnection::onResponse(sd_bus_message* message, void* userdata, void*)
{
    auto* pending = static_cast<Pending*>(userdata);
    std::uint32_t code = 2;
    if (sd_bus_message_read(message, "u", &code) < 0) code = 2;
    Reply reply;
    reply.response = code <= 2 ? Response(code) : Response::other;
    PortalValue results;
    if (readValue(message, results) > 0) {
        if (auto* dict = std::get_if<PortalDict>(&results.value)) reply.results = std::move(*dict);
    }
    auto* self = pending->owner;
    const auto id = pending->id;
    // The slot whose callback this is goes with the request: drop it after the dispatch.
    self->post([self, id, reply = std::move(reply)] { self->finish(id, reply); });
    return 0;
}

// The one place where an accepted request completes while the loop runs. The entry leaves the map
// first, so a second answer or the portal's exit finds nothing and the completion runs once. The
// request and its slots are destroyed on return, after the completion.
void DesktopPortalConnection::finish(std::uint64_t id, Result<Reply> result)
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
