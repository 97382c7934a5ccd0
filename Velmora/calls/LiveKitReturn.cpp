/*
 * Carries the return audio and video of a call over one LiveKit room. connect() fetches
 * credentials and joins; the publish methods then send the microphone and camera. For the
 * receiving side, allow() and removeAllowed() edit the set of identities to be heard and seen, and
 * reconcile() brings subscriptions and renderers in line with it, again after each track event.
 * disconnect() is final: stopped_ is never cleared, and pending callbacks check it. They hold the
 * object weakly, so a request on its way does not keep it alive.
 */
#include "Velmora/calls/LiveKitReturn.h"

#include "Velmora/calls/ReturnAudioReceiver.h"
#include "Velmora/calls/ReturnFailure.h"
#include "Velmora/calls/ReturnVideoReceiver.h"
#include "Velmora/calls/ReturnVideoSender.h"
#include "base/Format.h"
#include "base/Log.h"

namespace velmora {

std::shared_ptr<LiveKitReturn> LiveKitReturn::create(std::shared_ptr<RoomClient> room, TokenSource tokens)
{
    return std::shared_ptr<LiveKitReturn>(new LiveKitReturn(std::move(room), std::move(tokens)));
}

LiveKitReturn::LiveKitReturn(std::shared_ptr<RoomClient> room, TokenSource tokens)
    : room_(std::move(room)), tokens_(std::move(tokens))
{
}

LiveKitReturn::~LiveKitReturn()
{
    // Cleared first so that nothing in the teardown can call back into an owner that is letting
    // go.
    onDisconnected = nullptr;
    disconnect();
}

RoomConnectOptions LiveKitReturn::connectOptions() { return {}; }

RoomAudioSettings LiveKitReturn::audioSettings() { return {}; }

void LiveKitReturn::connect(const std::string& code, const std::optional<std::string>& deviceToken,
                            const std::optional<std::string>& request, std::function<void(Result<void>)> done)
{
    std::weak_ptr<LiveKitReturn> weak = weak_from_this();
    // A device token marks the sharer; here that only chooses the word in the log.
    const bool sharer = deviceToken.has_value();
    tokens_(code, deviceToken, request,
            [weak, sharer, done = std::move(done)](Result<ReturnTokenAPI::Credentials> credentials) mutable {
                auto self = weak.lock();
                if (!credentials) return done(credentials.error());
                // disconnect() may have run while the token was being fetched; the room is then
                // never joined.
                if (!self || self->stopped_) return done(cancellationError());
                if (auto configured = self->room_->configureAudio(audioSettings()); !configured)
                    return done(configured.error());
                // Set before joining, so track events that arrive during the connection already
                // reach reconcile().
                self->room_->setDelegate(weak);
                // The credentials serve this call only; the token is never kept or logged.
                self->room_->connect(
                    credentials->url, credentials->token, connectOptions(),
                    [weak, sharer, done = std::move(done)](Result<void> connected) mutable {
                        auto owner = weak.lock();
                        if (!owner || !connected) return done(makeError(ReturnFailure::connection));
                        // disconnect() ran while the room was still connecting, so the connection
                        // that has now landed is closed again. The caller hears of the failure
                        // only once that is done.
                        if (owner->stopped_) {
                            owner->room_->disconnect(
                                [done = std::move(done)] { done(makeError(ReturnFailure::connection)); });
                            return;
                        }
                        log::system(strprintf("[return] LiveKit connected (%s)", sharer ? "sharer" : "viewer"));
                        done({});
                    });
            });
}

void LiveKitReturn::publishMicrophone(std::function<void(Result<void>)> done)
{
    if (stopped_ || !room_->isConnected()) return done(makeError(ReturnFailure::connection));
    if (microphone_) return done({});
    microphoneWaiters_.push_back(std::move(done));
    if (publishingMicrophone_) return; // one publication; every caller hears its result
    publishingMicrophone_ = true;
    RoomAudioPublishOptions options;
    options.name = microphoneName;
    std::weak_ptr<LiveKitReturn> weak = weak_from_this();
    room_->publishAudio(options, [weak](Result<std::shared_ptr<RoomLocalPublication>> published) {
        auto self = weak.lock();
        if (!self) return;
        // The flag and the list are cleared before any waiter runs. A waiter that asks again after
        // a failure thus starts a new publication, and its callback goes into the fresh list, not
        // the one being walked.
        self->publishingMicrophone_ = false;
        if (published) self->microphone_ = *published;
        auto waiters = std::move(self->microphoneWaiters_);
        self->microphoneWaiters_.clear();
        for (auto& waiter : waiters) {
            if (published) waiter({});
            else waiter(published.error());
        }
    });
}

void LiveKitReturn::publishCamera(std::shared_ptr<RoomLocalVideoTrack> track, std::function<void(Result<void>)> done)
{
    if (stopped_ || !room_->isConnected()) return done(makeError(ReturnFailure::connection));
    if (track == cameraTrack_) return done({}); // published, or on its way
    // Another track's publication (or one still on its way) gives way to this one.
    unpublishCamera();
    cameraTrack_ = track;
    // The run number tells this publication from later ones. If track B replaces A while A is on
    // its way, the run moves on: A's result is no longer current, so A is unpublished when it
    // lands and its caller gets a cancellation, while B's state stays untouched.
    const auto run = cameraRun_.advance();
    std::weak_ptr<LiveKitReturn> weak = weak_from_this();
    room_->publishVideo(std::move(track), RoomVideoPublishOptions{},
                        [weak, run, done = std::move(done)](Result<std::shared_ptr<RoomLocalPublication>> published) {
                            auto self = weak.lock();
                            if (!self) return done(cancellationError());
                            const bool current = self->cameraRun_.isCurrent(run) && !self->stopped_;
                            if (!published) {
                                // Forgotten so that the same track can be tried again; otherwise
                                // the check at the top would report it as published. An outdated
                                // failure must not clear its successor's track.
                                if (current) self->cameraTrack_.reset();
                                return done(published.error());
                            }
                            if (!current) {
                                // Withdrawn while on its way: it must not stay on the room.
                                self->room_->unpublish(*published, [](Result<void>) {});
                                return done(cancellationError());
                            }
                            self->camera_ = *published;
                            done({});
                        });
}

void LiveKitReturn::unpublishCamera()
{
    cameraRun_.advance(); // a publication on its way is withdrawn when it lands
    cameraTrack_.reset();
    // Empty while a publication is still on its way; the advanced run deals with that one.
    if (!camera_) return;
    auto publication = std::move(camera_);
    camera_.reset();
    room_->unpublish(std::move(publication), [](Result<void>) {}); // a failure changes nothing here
}

void LiveKitReturn::allow(const std::string& identity, std::shared_ptr<VoiceLinePlayer> audio,
                          std::shared_ptr<ReturnVideoReceiver> video)
{
    // The entry starts without a track, so reconcile() attaches the player even to a track that is
    // already subscribed. The identity need not be in the room yet: its later track events lead to
    // reconcile() as well.
    allowed_[identity] = Allowed{std::move(audio), std::move(video), nullptr};
    reconcile();
}

// Compares what is wanted with subscriptions_, the sids already asked for, and requests only the
// difference, so it can run any number of times. Sources other than microphone and camera are not
// wanted, even from an allowed identity.
void LiveKitReturn::reconcile()
{
    if (stopped_) return;
    std::weak_ptr<LiveKitReturn> weak = weak_from_this();
    // One failed request, to subscribe or to unsubscribe, ends the whole session through
    // subscriptionFailed().
    auto failed = [weak](Result<void> result) {
        if (result) return;
        if (auto self = weak.lock()) self->subscriptionFailed();
    };
    for (const auto& participant : room_->remoteParticipants()) {
        const std::string identity = participant->identity();
        if (identity.empty()) continue;
        auto entry = allowed_.find(identity);
        for (const auto& publication : participant->publications()) {
            const auto source = publication->source();
            const bool wanted = entry != allowed_.end() &&
                                (source == RoomTrackSource::microphone || source == RoomTrackSource::camera);
            const std::string sid = publication->sid();
            if (subscriptions_.count(sid) && !wanted) {
                subscriptions_.erase(sid);
                publication->setSubscribed(false, failed);
            } else if (!subscriptions_.count(sid) && wanted) {
                // Recorded before the request, so a reconcile() that runs during the call does not
                // ask twice.
                subscriptions_.insert(sid);
                publication->setSubscribed(true, failed);
            }
            // Closing has also cleared allowed_, so entry must not be used after this.
            if (stopped_) return; // a failure reported at once has closed the room
            if (!wanted) continue;
            auto& allowed = entry->second;
            auto track = publication->track();
            // Not delivered yet: trackSubscribed() runs this again once it is.
            if (!track) continue;
            // The remembered track keeps a repeated pass from adding the player twice, and lets a
            // replaced track give up the player first. Video remembers no track here, so each pass
            // hands it over again.
            if (track->kind() == RoomTrackKind::audio && track != allowed.track) {
                if (allowed.track) allowed.track->removeAudioRenderer(allowed.audio);
                track->addAudioRenderer(allowed.audio);
                allowed.track = track;
            } else if (track->kind() == RoomTrackKind::video && allowed.video) {
                allowed.video->setTrack(track);
            }
        }
    }
}

void LiveKitReturn::removeAllowed(const std::string& identity)
{
    auto entry = allowed_.find(identity);
    if (entry == allowed_.end()) return;
    Allowed allowed = std::move(entry->second);
    // Erased before reconcile(), which then finds the identity's tracks unwanted and unsubscribes
    // from them. The entry was moved out first because its player and receiver are still needed
    // below.
    allowed_.erase(entry);
    if (allowed.track) allowed.track->removeAudioRenderer(allowed.audio);
    if (allowed.audio) allowed.audio->stop();
    if (allowed.video) allowed.video->setTrack(nullptr);
    reconcile();
}

void LiveKitReturn::disconnect()
{
    if (stopped_) return;
    // Set before the teardown, so a reconcile() or second disconnect() set off by it returns at
    // once.
    stopped_ = true;
    for (auto& [identity, allowed] : allowed_) {
        if (allowed.track) allowed.track->removeAudioRenderer(allowed.audio);
        if (allowed.audio) allowed.audio->stop();
        if (allowed.video) allowed.video->setTrack(nullptr);
    }
    allowed_.clear();
    subscriptions_.clear();
    // Dropped before leaving, so the room does not report this departure as a lost connection.
    room_->setDelegate({});
    // The completion holds the room until it has finished disconnecting, even when this object is
    // being destroyed.
    auto room = room_;
    room->disconnect([room] {});
}

void LiveKitReturn::subscriptionFailed()
{
    if (stopped_ || lost_) return;
    // Shared with disconnected(), so several failures, or a failure and a lost connection, reach
    // the owner once. disconnect() itself does not report, hence the call below.
    lost_ = true;
    disconnect();
    if (auto callback = onDisconnected) callback();
}

void LiveKitReturn::trackPublished(const std::shared_ptr<RoomRemoteParticipant>&,
                                   const std::shared_ptr<RoomRemotePublication>&)
{
    // The arguments are not needed: reconcile() walks all the room's participants.
    reconcile();
}

void LiveKitReturn::trackSubscribed(const std::shared_ptr<RoomRemoteParticipant>&,
                                    const std::shared_ptr<RoomRemotePublication>&)
{
    reconcile();
}

void LiveKitReturn::trackUnsubscribed(const std::shared_ptr<RoomRemoteParticipant>& participant,
                                      const std::shared_ptr<RoomRemotePublication>& publication)
{
    auto entry = allowed_.find(participant->identity());
    if (entry == allowed_.end()) return;
    auto& allowed = entry->second;
    if (publication->kind() == RoomTrackKind::audio) {
        if (allowed.track) allowed.track->removeAudioRenderer(allowed.audio);
        // Forgotten so that a track arriving later, even the same one, gets the player again. The
        // sid stays in subscriptions_, so reconcile() does not repeat the request.
        allowed.track.reset();
    } else if (allowed.video) {
        allowed.video->setTrack(nullptr);
    }
}

void LiveKitReturn::disconnected(const std::optional<Error>&)
{
    if (stopped_ || lost_) return;
    // Reported once: the session is over, whatever the owner does with the news.
    lost_ = true;
    // Called through a copy, so the owner may replace or clear onDisconnected from inside it.
    // Unlike subscriptionFailed(), this leaves stopped_ false: players and receivers stay attached
    // until disconnect() runs, called by the owner or by the destructor.
    if (auto callback = onDisconnected) callback();
}

} // namespace velmora
