// SessionServices for the app tests: records every call in order, and holds the camera's
// permission request and session start until the test answers them.
#pragma once

#include "Velmora/app/SessionServices.h"

#include <string>
#include <vector>

namespace velmora::test {

// Turns calls into short text lines in one list, so a test can check what was asked for and in
// which order across different methods. Completions are queued rather than run, which leaves
// startup pending until finishStartup() is called. The getters and reportStartupFailure() add
// nothing to that list; device IDs and the room are plain fields a test may set directly.
class FakeSessionServices final : public SessionServices {
public:
    void setVoiceShare(std::optional<std::string> code, std::optional<std::string> token) override
    {
        // An absent value is written as "-", so a code "123456" without a token gives "voice
        // 123456 -".
        calls.push_back("voice " + code.value_or("-") + " " + token.value_or("-"));
    }
    void updateSharedSession(std::optional<std::string> streamId, bool shared) override
    {
        calls.push_back("shared " + streamId.value_or("-") + (shared ? " open" : " closed"));
    }
    void setRedeemedStreamId(std::optional<std::string> streamId) override
    {
        calls.push_back("recording " + streamId.value_or("-"));
    }
    void setScreenSource(bool on) override { calls.push_back(on ? "screen on" : "screen off"); }
    std::string roomName() const override { return room; }
    void connect(const std::string& r) override
    {
        room = r;
        calls.push_back("connect " + r);
    }
    void disconnect() override
    {
        room.clear();
        calls.push_back("disconnect");
    }
    void stopSharing() override { calls.push_back("stop sharing"); }
    void requestPermissions(Completion done) override
    {
        calls.push_back("permissions");
        permissionRequests.push_back(std::move(done));
    }
    std::optional<std::string> currentCameraID() const override { return camera; }
    std::optional<std::string> currentMicrophoneID() const override { return microphone; }
    std::optional<std::string> frontCameraID() const override { return front; }
    void ensureSessionRunning(std::optional<std::string> c, std::optional<std::string> m, Completion done) override
    {
        calls.push_back("start " + c.value_or("-") + " " + m.value_or("-"));
        starts.push_back(std::move(done));
    }
    void stopSession() override { calls.push_back("stop"); }
    void reportStartupFailure(const Error& error) override { failures.push_back(error.message); }

    /// Answers the oldest permission request, then the session start it leads to.
    void finishStartup(Result<void> result = Result<void>())
    {
        // The permission answer is success whatever `result` holds; `result` goes only to the
        // start.
        if (!permissionRequests.empty()) {
            auto done = std::move(permissionRequests.front());
            // Taken out of the queue before it runs, since the callback may add further requests
            // to these vectors.
            permissionRequests.erase(permissionRequests.begin());
            done(Result<void>());
        }
        // Checked after the permission callback, so a start which that callback requested
        // synchronously is answered in this same call. With nothing queued, the call does nothing.
        if (!starts.empty()) {
            auto done = std::move(starts.front());
            starts.erase(starts.begin());
            done(std::move(result));
        }
    }
    int count(const std::string& prefix) const
    {
        int n = 0;
        // rfind at position 0 matches only at the beginning, so "stop" counts both "stop" and
        // "stop sharing".
        for (const auto& c : calls) n += c.rfind(prefix, 0) == 0;
        return n;
    }

    std::vector<std::string> calls;
    std::vector<std::string> failures;
    std::vector<Completion> permissionRequests;
    std::vector<Completion> starts;
    std::string room;
    std::optional<std::string> camera = std::string("cam-back");
    std::optional<std::string> microphone = std::string("mic-desk");
    // Empty by default, so frontCameraID() reports no front camera until a test sets one.
    std::optional<std::string> front;
};

} // namespace velmora::test
