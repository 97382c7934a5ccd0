#include "Velmora/media/SRTPlayer.h"

#include "base/UnfinishedWork.h"

#include <algorithm>
#include <chrono>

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

// The player whose owner callback this thread is running, if any (see beginRun()).
thread_local const SRTPlayer* callingOwner = nullptr;

class OwnerCallScope {
public:
    explicit OwnerCallScope(const SRTPlayer* player) : previous_(callingOwner) { callingOwner = player; }
    ~OwnerCallScope() { callingOwner = previous_; }
    OwnerCallScope(const OwnerCallScope&) = delete;
    OwnerCallScope& operator=(const OwnerCallScope&) = delete;

private:
    const SRTPlayer* previous_;
};

// The stopped runs' streams the reapers are still letting go. The process's end waits for
// them: a decoder released while the process's statics go would use them after they are gone.
UnfinishedWork& reaps()
{
    // Never destroyed: a release that comes while the process's statics go still counts.
    static auto* tally = new UnfinishedWork();
    static const UnfinishedWork::WaitAtExit wait{*tally, std::chrono::seconds(5)};
    return *tally;
}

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
          // Its thread decodes the pictures: media work, which yields to the GUI thread.
          return SRTReceiver::create(host, port, streamIDs, latencyMicros, ThreadPriority::background);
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
    wireReceiver(run_.ticket());
    MutexLock lock(pipelineMutex_);

    // The demuxer belongs to the player and runs only inside feed(), under the pipeline lock:
    // its callbacks can use the player directly. Once an owner's callback has stopped the
    // player, the rest of the chunk being read (which may complete more units) goes nowhere.
    demuxer_.onVideoCodec = [this](MPEGTSDemuxer::VideoCodec codec) VELMORA_REQUIRES(pipelineMutex_) {
        if (!deliveryIsCurrent()) return;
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
        if (!deliveryIsCurrent()) return;
        if (unitParser_) unitParser_->parse(accessUnit, pts); // none yet: dropped
    };
    // The inter frames after a lost unit would be predicted from a picture nobody has.
    demuxer_.onVideoUnitLost = [this]() VELMORA_REQUIRES(pipelineMutex_) {
        if (!deliveryIsCurrent()) return;
        if (unitParser_) unitParser_->waitForKeyFrame();
    };
    demuxer_.onAudioPacket = [this](std::span<const std::uint8_t> packet, std::int64_t pts)
                                  VELMORA_REQUIRES(pipelineMutex_) {
        if (!deliveryIsCurrent()) return;
        audioDecoder_.decode(std::vector<std::uint8_t>(packet.begin(), packet.end()),
                             AudioDecoderOpus::PacketTiming{pts, Clock::system().now()});
        callOwner(deliveryRun_, onAudioPacket, packet, pts);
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

void SRTPlayer::wireReceiver(RunGeneration::Ticket run)
{
    const std::weak_ptr<SRTPlayer> weak = weak_from_this();
    receiver_->onData = [weak, run](std::vector<std::uint8_t> bytes) {
        if (auto self = weak.lock()) self->feed(run, bytes);
    };
    receiver_->onConnectedChange = [weak, run](bool connected) {
        if (auto self = weak.lock()) self->connectedChanged(run, connected);
    };
}

template <class Signature, class... Args>
void SRTPlayer::callOwner(RunGeneration::Ticket run, const GuardedCallback<Signature>& callback, Args&&... args)
{
    MutexLock lock(callbackMutex_);
    if (!run_.isCurrent(run)) return; // stopped (or restarted) since this delivery began
    OwnerCallScope scope(this);
    call(callback, std::forward<Args>(args)...);
}

void SRTPlayer::feed(RunGeneration::Ticket run, const std::vector<std::uint8_t>& bytes)
{
    MutexLock lock(pipelineMutex_);
    if (!run_.isCurrent(run)) { // a stopped connection's late delivery
        forgetStaleStream();
        return;
    }
    if (streamRun_ != run) {
        forgetStream(); // a new run reads a new stream
        streamRun_ = run;
    }
    deliveryRun_ = run;
    demuxer_.feed(bytes);
    // Stopped while this delivery ran: its decoders go here, on the receiver thread.
    forgetStaleStream();
}

void SRTPlayer::feedAsReceiver(std::span<const std::uint8_t> bytes)
{
    feed(run_.ticket(), std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

void SRTPlayer::connectedAsReceiver(bool connected) { connectedChanged(run_.ticket(), connected); }

void SRTPlayer::connectedChanged(RunGeneration::Ticket run, bool connected)
{
    MutexLock lock(pipelineMutex_);
    if (!run_.isCurrent(run)) return;
    // A new connection may carry another run of the camera (another codec, its map numbered
    // from 0 again): it is read afresh, from its own tables and key frame.
    if (connected) {
        forgetStream();
        streamRun_ = run;
    } else {
        showHeldPictures(run);
    }
    connectedRun_ = connected ? run : notConnected;
    callOwner(run, onConnectedChange_, connected);
    forgetStaleStream();
}

void SRTPlayer::deliverVideo(const SampleBufferRef& sample)
{
    if (!deliveryIsCurrent()) return; // stopped meanwhile, perhaps from a callback of this delivery
    const auto run = deliveryRun_;
    callOwner(run, onDecodedFrame);
    DecodedVideo outcome;
    if (auto display = onSampleBuffer_.load()) {
        if (picturesSkipped_) {
            pictureDecoder_->restart();
            picturesSkipped_ = false;
        }
        outcome.decoded = true;
        const auto failedBefore = pictureDecoder_->failedCount();
        outcome.picture = decodePicture ? decodePicture(*pictureDecoder_, *sample) : pictureDecoder_->decode(*sample);
        if (outcome.picture) {
            pictureFailure_.reset();
            callOwner(run, onSampleBuffer_, outcome.picture);
        } else {
            if (pictureDecoder_->failedCount() != failedBefore) pictureFailure_ = pictureDecoder_->lastFailure();
            outcome.failure = pictureFailure_;
        }
    } else {
        picturesSkipped_ = true; // nobody shows pictures: no need to decode them
        pictureFailure_.reset();
    }
    callOwner(run, onDecodedVideo, sample, outcome);
    callOwner(run, onCompressedVideo, sample);
}

void SRTPlayer::showHeldPictures(RunGeneration::Ticket run)
{
    // The stream ended with its connection (the sender stopped, the server let the reader go):
    // no next sample will push out the pictures a frame-threaded decoder holds back, so the
    // stream's last picture is taken out here. A gap in a live stream keeps its connection and
    // is not an end; a connection that comes back reads its stream afresh from a key frame.
    if (!pictureDecoder_ || picturesSkipped_ || streamRun_ != run || !onSampleBuffer_.load()) return;
    for (const auto& picture : pictureDecoder_->drain()) callOwner(run, onSampleBuffer_, picture);
}

void SRTPlayer::forgetStream()
{
    demuxer_.reset();
    unitParser_.reset();
    pictureDecoder_.reset();
    pictureFailure_.reset();
}

void SRTPlayer::forgetStaleStream()
{
    if (streamRun_ == 0 || run_.isCurrent(streamRun_)) return;
    forgetStream();
    streamRun_ = 0;
}

void SRTPlayer::reapStaleStream()
{
    auto self = weak_from_this().lock();
    if (!self) return; // the destructor: the members go with the player
    // Waits for a delivery under way (which may already have let the stream go), off the
    // owner's thread. The last reference to the player may end here.
    reaper_.async([self = std::move(self), ticket = reaps().begin()]() mutable {
        {
            MutexLock lock(self->pipelineMutex_);
            self->forgetStaleStream();
        }
        self.reset();
    });
}

RunGeneration::Ticket SRTPlayer::beginRun() VELMORA_NO_THREAD_SAFETY_ANALYSIS
{
    // From inside one of this player's owner callbacks, this thread already holds the lock.
    if (callingOwner == this) return run_.advance();
    MutexLock lock(callbackMutex_);
    return run_.advance();
}

void SRTPlayer::start()
{
    if (started_) return;
    if (receiverNeedsRefresh_) {
        // The old receiver was stopped and its thread is joined on its own queue; a fresh one
        // reads the stream.
        receiver_ = makeReceiver_();
        receiverNeedsRefresh_ = false;
    }
    wireReceiver(beginRun());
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
    // No owner callback of the stopped run starts after this; a delivery under way is not
    // waited for: it drops the rest of its work and lets its stream go itself.
    beginRun();
    reapStaleStream();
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
