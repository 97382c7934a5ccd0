// The open-voice key's keys for each state of the controller, and their actions against a
// fake controller.

#include "Velmora/ui/midnight/MidnightOpenVoiceKeys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora {
namespace {

// Stands in for the controller: tests write the state directly and read back the ordered call log.
// Only setMuted changes the state; join, leave and setCameraOn just record, so a test must set
// joined or cameraOn itself.
class FakeOpenVoice : public OpenVoiceControl {
public:
    OpenVoiceState s;
    std::vector<std::string> calls;
    const OpenVoiceState& state() const override { return s; }
    void setMuted(bool muted) override
    {
        // The state has to change here, or a second press of the mute key would ask for muted=true
        // again.
        s.muted = muted;
        calls.push_back(muted ? "muted=true" : "muted=false");
    }
    void join(const std::string& name, SRTPlayer*) override { calls.push_back("join " + name); }
    void leave() override { calls.push_back("leave"); }
    void setCameraOn(bool on) override { calls.push_back(on ? "camera on" : "camera off"); }
    void applyMuted() override { calls.push_back("applyMuted"); }
};

using Role = MidnightVoiceKey::Role;

// Keeps the order of the keys, so comparing the result checks their sequence and number as well as
// which ones appear.
std::vector<Role> roles(const MidnightOpenVoiceLayout& layout)
{
    std::vector<Role> out;
    for (const auto& key : layout.keys)
        out.push_back(key.role);
    return out;
}

// Being joined decides first: the line's keys show even when available is false and connecting is
// true. Otherwise availability alone decides on the talk key, and connecting does not remove it.
TEST(MidnightOpenVoiceKeysTest, WhatShowsForEachState)
{
    struct Row {
        bool joined, available, connecting, cameraAvailable;
        std::vector<Role> want;
    };
    for (const Row& row : {
             Row{true, true, false, true, {Role::mute, Role::camera, Role::leave}},
             Row{true, false, true, false, {Role::mute, Role::leave}},
             Row{false, true, false, true, {Role::talk}},
             Row{false, true, true, true, {Role::talk}},
             Row{false, false, true, true, {}},
         }) {
        OpenVoiceState s;
        s.joined = row.joined;
        s.available = row.available;
        s.connecting = row.connecting;
        s.cameraAvailable = row.cameraAvailable;
        // On failure the four flags print as digits in field order, so the second row reads 1010.
        EXPECT_EQ(roles(midnightOpenVoiceLayout(s)), row.want)
            << row.joined << row.available << row.connecting << row.cameraAvailable;
    }
}

TEST(MidnightOpenVoiceKeysTest, TalkKeyAndCaption)
{
    OpenVoiceState s;
    s.available = true;
    // Set but empty, which differs from never set: this one gives a caption of "", while the
    // default state at the end of the test gives none.
    s.status = "";
    auto layout = midnightOpenVoiceLayout(s);
    // Stops the test here if the key is missing, since the lines below index into the list.
    ASSERT_EQ(layout.keys.size(), 1u);
    EXPECT_EQ(layout.caption, std::optional<std::string>("")); // an empty status still shows its panel
    EXPECT_EQ(layout.keys[0].text, "Talk");
    EXPECT_TRUE(layout.keys[0].enabled);
    EXPECT_EQ(layout.keys[0].symbol, "waveform");
    EXPECT_TRUE(layout.keys[0].style.bright);
    EXPECT_FALSE(layout.keys[0].style.lit);
    EXPECT_EQ(layout.keys[0].accessibilityHint, "Opens your microphone to the camera until you leave.");
    // The talk key stays in place while connecting, but is disabled and changes its text.
    s.connecting = true;
    layout = midnightOpenVoiceLayout(s);
    EXPECT_EQ(layout.keys[0].text, "Connecting");
    EXPECT_EQ(layout.keys[0].accessibilityLabel, "Connecting");
    EXPECT_FALSE(layout.keys[0].enabled);
    EXPECT_FALSE(midnightOpenVoiceLayout(OpenVoiceState{}).caption.has_value());
}

// Symbols show the present state while accessibility labels name what a press will do: an open
// microphone has "mic.fill" and the label "Mute".
TEST(MidnightOpenVoiceKeysTest, LineRowLooks)
{
    OpenVoiceState s;
    s.joined = true;
    // Puts the camera key at index 1 and leave at index 2; without a camera, leave would move up
    // to index 1.
    s.cameraAvailable = true;
    s.processing = "Echo cancellation";
    auto layout = midnightOpenVoiceLayout(s);
    EXPECT_EQ(layout.processing, s.processing);
    EXPECT_EQ(layout.keys[0].symbol, "mic.fill");
    EXPECT_TRUE(layout.keys[0].style.lit);
    EXPECT_EQ(layout.keys[0].style.tone, MidnightTone::program);
    EXPECT_EQ(layout.keys[0].accessibilityLabel, "Mute");
    EXPECT_EQ(layout.keys[1].symbol, "video.slash.fill");
    EXPECT_FALSE(layout.keys[1].style.lit);
    EXPECT_EQ(layout.keys[1].accessibilityLabel, "Turn camera on");
    EXPECT_EQ(layout.keys[2].text, "Leave");
    EXPECT_EQ(layout.keys[2].symbol, "phone.down.fill");
    s.muted = true;
    s.cameraOn = true;
    layout = midnightOpenVoiceLayout(s);
    EXPECT_EQ(layout.keys[0].symbol, "mic.slash.fill");
    // The mute key is lit in both states, so only its tone and symbol tell them apart; the camera
    // key is lit only while the camera is on.
    EXPECT_TRUE(layout.keys[0].style.lit);
    EXPECT_EQ(layout.keys[0].style.tone, MidnightTone::warning);
    EXPECT_EQ(layout.keys[0].accessibilityLabel, "Unmute");
    EXPECT_EQ(layout.keys[1].symbol, "video.fill");
    EXPECT_TRUE(layout.keys[1].style.lit);
    EXPECT_EQ(layout.keys[1].accessibilityLabel, "Turn camera off");
}

TEST(MidnightOpenVoiceKeysTest, Actions)
{
    FakeOpenVoice voice;
    voice.s.joined = true;
    // Two presses go to muted and back. Each one sets the flag first and then calls applyMuted, as
    // the log below requires.
    pressMidnightVoiceKey(Role::mute, voice, "Ana", nullptr);
    pressMidnightVoiceKey(Role::mute, voice, "Ana", nullptr);
    EXPECT_FALSE(voice.s.muted);
    pressMidnightVoiceKey(Role::camera, voice, "Ana", nullptr);
    // The fake's setCameraOn leaves the state alone, so the flag is set by hand for the next press
    // to turn the camera off.
    voice.s.cameraOn = true;
    pressMidnightVoiceKey(Role::camera, voice, "Ana", nullptr);
    pressMidnightVoiceKey(Role::leave, voice, "Ana", nullptr);
    // The state still says joined, as the fake's leave does not clear it; the talk key calls join
    // regardless, with the name passed in.
    pressMidnightVoiceKey(Role::talk, voice, "Ana", nullptr);
    EXPECT_EQ(voice.calls, (std::vector<std::string>{"muted=true", "applyMuted", "muted=false", "applyMuted",
                                                     "camera on", "camera off", "leave", "join Ana"}));
}

} // namespace
} // namespace velmora
