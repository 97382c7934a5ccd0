// A scripted room client for the open-voice tests: the test adds remote participants and
// their publications, decides whether connecting, publishing and subscribing succeed, and
// sees what was subscribed, published and pushed. Completions and events are posted to the
// main queue, as the real client does.
#pragma once

#include "Velmora/platform/RoomClient.h"
#include "base/MainQueue.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

namespace velmora::test {

// Plays a whole call room in memory: a test scripts the outcomes, adds the remote side and reads
// back what the code under test asked for. Calls change the recorded state at once, while their
// completions and the delegate's events are posted to the main queue, so a test must let that
// queue run before it sees them. Subscribing goes from a publication to its room, which makes or
// drops the remote track and reports it. Media takes another path: PCM and frames reach the
// renderers and handler directly on the delivering thread, with a mutex guarding each remote
// track's lists.
class FakeRemoteTrack final : public RoomRemoteTrack {
public:
    FakeRemoteTrack(std::string sid, RoomTrackKind kind) : sid_(std::move(sid)), kind_(kind) {}
    std::string sid() const override { return sid_; }
    RoomTrackKind kind() const override { return kind_; }
    void addAudioRenderer(std::shared_ptr<RoomAudioRenderer> renderer) override
    {
        std::lock_guard lock(mutex_);
        renderers_.push_back(std::move(renderer));
    }
    void removeAudioRenderer(const std::shared_ptr<RoomAudioRenderer>& renderer) override
    {
        std::lock_guard lock(mutex_);
        // Removes every entry for this renderer; one that was not added changes nothing.
        renderers_.erase(std::remove(renderers_.begin(), renderers_.end(), renderer), renderers_.end());
    }
    void setFrameHandler(std::function<void(const RoomVideoFrame&)> handler) override
    {
        std::lock_guard lock(mutex_);
        frameHandler_ = std::move(handler);
    }
    /// Delivers PCM to the renderers, as the client's audio thread would.
    void deliver(const PCMBuffer& buffer)
    {
        // The renderers are called from a copy, with the mutex released: one that removes itself
        // inside receive() would otherwise lock the same mutex twice. A renderer removed meanwhile
        // may still get this buffer, and the copy keeps it alive until then.
        std::vector<std::shared_ptr<RoomAudioRenderer>> renderers;
        {
            std::lock_guard lock(mutex_);
            renderers = renderers_;
        }
        for (auto& r : renderers) r->receive(buffer);
    }
    void deliverFrame(const RoomVideoFrame& frame)
    {
        // Copied out for the same reason as the renderers, so a handler can replace or clear
        // itself while it runs.
        std::function<void(const RoomVideoFrame&)> handler;
        {
            std::lock_guard lock(mutex_);
            handler = frameHandler_;
        }
        if (handler) handler(frame);
    }
    std::size_t rendererCount() const
    {
        std::lock_guard lock(mutex_);
        return renderers_.size();
    }
    bool hasFrameHandler() const
    {
        std::lock_guard lock(mutex_);
        return bool(frameHandler_);
    }

private:
    std::string sid_;
    RoomTrackKind kind_;
    // Mutable so that the const counting methods can lock it.
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<RoomAudioRenderer>> renderers_;
    std::function<void(const RoomVideoFrame&)> frameHandler_;
};

// Publications refer to the room and the room creates publications, so one of the two has to be
// declared ahead.
class FakeRoomClient;

// A remote publication whose track exists only while it is subscribed. The room, as a friend, sets
// and clears the track. It must be owned by a shared_ptr, because setSubscribed() passes a shared
// pointer to itself on to the room.
class FakePublication final : public RoomRemotePublication, public std::enable_shared_from_this<FakePublication> {
public:
    FakePublication(FakeRoomClient& room, std::string sid, RoomTrackSource source, RoomTrackKind kind)
        : room_(room), sid_(std::move(sid)), source_(source), kind_(kind)
    {
    }
    std::string sid() const override { return sid_; }
    RoomTrackSource source() const override { return source_; }
    RoomTrackKind kind() const override { return kind_; }
    // Null before the first subscription and after an unsubscription.
    std::shared_ptr<RoomRemoteTrack> track() const override { return track_; }
    std::shared_ptr<FakeRemoteTrack> fakeTrack() const { return track_; }
    void setSubscribed(bool subscribed, std::function<void(Result<void>)> done) override;

