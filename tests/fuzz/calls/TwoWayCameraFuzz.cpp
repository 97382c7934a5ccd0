// libFuzzer target: the two-way call's messages ("camera:conversation" and the call's chat
// lines "camera:viewerMessage") and presence, which every member of the camera's channel may
// send, for a host and for a guest, on a test clock.
//
// The first input byte picks the side (host or guest) and whether the host allows joins; then
// come steps, each an opcode byte, a 16-bit length and JSON data. The opcode picks the step
// (a message, a chat line, a presence event, the local person asking to join, cancelling,
// accepting, declining, leaving, or time passing), the sender and its connection among a
// few, and whether the harness stamps the data with a fresh "ts" and this call's code.
//
// Checked: no fault on any message; a guest's call starts only on an "accepted" from the host
// member it asked (client and connection id); a pending join's name is cleaned peer text.
#include "Velmora/calls/TwoWayCamera.h"
#include "base/MainQueue.h"
#include "base/PeerText.h"
#include "tests/support/clock/TestClock.h"
#include "tests/support/calls/FakeMessagingChannel.h"
#include "tests/fuzz/FuzzSteps.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

using namespace velmora;

const std::string senders[] = {"host-1", "guest-1", "guest-2", "intruder"};
const std::string connections[] = {"conn-host", "conn-1", "conn-2", "conn-x"};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::silenceLogs();
    if (size < 1) return 0;
    const bool host = (data[0] & 1) == 0;

    TestClock clock;
    clock.setWallNow(Clock::WallTime(std::chrono::seconds(1'800'000'000)));
    auto channel = std::make_shared<test::FakeMessagingChannel>();
    channel->members.emplace_back(std::string("host-1"), nlohmann::json{{"host", true}, {"allowsJoin", true}});
    channel->memberConnections["host-1"] = "conn-host";
    auto camera = TwoWayCamera::create(clock);
    const TwoWayConfiguration configuration = host ? TwoWayConfiguration{"123456", "room-9", true, false, true, false}
                                                   : TwoWayConfiguration{"123456", "room-9", false, true, false, true};
    bool approved = false;
    camera->onJoinApproved = [&](bool) { approved = true; };
    camera->open(channel, host ? "host-1" : "guest-1", configuration, "");
    if (host) camera->setJoinsAllowed((data[0] & 2) == 0);

    const auto now = [&] { return std::chrono::duration<double>(clock.wallNow().time_since_epoch()).count(); };
    fuzz::Steps steps(data, size, 1);
    fuzz::Step step;
    while (steps.next(step)) {
        const std::uint8_t op = step.op;
        auto& payload = step.data;
        const std::size_t who = (op >> 4) & 3;
        if ((op & 0x80) && payload.is_object()) {
            payload["ts"] = now();
            payload["code"] = "123456";
        }
        const bool fromAsked = who == 0 && ((op >> 6) & 1) == 0; // the host member, on its own connection
        const std::string& connection = ((op >> 6) & 1) ? connections[3] : connections[who];
        approved = false;
        switch (op & 15) {
        case 0:
        case 1: channel->deliver(TwoWayCamera::conversationMessage, payload, senders[who], connection); break;
        case 2: channel->deliver(TwoWayCamera::chatMessage, payload, senders[who], connection); break;
        case 3:
            channel->deliverPresence(MessagingChannel::Member::Event((op >> 4) & 3), senders[who], payload, connection);
            break;
        case 4: camera->requestJoin((op & 0x40) != 0, payload.is_string() ? payload.get<std::string>() : "Ann"); break;
        case 5: camera->cancelJoin(); break;
        case 6:
            if (camera->acceptJoin()) camera->beginCall();
            break;
        case 7: camera->declineJoin(); break;
        case 8: camera->toggleCamera(); break;
        case 9: camera->toggleSpeaking(); break;
        case 10: camera->sendMessage(payload.is_string() ? payload.get<std::string>() : "hi", "Ann"); break;
        case 11: camera->leave(); break;
        default: clock.advance(std::chrono::seconds(1 + (op >> 4) * 4)); break;
        }
        MainQueue::drain();
        if (!host && approved && (op & 15) <= 1 && !fromAsked) std::abort();
        if (camera->pendingJoin && cleanPeerName(camera->pendingJoin->name) != camera->pendingJoin->name) std::abort();
    }
    camera->leave();
    MainQueue::drain();
    return 0;
}
