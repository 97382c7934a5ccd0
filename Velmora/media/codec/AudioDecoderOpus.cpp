#include "Velmora/media/codec/AudioDecoderOpus.h"
#include "Velmora/media/LogIdentity.h"
#include "base/DispatchQueue.h"
#include "base/Format.h"
#include "base/Log.h"
#include "base/UnfinishedWork.h"
#include "bridge/opus_bridge.h"

#include <atomic>
#include <limits>
#include <mutex>

namespace velmora {
namespace {

// The decoders let go whose queues are still stopping their engines and draining. The
// process's end waits for them (each ends after the engine's stop): a queue still running
// while the process's statics (the log, the sound server's connection) go would use them
// after they are gone. Its wait is made with the first decoder, after those statics (the
// engine's connection is made with the decoder), so it comes first; and before the wait of
// any owner that releases a decoder from its own queue at the end (the player's reaper), so
// it comes after that one.
UnfinishedWork& releases()
{
    // Never destroyed: a release that comes while the process's statics go still counts.
    static auto* tally = new UnfinishedWork();
    static const UnfinishedWork::WaitAtExit wait{*tally, std::chrono::seconds(5)};
    return *tally;
}

} // namespace

struct AudioDecoderOpus::Core {
    Core(PCMHandler externalOutput, std::unique_ptr<AudioPlaybackEngine> engine, std::string streamID)
        : streamID(std::move(streamID)),
          engine(engine ? std::move(engine) : AudioPlaybackEngine::makeDefault("KIVO Camera")),
          externalOutput(std::move(externalOutput)), block(std::size_t(maxSamplesPerChannel) * channels)
    {
    }

    void startOnQueue();
    void stopOnQueue();
    void decodeOnQueue(std::uint64_t epoch, const std::vector<std::uint8_t>& packet,
                       const std::optional<PacketTiming>& timing);
    /// Moves the epoch on: the packets handed over before it reach no callback, and none is
    /// under way once it returns (it waits only for one already running).
    void cancelHandedOver()
    {
        std::lock_guard lock(deliveryMutex);
        ++epoch;
    }