    // The last accepted request; a refused one leaves it as it was.
    bool subscribed = false;
    // Refused requests are recorded too.
    std::vector<bool> requests; // every setSubscribed() call
    // Filled in by FakeRoomClient::publish(), so that later track events can name the participant.
    std::shared_ptr<RoomRemoteParticipant> participant;
    // Counts the tracks made for this publication, so each gets its own sid: the second track of
    // "TR_1" is "TR_1-2".
    int trackGeneration = 0;

private:
    // A plain reference: the room has to be alive whenever setSubscribed() is called.
    FakeRoomClient& room_;
    std::string sid_;
    RoomTrackSource source_;
    RoomTrackKind kind_;
    std::shared_ptr<FakeRemoteTrack> track_;
    friend class FakeRoomClient;
};

class FakeParticipant final : public RoomRemoteParticipant {
public:
    explicit FakeParticipant(std::string identity) : identity_(std::move(identity)) {}
    std::string identity() const override { return identity_; }
    std::vector<std::shared_ptr<RoomRemotePublication>> publications() const override
    {
        // Builds a new vector of base pointers, so the caller's list does not change when the room
        // publishes more.
        return {publications_.begin(), publications_.end()};
    }
    // Public because the room appends to it when the test publishes.
    std::vector<std::shared_ptr<FakePublication>> publications_;

private:
    std::string identity_;
};

class FakeLocalPublication final : public RoomLocalPublication {
public:
    explicit FakeLocalPublication(std::string sid) : sid_(std::move(sid)) {}
    std::string sid() const override { return sid_; }

private:
    std::string sid_;
};

// A local video track that counts the frames captured and drops their content. The count is
// atomic, so a test can read it while another thread captures.
class FakeLocalVideoTrack final : public RoomLocalVideoTrack {
public:
    FakeLocalVideoTrack(std::string name, int width, int height, double fps)
        : name_(std::move(name)), width(width), height(height), fps(fps)
    {
    }
    std::string name() const override { return name_; }
    void captureFrame(const RoomVideoFrame&) override { ++frames; }
    std::string name_;
    int width, height;
    double fps;
    std::atomic<int> frames{0};
};

// The room itself, in three parts: script fields that a test sets before the call they affect,
// records that it reads afterwards, and methods that act as the remote side. Apart from the atomic
// counters nothing here is locked, so calls must not overlap on different threads.
class FakeRoomClient final : public RoomClient, public std::enable_shared_from_this<FakeRoomClient> {
public:
    // Script
    bool connectSucceeds = true;
    bool holdConnect = false; // the test completes the connection with finishConnect()
    // Returned by configureAudio(), which still records the settings it was given.
    std::optional<Error> audioFailure;
    // Applies to audio and video alike. It is read when the completion is posted, so for held
    // video that is in finishVideoPublishes(), not when the publication was asked for.
    std::optional<Error> publishFailure;
    // Refuses unsubscribing as well as subscribing.
    bool subscribeFails = false;
    bool holdVideoPublish = false; // the test completes video publications with finishVideoPublishes()

    // Record
    std::vector<RoomAudioSettings> audioSettings;
    std::string url, token;
    std::optional<RoomConnectOptions> options;
    int connects = 0, disconnects = 0;
    std::vector<RoomAudioPublishOptions> audioPublications;
    std::vector<std::pair<std::string, RoomVideoPublishOptions>> videoPublications;
    int unpublished = 0;
    std::vector<std::shared_ptr<FakeLocalVideoTrack>> videoTracks;
    // Atomic, so the test can read the totals while another thread pushes audio.
    std::atomic<std::int64_t> appAudioFrames{0};
    std::atomic<int> appAudioBlocks{0};
    std::atomic<int> silentBlocks{0};

    Result<void> configureAudio(const RoomAudioSettings& settings) override
    {
        audioSettings.push_back(settings);
        if (audioFailure) return *audioFailure;
        return {};
    }
    // Held weakly: the room does not keep its delegate alive.
    void setDelegate(std::weak_ptr<RoomDelegate> delegate) override { delegate_ = std::move(delegate); }
    bool hasDelegate() const { return !delegate_.expired(); }

