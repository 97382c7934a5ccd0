// A capture coordinator for the camera's messaging session in tests: ready at once, streams
// whatever it is started with (or fails as told), and records what it was asked.
#pragma once

#include "Velmora/control/CaptureContext.h"
#include "Velmora/media/SRTConfig.h"

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velmora::test {

struct FakeCaptureContext final : CaptureContext {
    State currentState() const override { return state; }
    VelmoraAVState velmoraAVState() const override { return lan; }
    void attach(std::shared_ptr<CaptureSession>, CaptureDevicePosition position,
                std::optional<std::string> cameraID) override
    {
        ++attaches;
        attachedPosition = position;
        attachedCameraID = std::move(cameraID);
    }
    std::optional<Error> startStream(const SRTConfig& config) override
    {
        streamKeys.push_back(config.streamKey);
        if (startError) return startError;
        if (ignoreStarts) return std::nullopt; // as the real one when capture stopped being ready
        started.push_back(config);
        state.isStreaming = true;
        return std::nullopt;
    }
    /// With deferStarts set, a start waits in deferredStarts until the test runs it (a
    /// contribution still connecting); else it starts and reports at once.
    void startStreamAsync(const SRTConfig& config, std::function<void(std::optional<Error>)> done) override
    {
        if (!deferStarts) return done(startStream(config));
        deferredStarts.push_back([this, config, done = std::move(done)] { done(startStream(config)); });
    }
    std::optional<Error> updateStream(const SRTConfig& config,
                                      const std::function<std::optional<Error>()>& captureChange) override
    {
        if (std::optional<Error> error = captureChange()) return error;
        if (updateError) return updateError;
        updates.push_back(config);
        return std::nullopt;
    }
    void stopStream() override
    {
        deferredStarts.clear(); // as the real one: a stop ends a start under way
        ++stops;
        state.isStreaming = false;
    }
    void setAudioMuted(bool muted) override { state.isAudioMuted = muted; }
    void setDuplexCameraEnabled(bool enabled) override { duplexCameraEnabled.push_back(enabled); }
    void setTalkbackMicrophoneHeld(bool held) override { talkbackMicrophoneHeld.push_back(held); }
    void setAudioWave(std::function<void(const SampleBuffer&)> ingest) override { audioWave = std::move(ingest); }
    void setExternalScreenSource(bool active, bool ready) override { externalScreen.push_back({active, ready}); }
    void startRecording() override
    {
        ++recordingStarts;
        if (recordingSettles) state.isRecording = true;
    }
    void stopRecording() override
    {
        ++recordingStops;
        if (recordingSettles) state.isRecording = false;
    }
    void setDuplexInput(bool on) override { duplexInput.push_back(on); }
    void appendCallAudio(SampleBufferRef buffer, bool muted) override
    {
        std::lock_guard lock(callAudioMutex);
        callAudio.push_back({std::move(buffer), muted});
    }
    void setRecordingSink(std::weak_ptr<CaptureRecordingSink> sink) override { recordingSink = std::move(sink); }
    /// The call audio handed on so far (it arrives on the call audio's queue).
    std::vector<std::pair<SampleBufferRef, bool>> callAudioSoFar()
    {
        std::lock_guard lock(callAudioMutex);
        return callAudio;
    }

    State state{true, false, false, false};
    VelmoraAVState lan;
    std::function<void(const SampleBuffer&)> audioWave;
    std::optional<Error> startError;
    /// A start answered with no error and nothing started (the real one's answer when the
    /// capture stopped being ready before the start reached it).
    bool ignoreStarts = false;
    bool deferStarts = false;
    std::vector<std::function<void()>> deferredStarts;
    std::optional<Error> updateError;
    /// Recording follows start and stop at once; when false it never changes by itself.
    bool recordingSettles = true;
    std::vector<std::string> streamKeys;
    std::vector<SRTConfig> started;
    std::vector<SRTConfig> updates;
    std::vector<bool> duplexCameraEnabled;
    std::vector<bool> talkbackMicrophoneHeld;
    std::vector<bool> duplexInput;
    std::mutex callAudioMutex;
    std::vector<std::pair<SampleBufferRef, bool>> callAudio; // (buffer, muted), under callAudioMutex
    std::weak_ptr<CaptureRecordingSink> recordingSink;
    std::vector<std::pair<bool, bool>> externalScreen; // (active, ready)
    int stops = 0;
    int attaches = 0;
    int recordingStarts = 0;
    int recordingStops = 0;
    CaptureDevicePosition attachedPosition = CaptureDevicePosition::unspecified;
    std::optional<std::string> attachedCameraID;
};

} // namespace velmora::test
