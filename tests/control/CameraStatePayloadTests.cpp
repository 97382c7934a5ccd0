/*
 * These tests build the camera's state dictionary from two inputs, a JSON object of screen keys
 * and a CameraStateSnapshot, and check which input wins where both give a key. The finished
 * dictionary then goes, with the same snapshot, into a fingerprint, which must change when a
 * watched value changes and stay the same otherwise. The remaining tests cover the text helpers:
 * how a value is written into a fingerprint, how a recording time is shown and how a LAN address
 * is put together. The functions keep no state between calls, so the tests can run in any order.
 */
#include "Velmora/control/CameraStatePayload.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace velmora {
namespace {

using nlohmann::json;
using namespace std::chrono;

// The 31 keys the camera screen's state handler gives.
json screenState()
{
    // Values that are automatic or fixed are given as explicit nulls (iso, shutterDenominator,
    // whiteBalanceKelvin) so that their keys still exist. isCaptureReady is true here because a
    // later test needs the snapshot to contradict it.
    return {{"isCaptureReady", true}, {"isRecording", false}, {"outputType", "video"}, {"position", "back"},
            {"activeCameraId", "cam-1"},
            {"availableCameras", json::array({{{"id", "cam-1"}, {"label", "Built-in"}, {"position", "front"},
                                               {"kind", "builtIn"}, {"hasFlash", false}, {"hasLight", false}}})},
            {"activeMicrophoneId", "mic-1"}, {"availableMicrophones", json::array()}, {"isAudioMuted", false},
            {"orientation", "landscapeLeft"}, {"zoomFactor", 1.0}, {"flashMode", "off"}, {"lightMode", "off"},
            {"hdrMode", "off"}, {"isHLGEnabled", false}, {"isHDREnabled", false}, {"videoCodec", "h264-sdr"},
            {"isoMode", "auto"}, {"iso", nullptr}, {"shutterMode", "auto"}, {"shutterDenominator", nullptr},
            {"whiteBalanceMode", "auto"}, {"whiteBalanceKelvin", nullptr}, {"iris", "FIXED"}, {"tint", 0},
            {"controlsLocked", false}, {"liveAdjustmentsLocked", false}, {"hasFlash", false},
            {"hasLight", false}, {"frameRate", 30}, {"recordingTime", "00:00"}};
}

// With null in place of the screen's object, the dictionary must still hold the complete set of
// controller keys, each filled from the snapshot or its defaults.
TEST(CameraStatePayload, ControllerKeysWithExplicitNulls)
{
    CameraStateSnapshot s;
    s.sessionID = "S";
    s.lastControlAction = "localOnly";
    // A playback URL is set while isStreaming keeps its default, so "whepUrl" is expected to be
    // null below: having a URL is not enough to publish it.
    s.whepURL = "https://play/x/whep";
    const json d = cameraStateDictionary(nullptr, s, 1234);
    EXPECT_EQ(d.size(), 24u);
    for (const char* key : {"velmoraAVURL", "recordingCountdownRemaining", "whepUrl"}) {
        // The presence check has to come first and has to stop the test, because operator[] on a
        // const json object has no defined result for a missing key.
        ASSERT_TRUE(d.contains(key)) << key;
        EXPECT_TRUE(d[key].is_null()) << key;
    }
    EXPECT_EQ(d["sharingState"], "");
    EXPECT_EQ(d["controllerId"], "");
    EXPECT_EQ(d["ts"], 1234);
    // nlohmann compares integers and floats by value, so 1234.0 would pass the equality above.
    // This line makes sure the number is stored as an integer.
    EXPECT_TRUE(d["ts"].is_number_integer());
    EXPECT_EQ(d["videoCodec"], "h264-sdr");
    EXPECT_EQ(d["hdrMode"], "off");
}

// Both inputs are given here and disagree on purpose, which shows the order of precedence and how
// the derived keys (codec, HDR mode, playback URL) follow from the snapshot's flags.
TEST(CameraStatePayload, ValuesFromTheSnapshotOverTheScreensKeys)
{
    CameraStateSnapshot s;
    s.isCaptureReady = false;  // the screen said true: the controller's value wins
    s.coordinatorStreaming = true;
    s.isStreaming = false;     // the published flag decides the playback URL, the coordinator's "isStreaming"
    // HLG and PQ are both on, so the codec expected below shows that PQ is chosen first. HLG
    // decides the codec once PQ is cleared further down.
    s.isHLGEnabled = true;
    s.screenPQ = true;
    s.sharingState = CameraSharingState::paused;
    s.velmoraAVURL = "srt://lan:1";
    s.recordingCountdownRemaining = 3;
    s.whepURL = "https://play/x/whep";
    const json d = cameraStateDictionary(screenState(), s, 0);
    // The 31 screen keys and the 24 controller keys make 55. A total of 47 means that eight names
    // occur in both and are overwritten, not added twice.
    EXPECT_EQ(d.size(), 47u);
    EXPECT_EQ(d["isCaptureReady"], false);
    EXPECT_EQ(d["isStreaming"], true);
    EXPECT_TRUE(d["whepUrl"].is_null());
    EXPECT_EQ(d["videoCodec"], "hevc-main10-pq");
    EXPECT_EQ(d["isHDREnabled"], true);
    EXPECT_EQ(d["hdrMode"], "on");
    EXPECT_EQ(d["sharingState"], "paused");
    EXPECT_EQ(d["velmoraAVURL"], "srt://lan:1");
    EXPECT_EQ(d["recordingCountdownRemaining"], 3);
    // "iris" is given by the screen alone, so it has to come through the merge unchanged.
    EXPECT_EQ(d["iris"], "FIXED");
    // The same snapshot is used again with just two flags turned over: without PQ the codec falls
    // back to HLG, and with the published flag set the URL appears.
    s.screenPQ = false;
    s.isStreaming = true;
    const json hlg = cameraStateDictionary(screenState(), s, 0);
    EXPECT_EQ(hlg["videoCodec"], "hevc-main10-hlg");
    EXPECT_EQ(hlg["whepUrl"], "https://play/x/whep");
}

// A fingerprint that is too sensitive would cause needless sends, and one that is too coarse would
// hide changes, so the table below holds cases of both kinds.
TEST(CameraStatePayload, FingerprintSeesWhatMattersAndNothingElse)
{
    const CameraStateSnapshot base;
    const json baseState = screenState();
    const std::string before = cameraStateFingerprint(cameraStateDictionary(baseState, base, 1), base);
    EXPECT_EQ(before, cameraStateFingerprint(cameraStateDictionary(baseState, base, 2), base))
        << "the time stamp alone changes nothing";

    // A case may change the snapshot, the screen's JSON or both before the dictionary is built;
    // "seen" says whether the fingerprint has to differ afterwards.
    struct Case {
        const char* what;
        std::function<void(CameraStateSnapshot&, json&)> change;
        bool seen;
    };
    // Two cases are easy to break. A countdown of 0 must differ from no countdown at all, so it
    // can't be tested for truth. The dictionary's "isStreaming" follows coordinatorStreaming, so
    // that key doesn't show a change of the published flag; the snapshot passed next to the
    // dictionary does.
    const std::vector<Case> cases = {
        {"sharing state", [](CameraStateSnapshot& s, json&) { s.sharingState = CameraSharingState::live; }, true},
        {"recording clock", [](CameraStateSnapshot& s, json&) { s.recordingTime = "00:01"; }, true},
        {"countdown", [](CameraStateSnapshot& s, json&) { s.recordingCountdownRemaining = 0; }, true},
        {"published streaming", [](CameraStateSnapshot& s, json&) { s.isStreaming = true; }, true},
        {"iso", [](CameraStateSnapshot&, json& d) { d["iso"] = 400; }, true},
        {"white balance", [](CameraStateSnapshot&, json& d) { d["whiteBalanceKelvin"] = 5600; }, true},
        {"frame rate", [](CameraStateSnapshot&, json& d) { d["frameRate"] = 60; }, true},
        {"camera list", [](CameraStateSnapshot&, json& d) { d["availableCameras"][0]["label"] = "Desk"; }, true},
        {"mute", [](CameraStateSnapshot& s, json&) { s.isAudioMuted = true; }, true},
        {"zoom", [](CameraStateSnapshot&, json& d) { d["zoomFactor"] = 2.0; }, false},
        {"lease holder", [](CameraStateSnapshot& s, json&) { s.controllerId = "op"; }, false},
        {"microphone list", [](CameraStateSnapshot&, json& d) { d["availableMicrophones"] = json::array({1}); },
         false},
    };
    for (const auto& c : cases) {
        // Every case starts from new copies, so a change made by one case can't leak into the next
        // and be seen there.
        CameraStateSnapshot s = base;
        json state = baseState;
        c.change(s, state);
        // The time stamp is 1, as it was for "before", which leaves the case's own change as the
        // sole difference.
        const std::string after = cameraStateFingerprint(cameraStateDictionary(state, s, 1), s);
        EXPECT_EQ(after != before, c.seen) << c.what;
    }
}

TEST(CameraStatePayload, FingerprintTextOfValues)
{
    // The object has to outlive the calls below, because they receive pointers into it.
    const json values = {{"n", nullptr}, {"i", 400}, {"f", 2.5}, {"s", "x"}, {"b", true}};
    // A null pointer stands for a missing key and reads the same as a JSON null, so leaving a key
    // out and sending null don't count as a change.
    EXPECT_EQ(stateFingerprintText(nullptr), "auto");
    EXPECT_EQ(stateFingerprintText(&values["n"]), "auto");
    EXPECT_EQ(stateFingerprintText(&values["i"]), "400");
    EXPECT_EQ(stateFingerprintText(&values["f"]), "2.5");
    // Strings go in without the quotes that a JSON dump would add.
    EXPECT_EQ(stateFingerprintText(&values["s"]), "x");
    EXPECT_EQ(stateFingerprintText(&values["b"]), "true");
}

TEST(CameraStatePayload, RecordingTimeText)
{
    // No recording and a negative duration both give zero, so a clock that steps back doesn't show
    // a minus sign.
    EXPECT_EQ(recordingTimeText(std::nullopt), "00:00");
    EXPECT_EQ(recordingTimeText(seconds(-5)), "00:00");
    // Part seconds are cut off, not rounded: 59.999 s stays at 00:59.
    EXPECT_EQ(recordingTimeText(milliseconds(59'999)), "00:59");
    EXPECT_EQ(recordingTimeText(seconds(3599)), "59:59");
    // The hours field appears from 3600 s on; one second less still has two fields.
    EXPECT_EQ(recordingTimeText(seconds(3600)), "01:00:00");
    // 25 hours and 61 seconds are 90061 s, which gives 25:01:01. Hours run past 24 and don't wrap
    // into days.
    EXPECT_EQ(recordingTimeText(seconds(3600 * 25 + 61)), "25:01:01");
}

TEST(CameraStatePayload, LANOutputAddressNeedsHostPortAndPath)
{
    VelmoraAVState full;
    full.host = "studio-mac.local";
    full.port = 9710;
    full.streamPath = "velmora/camera";
    EXPECT_EQ(velmoraAVURL(full), "srt://studio-mac.local:9710?streamid=velmora/camera&latency=80000");
    // One part is removed from a full copy on each pass, so each absence is tested alone. The
    // result must be no URL, not one with a gap in it.
    for (int missing = 0; missing < 3; ++missing) {
        VelmoraAVState partial = full;
        if (missing == 0) partial.host.reset();
        if (missing == 1) partial.port.reset();
        if (missing == 2) partial.streamPath.reset();
        EXPECT_EQ(velmoraAVURL(partial), std::nullopt) << "missing part " << missing;
    }
}

} // namespace
} // namespace velmora