    void connect(const std::string& u, const std::string& t, const RoomConnectOptions& o,
                 std::function<void(Result<void>)> done) override
    {
        ++connects;
        url = u;
        token = t;
        options = o;
        // There is room for one waiting completion; a further connect() while one is held replaces
        // it.
        pendingConnect_ = std::move(done);
        if (!holdConnect) finishConnect(connectSucceeds);
    }
    // Takes its outcome from `ok`, so a test that holds the connection decides here and
    // `connectSucceeds` is not consulted. isConnected() changes at once, ahead of the completion.
    // With no connection waiting, nothing changes.
    void finishConnect(bool ok)
    {
        auto done = std::move(pendingConnect_);
        // A moved-from function has an unspecified state; clearing it ensures that a second
        // finishConnect() finds nothing to complete.
        pendingConnect_ = nullptr;
        if (!done) return;
        connected_ = ok;
        MainQueue::post([done, ok] {
            if (ok) done({});
            else done(Error{"FakeRoom", 1, "refused"});
        });
    }
    // Reports through `done` alone; the delegate's disconnected event comes from lose().
    void disconnect(std::function<void()> done) override
    {
        ++disconnects;
        connected_ = false;
        MainQueue::post(std::move(done));
    }
    bool isConnected() const override { return connected_; }
    std::vector<std::shared_ptr<RoomRemoteParticipant>> remoteParticipants() const override
    {
        return {participants_.begin(), participants_.end()};
    }

    void publishAudio(const RoomAudioPublishOptions& o,
                      std::function<void(Result<std::shared_ptr<RoomLocalPublication>>)> done) override
    {
        // Recorded when asked for, so the list also holds publications that then fail.
        audioPublications.push_back(o);
        post(std::move(done), "TR_mic");
    }
    std::shared_ptr<RoomLocalVideoTrack> makeVideoTrack(const std::string& name, RoomTrackSource, int width,
                                                        int height, double fps) override
    {
        // The source is not recorded. The room keeps a reference to the track, so the test can
        // still read its frame count after the code under test has dropped it.
        auto track = std::make_shared<FakeLocalVideoTrack>(name, width, height, fps);
        videoTracks.push_back(track);
        return track;
    }
    void publishVideo(std::shared_ptr<RoomLocalVideoTrack> track, const RoomVideoPublishOptions& o,
                      std::function<void(Result<std::shared_ptr<RoomLocalPublication>>)> done) override
    {
        // Recorded even while held, so a test can wait for the request and then choose when it
        // completes.
        videoPublications.emplace_back(track->name(), o);
        if (holdVideoPublish) heldVideoPublishes_.push_back(std::move(done));
        else post(std::move(done), "TR_cam");
    }
    /// Completes the held video publications, in the order they were asked for.
    void finishVideoPublishes()
    {
        // The list is taken out and emptied first, so each held completion is posted once, and
        // later requests wait for the next call.
        auto held = std::move(heldVideoPublishes_);
        heldVideoPublishes_.clear();
        for (auto& done : held) post(std::move(done), "TR_cam");
    }
    // Succeeds whatever publication it is given; just the count is kept.
    void unpublish(std::shared_ptr<RoomLocalPublication>, std::function<void(Result<void>)> done) override
    {
        ++unpublished;
        MainQueue::post([done] { done({}); });
    }
    void pushAppAudio(const std::int16_t* samples, int frames) override
    {
        appAudioFrames += frames;
        ++appAudioBlocks;
        // A block counts as silent when all of its first `frames` values are zero: 480 zeros raise
        // both block counters, while a single nonzero value raises `appAudioBlocks` alone. An
        // empty block also counts as silent, since all_of is true for an empty range.
        if (std::all_of(samples, samples + frames, [](std::int16_t s) { return s == 0; })) ++silentBlocks;
    }

