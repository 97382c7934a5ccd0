#include "Velmora/media/SRTPlayer.h"

#include <algorithm>

namespace velmora {
namespace {

template <class Signature, class... Args>
void call(const GuardedCallback<Signature>& callback, Args&&... args)
{
    if (auto function = callback.load()) function(std::forward<Args>(args)...);
}

TransportProfile::VideoCodec videoCodec(MPEGTSDemuxer::VideoCodec codec)
{
    return codec == MPEGTSDemuxer::VideoCodec::hevc ? TransportProfile::VideoCodec::hevc
                                                    : TransportProfile::VideoCodec::h264;
}

// The player whose delivery this thread is running, if any (see stop()).
thread_local const SRTPlayer* delivering = nullptr;

class DeliveryScope {
public:
    explicit DeliveryScope(const SRTPlayer* player) : previous_(delivering) { delivering = player; }
    ~DeliveryScope() { delivering = previous_; }
    DeliveryScope(const DeliveryScope&) = delete;
    DeliveryScope& operator=(const DeliveryScope&) = delete;

private:
    const SRTPlayer* previous_;
};

} // namespace

std::shared_ptr<SRTPlayer> SRTPlayer::create(std::string host, int port, std::vector<std::string> streamIDs,
                                             int latencyMicros, PCMHandler externalOutput,
                                             std::unique_ptr<AudioPlaybackEngine> engine)
{
    std::shared_ptr<SRTPlayer> player(new SRTPlayer(std::move(host), port, std::move(streamIDs), latencyMicros,
                                                    std::move(externalOutput), std::move(engine)));
    player->wire();
    player->wireTimedPCM();
    return player;
}

SRTPlayer::SRTPlayer(std::string host, int port, std::vector<std::string> streamIDs, int latencyMicros,
                     PCMHandler externalOutput, std::unique_ptr<AudioPlaybackEngine> engine)
    : streamID_(streamIDs.empty() ? std::string() : streamIDs.front()),
      makeReceiver_([host = std::move(host), port, streamIDs = std::move(streamIDs), latencyMicros] {
          return SRTReceiver::create(host, port, streamIDs, latencyMicros);
      }),
      receiver_(makeReceiver_()), demuxer_(Clock::system(), streamID_),
      audioDecoder_(std::move(externalOutput), std::move(engine), streamID_)
{
}

SRTPlayer::~SRTPlayer() { stop(); }

std::vector<std::string> SRTPlayer::readStreamIDs(std::string_view path)
{
    constexpr std::string_view trimmed = "/ \n\t";
    const auto first = path.find_first_not_of(trimmed);
    if (first == std::string_view::npos) return {};
    const std::string p(path.substr(first, path.find_last_not_of(trimmed) - first + 1));

    const auto endsWithLive = p.ends_with("/live");
    std::vector<std::string> paths;
    auto add = [&](std::string candidate) {
        if (std::find(paths.begin(), paths.end(), candidate) == paths.end()) paths.push_back(std::move(candidate));
    };
    add(p);
    if (!endsWithLive) add(p + "/live");
    if (!p.starts_with("kivo-camera/")) {
        add("kivo-camera/" + p);
        if (!endsWithLive) add("kivo-camera/" + p + "/live");
    }

    std::vector<std::string> ids;
    ids.reserve(paths.size());
    for (const auto& candidate : paths) ids.push_back("read:" + candidate);
    return ids;
}

void SRTPlayer::wire()
{
    const std::weak_ptr<SRTPlayer> weak = weak_from_this();
    audioDecoder_.setOnDecodedPCM([weak] {
        if (auto self = weak.lock()) call(self->onDecodedAudio);
    });
    MutexLock lock(pipelineMutex_);
    wireReceiver(generation_);

    // The demuxer belongs to the player and runs only inside feed(), under the pipeline lock:
    // its callbacks can use the player directly. Once an owner's callback has stopped the
    // player, the rest of the chunk being read (which may complete more units) goes nowhere.
    demuxer_.onVideoCodec = [this](MPEGTSDemuxer::VideoCodec codec) VELMORA_REQUIRES(pipelineMutex_) {
        if (retirePending_) return;
        // Every codec report, also of the same codec, starts decoders without parameter sets,
        // and the stream is joined at a key frame.
        unitParser_ = std::make_unique<VideoAccessUnitParser>(videoCodec(codec));
        unitParser_->waitForKeyFrame();
        unitParser_->onCompressedSample = [this](const SampleBufferRef& sample) VELMORA_REQUIRES(pipelineMutex_) {
            deliverVideo(sample);
        };
        pictureDecoder_ = std::make_unique<VideoSampleDecoder>();
        picturesSkipped_ = false;
        pictureFailure_.reset();
    };
    demuxer_.onVideoFrame = [this](std::span<const std::uint8_t> accessUnit, std::int64_t pts)
                                 VELMORA_REQUIRES(pipelineMutex_) {
        if (retirePending_) return;
        if (unitParser_) unitParser_->parse(accessUnit, pts); // none yet: dropped
    };
    // The inter frames after a lost unit would be predicted from a picture nobody has.
    demuxer_.onVideoUnitLost = [this]() VELMORA_REQUIRES(pipelineMutex_) {
        if (retirePending_) return;
        if (unitParser_) unitParser_->waitForKeyFrame();
    };
    demuxer_.onAudioPacket = [this](std::span<const std::uint8_t> packet, std::int64_t pts)
                                  VELMORA_REQUIRES(pipelineMutex_) {
        if (retirePending_) return;
        audioDecoder_.decode(std::vector<std::uint8_t>(packet.begin(), packet.end()),
                             AudioDecoderOpus::PacketTiming{pts, Clock::system().now()});
        call(onAudioPacket, packet, pts);
    };
}

void SRTPlayer::wireTimedPCM()
{
    const std::weak_ptr<SRTPlayer> weak = weak_from_this();
    audioDecoder_.setTimedObserver([weak](const std::vector<std::int16_t>& samples, int channels,
                                          const std::optional<AudioDecoderOpus::PacketTiming>& timing) {
        auto self = weak.lock();
        if (self && timing) call(self->onTimedPCM, samples, channels, *timing);
    });
}

void SRTPlayer::wireReceiver(std::uint64_t generation)
{
    const std::weak_ptr<SRTPlayer> weak = weak_from_this();
    receiver_->onData = [weak, generation](std::vector<std::uint8_t> bytes) {
        if (auto self = weak.lock()) self->feed(generation, bytes);
    };
    receiver_->onConnectedChange = [weak, generation](bool connected) {
        if (auto self = weak.lock()) self->connectedChanged(generation, connected);
    };
}

void SRTPlayer::feed(std::uint64_t generation, const std::vector<std::uint8_t>& bytes)
{
    MutexLock lock(pipelineMutex_);
    if (generation != generation_) return; // a retired connection's late delivery
    {
        DeliveryScope scope(this);
        demuxer_.feed(bytes);
    }
    retireIfStopped();
}

void SRTPlayer::connectedChanged(std::uint64_t generation, bool connected)
{
    MutexLock lock(pipelineMutex_);
    if (generation != generation_) return;
    // A new connection may carry another run of the camera (another codec, its map numbered
    // from 0 again): it is read afresh, from its own tables and key frame.
    if (connected) forgetStream();
    {
        DeliveryScope scope(this);
        call(onConnectedChange_, connected);
    }
    retireIfStopped();
}

void SRTPlayer::deliverVideo(const SampleBufferRef& sample)
{
    if (retirePending_) return; // stopped from a callback of this same delivery
    call(onDecodedFrame);
    DecodedVideo outcome;
    if (auto display = onSampleBuffer_.load()) {
        if (picturesSkipped_) {
            pictureDecoder_->restart();
            picturesSkipped_ = false;
        }
        outcome.decoded = true;
        const auto failedBefore = pictureDecoder_->failedCount();
        outcome.picture = pictureDecoder_->decode(*sample);
        if (outcome.picture) {
            pictureFailure_.reset();
            display(outcome.picture);
        } else {
            if (pictureDecoder_->failedCount() != failedBefore) pictureFailure_ = pictureDecoder_->lastFailure();
            outcome.failure = pictureFailure_;
        }
    } else {
        picturesSkipped_ = true; // nobody shows pictures: no need to decode them
        pictureFailure_.reset();
    }
    call(onDecodedVideo, sample, outcome);
    call(onCompressedVideo, sample);
}

void SRTPlayer::retire()
{
    ++generation_;
    forgetStream();
}

void SRTPlayer::forgetStream()
{
    demuxer_.reset();
    unitParser_.reset();
    pictureDecoder_.reset();
    pictureFailure_.reset();
}

void SRTPlayer::retireIfStopped()
{
    if (!retirePending_) return;
    retirePending_ = false;
    retire();
}

void SRTPlayer::markRetirePending() VELMORA_NO_THREAD_SAFETY_ANALYSIS
{
    // The analysis cannot see that the delivery on this thread holds the lock.
    retirePending_ = true;
}

void SRTPlayer::start()
{
    if (started_) return;
    if (receiverNeedsRefresh_) {
        // The old receiver was stopped and its thread has ended; a fresh one reads the stream.
        receiver_ = makeReceiver_();
        receiverNeedsRefresh_ = false;
        std::uint64_t generation;
        {
            MutexLock lock(pipelineMutex_);
            generation = generation_;
        }
        wireReceiver(generation);
    }
    started_ = true;
    audioDecoder_.start();
    audioDecoder_.setMuted(audioMuted);
    receiver_->start();
}

void SRTPlayer::stop()
{
    if (!started_) return;
    started_ = false;
    receiver_->onData = nullptr;
    receiver_->onConnectedChange = nullptr;
    receiver_->stop(); // returns at once: the receiver's own queue joins its thread
    receiverNeedsRefresh_ = true;
    if (delivering == this) {
        // Called from one of our own callbacks on the receiver thread, which holds the
        // pipeline lock and is inside the demuxer or the video decoder: they are retired as
        // soon as that delivery has unwound.
        markRetirePending();
    } else {
        // A delivery still under way (the receiver's thread is not waited for) finishes
        // first; later ones see a retired generation. Only then do the demuxer's buffers and
        // the video decoder go, so no feed can be using them.
        MutexLock lock(pipelineMutex_);
        retire();
    }
    call(onConnectedChange_, false);
    // No packet reaches the decoder any more; stopping it cancels what was queued.
    audioDecoder_.stop();
}

void SRTPlayer::refreshAudioTap()
{
    if (!audioObserver.load() && !onDecodedPCM.load()) {
        audioDecoder_.setObserver(nullptr);
        return;
    }
    const std::weak_ptr<SRTPlayer> weak = weak_from_this();
    audioDecoder_.setObserver([weak](const std::vector<std::int16_t>& samples, int channels) {
        if (auto self = weak.lock()) {
            call(self->audioObserver, samples, channels);
            call(self->onDecodedPCM, samples, channels);
        }
    });
}

} // namespace velmora
