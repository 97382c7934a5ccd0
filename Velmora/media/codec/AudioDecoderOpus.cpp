#include "Velmora/media/codec/AudioDecoderOpus.h"
#include "Velmora/media/LogIdentity.h"
#include "base/Format.h"
#include "base/Log.h"
#include "bridge/opus_bridge.h"

#include <limits>

namespace velmora {

AudioDecoderOpus::AudioDecoderOpus(PCMHandler externalOutput, std::unique_ptr<AudioPlaybackEngine> engine,
                                   std::string streamID)
    : streamID_(std::move(streamID)),
      engine_(engine ? std::move(engine) : AudioPlaybackEngine::makeDefault("KIVO Camera")),
      externalOutput_(std::move(externalOutput)), block_(std::size_t(maxSamplesPerChannel) * channels)
{
}

AudioDecoderOpus::~AudioDecoderOpus()
{
    released_ = true;
    if (!queue_.isCurrent()) queue_.sync([this] { stopOnQueue(); });
}

void AudioDecoderOpus::start()
{
    // Posted, not waited for: the engine's start asks the sound server, which may be slow or
    // frozen, and the caller is often the GUI thread. Packets decoded after it queue behind it.
    queue_.async([this] {
        if (!released_) startOnQueue();
    });
}

void AudioDecoderOpus::stop()
{
    // Posted, not waited for: the queue may be inside the engine's start. The packets queued
    // before it are cancelled here, so none of them calls back once this returns.
    {
        std::lock_guard lock(deliveryMutex_);
        ++epoch_;
    }
    queue_.async([this] { stopOnQueue(); });
}

void AudioDecoderOpus::startOnQueue()
{
    if (started_) return;
    std::int32_t error = 0;
    handle_ = opus_bridge_decoder_create(static_cast<std::int32_t>(sampleRate), channels, &error);
    if (!handle_ || error != 0) {
        opus_bridge_decoder_destroy(handle_);
        handle_ = nullptr;
        log::line(identified(strprintf("[AudioDecoder] Opus decoder init failed (%d)", int(error)), streamID_));
        return;
    }
    if (externalOutput_) {
        started_ = true;
        return;
    }
    if (auto result = engine_->start(sampleRate, channels); !result) {
        log::line(
            identified("[AudioDecoder] engine start failed: " + result.error().localizedDescription(), streamID_));
        // Not started: the libopus decoder goes again so that a later start begins afresh.
        opus_bridge_decoder_destroy(handle_);
        handle_ = nullptr;
        return;
    }
    engine_->setVolume(muted_ ? 0.0f : 1.0f);
    started_ = true;
    log::line(identified("[AudioDecoder] engine STARTED", streamID_));
}

void AudioDecoderOpus::stopOnQueue()
{
    if (!started_) return;
    engine_->stop();
    opus_bridge_decoder_destroy(handle_);
    handle_ = nullptr;
    started_ = false;
    log::line(identified("[AudioDecoder] engine STOPPED", streamID_));
}

void AudioDecoderOpus::decode(std::vector<std::uint8_t> packet, std::optional<PacketTiming> timing)
{
    std::uint64_t epoch;
    {
        std::lock_guard lock(deliveryMutex_);
        epoch = epoch_;
    }
    queue_.async([this, epoch, packet = std::move(packet), timing] {
        if (!released_) decodeOnQueue(epoch, packet, timing);
    });
}

void AudioDecoderOpus::decodeOnQueue(std::uint64_t epoch, const std::vector<std::uint8_t>& packet,
                                     const std::optional<PacketTiming>& timing)
{
    if (!started_ || !handle_) return;
    const auto cancelled = [&] { return epoch != epoch_; }; // handed over before a stop()
    {
        std::lock_guard lock(deliveryMutex_);
        if (cancelled()) return;
    }
    if (packet.size() > std::size_t(std::numeric_limits<std::int32_t>::max())) return;
    const std::int32_t n = opus_bridge_decode(handle_, packet.data(), static_cast<std::int32_t>(packet.size()),
                                              block_.data(), maxSamplesPerChannel);
    if (n < 1) return;
    const std::size_t count = std::size_t(n) * channels;
    // Held while the callbacks run, so that a stop() returns only once none is under way.
    std::unique_lock delivery(deliveryMutex_);
    if (cancelled()) return;
    if (onDecodedPCM_) onDecodedPCM_();
    if (observer_ || timedObserver_ || (externalOutput_ && !muted_)) {
        const std::vector<std::int16_t> pcm(block_.begin(), block_.begin() + static_cast<std::ptrdiff_t>(count));
        if (observer_) observer_(pcm, channels);
        if (timedObserver_) timedObserver_(pcm, channels, timing);
        if (externalOutput_ && !muted_) {
            externalOutput_(pcm, channels);
            return;
        }
    }
    if (externalOutput_) {
        externalOutput_(std::vector<std::int16_t>(count, 0), channels);
        return;
    }
    delivery.unlock(); // the engine is ours, not a callback: a stop need not wait for it
    // While muted the engine still plays, at volume 0, so the timeline keeps moving.
    engine_->schedule(block_.data(), n);
}

void AudioDecoderOpus::setMuted(bool muted)
{
    queue_.async([this, muted] {
        if (released_) return;
        muted_ = muted;
        engine_->setVolume(muted ? 0.0f : 1.0f);
    });
}

void AudioDecoderOpus::setExternalOutput(PCMHandler output)
{
    // Posted as one step: the packets queued before it finish on the old output, the later
    // ones go to the new one. Not waited for, as start() and stop() are not.
    queue_.async([this, output = std::move(output)]() mutable {
        if (released_) return;
        stopOnQueue();
        externalOutput_ = std::move(output);
        startOnQueue();
    });
}

void AudioDecoderOpus::setObserver(PCMHandler observer)
{
    queue_.async([this, observer = std::move(observer)]() mutable {
        if (!released_) observer_ = std::move(observer);
    });
}

void AudioDecoderOpus::setTimedObserver(TimedPCMHandler observer)
{
    queue_.async([this, observer = std::move(observer)]() mutable { timedObserver_ = std::move(observer); });
}

void AudioDecoderOpus::setOnDecodedPCM(std::function<void()> onDecodedPCM)
{
    // Posted, not waited for: the queue may be inside the engine's start, and the caller is
    // often the GUI thread. Packets handed to decode() after this call queue behind it, so none
    // of them decodes before the callback is in place.
    queue_.async([this, onDecodedPCM = std::move(onDecodedPCM)]() mutable {
        if (!released_) onDecodedPCM_ = std::move(onDecodedPCM);
    });
}

bool AudioDecoderOpus::isStarted()
{
    return queue_.sync([this] { return started_; });
}

} // namespace velmora