    // Remote side
    std::shared_ptr<FakeParticipant> addParticipant(const std::string& identity)
    {
        // Sends no event: the participant shows up in remoteParticipants() at once, and the
        // delegate first hears of it when it publishes.
        auto p = std::make_shared<FakeParticipant>(identity);
        participants_.push_back(p);
        return p;
    }
    /// A new publication of `participant`, announced to the delegate.
    std::shared_ptr<FakePublication> publish(const std::shared_ptr<FakeParticipant>& participant, RoomTrackSource source,
                                             RoomTrackKind kind)
    {
        // Sids count up across the whole room, from "TR_1". The publication starts unsubscribed
        // and without a track.
        auto pub = std::make_shared<FakePublication>(*this, "TR_" + std::to_string(++nextSid_), source, kind);
        pub->participant = participant;
        participant->publications_.push_back(pub);
        // The captured shared pointers keep both objects alive until the queued event has run.
        event([participant, pub](RoomDelegate& d) { d.trackPublished(participant, pub); });
        return pub;
    }
    /// The server replaces a subscribed track (unsubscribed, then subscribed anew).
    void replaceTrack(const std::shared_ptr<FakePublication>& pub)
    {
        // The track changes now but the events wait in the queue, so a delegate handling
        // trackUnsubscribed may already find the new track in the publication. The `subscribed`
        // flag stays as it was.
        pub->track_.reset();
        auto participant = pub->participant;
        event([participant, pub](RoomDelegate& d) { d.trackUnsubscribed(participant, pub); });
        pub->track_ = std::make_shared<FakeRemoteTrack>(pub->sid() + "-" + std::to_string(++pub->trackGeneration),
                                                        pub->kind());
        event([participant, pub](RoomDelegate& d) { d.trackSubscribed(participant, pub); });
    }
    /// The room is lost.
    void lose()
    {
        // Cleared before the event is posted, so the delegate sees isConnected() false when it is
        // told.
        connected_ = false;
        event([](RoomDelegate& d) { d.disconnected(Error{"FakeRoom", 2, "lost"}); });
    }
    // Posts one delegate call. The delegate is the one set at this moment, not at delivery, and
    // the event is dropped if it has gone by then; lock() keeps it alive during the call.
    void event(std::function<void(RoomDelegate&)> deliver)
    {
        auto weak = delegate_;
        MainQueue::post([weak, deliver] {
            if (auto d = weak.lock()) deliver(*d);
        });
    }
    // Carries out FakePublication::setSubscribed(). A refusal changes neither the track nor the
    // flag and sends no event, just the error. An accepted request posts the track event ahead of
    // its completion.
    void subscribeChanged(const std::shared_ptr<FakePublication>& pub, bool subscribed, std::function<void(Result<void>)> done)
    {
        pub->requests.push_back(subscribed);
        if (subscribeFails) {
            MainQueue::post([done] { done(Error{"FakeRoom", 3, "subscription refused"}); });
            return;
        }
        pub->subscribed = subscribed;
        auto participant = pub->participant;
        if (subscribed) {
            // Made anew on each accepted subscription, even a repeated one, so renderers added to
            // an earlier track do not carry over.
            pub->track_ = std::make_shared<FakeRemoteTrack>(pub->sid() + "-" + std::to_string(++pub->trackGeneration),
                                                            pub->kind());
            event([participant, pub](RoomDelegate& d) { d.trackSubscribed(participant, pub); });
        } else {
            // Drops the publication's own reference; whoever still holds the track can go on using
            // it.
            pub->track_.reset();
            event([participant, pub](RoomDelegate& d) { d.trackUnsubscribed(participant, pub); });
        }
        MainQueue::post([done] { done({}); });
    }

private:
    void post(std::function<void(Result<std::shared_ptr<RoomLocalPublication>>)> done, const std::string& sid)
    {
        // Copied now, so a test that changes `publishFailure` afterwards does not alter a
        // completion already queued.
        auto failure = publishFailure;
        MainQueue::post([done, sid, failure] {
            // The fake is converted to a pointer to its base first, as that is the type the result
            // holds.
            if (failure) done(*failure);
            else done(std::shared_ptr<RoomLocalPublication>(std::make_shared<FakeLocalPublication>(sid)));
        });
    }

    bool connected_ = false;
    std::function<void(Result<void>)> pendingConnect_;
    // Filled while `holdVideoPublish` is set, and kept in the order of the requests.
    std::vector<std::function<void(Result<std::shared_ptr<RoomLocalPublication>>)>> heldVideoPublishes_;
    std::weak_ptr<RoomDelegate> delegate_;
    std::vector<std::shared_ptr<FakeParticipant>> participants_;
    int nextSid_ = 0;
};

// Defined down here because it needs the complete FakeRoomClient, and inline because a header may
// be included by several sources.
inline void FakePublication::setSubscribed(bool subscribed, std::function<void(Result<void>)> done)
{
    room_.subscribeChanged(shared_from_this(), subscribed, std::move(done));
}

} // namespace velmora::test
