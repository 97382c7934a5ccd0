#include "Velmora/control/CameraCallMedia.h"

#include "Velmora/calls/CallGuestMedia.h"
#include "Velmora/calls/DuplexCallAudio.h"
#include "Velmora/calls/TwoWayCamera.h"
#include "Velmora/control/CaptureContext.h"
#include "Velmora/endpoints/AblyConfiguration.h"
#include "Velmora/media/SRTPlayer.h"
#include "base/Log.h"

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

    auto audio = environment_.makeAudio();
    std::shared_ptr<CaptureContext> capture = capture_;
    audio->onMicrophone = [capture, muted = microphoneMuted_](SampleBufferRef buffer) {
        capture->appendCallAudio(std::move(buffer), muted->load());
    };
    GuestSound output;
    if (Result<void> started = audio->start(); started.ok()) {
        audio_ = audio;
        capture_->setDuplexInput(true);
        duplexInput_ = true;
        std::weak_ptr<DuplexCallAudio> weakAudio = audio;
        output = [weakAudio](const std::vector<std::int16_t>& samples, int channels) {
            if (auto a = weakAudio.lock()) DuplexCallAudio::writeRemote(samples, channels, a->playback());
        };
        call->audioStatus = "Echo cancellation on";
    } else {
        // Without call audio the guest plays on its own and the stream keeps the raw
        // microphone: the guest may hear an echo, but both sides still hear each other.
        audio->stop();
        log::error("[Duplex] call audio could not start: " + started.error().message);
        call->audioStatus = started.error().message;
    }
    call->setPlayer(environment_.makePlayer(*path, std::move(output)));
    // The host speaks in the call unless its outgoing sound was muted before it.
    microphoneMuted_->store(true);
    if (!capture_->currentState().isAudioMuted) call->toggleSpeaking();
}

void CameraCallMedia::callEnded()
{
    if (audio_) {
        audio_->stop();
        audio_.reset();
    }
    if (duplexInput_) {
        capture_->setDuplexInput(false);
        duplexInput_ = false;
    }
    microphoneMuted_->store(true);
}

} // namespace velmora