    const std::string streamID;
    // Everything below is owned by `queue`.
    std::unique_ptr<AudioPlaybackEngine> engine;
    void* handle = nullptr; // libopus decoder through the bridge, while started
    bool started = false;
    bool muted = false;
    PCMHandler externalOutput;
    PCMHandler observer;
    TimedPCMHandler timedObserver;
    std::function<void()> onDecodedPCM;
    std::vector<std::int16_t> block;
    std::atomic<bool> released{false};
    // Guards epoch and is held while a packet's callbacks run: stop() moves the epoch on, so
    // the packets handed over before it (which carry the old one) reach no callback.
    std::mutex deliveryMutex;
    std::uint64_t epoch = 0;
    DispatchQueue queue{"io.velmora.audiodecoder"}; // last: drained first on destruction
};

AudioDecoderOpus::AudioDecoderOpus(PCMHandler externalOutput, std::unique_ptr<AudioPlaybackEngine> engine,
                                   std::string streamID)
    : core_(std::make_unique<Core>(std::move(externalOutput), std::move(engine), std::move(streamID)))
{
    releases();
}

AudioDecoderOpus::~AudioDecoderOpus()
{
    // Nothing handed over reaches a callback from here on, and none is under way; the rest
    // (the engine's stop, the queued work, the queue's own end) runs on the queue, which may be
    // inside the sound server's start: the last release is often on the GUI thread.
    core_->released = true;
    core_->cancelHandedOver();
    DispatchQueue& queue = core_->queue;
    queue.async([core = std::move(core_), ticket = releases().begin()]() mutable {
        core->stopOnQueue();
        core.reset(); // the queue ends inside its own last task
        ticket.reset();
    });
}

void AudioDecoderOpus::start()
{
    // Posted, not waited for: the engine's start asks the sound server, which may be slow or
    // frozen, and the caller is often the GUI thread. Packets decoded after it queue behind it.
    core_->queue.async([core = core_.get()] {
        if (!core->released) core->startOnQueue();
    });
}

void AudioDecoderOpus::stop()
{
    // Posted, not waited for: the queue may be inside the engine's start. The packets queued
    // before it are cancelled here, so none of them calls back once this returns.
    core_->cancelHandedOver();
    core_->queue.async([core = core_.get()] { core->stopOnQueue(); });
}

void AudioDecoderOpus::Core::startOnQueue()
{
    if (started) return;
    std::int32_t error = 0;
    handle = opus_bridge_decoder_create(static_cast<std::int32_t>(sampleRate), channels, &error);
    if (!handle || error != 0) {
        opus_bridge_decoder_destroy(handle);
        handle = nullptr;
        log::line(identified(strprintf("[AudioDecoder] Opus decoder init failed (%d)", int(error)), streamID));
        return;
    }
    if (externalOutput) {
        started = true;
        return;
    }
    if (auto result = engine->start(sampleRate, channels); !result) {
        log::line(
            identified("[AudioDecoder] engine start failed: " + result.error().localizedDescription(), streamID));
        // Not started: the libopus decoder goes again so that a later start begins afresh.
        opus_bridge_decoder_destroy(handle);
        handle = nullptr;
        return;
    }
    engine->setVolume(muted ? 0.0f : 1.0f);
    started = true;
    log::line(identified("[AudioDecoder] engine STARTED", streamID));
}

void AudioDecoderOpus::Core::stopOnQueue()
{
    if (!started) return;
    engine->stop();
    opus_bridge_decoder_destroy(handle);
    handle = nullptr;
    started = false;
    log::line(identified("[AudioDecoder] engine STOPPED", streamID));
}

void AudioDecoderOpus::decode(std::vector<std::uint8_t> packet, std::optional<PacketTiming> timing)
{
    std::uint64_t epoch;
    {
        std::lock_guard lock(core_->deliveryMutex);
        epoch = core_->epoch;
    }
    core_->queue.async([core = core_.get(), epoch, packet = std::move(packet), timing] {
        if (!core->released) core->decodeOnQueue(epoch, packet, timing);
    });
}

void AudioDecoderOpus::Core::decodeOnQueue(std::uint64_t packetEpoch, const std::vector<std::uint8_t>& packet,
                                           const std::optional<PacketTiming>& timing)
{
    if (!started || !handle) return;
    const auto cancelled = [&] { return packetEpoch != epoch; }; // handed over before a stop()
    {
        std::lock_guard lock(deliveryMutex);
        if (cancelled()) return;
    }
    if (packet.size() > std::size_t(std::numeric_limits<std::int32_t>::max())) return;
    const std::int32_t n = opus_bridge_decode(handle, packet.data(), static_cast<std::int32_t>(packet.size()),
                                              block.data(), maxSamplesPerChannel);
    if (n < 1) return;
    const std::size_t count = std::size_t(n) * channels;
    // Held while the callbacks run, so that a stop() returns only once none is under way.
    std::unique_lock delivery(deliveryMutex);
    if (cancelled()) return;
    if (onDecodedPCM) onDecodedPCM();
    if (observer || timedObserver || (externalOutput && !muted)) {
        const std::vector<std::int16_t> pcm(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(count));
        if (observer) observer(pcm, channels);
        if (timedObserver) timedObserver(pcm, channels, timing);
        if (externalOutput && !muted) {
            externalOutput(pcm, channels);
            return;
        }
    }
    if (externalOutput) {
        externalOutput(std::vector<std::int16_t>(count, 0), channels);
        return;
    }
    delivery.unlock(); // the engine is ours, not a callback: a stop need not wait for it
    // While muted the engine still plays, at volume 0, so the timeline keeps moving.
    engine->schedule(block.data(), n);
}

void AudioDecoderOpus::setMuted(bool muted)
{
    core_->queue.async([core = core_.get(), muted] {
        if (core->released) return;
        core->muted = muted;
        core->engine->setVolume(muted ? 0.0f : 1.0f);
    });
}

void AudioDecoderOpus::setExternalOutput(PCMHandler output)
{
    // Posted as one step: the packets queued before it finish on the old output, the later
    // ones go to the new one. Not waited for, as start() and stop() are not.
    core_->queue.async([core = core_.get(), output = std::move(output)]() mutable {
        if (core->released) return;
        core->stopOnQueue();
        core->externalOutput = std::move(output);
        core->startOnQueue();
    });
}

void AudioDecoderOpus::setObserver(PCMHandler observer)
{
    core_->queue.async([core = core_.get(), observer = std::move(observer)]() mutable {
        if (!core->released) core->observer = std::move(observer);
    });
}

void AudioDecoderOpus::setTimedObserver(TimedPCMHandler observer)
{
    core_->queue.async([core = core_.get(), observer = std::move(observer)]() mutable {
        core->timedObserver = std::move(observer);
    });
}

void AudioDecoderOpus::setOnDecodedPCM(std::function<void()> onDecodedPCM)
{
    // Posted, not waited for: the queue may be inside the engine's start, and the caller is
    // often the GUI thread. Packets handed to decode() after this call queue behind it, so none
    // of them decodes before the callback is in place.
    core_->queue.async([core = core_.get(), onDecodedPCM = std::move(onDecodedPCM)]() mutable {
        if (!core->released) core->onDecodedPCM = std::move(onDecodedPCM);
    });
}

bool AudioDecoderOpus::isStarted()
{
    return core_->queue.sync([core = core_.get()] { return core->started; });
}

} // namespace velmora
