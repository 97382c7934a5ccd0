// The camera screen's rules as tables: the control bar's keys, the status line and pill, the
// settings panel's locks, footers and texts, and the alerts' words.
#include "Velmora/ui/camera/model/CameraScreenRules.h"

#include "tests/ui/camera/model/FakeCameraScreenServices.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

using Role = ControlBarKey::Role;
using test::openShareRecord;

// Baseline that the tests start from: a record with an open share, capture ready, and every other
// input left at its default. A test or row then changes only the inputs it is about, so a change
// to this baseline shifts the expectations of many tables at once.
CameraScreenInputs openShare(std::optional<CameraSharingState> state = CameraSharingState::ready)
{
    CameraScreenInputs in;
    in.record = openShareRecord();
    in.sharingState = state;
    in.isCaptureReady = true;
    return in;
}

// Keeps the bar's own order, so comparing the result with a list checks where each key stands as
// well as which keys exist.
std::vector<Role> roles(const ControlBarLayout& bar)
{
    std::vector<Role> out;
    for (const auto& key : bar.keys) out.push_back(key.role);
    return out;
}

// Returns a reference into the bar's own keys, so it must not outlive the bar. Passing a temporary
// layout is fine while the result is read in the same expression; to keep a key longer, copy it or
// name the bar first.
const ControlBarKey& key(const ControlBarLayout& bar, Role role)
{
    for (const auto& k : bar.keys)
        if (k.role == role) return k;
    // A missing key throws instead of returning a default, so a test that expects a key cannot
    // pass on an empty one. Code that expects a key to be absent has to search the keys itself.
    throw std::runtime_error("no such key");
}

// The start key has three kinds of outcome: ready to start or stop, disabled while the capture is
// not ready, and enabled with "Enter new code" when the record offers nothing to stream to. That
// last one stays enabled, so the user still has a way forward.
TEST(CameraScreenRules, StartKeyFollowsStreamCaptureAndRecord)
{
    struct Row {
        const char* what;
        std::function<void(CameraScreenInputs&)> setUp;
        const char* title;
        const char* symbol;
        bool enabled;
    };
    const std::vector<Row> rows = {
        {"capture not ready, stream id present", [](auto& in) { in.isCaptureReady = false; }, "Preparing camera\u2026", "camera", false},
        {"capture ready", [](auto&) {}, "Start", "play.fill", true},
        {"streaming", [](auto& in) { in.isStreaming = true; }, "Stop", "stop.fill", true},
        {"no stream id anywhere",
         [](auto& in) {
             // Both places that can hold a stream id are cleared here. Clearing the field alone
             // would not be enough: the later row that resets only the field still expects
             // "Start", because the id is then found in the SRT address.
             in.record->endpoints.streamId = "";
             in.record->endpoints.srtUrl = "srt://relay:8890";
         },
         "Enter new code", "number", true},
        {"stream id only in the SRT address", [](auto& in) { in.record->endpoints.streamId.reset(); }, "Start", "play.fill", true},
        {"no SRT capability", [](auto& in) { in.record->capabilities.srt = false; }, "Enter new code", "number", true},
        {"no record", [](auto& in) { in.record.reset(); }, "Enter new code", "number", true},
        {"screen source without a screen",
         [](auto& in) {
             in.isScreenSource = true;
             in.isCaptureReady = false;
         },
         "Choose a screen first", "camera", false},
    };
    for (const auto& row : rows) {
        CameraScreenInputs in;
        // Each row gets a fresh record, so a row that resets or edits it cannot affect the next
        // one.
        in.record = openShareRecord();
        // Without a share the bar belongs to plain pairing, which keeps the share's own keys and
        // states out of this table.
        in.record->sharing.reset();
        in.isCaptureReady = true;
        // Runs last so that a row can override the defaults above, and after the record is
        // assigned because several rows write through it.
        row.setUp(in);
        const auto bar = controlBarLayout(in, false, std::nullopt);
        const auto& start = key(bar, Role::start);
        EXPECT_EQ(start.title, row.title) << row.what;
        EXPECT_EQ(start.symbol, row.symbol) << row.what;
        EXPECT_EQ(start.enabled, row.enabled) << row.what;
    }
}

