/*
 * Encodes pictures and sound handed in by the caller, muxes them into MPEG-TS and serves the
 * result to SRT viewers that connect to a local port. Video goes straight to its encoder; sound is
 * first converted to one fixed format and muted if asked. Both encoders feed the muxer, whose
 * packets are gathered into messages by the batcher and sent by the listener. Audio state sits
 * behind audioMutex_ and the chain behind chainMutex_; where both are needed, audioMutex_ is taken
 * first. Buffers appended outside a start and stop pair are dropped.
 */
#include "Velmora/media/SRTListenerContribution.h"

#include "Velmora/media/ContributionAudioEncoder.h"
#include "Velmora/media/LogIdentity.h"
#include "Velmora/media/MessageBatcher.h"
#include "Velmora/media/codec/AudioEncoder.h"
#include "Velmora/media/codec/VideoEncoder.h"
#include "Velmora/media/mpegts/MPEGTSMuxer.h"
#include "Velmora/media/srt/SRTListener.h"
#include "base/Format.h"
#include "base/Log.h"

#include <algorithm>

namespace velmora {
SRTListenerContribution::~SRTListenerContribution() { stop(); }

// Holds both locks until the chain is complete, so an append that arrives meanwhile waits instead
// of meeting a half-built one. A start while running returns success and ignores the new
// configuration.
Result<void> SRTListenerContribution::start(const Configuration& configuration)
{
    std::lock_guard audioLock(audioMutex_);
    std::lock_guard lock(chainMutex_);
    if (isRunning_) return {};
    // Set before anything is built because stopLocked() returns at once when this is false, and
    // the failure path below relies on it to tear down the parts already made.
    isRunning_ = true;
    // Cleared so that a start failing before the port is known doesn't log under the previous
    // run's port.
    logID_.clear();
    auto fail = [&](const Error& error) -> Result<void> {
        stopLocked();
        return error;
    };

    auto listener = std::make_shared<SRTListener>(configuration.port, static_cast<int>(configuration.latencyMicros));
    listener->onKbpsUpdate = onKbpsUpdate_;
    if (auto started = listener->start(); !started) return fail(started.error());
    listener_ = listener;
    logID_ = strprintf(":%u", listener->boundPort());

    TransportProfile profile;
    profile.video = configuration.video;
    profile.audio.codec = transportAudioCodec(configuration.audioCodec);
    profile.latencyMicros = configuration.latencyMicros;
    auto muxer = MPEGTSMuxer::make(profile, Clock::system(), MPEGTSMuxer::TimeBase::earliestOfBoth);
    // References run strongly from muxer to batcher but weakly from batcher to listener and from
    // encoders to muxer. A late callback after teardown therefore finds nothing to lock and drops
    // its data.
    auto batcher = std::make_shared<MessageBatcher>(
        [weakListener = std::weak_ptr<SRTListener>(listener)](const std::uint8_t* bytes, int length) {
            if (auto l = weakListener.lock()) l->send(bytes, length);
        });
    muxer->setPacketHandler([batcher](const TransportPacket& packet) { batcher->add(packet); });
    batcher_ = batcher;
    // Comes after the packet handler is set, so the tables have a way to the batcher.
    muxer->emitTables(true);
    muxer_ = muxer;

    auto video = VideoEncoder::create(configuration.video, false, false, true, configuration.sessionFactory);
    if (!video) return fail(video.error());
    videoEncoder_ = std::move(*video);
    // Live pictures, as for the contribution to the server: a late one gives way to a newer one.
    if (configuration.dropsLatePictures)
        videoEncoder_->dropLateFrames(Clock::system(), VideoEncoder::liveSourceMaxWait(configuration.video.fps));
    videoEncoder_->onEncoded = [weakMuxer = std::weak_ptr<MPEGTSMuxer>(muxer)](const CompressedVideoFrame& frame) {
        if (auto m = weakMuxer.lock()) m->appendVideo(frame);
    };

    auto audio = makeContributionAudioEncoder(configuration.audioCodec, static_cast<int>(targetChannelCount), 128000,
                                              targetSampleRate);
    if (!audio) return fail(audio.error());
    audioEncoder_ = *audio;
    audioEncoder_->onPacket = [weakMuxer = std::weak_ptr<MPEGTSMuxer>(muxer)](const AudioEncoderPacket& packet) {
        if (auto m = weakMuxer.lock()) m->appendAudio(packet);
    };
    log::line(strprintf("[SRTListenerContribution] listening on port %u", listener->boundPort()));
    return {};
}

void SRTListenerContribution::stop()
{
    std::lock_guard audioLock(audioMutex_);
    std::lock_guard lock(chainMutex_);
    stopLocked();
}

// Needs both locks held, since it resets sound state as well as the chain. It goes from source to
// sink: encoders first, then muxer, batcher and listener, so that data released by one stage still
// finds the next in place. Each part is checked for null because a failed start can leave only
// some of them built. A second call does nothing.
void SRTListenerContribution::stopLocked()
{
    if (!isRunning_) return;
    isRunning_ = false;
    if (videoEncoder_) videoEncoder_->stop();
    if (audioEncoder_) audioEncoder_->flush();
    videoEncoder_.reset();
    audioEncoder_.reset();
    if (muxer_) {
        muxer_->reset();
        muxer_->stop();
    }
    muxer_.reset();
    // The muxer hands in nothing more: the stream's last packets go out in a short message, and
    // the listener then gives each viewer the time to hand them on.
    if (batcher_) batcher_->flush();
    batcher_.reset();
    if (listener_) listener_->stop();
    listener_.reset();
    audioConverter_.reset();
    loggedFirstVideo_ = false;
    loggedFirstAudio_ = false;
    log::line(identified("[SRTListenerContribution] stopped", logID_));
}

void SRTListenerContribution::setOnKbpsUpdate(std::function<void(int)> onKbpsUpdate)
{
    // Stored as well as passed on, so a callback set before start() reaches the listener that
    // start() creates, and one set later reaches the running listener at once.
    std::lock_guard lock(chainMutex_);
    onKbpsUpdate_ = std::move(onKbpsUpdate);
    if (listener_) listener_->onKbpsUpdate = onKbpsUpdate_;
}

int SRTListenerContribution::clientCount()
{
    std::lock_guard lock(chainMutex_);
    return listener_ ? listener_->clientCount() : 0;
}

std::uint16_t SRTListenerContribution::port()
{
    std::lock_guard lock(chainMutex_);
    // Zero means that no listener is up.
    return listener_ ? listener_->boundPort() : 0;
}

void SRTListenerContribution::appendVideo(const PixelBufferRef& pixelBuffer, MediaTime presentationTime)
{
    if (!pixelBuffer || !isRunning_) return;
    std::lock_guard lock(chainMutex_);
    // Checked again under the lock: a stop, or a start that failed, may have finished while this
    // call waited.
    if (!isRunning_) return;
    if (!loggedFirstVideo_) {
        loggedFirstVideo_ = true;
        log::line(identified(strprintf("[SRTListenerContribution] first video sample %dx%d", pixelBuffer->width(),
                                       pixelBuffer->height()),
                             logID_));
    }
    if (videoEncoder_) videoEncoder_->encode(pixelBuffer, presentationTime);
}

void SRTListenerContribution::appendAudio(const SampleBufferRef& sampleBuffer, bool muted)
{
    if (!sampleBuffer || !isRunning_) return;
    // Conversion runs under this lock alone, so pictures needn't wait for it; chainMutex_ is taken
    // only for the hand-over to the encoder.
    std::lock_guard audioLock(audioMutex_);
    if (!isRunning_) return;
    const PCMBuffer* pcm = sampleBuffer->pcm();
    if (!pcm || pcm->frameCount < 1) return;
    auto converted = audioConverter_.convert(*pcm);
    if (!converted) {
        // Reading logID_ here without chainMutex_ works because start and stop write it holding
        // both locks.
        log::line(identified(
            "[SRTListenerContribution] audio conversion failed: " + converted.error().localizedDescription(), logID_));
        return;
    }
    if (converted->builtConverter)
        log::line(identified(strprintf("[SRTListenerContribution] audio converter in sr=%.1f ch=%d",
                                       pcm->format.sampleRate, pcm->format.channels),
                             logID_));
    // A conversion may succeed yet yield no frames; there is then nothing to encode.
    if (converted->frames < 1) return;
    // Silence replaces the samples but keeps their count, so the sound track runs on without a gap
    // while muted.
    if (muted) std::fill(converted->pcm.begin(), converted->pcm.end(), std::uint8_t{0});

    TransportAudioFrame frame;
    frame.pcmData = std::move(converted->pcm);
    frame.sampleCount = converted->frames;
    frame.channels = static_cast<int>(targetChannelCount);
    frame.sampleRate = targetSampleRate;
    frame.presentationTime = sampleBuffer->presentationTimeStamp();
    if (!loggedFirstAudio_) {
        loggedFirstAudio_ = true;
        log::line(identified(strprintf("[SRTListenerContribution] first audio sample sr=%.1f ch=%u samples=%d",
                                       targetSampleRate, targetChannelCount, frame.sampleCount),
                             logID_));
    }
    std::lock_guard lock(chainMutex_);
    if (audioEncoder_) audioEncoder_->encode(frame);
}

} // namespace velmora
