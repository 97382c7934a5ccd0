// The return-media service's client core, loaded once per process: its native library is
// opened (with the Node-API stand-ins it links against loaded first), initialised with an
// event callback, and spoken to with protobuf requests. Replies to asynchronous requests and
// the events of rooms, tracks and streams are routed to whoever registered for them.
//
// Threads: request() from any thread. Handlers run on the core's own threads and must only
// copy and hand off. A handler registered for an async id runs once; one registered for a
// handle runs for every event of that handle until it is removed (no call runs after
// removeHandler() returns).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace livekit::proto {
class FfiRequest;
class FfiResponse;
class FfiEvent;
} // namespace livekit::proto

namespace velmora {

class LiveKitCore {
public:
    using Handler = std::function<void(const livekit::proto::FfiEvent&)>;

    /// The loaded core; null, with the reason in `problem`, when it cannot be loaded. The
    /// library is found at $VELMORA_LIVEKIT_FFI (else the build's fetched copy), the Node-API
    /// stand-ins at $VELMORA_NAPI_STUBS (else the build's).
    static LiveKitCore* shared(std::string* problem = nullptr);

    /// Sends a request and reads its immediate response; false (with `error`) when the
    /// response cannot be read.
    bool request(const livekit::proto::FfiRequest& request, livekit::proto::FfiResponse& response,
                 std::string* error = nullptr);
    /// Releases a handle the core gave us.
    void dropHandle(std::uint64_t handle);

    /// A fresh id for request_async_id.
    std::uint64_t nextAsyncID();
    /// Runs `handler` once for the callback carrying `asyncId` (also when it came already).
    void expect(std::uint64_t asyncId, Handler handler);
    /// Runs `handler` for every room, track or stream event of `handle`.
    void addHandler(std::uint64_t handle, Handler handler);
    void removeHandler(std::uint64_t handle);

    struct State;

private:
    LiveKitCore() = default;
    static void received(const std::uint8_t* data, std::size_t size);
    void dispatch(const livekit::proto::FfiEvent& event);

    std::shared_ptr<State> state_;
    friend struct State;
};

} // namespace velmora
