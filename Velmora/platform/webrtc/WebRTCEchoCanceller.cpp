/*
 * Runs WebRTC's audio processing as an echo canceller behind the EchoCanceller interface.
 * makeDefault builds and configures the processor and hands it out only once the canceller reports
 * itself enabled. From then on each played block goes through the reverse stream, which teaches
 * the processor what echo to expect, and each microphone block is rewritten in place with that
 * echo removed. Both directions share one processor and one mono stream format.
 */
#include "Velmora/platform/webrtc/EchoCanceller.h"

#include "base/Format.h"

#include <webrtc/modules/audio_processing/include/audio_processing.h>

namespace velmora {
namespace {

// webrtc-audio-processing 0.3: the AEC with its extended filter (longer echo tails, steadier
// adaptation) and delay-agnostic mode (it finds the echo's delay itself, so the platform's
// latency report need only be approximate). High suppression removes the residual echo that
// the linear filter leaves.
class WebRTCEchoCanceller final : public EchoCanceller {
public:
    // Takes ownership of `apm`.
    explicit WebRTCEchoCanceller(webrtc::AudioProcessing* apm) : apm_(apm) {}

    Result<void> processFarEnd(const float* block) override
    {
        // The processor takes one pointer per channel, so mono audio is an array of one.
        const float* source[1] = {block};
        // The reverse stream must have somewhere to write its output. `block` is const and nobody
        // needs that output, so it lands in scratch_ and is overwritten by the next block.
        float* destination[1] = {scratch_};
        return check(apm_->ProcessReverseStream(source, config_, config_, destination), "far end");
    }

    Result<void> processNearEnd(float* block, int delayMilliseconds) override
    {
        // The delay belongs to the block about to be processed, so it is set before each
        // ProcessStream call.
        apm_->set_stream_delay_ms(delayMilliseconds);
        const float* source[1] = {block};
        float* destination[1] = {block};
        return check(apm_->ProcessStream(source, config_, config_, destination), "near end");
    }

private:
    static Result<void> check(int code, const char* side)
    {
        if (code == webrtc::AudioProcessing::kNoError) return {};
        return Error{"WebRTCAudioProcessing", code, strprintf("Echo cancellation failed on the %s (%d)", side, code)};
    }

    std::unique_ptr<webrtc::AudioProcessing> apm_;
    const webrtc::StreamConfig config_{sampleRate, 1};
    float scratch_[blockFrames] = {};
};

} // namespace

Result<std::unique_ptr<EchoCanceller>> EchoCanceller::makeDefault()
{
    webrtc::Config config;
    // Config takes ownership of the option objects.
    config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
    config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
    webrtc::AudioProcessing* apm = webrtc::AudioProcessing::Create(config);
    if (!apm) return Error{"WebRTCAudioProcessing", -1, "Echo cancellation could not be created"};
    // Wrapped at once so that the error returns below also free the processor.
    auto canceller = std::make_unique<WebRTCEchoCanceller>(apm);
    // In order: microphone in, microphone out, far end in, far end out.
    webrtc::ProcessingConfig processing = {{webrtc::StreamConfig(sampleRate, 1), webrtc::StreamConfig(sampleRate, 1),
                                            webrtc::StreamConfig(sampleRate, 1), webrtc::StreamConfig(sampleRate, 1)}};
    int code = apm->Initialize(processing);
    // From here a step runs only if those before it succeeded, so `code` keeps the first failure.
    if (code == webrtc::AudioProcessing::kNoError) code = apm->echo_cancellation()->enable_drift_compensation(false);
    if (code == webrtc::AudioProcessing::kNoError)
        code = apm->echo_cancellation()->set_suppression_level(webrtc::EchoCancellation::kHighSuppression);
    if (code == webrtc::AudioProcessing::kNoError) code = apm->echo_cancellation()->Enable(true);
    if (code != webrtc::AudioProcessing::kNoError || !apm->echo_cancellation()->is_enabled())
        return Error{"WebRTCAudioProcessing", code, strprintf("Echo cancellation could not be enabled (%d)", code)};
    return std::unique_ptr<EchoCanceller>(std::move(canceller));
}

} // namespace velmora