// Checks the exact keys and their order for each situation. The share's mode, its state, the
// source, the conversation flag and a failed end each add or remove keys.
TEST(CameraScreenRules, ControlBarCompositionByShareState)
{
    struct Row {
        const char* what;
        CameraScreenInputs in;
        bool inConversation;
        std::optional<std::string> shareEndError;
        std::vector<Role> keys;
    };
    CameraScreenInputs closed = openShare();
    // Only the mode changes; the sharing state is still ready. The row expects the start key
    // alone, so the mode outranks the state here.
    closed.record->sharing->mode = CameraSessionMode::closedRequest;
    CameraScreenInputs paused = openShare(CameraSharingState::paused);
    CameraScreenInputs live = openShare(CameraSharingState::live);
    live.isStreaming = true;
    // Copied after the streaming flag was set on the live inputs, so the screen and call variants
    // are streaming too. Moving these copies above that line would change what their rows test.
    CameraScreenInputs screen = live;
    screen.isScreenSource = true;
    CameraScreenInputs ending = openShare(CameraSharingState::ending);
    CameraScreenInputs call = live;
    // The third value marks the host's side; the guest in the next test passes false there. The
    // values are positional, so a reordered field would silently change the meaning of these rows.
    call.twoWay = TwoWayConfiguration{"123456", "acme/cam1", true, true, true, false};
    CameraScreenInputs endingCall = call;
    endingCall.sharingState = CameraSharingState::ending;
    // Rows hold their inputs by value, so each one is a snapshot of the variables above. The
    // failed-end row differs from the plain ending row only in its error text, which alone brings
    // in the retry key between mute and camera.
    const std::vector<Row> rows = {
        {"closed-request pairing: start only", closed, false, {}, {Role::start}},
        {"open share ready", openShare(), false, {}, {Role::mute, Role::start, Role::cancel, Role::camera}},
        {"open share live", live, false, {}, {Role::mute, Role::pause, Role::stop, Role::camera}},
        {"screen source live: no camera key", screen, false, {}, {Role::mute, Role::pause, Role::stop}},
        {"paused", paused, false, {}, {Role::mute, Role::pause, Role::stop, Role::camera}},
        {"ending: no pause or stop", ending, false, {}, {Role::mute, Role::camera}},
        {"ending with a failed end", ending, false, std::string("offline"), {Role::mute, Role::retryShareEnd, Role::camera}},
        {"host in a conversation", call, true, {},
         {Role::message, Role::endConversation, Role::callCamera, Role::callMicrophone, Role::stop}},
        {"ending in a conversation", endingCall, true, {}, {Role::message, Role::endConversation}},
    };
    for (const auto& row : rows) EXPECT_EQ(roles(controlBarLayout(row.in, row.inConversation, row.shareEndError)), row.keys) << row.what;
}

