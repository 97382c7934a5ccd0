// libFuzzer target: the operator control requests a camera takes from its channel
// ("controller:controlRequest", "controller:heartbeat", "controller:release", the lease's
// stream and recording commands) and the user's answers, on a test clock. Anyone holding the
// messaging key may send these, under any client id.
//
// The input is a list of steps, each an opcode byte, a 16-bit length and the message's JSON
// data. The opcode picks the step (a request, heartbeat, release, command check, presence
// leave, the user's allow or deny, or time passing), which of two senders and connections it
// comes from, and whether the harness writes the current session id into the data (a peer
// learns it from the camera's state, so the fuzzer need not guess it).
//
// Checked: no fault on any message; at most one request is pending or held; a request's name
// is trimmed and within its bound; a command passes only from the holder on its own
// connection; an answer names the request it answers.
#include "Velmora/control/ControlLease.h"
#include "Velmora/platform/ably/Message.h"
#include "tests/support/clock/TestClock.h"
#include "tests/fuzz/FuzzSteps.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

namespace {

using namespace velmora;

std::size_t characters(const std::string& text)
{
    std::size_t count = 0;
    for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return count;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::silenceLogs();

    TestClock clock;
    clock.setWallNow(Clock::WallTime(std::chrono::milliseconds(1'800'000'000'000)));
    std::optional<PendingControllerAuthRequest> answered;
    ControlLease::Hooks hooks;
    hooks.isLinkReady = [] { return true; };
    hooks.publishAuthResult = [&](bool, const PendingControllerAuthRequest& request) { answered = request; };
    hooks.publishControlState = [] {};
    hooks.publishCameraStateForced = [] {};
    ControlLease lease(clock, hooks);
    lease.startChecks([](std::function<void()> work) { work(); });

    static const std::string clients[] = {"operator-1", "operator-2"};
    static const std::string connections[] = {"conn-a", "conn-b"};
    fuzz::Steps steps(data, size, 0);
    fuzz::Step step;
    while (steps.next(step)) {
        const std::uint8_t op = step.op;
        ably::Message message;
        message.data = std::move(step.data);
        if ((op & 0x08) && message.data.is_object()) message.data["sessionID"] = lease.sessionID();
        message.clientId = clients[(op >> 4) & 1];
        message.connectionId = connections[(op >> 5) & 1];
        answered.reset();
        switch (op & 0x07) {
        case 0:
            message.name = "controller:controlRequest";
            lease.handleControlRequest(message);
            break;
        case 1: message.name = "controller:heartbeat"; [[fallthrough]];
        case 2:
            if (message.name.empty()) message.name = "controller:release";
            lease.handleHeartbeatOrRelease(message);
            break;
        case 3:
            if (lease.isAuthorisedCommand(message)) {
                const auto& holder = lease.holder();
                if (!holder || holder->clientId != message.clientId || holder->connectionId != message.connectionId)
                    std::abort();
            }
            break;
        case 4: lease.handlePresenceLeave(message.clientId, message.connectionId); break;
        case 5: lease.approve(); break;
        case 6: lease.deny(); break;
        case 7: clock.advance(std::chrono::seconds(1 + (op >> 6) * 10)); break;
        }
        if (lease.pending() && lease.holder()) std::abort();
        for (const auto* request : {&lease.pending(), &lease.holder()}) {
            if (!*request) continue;
            const auto& name = (*request)->name;
            if (name.empty() || characters(name) > 80) std::abort();
            if (name.front() == ' ' || name.back() == ' ' || name.front() == '\n' || name.back() == '\n') std::abort();
        }
        if (answered && answered->id.empty()) std::abort();
    }
    return 0;
}
