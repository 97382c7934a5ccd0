#include "Velmora/control/CameraCallMedia.h"

#include "Velmora/calls/CallGuestMedia.h"
#include "Velmora/calls/DuplexCallAudio.h"
#include "Velmora/calls/TwoWayCamera.h"
#include "Velmora/control/CaptureContext.h"
#include "Velmora/endpoints/AblyConfiguration.h"
#include "Velmora/media/SRTPlayer.h"
#include "base/Log.h"
#include "base/MainQueue.h"

namespace velmora {

namespace {

// A conversation is interactive: the same short read latency as a talkback turn.
constexpr int guestLatencyMicros = 120000;

std::shared_ptr<SRTPlayer> readGuest(const std::string& path, CameraCallMedia::GuestSound output)
{
    auto player = SRTPlayer::create(AblyConfiguration::ingestHost(), AblyConfiguration::ingestPort(), {"read:" + path},
                                    guestLatencyMicros, std::move(output));
    player->start();
    return player;
}

} // namespace

std::shared_ptr<CameraCallMedia> CameraCallMedia::create(std::shared_ptr<CaptureContext> capture,
                                                         Environment environment)
{
    if (!environment.makeAudio) environment.makeAudio = [] { return DuplexCallAudio::create(); };
    if (!environment.makePlayer) environment.makePlayer = readGuest;
    return std::shared_ptr<CameraCallMedia>(new CameraCallMedia(std::move(capture), std::move(environment)));
}

CameraCallMedia::CameraCallMedia(std::shared_ptr<CaptureContext> capture, Environment environment)
    : capture_(std::move(capture)), environment_(std::move(environment))
{
}

CameraCallMedia::~CameraCallMedia() { uninstall(); }

void CameraCallMedia::install(const std::shared_ptr<TwoWayCamera>& call)
{
    uninstall();
    call_ = call;
    std::weak_ptr<CameraCallMedia> weak = weak_from_this();
    startSubscription_ = call->onCallStarted.subscribe([weak](const ConversationJoinRequest& request) {
        if (auto self = weak.lock()) self->callStarted(request);
    });
    endSubscription_ = call->onCallEnded.subscribe([weak] {
        if (auto self = weak.lock()) self->callEnded();
    });
    microphoneSubscription_ =
        call->setMicrophoneMuted.subscribe([muted = microphoneMuted_](bool value) { muted->store(value); });
}

void CameraCallMedia::uninstall()
{
    callEnded();
    startSubscription_.reset();
    endSubscription_.reset();
    microphoneSubscription_.reset();
    call_.reset();
}

void CameraCallMedia::callStarted(const ConversationJoinRequest& request)
{
    auto call = call_.lock();
    // The guest's side of a call gives its media by itself.
    if (!call || !call->configuration() || !call->configuration()->isHost) return;
    callEnded();
    const std::optional<std::string> path = CallGuestMedia::streamPath(request.id);
    if (!path) {
        // Nothing is read for a request id that is not a plain UUID; the stream keeps its
        // own microphone.
        log::line("[Duplex] call media refused: the request id is not a UUID");
        call->audioStatus = "Call audio is unavailable.";
        return;
    }

    const RunGeneration::Ticket run = run_.advance();
    auto audio = environment_.makeAudio();
    std::shared_ptr<CaptureContext> capture = capture_;
    audio->onMicrophone = [capture, muted = microphoneMuted_](SampleBufferRef buffer) {
        capture->appendCallAudio(std::move(buffer), muted->load());
    };
    audio_ = audio;
    // Opening the devices waits on PipeWire: on the devices' queue, the answer on the main one.
    deviceQueue_.async([this, weak = weak_from_this(), audio, run, path = *path] {
        // A call that ended before its audio began opens nothing.
        if (!run_.isCurrent(run)) return;
        Result<void> started = audio->start();
        if (started)
            openAudio_ = audio;
        else
            audio->stop();
        MainQueue::post([weak, run, path, started] {
            auto self = weak.lock();
            if (self && self->run_.isCurrent(run)) self->audioAnswered(path, started);
        });
    });
}

void CameraCallMedia::audioAnswered(const std::string& path, const Result<void>& started)
{
    auto call = call_.lock();
    if (!call) return;
    GuestSound output;
    if (started) {
        audioRunning_ = true;
        capture_->setDuplexInput(true);
        duplexInput_ = true;
        std::weak_ptr<DuplexCallAudio> weakAudio = audio_;
        output = [weakAudio](const std::vector<std::int16_t>& samples, int channels) {
            if (auto a = weakAudio.lock()) DuplexCallAudio::writeRemote(samples, channels, a->playback());
        };
        call->audioStatus = "Echo cancellation on";
    } else {
        // Without call audio the guest plays on its own and the stream keeps the raw
        // microphone: the guest may hear an echo, but both sides still hear each other.
        log::error("[Duplex] call audio could not start: " + started.error().message);
        call->audioStatus = started.error().message;
        closeAudio();
    }
    call->setPlayer(environment_.makePlayer(path, std::move(output)));
    // The host speaks in the call unless its outgoing sound was muted before it, or it chose
    // otherwise with the call's microphone key while the audio opened.
    call->startSpeaking(!capture_->currentState().isAudioMuted);
}

void CameraCallMedia::callEnded()
{
    run_.advance();
    closeAudio();
    if (duplexInput_) {
        capture_->setDuplexInput(false);
        duplexInput_ = false;
    }
    microphoneMuted_->store(true);
}

void CameraCallMedia::closeAudio()
{
    audioRunning_ = false;
    // Closing the devices waits on PipeWire: the devices' queue closes what its starts opened
    // (a start still queued finds its run over and opens nothing), and the call audio is let
    // go there, so its last owner never closes it here.
    std::shared_ptr<DuplexCallAudio> audio = std::move(audio_);
    audio_.reset();
    if (!audio) return;
    deviceQueue_.async([this, audio = std::move(audio)]() mutable {
        if (openAudio_ == audio) {
            openAudio_->stop();
            openAudio_.reset();
        }
        audio.reset();
    });
}

} // namespace velmora