// One set of inputs is changed step by step, so each expectation depends on the assignments before
// it. Reordering the lines changes what is being checked.
TEST(CameraScreenRules, KeysReadTheirState)
{
    CameraScreenInputs in = openShare(CameraSharingState::paused);
    in.isAudioMuted = true;
    EXPECT_EQ(key(controlBarLayout(in, false, {}), Role::mute).symbol, "mic.slash.fill");
    EXPECT_EQ(key(controlBarLayout(in, false, {}), Role::mute).accessibleName, "Unmute audio");
    EXPECT_EQ(key(controlBarLayout(in, false, {}), Role::mute).accessibleValue, "Muted");
    // The source picks the family of mute symbols, microphone for a camera and speaker for a
    // screen, while the muted flag picks the variant and the spoken name and value.
    in.isScreenSource = true;
    EXPECT_EQ(key(controlBarLayout(in, false, {}), Role::mute).symbol, "speaker.slash.fill");
    in.isAudioMuted = false;
    EXPECT_EQ(key(controlBarLayout(in, false, {}), Role::mute).symbol, "speaker.wave.2.fill");
    EXPECT_EQ(key(controlBarLayout(in, false, {}), Role::mute).accessibleName, "Mute audio");
    EXPECT_EQ(key(controlBarLayout(in, false, {}), Role::mute).accessibleValue, "Unmuted");
    // A copy, since the layout it comes from is destroyed at the end of this statement.
    const auto pause = key(controlBarLayout(in, false, {}), Role::pause);
    EXPECT_EQ(pause.title, "Resume");
    EXPECT_EQ(pause.symbol, "play.fill");

    CameraScreenInputs guest = openShare(CameraSharingState::live);
    guest.twoWay = TwoWayConfiguration{"654321", "other", false, true, true, false};
    EXPECT_EQ(key(controlBarLayout(guest, true, {}), Role::stop).title, "Leave");
    EXPECT_FALSE(key(controlBarLayout(guest, true, {}), Role::callCamera).enabled) << "disabled until the guest's picture";
    EXPECT_FALSE(key(controlBarLayout(guest, true, {}), Role::callMicrophone).enabled);
    // The flag that unlocks the guest's call keys: the microphone key, disabled two lines earlier,
    // becomes enabled with nothing else changed.
    guest.callHasPlayer = true;
    EXPECT_TRUE(key(controlBarLayout(guest, true, {}), Role::callMicrophone).enabled);

    CameraScreenInputs off = openShare();
    off.isSharedCameraEnabled = false;
    EXPECT_EQ(key(controlBarLayout(off, false, {}), Role::camera).symbol, "video.slash.fill");
    EXPECT_EQ(key(controlBarLayout(off, false, {}), Role::camera).accessibleName, "Turn camera on");
}

TEST(CameraScreenRules, StatusLineAndPill)
{
    CameraScreenInputs in = openShare(CameraSharingState::live);
    // The status line is optional, so this checks that it is absent, not that its text is empty.
    EXPECT_FALSE(statusLine(in)) << "no line while not streaming";
    in.isStreaming = true;
    EXPECT_EQ(statusLine(in), (StatusLine{"Ready \u00b7 Waiting for viewers", MidnightTone::signal}));
    // Going from no viewers to three turns the waiting text into "On air" and the tone from signal
    // to program; the remote start adds its own part before the count.
    in.viewerCount = 3;
    in.streamStartedRemotely = true;
    EXPECT_EQ(statusLine(in), (StatusLine{"On air \u00b7 Remote \u00b7 3", MidnightTone::program}));

    const std::vector<std::pair<std::optional<CameraSharingState>, std::optional<std::string>>> pills = {
        {std::nullopt, std::nullopt},
        {CameraSharingState::ready, std::nullopt},
        {CameraSharingState::live, std::nullopt},
        {CameraSharingState::paused, "PAUSED \u00b7 Viewers waiting"},
        {CameraSharingState::interrupted, "RECONNECTING \u00b7 Viewers waiting"},
        {CameraSharingState::ending, "ENDING \u00b7 Closing session"},
        {CameraSharingState::ended, "ENDED"},
    };
    // Only the state changes between rows; the inputs keep streaming with three viewers from
    // above. The pill is therefore absent for ready and live even during a running stream.
    for (const auto& [state, pill] : pills) {
        in.sharingState = state;
        EXPECT_EQ(statusPill(in), pill) << sharingStateRawValue(state);
    }
}

