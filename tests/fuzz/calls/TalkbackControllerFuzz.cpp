// libFuzzer target: the talkback messages ("camera:talkback") a camera and a viewer take from
// everyone on the camera's channel, on a test clock, with a stand-in for a turn's audio.
//
// The turn's audio is not what this target reads: the app's receiver (TalkbackReceiver) reads
// SRT on threads of its own, reports its start at a moment no input decides, and lets its
// socket go inside libsrt only later, so each turn cost threads and each input a leak scan of
// the whole heap. The stand-in keeps the receiver's contract (one outcome, on the main queue;
// a stop before it makes the start fail) and lets the input decide what the real one would.
//
// The first input byte picks the role (bit 0: camera or viewer), headphones (bit 1), and for
// each turn's audio whether its start fails (bit 2), whether it plays a first buffer (bit 3)
// whether the output's route changes once it runs (bit 4) and whether its start reports only
// when time next passes (bit 5); then come steps, each an opcode
// byte, a 16-bit length and JSON data. The opcode picks the step (a message, a presence
// event, the talk key, a turn asked for or released, talkback switched off and on, time
// passing), the sender and its connection among a few, and whether the harness stamps the
// data with a fresh "ts" (the fuzzer cannot know the clock).
//
// Checked: no fault on any message; a camera holds at most one turn and only for a sender
// that asked for it; texts the controller keeps (status, holder) are bounded.
#include "Velmora/calls/TalkbackController.h"
#include "Velmora/calls/TalkbackError.h"
#include "Velmora/calls/TalkbackReceiver.h"
#include "base/MainQueue.h"
#include "tests/support/clock/TestClock.h"
#include "tests/support/calls/FakeMessagingChannel.h"
#include "tests/fuzz/FuzzSteps.h"

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace velmora;

const std::string senders[] = {"viewer-a", "viewer-b", "operator-1", "camera-1"};
const std::string connections[] = {"conn-1", "conn-op"};

class ScriptedTurnAudio final : public TalkbackTurnAudio, public std::enable_shared_from_this<ScriptedTurnAudio> {
public:
    using Late = std::vector<std::function<void()>>;
    ScriptedTurnAudio(std::uint8_t script, Late& late) : script_(script), late_(late) {}

    void start(std::function<void(Result<void>)> done) override
    {
        auto report = [self = shared_from_this(), done = std::move(done)] {
            if (self->stopped_) return done(Error{"Talkback", -999, "The talkback turn was stopped while starting."});
            if (self->script_ & 4) return done(makeError(TalkbackError::audioUnavailable));
            done({});
            if ((self->script_ & 8) && self->onAudio) self->onAudio();
            if ((self->script_ & 16) && self->onRouteChange) self->onRouteChange();
        };
        // A real start reports when the sound server and the reader have answered: at once,
        // or after later steps have run.
        if (script_ & 32) late_.push_back(std::move(report));
        else MainQueue::post(std::move(report));
    }
    void stop() override { stopped_ = true; }

private:
    const std::uint8_t script_;
    Late& late_;
    bool stopped_ = false;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::silenceLogs();
    if (size < 1) return 0;
    const bool source = (data[0] & 1) == 0;

    TestClock clock;
    clock.setWallNow(Clock::WallTime(std::chrono::seconds(1'800'000'000)));
    auto channel = std::make_shared<test::FakeMessagingChannel>();
    TalkbackController::Environment env;
    env.buildVersion = "1.2.3";
    env.isHeadphoneRoute = [&] { return (data[0] & 2) != 0; };
    env.isLeaseHolder = [](const std::string& client, const std::string& connection) {
        return client == "operator-1" && connection == "conn-op";
    };
    std::set<std::string> asked; // senders that sent a request
    ScriptedTurnAudio::Late late; // starts that report when time next passes
    env.makeReceiver = [script = data[0], &late](const std::string&) {
        return std::make_shared<ScriptedTurnAudio>(script, late);
    };
    auto controller =
        TalkbackController::create(source ? TalkbackController::Role::source : TalkbackController::Role::viewer, env, clock);
    controller->attach(channel, source ? "camera-1" : "viewer-a");
    channel->setAttached(true);

    const auto now = [&] { return std::chrono::duration<double>(clock.wallNow().time_since_epoch()).count(); };
    fuzz::Steps steps(data, size, 1);
    fuzz::Step step;
    while (steps.next(step)) {
        const std::uint8_t op = step.op;
        auto& payload = step.data;
        const std::string& sender = senders[(op >> 3) & 3];
        const std::string& connection = connections[(op >> 5) & 1];
        if ((op & 0x80) && payload.is_object()) payload["ts"] = now();
        switch (op & 7) {
        case 0:
        case 1:
            if (payload.is_object() && payload.contains("action") && payload["action"] == "request") asked.insert(sender);
            channel->deliver(TalkbackController::messageName, payload, sender, connection);
            break;
        case 2:
            channel->deliverPresence(MessagingChannel::Member::Event((op >> 3) & 3), sender, payload, connection);
            break;
        case 3: controller->setPressed((op & 0x40) != 0); break;
        case 4: controller->requestTurn(payload.is_string() ? payload.get<std::string>() : "Alice", (op & 0x40) != 0); break;
        case 5: controller->releaseTurn(); break;
        case 6: controller->setEnabled((op & 0x40) != 0); break;
        case 7:
            for (auto& report : std::exchange(late, {})) MainQueue::post(std::move(report));
            clock.advance(std::chrono::milliseconds(500 * (1 + ((op >> 3) & 15))));
            break;
        }
        MainQueue::drain();
        if (source && controller->holder() && !asked.count(*controller->holder())) std::abort();
        if (controller->status() && controller->status()->size() > 4096) std::abort();
    }
    controller->detach();
    late.clear();
    MainQueue::drain();
    return 0;
}
