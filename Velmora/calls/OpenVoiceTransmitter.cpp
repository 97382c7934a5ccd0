/*
 * Carries the microphone to appAudio along one of two paths that meet in send(), where muting is
 * applied. On a headphone route a device callback fills a ring, and a repeating timer drains it
 * into send(); otherwise a duplex object hands its microphone buffers to send() directly.
 * Whichever of microphone_ and duplex_ is set marks the transmitter as started and tells stop()
 * what to take down. appAudio and redirectStreamAudio must be in place before start().
 */
#include "Velmora/calls/OpenVoiceTransmitter.h"

#include "Velmora/calls/DuplexCallAudio.h"
#include "Velmora/calls/TalkbackReceiver.h"
#include "base/Log.h"
#include "base/MainQueue.h"
#include "base/Timer.h"

#include <algorithm>
#include <cstring>

namespace velmora {

std::shared_ptr<OpenVoiceTransmitter> OpenVoiceTransmitter::create() { return create(Parts{}); }

std::shared_ptr<OpenVoiceTransmitter> OpenVoiceTransmitter::create(Parts parts)
{
    return std::shared_ptr<OpenVoiceTransmitter>(new OpenVoiceTransmitter(std::move(parts)));
}

// clock_ is bound from parts_, not from the argument already moved from, so parts_ must stay
// declared before it. A clock passed in is only referenced and has to outlive the transmitter.
OpenVoiceTransmitter::OpenVoiceTransmitter(Parts parts)
    : parts_(std::move(parts)), clock_(parts_.clock ? *parts_.clock : Clock::system())
{
    if (!parts_.isHeadphoneRoute) parts_.isHeadphoneRoute = [] { return velmora::isHeadphoneRoute(); };
    if (!parts_.makeMicrophone) parts_.makeMicrophone = [] { return makeDefaultDuplexAudioDevice(); };
    if (!parts_.makeDuplex) parts_.makeDuplex = [] { return DuplexCallAudio::create(); };
}

OpenVoiceTransmitter::~OpenVoiceTransmitter() { stop(); }

void OpenVoiceTransmitter::setMuted(bool muted)
{
    MutexLock locker(lock_);
    muted_ = muted;
}

bool OpenVoiceTransmitter::muted() const
{
    MutexLock locker(lock_);
    return muted_;
}

Result<void> OpenVoiceTransmitter::start()
{
    // A second start would open a second device over the first, which nothing then stops.
    if (microphone_ || duplex_) return {};
    // The timer and duplex callbacks hold the transmitter weakly because it owns both; strong
    // references would form a cycle and keep the destructor from running.
    std::weak_ptr<OpenVoiceTransmitter> weak = weak_from_this();
    if (parts_.isHeadphoneRoute()) {
        mode_ = Mode::headphones;
        microphone_ = parts_.makeMicrophone();
        if (!microphone_) return makeError(TalkbackError::audioUnavailable);
        DuplexAudioDevice::Callbacks callbacks;
        // Nothing plays through this device: headphones carry the stream's own output.
        callbacks.render = [](float* out, int frames, double) { std::fill(out, out + frames, 0.0f); };
        callbacks.capture = [this](const float* in, int frames, double time) { captured_.write(in, frames, time); };
        if (auto started = microphone_->start(std::move(callbacks)); !started) {
            // Clearing the failed device keeps the check at the top from taking the next start()
            // for a repeat.
            microphone_.reset();
            return started.error();
        }
        timer_ = Timer::onQueue(
            queue_, std::chrono::milliseconds(10), true,
            [weak] {
                if (auto self = weak.lock()) self->drainMicrophone();
            },
            clock_);
        log::system("[OpenVoice] talking \u00b7 headphones, plain mic");
        return {};
    }
    mode_ = Mode::echoCancelled;
    auto duplex = parts_.makeDuplex();
    if (!duplex) return makeError(TalkbackError::audioUnavailable);
    duplex->onMicrophone = [weak](SampleBufferRef buffer) {
        auto self = weak.lock();
        if (!self || !buffer || !buffer->pcm()) return;
        const auto& pcm = *buffer->pcm();
        // Two bytes make one mono sample: 960 bytes are sent as 480 frames.
        self->send(reinterpret_cast<const std::int16_t*>(pcm.data.data()), int(pcm.data.size() / 2));
    };
    if (redirectStreamAudio) {
        std::weak_ptr<DuplexCallAudio> weakDuplex = duplex;
        redirected_ = redirectStreamAudio([weakDuplex](const std::vector<std::int16_t>& samples, int channels) {
            if (auto d = weakDuplex.lock()) DuplexCallAudio::writeRemote(samples, channels, d->playback());
        });
    }
    // Stored before starting, so that stop() after a failed start still finds the duplex object
    // and gives the stream audio back.
    duplex_ = duplex;
    if (auto started = duplex->start(); !started) return started.error();
    log::system("[OpenVoice] talking \u00b7 speaker, voice processing");
    return {};
}

void OpenVoiceTransmitter::startThenAnswer(std::function<void(Result<void>)> done)
{
    queue_.async([self = shared_from_this(), done = std::move(done)]() mutable {
        auto started = self->start();
        MainQueue::post([started = std::move(started), done = std::move(done)]() mutable { done(std::move(started)); });
    });
}

void OpenVoiceTransmitter::stopWithoutWaiting()
{
    queue_.async([self = shared_from_this()] { self->stop(); });
}

void OpenVoiceTransmitter::stop()
{
    if (microphone_) {
        // The device stops before the rest is released, because its capture callback writes the
        // ring through a raw this.
        microphone_->stop();
        if (timer_) timer_->cancel();
        // Releasing the timer on queue_ lets a tick already running finish first. A tick can also
        // hold the last reference and so run the destructor there, where sync() would wait for
        // itself.
        if (queue_.isCurrent()) timer_.reset();
        else queue_.sync([this] { timer_.reset(); });
        microphone_.reset();
    }
    if (duplex_) {
        duplex_->stop();
        if (redirected_ && redirectStreamAudio) redirectStreamAudio({});
        redirected_ = false;
        duplex_.reset();
    }
}

void OpenVoiceTransmitter::drainMicrophone()
{
    block_.resize(blockFrames);
    pcm_.resize(blockFrames);
    // Only whole blocks leave the ring: with 1000 frames queued, two blocks of 480 go out and 40
    // wait for a later tick.
    while (captured_.queued() >= blockFrames) {
        const auto read = captured_.read(block_.data(), blockFrames);
        if (read.frames <= 0) break;
        // Clamping keeps the cast in range: 1.5 is cut to 1.0 and becomes 32767, and -1.0 becomes
        // -32767.
        for (int i = 0; i < read.frames; ++i)
            pcm_[std::size_t(i)] = std::int16_t(std::clamp(block_[std::size_t(i)], -1.0f, 1.0f) * 32767.0f);
        send(pcm_.data(), read.frames);
    }
}

void OpenVoiceTransmitter::send(const std::int16_t* samples, int frames)
{
    if (frames < 1 || !appAudio) return;
    // muted() has released the lock by the time appAudio runs, so the callback may call setMuted()
    // without deadlock.
    if (muted()) {
        // Silence of the same length: the room hears a steady stream, not a gap.
        thread_local std::vector<std::int16_t> silence;
        silence.assign(std::size_t(frames), 0);
        appAudio(silence.data(), frames);
        return;
    }
    appAudio(samples, frames);
}

} // namespace velmora