// Which words the status line has in each state of the share: a line only while the stream
// runs, never beside the pill of a paused or closing share (the stream's flag lags the pause),
// never "ready" while the stream is out, and the count once anyone watches.
TEST(CameraScreenRules, StatusLineFollowsTheSharesState)
{
    using S = CameraSharingState;
    // An empty optional, meaning no line is shown at all.
    const std::optional<StatusLine> none;
    const StatusLine waiting{"Ready \u00b7 Waiting for viewers", MidnightTone::signal};
    const struct Row {
        const char* what;
        std::optional<S> state;
        bool streaming;
        int viewers;
        bool remote;
        std::optional<StatusLine> line;
    } rows[] = {
        {"ready, not streaming", S::ready, false, 0, false, none},
        {"ready, the stream just started", S::ready, true, 0, false, waiting},
        {"live, nobody watching", S::live, true, 0, false, waiting},
        {"live, two watching", S::live, true, 2, false, StatusLine{"On air \u00b7 2", MidnightTone::program}},
        {"live after a remote start", S::live, true, 1, true, StatusLine{"On air \u00b7 Remote \u00b7 1", MidnightTone::program}},
        {"paused, the stream still stopping", S::paused, true, 0, false, none},
        {"paused", S::paused, false, 2, false, none},
        {"reconnecting", S::interrupted, true, 1, false, none},
        {"ending", S::ending, true, 1, false, none},
        {"ended", S::ended, true, 0, false, none},
        {"not shared, streaming", std::nullopt, true, 0, false, StatusLine{"On air \u00b7 0", MidnightTone::program}},
    };
    for (const Row& row : rows) {
        CameraScreenInputs in = row.state ? openShare(row.state) : CameraScreenInputs{};
        in.isStreaming = row.streaming;
        in.viewerCount = row.viewers;
        in.streamStartedRemotely = row.remote;
        EXPECT_EQ(statusLine(in), row.line) << row.what;
    }
}

// Recording wins over everything: it locks quality for both sources and sets the footer. Streaming
// locks quality only for a screen; a camera can still change it live, and its footer adds a note
// to the preset's own text.
TEST(CameraScreenRules, QualityLockAndFooter)
{
    struct Row {
        bool recording, streaming, screen;
        StreamingQualityPreset quality;
        bool locked;
        const char* footer;
    };
    using Q = StreamingQualityPreset;
    const std::vector<Row> rows = {
        {false, false, false, Q::wifi, false, "High quality for everyday use"},
        {false, true, false, Q::studio, false, "Best quality on fast, stable connections \u00b7 changes live. Stop streaming to change HDR."},
        {false, true, true, Q::mobile, true, "Stop streaming to change quality."},
        {true, false, false, Q::mobile, true, "Stop recording to change quality or HDR."},
        {true, true, true, Q::wifi, true, "Stop recording to change quality or HDR."},
        {false, false, true, Q::mobile, false, "Adapts to slower or changing connections"},
    };
    for (const auto& row : rows) {
        CameraScreenInputs in;
        in.isRecording = row.recording, in.isStreaming = row.streaming, in.isScreenSource = row.screen;
        in.streamingQuality = row.quality;
        EXPECT_EQ(qualityLocked(in), row.locked) << row.footer;
        EXPECT_EQ(qualityFooter(in), row.footer);
    }
    // Default inputs count as a camera, so the flag set next is expected to have no effect until
    // the source becomes a screen.
    CameraScreenInputs camera;
    camera.isHLGEnabled = true;
    EXPECT_EQ(hdrRow(camera).title, "Camera \u00b7 SDR") << "a camera shows SDR whatever the HLG flag";
    camera.isScreenSource = true;
    EXPECT_EQ(hdrRow(camera).title, "Screen \u00b7 10-bit HLG");
    camera.isHLGEnabled = false;
    EXPECT_EQ(hdrRow(camera).title, "Screen \u00b7 SDR");
    EXPECT_EQ(inputGroupTitle(camera), "Screen");
}

