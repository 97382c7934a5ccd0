// Records every call the camera screen's view model makes, by name, in order; the device
// switches wait until the test completes them.
#pragma once

#include "Velmora/ui/camera/model/CameraScreenServices.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace velmora::test {

// Stands in for the camera screen's services without doing any of their work: a call leaves a
// string in one shared log, and the few that carry data or need an answer also use a public field.
// Tests set the answer fields before acting on the view model, then read the log and the stored
// arguments. Arguments that matter to a check are written into the string after a colon, so a call
// and its value can be compared in one go.
class FakeCameraScreenServices : public CameraScreenServices {
public:
    std::vector<std::string> calls;
    // Answer for the next acceptJoin(); left empty, that call reports that there was no request to
    // accept.
    std::optional<ConversationJoinRequest> joinToAccept;
    // Camera and microphone switches share this list in the order they were asked for. Nothing
    // here runs the callbacks, so a test can look at the state in between and then call the second
    // member of a pair to finish that switch.
    std::vector<std::pair<std::string, SwitchDone>> switches;
    std::optional<TwoWayConfiguration> twoWay;
    std::vector<std::pair<std::string, std::string>> sentMessages;

    // Empties the log only; stored switches, messages and answers stay as they were.
    void clear() { calls.clear(); }
    // Compares whole strings, so a call logged with a suffix must be asked for with it: after
    // endControl("x"), count("endControl") is 0 and count("endControl:x") is 1.
    std::size_t count(const std::string& name) const { return std::count(calls.begin(), calls.end(), name); }

    void approveControllerRequest() override { calls.push_back("approveControllerRequest"); }
    void denyControllerRequest() override { calls.push_back("denyControllerRequest"); }
    void endControl(const std::string& reason) override { calls.push_back("endControl:" + reason); }
    void toggleStreaming() override { calls.push_back("toggleStreaming"); }
    void stopStreaming() override { calls.push_back("stopStreaming"); }
    void pauseSharing() override { calls.push_back("pauseSharing"); }
    void toggleAudioMute() override { calls.push_back("toggleAudioMute"); }
    void setStreamingQuality(StreamingQualityPreset q) override
    {
        calls.push_back("setStreamingQuality:" + rawValue(q));
    }
    void syncCaptureContext() override { calls.push_back("syncCaptureContext"); }
    // The unforced call has no suffix, so counting "publishCameraState" leaves out the forced
    // ones.
    void publishCameraState(bool force) override { calls.push_back(force ? "publishCameraState:force" : "publishCameraState"); }
    void setSharedCameraEnabled(bool on) override { calls.push_back(on ? "setSharedCameraEnabled:on" : "setSharedCameraEnabled:off"); }
    void restoreCaptureAfterConversation(bool muted) override
    {
        calls.push_back(muted ? "restoreCapture:muted" : "restoreCapture:unmuted");
    }
    void setDuplexInput(bool on) override { calls.push_back(on ? "setDuplexInput:on" : "setDuplexInput:off"); }
    void enableTalkback() override { calls.push_back("enableTalkback"); }
    void resetSession() override { calls.push_back("resetSession"); }
    void setTwoWay(std::optional<TwoWayConfiguration> c) override
    {
        calls.push_back(c ? "setTwoWay" : "setTwoWay:none");
        // Keeps just the latest value; passing none clears an earlier configuration.
        twoWay = std::move(c);
    }
    void setReturnToConversationViewer(bool on) override { calls.push_back(on ? "returnToViewer:on" : "returnToViewer:off"); }
    void moveCallPlayerToSession() override { calls.push_back("moveCallPlayerToSession"); }
    void endSharedSession() override { calls.push_back("endSharedSession"); }
    std::optional<ConversationJoinRequest> acceptJoin() override
    {
        calls.push_back("acceptJoin");
        // Hands the request over and empties the field, so a second acceptJoin() gets nothing
        // unless the test sets it again.
        return std::exchange(joinToAccept, std::nullopt);
    }
    void beginCall() override { calls.push_back("beginCall"); }
    void declineJoin() override { calls.push_back("declineJoin"); }
    void toggleCallCamera() override { calls.push_back("toggleCallCamera"); }
    void toggleCallSpeaking() override { calls.push_back("toggleCallSpeaking"); }
    void stopSpeaking() override { calls.push_back("stopSpeaking"); }
    void sendCallMessage(const std::string& text, const std::string& name) override
    {
        calls.push_back("sendCallMessage");
        // The log entry carries no text, so the message and the name are kept here as a pair.
        sentMessages.emplace_back(text, name);
    }
    void publishLeft() override { calls.push_back("publishLeft"); }
    void leaveCall() override { calls.push_back("leaveCall"); }
    void setJoinsAllowed(bool on) override { calls.push_back(on ? "setJoinsAllowed:on" : "setJoinsAllowed:off"); }
    void setCallCameraEnabled(bool on) override { calls.push_back(on ? "setCallCameraEnabled:on" : "setCallCameraEnabled:off"); }
    std::optional<std::string> toggleStudioTake() override
    {
        calls.push_back("toggleStudioTake");
        // Returned as a copy and not used up, unlike joinToAccept: later calls get the same answer
        // until the test changes it.
        return takeRefusal;
    }
    /// What the next toggleStudioTake() answers.
    std::optional<std::string> takeRefusal;
    void switchCamera(const std::string& id, SwitchDone done) override
    {
        calls.push_back("switchCamera:" + id);
        switches.emplace_back(id, std::move(done));
    }
    void switchMicrophone(const std::string& id, SwitchDone done) override
    {
        calls.push_back("switchMicrophone:" + id);
        switches.emplace_back(id, std::move(done));
    }
};

/// A record of an open share with this computer as source, code "123456".
inline RedeemedDeviceRecord openShareRecord()
{
    RedeemedDeviceRecord record;
    record.deviceToken = "token";
    record.tenant = "acme";
    record.capabilities.srt = true;
    // The part after "publish:" matches the stream id below; change the two together.
    record.endpoints.srtUrl = "srt://relay:8890?streamid=publish:acme/cam1";
    record.endpoints.streamId = "acme/cam1";
    record.code = "123456";
    // The code appears here, in the address and in record.code, and should stay the same in the
    // three places.
    record.sharing = CameraShareIdentity{CameraSessionMode::openShare, CameraSessionRole::source, "123456",
                                         "https://example.test/iphone/123456"};
    return record;
}

} // namespace velmora::test
