/*
 * Adapts the coordinator to CaptureContext: most calls pass straight through, and the rest convert
 * between the two interfaces' types. A Result<void> becomes an optional Error in which nullopt
 * means success, the coordinator's state is narrowed to the flags CaptureContext::State takes, and
 * sample handles are unwrapped to plain references. Call audio alone is queued here instead of
 * being handed over in the caller's own turn.
 */
#include "Velmora/control/CaptureCoordinatorContext.h"

namespace velmora {

CaptureCoordinatorContext::CaptureCoordinatorContext(std::shared_ptr<CameraCaptureCoordinator> c)
    : coordinator(std::move(c))
{
}

CaptureContext::State CaptureCoordinatorContext::from(const CameraCaptureCoordinator::State& s)
{
    // The values fill CaptureContext::State by position, so their order has to follow that
    // struct's members. The velmoraAV part is not carried over; velmoraAVState() reads it
    // separately.
    return {s.isCaptureReady, s.isStreaming, s.isRecording, s.isAudioMuted};
}

CaptureContext::State CaptureCoordinatorContext::currentState() const { return from(coordinator->currentState()); }

void CaptureCoordinatorContext::attach(std::shared_ptr<CaptureSession> session, CaptureDevicePosition position,
                                       std::optional<std::string> cameraID)
{
    coordinator->attach(std::move(session), position, std::move(cameraID));
}

std::optional<Error> CaptureCoordinatorContext::startStream(const SRTConfig& config)
{
    Result<void> r = coordinator->startStream(config);
    return r ? std::nullopt : std::optional<Error>(r.error());
}

void CaptureCoordinatorContext::startStreamAsync(const SRTConfig& config,
                                                 std::function<void(std::optional<Error>)> done)
{
    coordinator->startStreamAsync(config, [done = std::move(done)](Result<void> r) {
        done(r ? std::nullopt : std::optional<Error>(r.error()));
    });
}

std::optional<Error> CaptureCoordinatorContext::updateStream(
    const SRTConfig& config, const std::function<std::optional<Error>()>& captureChange)
{
    // The lambda holds captureChange by reference, so it has to run before this call returns. An
    // error from the change becomes a failed Result, and nullopt becomes a successful one.
    Result<void> r = coordinator->updateStream(config, [&]() -> Result<void> {
        if (std::optional<Error> e = captureChange()) return *e;
        return {};
    });
    return r ? std::nullopt : std::optional<Error>(r.error());
}

void CaptureCoordinatorContext::stopStream() { coordinator->stopStream(); }
void CaptureCoordinatorContext::setAudioMuted(bool muted) { coordinator->setAudioMuted(muted); }
void CaptureCoordinatorContext::setDuplexCameraEnabled(bool enabled) { coordinator->setDuplexCameraEnabled(enabled); }
void CaptureCoordinatorContext::startRecording() { coordinator->startRecording(); }
void CaptureCoordinatorContext::stopRecording() { coordinator->stopRecording(); }

VelmoraAVState CaptureCoordinatorContext::velmoraAVState() const
{
    return coordinator->currentState().velmoraAV;
}
void CaptureCoordinatorContext::setTalkbackMicrophoneHeld(bool held) { coordinator->setTalkbackMicrophoneHeld(held); }
void CaptureCoordinatorContext::setAudioWave(std::function<void(const SampleBuffer&)> ingest)
{
    // An empty function has to become a null callback. Wrapped in the lambda below it would look
    // set, and the first sample would throw std::bad_function_call.
    if (!ingest) {
        coordinator->onAudioWave = nullptr;
        return;
    }
    coordinator->onAudioWave = [ingest = std::move(ingest)](const SampleBufferRef& sample) {
        if (sample) ingest(*sample);
    };
}
void CaptureCoordinatorContext::setExternalScreenSource(bool active, bool ready)
{
    coordinator->setExternalScreenSource(active, ready);
}

void CaptureCoordinatorContext::setDuplexInput(bool on) { coordinator->setDuplexInput(on); }

void CaptureCoordinatorContext::appendCallAudio(SampleBufferRef buffer, bool muted)
{
    // Onto the capture queue, where the microphone's own audio reaches the contribution, so
    // the two never interleave at a switch of the duplex input.
    std::weak_ptr<CameraCaptureCoordinator> weak = coordinator;
    // The queued block holds the coordinator weakly, so waiting audio does not prolong its life.
    // If it is gone by then the buffer is dropped; otherwise the lock keeps it alive through the
    // append.
    coordinator->captureQueue().async([weak, buffer = std::move(buffer), muted] {
        if (auto c = weak.lock()) c->srtContribution().appendAudio(buffer, muted);
    });
}

void CaptureCoordinatorContext::setRecordingSink(std::weak_ptr<CaptureRecordingSink> sink)
{
    coordinator->setRecordingSink(std::move(sink));
}

} // namespace velmora