// The code text and the footer are decided separately. An empty code still has the footer because
// the share is present, whereas the five-character row loses it because that row also removes the
// share.
TEST(CameraScreenRules, SessionCodeAndFooter)
{
    struct Row {
        const char* what;
        std::function<void(CameraScreenInputs&)> setUp;
        const char* text;
        std::optional<std::string> footer;
    };
    // Six characters are split into two groups of three with two spaces between them; another
    // length is shown as it is, and a missing or empty code becomes "Not available".
    const std::vector<Row> rows = {
        {"six characters in two groups", [](auto&) {}, "123  456", "Anyone with this code can watch while you stream."},
        {"a call's host code wins",
         [](auto& in) { in.twoWay = TwoWayConfiguration{"987654", "acme", true, true, true, false}; }, "987  654",
         "Use this code in Two-way camera \u00b7 Test to join the call."},
        {"five characters unchanged",
         [](auto& in) {
             in.record->code = "12345";
             in.record->sharing.reset();
         },
         "12345", std::nullopt},
        {"empty code", [](auto& in) { in.record->code = ""; }, "Not available", "Anyone with this code can watch while you stream."},
        {"no record", [](auto& in) { in.record.reset(); }, "Not available", std::nullopt},
    };
    for (const auto& row : rows) {
        CameraScreenInputs in = openShare();
        row.setUp(in);
        EXPECT_EQ(sessionCodeText(in), row.text) << row.what;
        EXPECT_EQ(sessionFooter(in), row.footer) << row.what;
    }
}

TEST(CameraScreenRules, AlertWordsAndSendGuard)
{
    // The last value of the request decides whether the message mentions the camera as well as
    // audio.
    EXPECT_EQ(joinRequestMessage({"r", "c", "Ana", false}), "Ana wants to join with audio.");
    EXPECT_EQ(joinRequestMessage({"r", "c", "Ana", true}), "Ana wants to join with camera and audio.");
    EXPECT_EQ(controlRequestMessage({"r", "c", "conn", "Desk"}), "Desk wants to control this camera");
    // Whitespace alone counts as empty, including newlines and tabs, and either a blank name or a
    // blank text blocks sending. Spaces around real words do not.
    EXPECT_FALSE(canSendMessage("   ", "hi"));
    EXPECT_FALSE(canSendMessage("Ana", " \n\t"));
    EXPECT_TRUE(canSendMessage(" Ana ", " hi "));
}

// A wide view gives the card its full height and part of its width: 322 is 46% of 700, while 46%
// of 1000 would be 460, above the 380 expected there. At 500 wide the card takes the full width
// and part of the height; the last argument raises that height from 510 to 600, and a view only
// 550 high holds it to 550.
TEST(CameraScreenRules, SettingsCardSize)
{
    EXPECT_EQ(settingsCardSize(1000, 680, false), (SettingsCardSize{380, 680}));
    EXPECT_EQ(settingsCardSize(700, 400, false), (SettingsCardSize{322, 400}));
    EXPECT_EQ(settingsCardSize(500, 900, false), (SettingsCardSize{500, 510}));
    EXPECT_EQ(settingsCardSize(500, 900, true), (SettingsCardSize{500, 600}));
    EXPECT_EQ(settingsCardSize(500, 550, true), (SettingsCardSize{500, 550}));
}

