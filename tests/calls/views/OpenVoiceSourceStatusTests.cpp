// The camera's open-voice overlay: what each chip says, that it takes no space without lines,
// and that a click ends exactly that viewer's line.
#include "Velmora/calls/views/OpenVoiceSourceStatus.h"

#include "Velmora/calls/LiveKitReturn.h"
#include "Velmora/calls/ReturnAudioReceiver.h"
#include "base/MainQueue.h"
#include "tests/support/clock/TestClock.h"
#include "tests/support/calls/FakeAudioParts.h"
#include "tests/support/calls/FakeMessagingChannel.h"
#include "tests/support/calls/FakeRoomClient.h"
#include "tests/ui/midnight/HostileText.h"
#include "tests/ui/midnight/MidnightTestSupport.h"

#include <QPushButton>

#include <algorithm>

#include <gtest/gtest.h>

namespace velmora {
namespace {

using Voice = OpenVoiceController::Voice;
using Chip = OpenVoiceSourceStatusModel::Chip;

// The two voices have opposite values in all three flags, so each chip field that depends on a
// flag is seen in both of its forms.
TEST(OpenVoiceSourceStatusModel, ChipsSayNameMuteAndTalking)
{
    const std::optional<std::string> note = "Speaker \u00b7 viewers may hear themselves. Headphones fix it.";
    auto model = OpenVoiceSourceStatusModel::make(
        {{"a", "Ann", true, true, false}, {"b", "Bob", false, false, true}}, note);
    // Fatal, because the next lines index the chips and would read past the end of a shorter list.
    ASSERT_EQ(model.chips.size(), 2u);
    // The muted suffix belongs to the label alone: the description keeps the bare name, "Ann".
    EXPECT_EQ(model.chips[0], (Chip{"a", "Ann \u00b7 muted", "mic.slash.fill", true, "Ends Ann's voice"}));
    EXPECT_EQ(model.chips[1], (Chip{"b", "Bob", "waveform", false, "Ends Bob's voice"}));
    EXPECT_EQ(model.note, note);

    // The same note goes in as above, so its absence below can only come from the empty list of
    // voices.
    auto empty = OpenVoiceSourceStatusModel::make({}, note);
    EXPECT_TRUE(empty.chips.empty());
    EXPECT_FALSE(empty.note) << "no lines: nothing at all, the note included";
}

// The camera's open-voice controller over a stand-in channel and room.
struct SourceFixture {
    // The queue is drained first, so that work left by an earlier test runs before this controller
    // exists. The share code and device token are set before the channel is attached, so no
    // message can reach a controller that lacks them.
    SourceFixture()
    {
        test::ensureMidnightApplication();
        MainQueue::drain();
        // A fixed wall time: the joins below take their "ts" from this same clock, so their age
        // does not depend on the machine's time.
        clock.setWallNow(Clock::WallTime(std::chrono::seconds(1'800'000'000)));
        OpenVoiceController::Environment env;
        env.makeMedia = [] {
            return LiveKitReturn::create(std::make_shared<test::FakeRoomClient>(),
                                         [](const std::string& code, const auto&, const auto&, auto done) {
                                             // The credentials are handed over inside the call,
                                             // with no network and no wait. Room and identity come
                                             // from the share code through ReturnTokenAPI's own
                                             // helpers.
                                             done(ReturnTokenAPI::Credentials{"ws://x", "t", ReturnTokenAPI::roomName(code),
                                                                              ReturnTokenAPI::sharerIdentity(code),
                                                                              std::nullopt});
                                         });
        };
        env.makeReceiver = [] {
            return ReturnAudioReceiver::create(
                std::make_unique<test::FakePlayerNode>(std::make_shared<test::FakePlayerNode::Shared>()));
        };
        env.isHeadphoneRoute = [] { return true; };
        controller = OpenVoiceController::create(OpenVoiceController::Role::source, env, clock);
        controller->setShareCode("123456");
        controller->setSourceDeviceToken("dt");
        controller->attach(channel, "camera-1");
    }
    void join(const std::string& id, const std::string& request, const std::string& name)
    {
        nlohmann::json data = {{"action", "join"}, {"request", request}, {"name", name},
                               {"ts", std::chrono::duration<double>(clock.wallNow().time_since_epoch()).count()}};
        // The viewer's id travels beside the payload, as the sender, and is the id that granted()
        // then looks for among the voices.
        channel->deliver("camera:voice", data, id);
        granted(id);
    }
    // A line is granted once its player's output answered on the main queue.
    void granted(const std::string& id)
    {
        // A timeout is recorded but does not end the test, so callers check the voices themselves
        // before they index them.
        EXPECT_TRUE(MainQueue::runUntil(
            [&] {
                // Kept in a local so that begin() and end() belong to the same list.
                const auto voices = controller->voices();
                return std::any_of(voices.begin(), voices.end(), [&](const auto& v) { return v.id == id; });
            },
            std::chrono::seconds(30)))
            << id << " was never granted";
    }

    // Members are destroyed in reverse order, so the fixture lets go of the controller first, and
    // the clock it was created with goes last.
    TestClock clock;
    std::shared_ptr<test::FakeMessagingChannel> channel = std::make_shared<test::FakeMessagingChannel>();
    std::shared_ptr<OpenVoiceController> controller;
};

TEST(OpenVoiceSourceStatus, AClickEndsExactlyThatLine)
{
    SourceFixture f;
    TestClock& clock = f.clock;
    auto& controller = f.controller;
    auto& channel = f.channel;

    OpenVoiceSourceStatus view(controller);
    // Checked before any refresh(): the view must start out hidden.
    EXPECT_TRUE(view.isHidden()) << "no lines: no space taken";

    const std::pair<const char*, const char*> viewers[] = {{"viewer-a", "11111111-1111-4111-8111-111111111111"},
                                                           {"viewer-b", "22222222-2222-4222-8222-222222222222"}};
    for (const auto& [id, request] : viewers) {
        // The id serves as the name too, hence "Ends viewer-b's voice" below.
        nlohmann::json join = {{"action", "join"}, {"request", request}, {"name", id},
                               {"ts", std::chrono::duration<double>(clock.wallNow().time_since_epoch()).count()}};
        channel->deliver("camera:voice", join, std::string(id));
        f.granted(id);
    }
    view.refresh();
    EXPECT_FALSE(view.isHidden());
    // findChild matches the object name, so each chip must carry its voice's id there.
    auto* chip = view.findChild<QPushButton*>("viewer-b");
    ASSERT_TRUE(chip);
    EXPECT_EQ(chip->accessibleDescription(), "Ends viewer-b's voice");
    chip->click();
    MainQueue::drain();
    ASSERT_EQ(controller->voices().size(), 1u);
    EXPECT_EQ(controller->voices()[0].id, "viewer-a");
    auto ended = channel->sent("camera:voice");
    // Counted before detach(), so nothing sent at teardown can enter the total.
    EXPECT_EQ(std::count_if(ended.begin(), ended.end(), [](const auto& m) { return m["action"] == "ended"; }), 1);
    // Detached and drained while the view and fixture still exist, so queued work does not outlive
    // what it uses.
    controller->detach();
    MainQueue::drain();
}

// A voice's name is a peer's text: each hostile name reaches its chip cleaned and shown as
// the characters it holds ("&" doubled, so the button neither hides it nor takes Alt+J).
TEST(OpenVoiceSourceStatus, HostileNamesAreShownAsText)
{
    for (const auto& name : test::hostileNames()) {
        SCOPED_TRACE(name.what);
        SourceFixture f;
        f.join("viewer-a", "11111111-1111-4111-8111-111111111111", name.text);
        ASSERT_EQ(f.controller->voices().size(), 1u);
        OpenVoiceSourceStatus view(f.controller);
        view.refresh();
        auto* chip = view.findChild<QPushButton*>("viewer-a");
        ASSERT_TRUE(chip);
        // Undoes the doubling: "Tom & J" is held by the button as "Tom && J" and turns back into
        // "Tom & J" here.
        const QString shown = chip->text().replace("&&", "&");
        // Only the end is compared, which leaves room for whatever the chip puts before the name.
        // The expected text is cut to the controller's own limit.
        EXPECT_TRUE(shown.endsWith(test::cleanedName(name.text, OpenVoiceController::nameLimit))) << shown.toStdString();
        // Qt makes a shortcut from a single "&" before a letter, so an empty one shows that none
        // was left undoubled.
        EXPECT_TRUE(chip->shortcut().isEmpty());
        (void)test::renderOver(view);
        f.controller->detach();
        MainQueue::drain();
    }
}

} // namespace
} // namespace velmora