// The picture is scaled to cover the view, so the larger of the two ratios applies. For 1280x720
// in 1000x680 that is 680/720 = 0.9444, not 1000/1280 = 0.78. A click is shifted by the cropped
// margin, divided by the scaled size and clamped to 0 to 1; mirroring then turns x into 1 - x.
TEST(CameraScreenRules, ClickOnThePictureLandsInTheCroppedPicture)
{
    struct Row {
        const char* name;
        int viewWidth, viewHeight, frameWidth, frameHeight;
        double x, y;
        std::optional<PicturePoint> expected;
        // Defaulted so that rows can leave it out; only the mirrored rows at the end set it.
        bool mirrored = false;
    };
    // Traced: x = -50 gives 54.4444 / 1208.8889 = 0.045, still inside the picture, while x = -200
    // gives a negative value and is clamped to 0. In the portrait row the scale is 900/1080, the
    // picture is 1600 wide, and 300 + 500 lands at 0.5. A zero view or picture size has no answer,
    // so no point is returned.
    const std::vector<Row> rows = {
        {"centre", 1000, 680, 1280, 720, 500, 340, PicturePoint{0.5, 0.5}},
        // 1280x720 covering 1000x680 is 1209 wide: 104.4 px of each side fall outside the view.
        {"left edge of a wide picture", 1000, 680, 1280, 720, 0, 340, PicturePoint{104.4444 / 1208.8889, 0.5}},
        {"top left of an exact fit", 1280, 720, 1280, 720, 0, 0, PicturePoint{0, 0}},
        // 16:9 in a portrait view: the picture is cropped left and right, not top and bottom.
        {"portrait view, bottom", 600, 900, 1920, 1080, 300, 900, PicturePoint{0.5, 1}},
        {"inside the cropped margin", 1000, 680, 1280, 720, -50, 340, PicturePoint{(104.4444 - 50) / 1208.8889, 0.5}},
        {"beyond the picture is clamped", 1000, 680, 1280, 720, -200, 2000, PicturePoint{0, 1}},
        {"no picture size yet", 1000, 680, 0, 0, 10, 10, std::nullopt},
        {"an empty view", 0, 0, 1280, 720, 0, 0, std::nullopt},
        // A front camera's preview is mirrored: a click on the left lands on the camera's right.
        {"mirrored, left edge", 1000, 680, 1280, 720, 0, 340, PicturePoint{1 - 104.4444 / 1208.8889, 0.5}, true},
        {"mirrored, top left of an exact fit", 1280, 720, 1280, 720, 0, 0, PicturePoint{1, 0}, true},
    };
    for (const Row& row : rows) {
        const auto point = picturePoint(row.viewWidth, row.viewHeight, row.frameWidth, row.frameHeight, row.x, row.y, row.mirrored);
        // Must stop the test on a mismatch, because the lines below read both optionals. After it
        // both are set or both are empty, and the empty case is skipped.
        ASSERT_EQ(point.has_value(), row.expected.has_value()) << row.name;
        if (!point) continue;
        // A tolerance is needed because the expected margins are rounded to four decimals.
        EXPECT_NEAR(point->x, row.expected->x, 1e-4) << row.name;
        EXPECT_NEAR(point->y, row.expected->y, 1e-4) << row.name;
    }
}

// The record key needs an available take, no conversation and a share that is not ending. In the
// ending row a recording is running, yet the key is still expected to be gone.
TEST(CameraScreenRules, RecordKeyFollowsTheStudioTake)
{
    struct Row {
        const char* name;
        bool available, recording, conversation;
        std::optional<CameraSharingState> state;
        std::optional<std::string> key; // its title; none: no record key
    };
    const std::vector<Row> rows = {
        {"no studio take", false, false, false, CameraSharingState::live, std::nullopt},
        {"idle", true, false, false, CameraSharingState::live, "Record"},
        {"recording", true, true, false, CameraSharingState::live, "Stop recording"},
        {"before the stream, ready share", true, false, false, CameraSharingState::ready, "Record"},
        {"in a conversation", true, false, true, CameraSharingState::live, std::nullopt},
        {"share ending", true, true, false, CameraSharingState::ending, std::nullopt},
    };
    for (const Row& row : rows) {
        CameraScreenInputs in = openShare(row.state);
        // Streaming follows the row's state, so the ready row tests recording before any stream
        // runs.
        in.isStreaming = row.state == CameraSharingState::live;
        in.studioTakeAvailable = row.available;
        in.isStudioRecording = row.recording;
        // Stays empty unless the loop finds a record key, which lets rows expect its absence; the
        // throwing lookup used in other tests could not express that.
        std::optional<std::string> title;
        for (const auto& key : controlBarLayout(in, row.conversation, std::nullopt).keys)
            if (key.role == Role::record) {
                title = key.title;
                // Checked only when the key exists, so rows without one are judged by the title
                // comparison alone.
                EXPECT_EQ(key.lit, row.recording) << row.name << ": lit while recording";
            }
        EXPECT_EQ(title, row.key) << row.name;
    }
}

} // namespace
} // namespace velmora
