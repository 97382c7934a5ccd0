/*
 * Implements the app's room client on top of the LiveKit core. Connecting and publishing send a
 * request with an async id, and the reply is passed from the core's thread to the main queue.
 * There connected() stores the room's handles and participants and subscribes to room events,
 * which roomEvent() uses to keep participants, publications and tracks up to date and to tell the
 * delegate. Received media bypasses the main queue: a Track opens a stream once it has a listener
 * and delivers frames on the core's thread. Room state belongs to the main thread, while stream
 * listeners and the outgoing audio source have mutexes.
 */
#include "Velmora/platform/livekit/LiveKitRoomClient.h"

#include "Velmora/platform/livekit/LiveKitCore.h"
#include "base/Log.h"
#include "base/MainQueue.h"

#include "ffi.pb.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>

namespace velmora {

namespace {

namespace pb = livekit::proto;

// A source the app has no value for becomes unknown instead of an error.
RoomTrackSource sourceOf(pb::TrackSource source)
{
    switch (source) {
    case pb::SOURCE_CAMERA: return RoomTrackSource::camera;
    case pb::SOURCE_MICROPHONE: return RoomTrackSource::microphone;
    case pb::SOURCE_SCREENSHARE: return RoomTrackSource::screenShare;
    case pb::SOURCE_SCREENSHARE_AUDIO: return RoomTrackSource::screenShareAudio;
    default: return RoomTrackSource::unknown;
    }
}

// Whatever is not video counts as audio, an unknown kind included.
RoomTrackKind kindOf(pb::TrackKind kind) { return kind == pb::KIND_VIDEO ? RoomTrackKind::video : RoomTrackKind::audio; }

// Code 1 stands for a request that failed; roomEvent() uses 2 for a lost room.
Error coreError(const std::string& text) { return {"LiveKit", 1, text}; }

class Track;

// A remote track: opens an audio or video stream on the core when someone listens.
class Track final : public RoomRemoteTrack, public std::enable_shared_from_this<Track> {
public:
    // Takes over the track handle, which the destructor drops. The object must be held by a
    // shared_ptr, because openStream() relies on weak_from_this().
    Track(LiveKitCore& core, std::uint64_t handle, std::string sid, RoomTrackKind kind)
        : core_(core), handle_(handle), sid_(std::move(sid)), kind_(kind)
    {
    }
    ~Track() override
    {
        // The stream was opened on this track's handle, so it is closed before that handle is
        // dropped.
        closeStream();
        core_.dropHandle(handle_);
    }
    std::string sid() const override { return sid_; }
    RoomTrackKind kind() const override { return kind_; }

    void addAudioRenderer(std::shared_ptr<RoomAudioRenderer> renderer) override
    {
        std::lock_guard lock(mutex_);
        renderers_.push_back(std::move(renderer));
        // The first renderer opens the stream and later ones share it. If opening fails, stream_
        // stays 0 and the next renderer tries again.
        if (!stream_) openStream();
    }
    void removeAudioRenderer(const std::shared_ptr<RoomAudioRenderer>& renderer) override
    {
        // Only the list shrinks. The stream stays open until the track is destroyed, so a renderer
        // added later needs no new one.
        std::lock_guard lock(mutex_);
        renderers_.erase(std::remove(renderers_.begin(), renderers_.end(), renderer), renderers_.end());
    }
    void setFrameHandler(std::function<void(const RoomVideoFrame&)> handler) override
    {
        std::lock_guard lock(mutex_);
        // An empty handler stops delivery but leaves an open stream as it is; only a real handler
        // opens one.
        frameHandler_ = std::move(handler);
        if (frameHandler_ && !stream_) openStream();
    }

private:
    // Under mutex_.
    void openStream()
    {
        // The track's own kind picks the type of stream, not the method through which the listener
        // came.
        pb::FfiRequest request;
        pb::FfiResponse response;
        if (kind_ == RoomTrackKind::audio) {
            auto* r = request.mutable_new_audio_stream();
            r->set_track_handle(handle_);
            r->set_type(pb::AUDIO_STREAM_NATIVE);
            // The core is asked for 48 kHz mono, yet streamEvent() takes rate and channel count
            // from each frame's own info.
            r->set_sample_rate(48000);
            r->set_num_channels(1);
            if (!core_.request(request, response) || !response.has_new_audio_stream()) return;
            stream_ = response.new_audio_stream().stream().handle().id();
        } else {
            auto* r = request.mutable_new_video_stream();
            r->set_track_handle(handle_);
            r->set_type(pb::VIDEO_STREAM_NATIVE);
            r->set_format(pb::I420);
            // With normalised strides the rows carry no padding, which lets streamEvent() copy the
            // picture as one block.
            r->set_normalize_stride(true);
            if (!core_.request(request, response) || !response.has_new_video_stream()) return;
            stream_ = response.new_video_stream().stream().handle().id();
        }
        // The core keeps this handler until closeStream() removes it. A strong pointer would keep
        // the track alive through its own handler, so the destructor that calls closeStream()
        // would never run.
        std::weak_ptr<Track> weak = weak_from_this();
        core_.addHandler(stream_, [weak](const pb::FfiEvent& event) {
            if (auto self = weak.lock()) self->streamEvent(event);
        });
    }
    void closeStream()
    {
        std::uint64_t stream = 0;
        {
            std::lock_guard lock(mutex_);
            // The id is taken under the lock, but the lock is released before removeHandler().
            // That call waits for a running streamEvent(), which takes mutex_ itself, so holding
            // it there would deadlock.
            stream = std::exchange(stream_, 0);
        }
        if (!stream) return;
        core_.removeHandler(stream);
        // Dropped only after removeHandler() has returned, when no handler call for this stream is
        // still running.
        core_.dropHandle(stream);
    }
    void streamEvent(const pb::FfiEvent& event)
    {
        if (event.has_audio_stream_event() && event.audio_stream_event().has_frame_received()) {
            const auto& frame = event.audio_stream_event().frame_received().frame();
            const auto& info = frame.info();
            PCMBuffer pcm;
            pcm.format = {SampleFormat::s16, true, int(info.num_channels()), double(info.sample_rate())};
            pcm.frameCount = info.samples_per_channel();
            // Two bytes for each 16-bit sample: 480 samples per channel in mono make 960 bytes,
            // which is 10 ms at 48 kHz.
            const std::size_t bytes = std::size_t(info.samples_per_channel()) * info.num_channels() * 2;
            pcm.data.resize(bytes);
            if (info.data_ptr()) std::memcpy(pcm.data.data(), reinterpret_cast<const void*>(info.data_ptr()), bytes);
            // The data pointer refers to memory kept by this handle, so the samples are copied
            // first. Each frame brings its own handle, and without this drop its buffer would stay
            // allocated.
            core_.dropHandle(frame.handle().id());
            std::vector<std::shared_ptr<RoomAudioRenderer>> renderers;
            {
                std::lock_guard lock(mutex_);
                // The renderers are called from a copy of the list with mutex_ free, so a renderer
                // may add or remove renderers from inside receive(). One removed at that moment
                // can still get this buffer.
                renderers = renderers_;
            }
            for (auto& r : renderers) r->receive(pcm);
        } else if (event.has_video_stream_event() && event.video_stream_event().has_frame_received()) {
            const auto& received = event.video_stream_event().frame_received();
            const auto& info = received.buffer().info();
            RoomVideoFrame frame;
            frame.width = int(info.width());
            frame.height = int(info.height());
            frame.timestampMicros = received.timestamp_us();
            // I420 has a full luma plane and two chroma planes of a quarter its size: 640 x 360
            // gives 230,400 * 3 / 2 = 345,600 bytes. The cast comes first so that the product is
            // not computed in int.
            const std::size_t bytes = std::size_t(frame.width) * frame.height * 3 / 2;
            // A frame without data still reaches the handler, with its dimensions and an empty
            // i420.
            if (info.data_ptr() && bytes) {
                frame.i420.resize(bytes);
                std::memcpy(frame.i420.data(), reinterpret_cast<const void*>(info.data_ptr()), bytes);
            }
            core_.dropHandle(received.buffer().handle().id());
            std::function<void(const RoomVideoFrame&)> handler;
            {
                std::lock_guard lock(mutex_);
                // Copied for the same reason as the renderers: the handler may call
                // setFrameHandler() without meeting a lock held here.
                handler = frameHandler_;
            }
            if (handler) handler(frame);
        }
    }

    LiveKitCore& core_;
    const std::uint64_t handle_;
    const std::string sid_;
    const RoomTrackKind kind_;
    std::mutex mutex_; // guards the three below
    std::vector<std::shared_ptr<RoomAudioRenderer>> renderers_;
    std::function<void(const RoomVideoFrame&)> frameHandler_;
    // 0 means that no stream is open.
    std::uint64_t stream_ = 0;
};

// A remote participant's publication. Its facts are copied once at creation; only track_ changes,
// set when roomEvent() handles a subscription and cleared when it handles the end of one.
class Publication final : public RoomRemotePublication {
public:
    Publication(LiveKitCore& core, const pb::OwnedTrackPublication& owned)
        : core_(core), handle_(owned.handle().id()), sid_(owned.info().sid()),
          source_(sourceOf(owned.info().source())), kind_(kindOf(owned.info().kind()))
    {
    }
    ~Publication() override { core_.dropHandle(handle_); }
    std::string sid() const override { return sid_; }
    RoomTrackSource source() const override { return source_; }
    RoomTrackKind kind() const override { return kind_; }
    std::shared_ptr<RoomRemoteTrack> track() const override { return track_; }
    void setSubscribed(bool subscribed, std::function<void(Result<void>)> done) override
    {
        // This request carries no async id, so the immediate response alone decides the result.
        // Success means that the core took the request; the track itself comes later, with a
        // kTrackSubscribed event.
        pb::FfiRequest request;
        auto* r = request.mutable_set_subscribed();
        r->set_subscribe(subscribed);
        r->set_publication_handle(handle_);
        pb::FfiResponse response;
        std::string error;
        const bool ok = core_.request(request, response, &error) && response.has_set_subscribed();
        MainQueue::post([done = std::move(done), ok, error] {
            if (ok) done({});
            else done(coreError(error));
        });
    }

    std::shared_ptr<Track> track_; // main thread

private:
    LiveKitCore& core_;
    const std::uint64_t handle_;
    const std::string sid_;
    const RoomTrackSource source_;
    const RoomTrackKind kind_;
};

// Owns the participant's handle and the list of its publications. The client keeps it in a map
// under its identity.
class Participant final : public RoomRemoteParticipant {
public:
    Participant(LiveKitCore& core, const pb::OwnedParticipant& owned)
        : core_(core), handle_(owned.handle().id()), identity_(owned.info().identity())
    {
    }
    ~Participant() override { core_.dropHandle(handle_); }
    std::string identity() const override { return identity_; }
    std::vector<std::shared_ptr<RoomRemotePublication>> publications() const override
    {
        // Returns a new list of interface pointers, so later room events do not change what the
        // caller is iterating over.
        return {publications_.begin(), publications_.end()};
    }
    std::shared_ptr<Publication> find(const std::string& sid) const
    {
        // A linear search; an unknown sid gives null, which roomEvent() must check before use.
        for (const auto& p : publications_)
            if (p->sid() == sid) return p;
        return nullptr;
    }
    std::vector<std::shared_ptr<Publication>> publications_; // main thread

private:
    LiveKitCore& core_;
    const std::uint64_t handle_;
    const std::string identity_;
};

// What a successful publish hands to the app. unpublish() needs only its sid, and the handle is
// dropped with the object.
class LocalPublication final : public RoomLocalPublication {
public:
    LocalPublication(LiveKitCore& core, const pb::OwnedTrackPublication& owned)
        : core_(core), handle_(owned.handle().id()), sid_(owned.info().sid())
    {
    }
    ~LocalPublication() override { core_.dropHandle(handle_); }
    std::string sid() const override { return sid_; }

private:
    LiveKitCore& core_;
    const std::uint64_t handle_;
    const std::string sid_;
};

// Owns two core handles: the source that captureFrame() pushes pictures into, and the track built
// on that source, which is what publishVideo() publishes.
class LocalVideoTrack final : public RoomLocalVideoTrack {
public:
    LocalVideoTrack(LiveKitCore& core, std::string name, std::uint64_t source, std::uint64_t track)
        : core_(core), name_(std::move(name)), source_(source), track_(track)
    {
    }
    ~LocalVideoTrack() override
    {
        // Released in the reverse order of creation: the track first, then the source that feeds
        // it.
        core_.dropHandle(track_);
        core_.dropHandle(source_);
    }
    std::string name() const override { return name_; }
    void captureFrame(const RoomVideoFrame& frame) override
    {
        // Checked before the casts below, which would turn a negative size into a huge unsigned
        // one.
        if (frame.width <= 0 || frame.height <= 0) return;
        const std::size_t luma = std::size_t(frame.width) * frame.height;
        // Rounded up, so that an odd last column or row keeps its chroma: 5 x 3 has 15 luma bytes
        // and chroma planes of 3 x 2 = 6 bytes.
        const std::uint32_t chromaWidth = std::uint32_t(frame.width + 1) / 2;
        const std::uint32_t chromaHeight = std::uint32_t(frame.height + 1) / 2;
        // The core copies exactly these sizes into its own planes, and stops (a panic) on any
        // other: each chroma plane is chromaWidth x chromaHeight.
        const std::uint32_t chroma = chromaWidth * chromaHeight;
        // For 5 x 3 this asks for 15 + 2 * 6 = 27 bytes. A shorter buffer is skipped, because the
        // core gets bare addresses and would read past its end.
        if (frame.i420.size() < luma + 2 * std::size_t(chroma)) return;
        pb::FfiRequest request;
        auto* r = request.mutable_capture_video_frame();
        r->set_source_handle(source_);
        r->set_timestamp_us(frame.timestampMicros);
        r->set_rotation(pb::VIDEO_ROTATION_0);
        auto* info = r->mutable_buffer();
        info->set_type(pb::I420);
        info->set_width(std::uint32_t(frame.width));
        info->set_height(std::uint32_t(frame.height));
        const auto base = reinterpret_cast<std::uint64_t>(frame.i420.data());
        info->set_data_ptr(base);
        info->set_stride(std::uint32_t(frame.width));
        // Describes one plane inside the single block of the frame. For 5 x 3 the three calls give
        // offsets 0, 15 and 21 with strides 5, 3 and 3.
        auto add = [&](std::uint64_t offset, std::uint32_t stride, std::uint32_t size) {
            auto* c = info->add_components();
            c->set_data_ptr(base + offset);
            c->set_stride(stride);
            c->set_size(size);
        };
        add(0, std::uint32_t(frame.width), std::uint32_t(luma));
        add(luma, chromaWidth, chroma);
        add(luma + chroma, chromaWidth, chroma);
        // The core copies the picture before it answers.
        pb::FfiResponse response;
        // The result is not looked at: a frame the core refuses is lost, and the next one is a
        // request of its own.
        core_.request(request, response);
    }
    std::uint64_t track() const { return track_; }

private:
    LiveKitCore& core_;
    const std::string name_;
    const std::uint64_t source_;
    const std::uint64_t track_;
};

// Must be held by a shared_ptr, because its callbacks take weak_from_this(). They hold it weakly
// so that a pending reply or a queued room event does not prolong its life.
class LiveKitRoomClient final : public RoomClient, public std::enable_shared_from_this<LiveKitRoomClient> {
public:
    explicit LiveKitRoomClient(LiveKitCore& core) : core_(core) {}
    ~LiveKitRoomClient() override
    {
        if (room_) {
            // Comes first, so that no room event handler is running or can start while the room is
            // taken down.
            core_.removeHandler(room_);
            // After disconnect() or a lost room this is already false, so the core is not asked to
            // disconnect again and only the handle is dropped.
            if (connected_) {
                pb::FfiRequest request;
                request.mutable_disconnect()->set_room_handle(room_);
                pb::FfiResponse response;
                core_.request(request, response);
            }
            core_.dropHandle(room_);
        }
        std::lock_guard lock(audioMutex_);
        if (audioSource_) core_.dropHandle(audioSource_);
    }

    Result<void> configureAudio(const RoomAudioSettings& settings) override
    {
        // The core has no device audio of its own to switch: its tracks are fed and read by
        // this process. Only the form this app relies on is accepted.
        if (settings.voiceProcessingAllowed || !settings.manualRendering)
            return coreError("The room client plays and records no device itself.");
        return {};
    }
    void setDelegate(std::weak_ptr<RoomDelegate> delegate) override { delegate_ = std::move(delegate); }

    void connect(const std::string& url, const std::string& token, const RoomConnectOptions& options,
                 std::function<void(Result<void>)> done) override
    {
        pb::FfiRequest request;
        auto* r = request.mutable_connect();
        r->set_url(url);
        r->set_token(token);
        auto* o = r->mutable_options();
        o->set_auto_subscribe(options.autoSubscribe);
        o->set_adaptive_stream(false);
        o->set_dynacast(false);
        // The option is in seconds and the core wants milliseconds: 2.5 becomes 2500.
        o->set_connect_timeout_ms(std::uint64_t(options.socketConnectTimeout * 1000.0));
        // One peer connection to publish and one to subscribe, the service's classic
        // signalling, as the protocol version the app asks for (16) has it.
        o->set_single_peer_connection(false);
        o->mutable_rtc_config()->set_ice_transport_type(pb::TRANSPORT_ALL);
        const auto id = core_.nextAsyncID();
        r->set_request_async_id(id);
        std::weak_ptr<LiveKitRoomClient> weak = weak_from_this();
        // Registered before the request is sent, so the reply finds its handler however soon it
        // comes. The other asynchronous requests here keep the same order.
        core_.expect(id, [weak, done](const pb::FfiEvent& event) {
            auto self = weak.lock();
            if (!self) return;
            self->connected(event.connect(), done);
        });
        pb::FfiResponse response;
        std::string error;
        if (!core_.request(request, response, &error) || !response.has_connect())
            MainQueue::post([done, error] { done(coreError(error)); });
    }

    void disconnect(std::function<void()> done) override
    {
        // Cleared before anything is sent: roomEvent() reports a lost room only while this is
        // true, so a disconnect the app asked for does not reach the delegate as a loss.
        connected_ = false;
        // Without a room there is nothing to close, but done is still called.
        if (!room_) {
            MainQueue::post(std::move(done));
            return;
        }
        pb::FfiRequest request;
        auto* r = request.mutable_disconnect();
        r->set_room_handle(room_);
        r->set_reason(pb::CLIENT_INITIATED);
        const auto id = core_.nextAsyncID();
        r->set_request_async_id(id);
        // The event's content is ignored, because done takes no result: the caller learns only
        // that the attempt is over.
        core_.expect(id, [done](const pb::FfiEvent&) { MainQueue::post(done); });
        pb::FfiResponse response;
        if (!core_.request(request, response) || !response.has_disconnect()) MainQueue::post(std::move(done));
    }
    bool isConnected() const override { return connected_; }
    std::vector<std::shared_ptr<RoomRemoteParticipant>> remoteParticipants() const override
    {
        std::vector<std::shared_ptr<RoomRemoteParticipant>> out;
        // The map is sorted by identity, so the list comes out in that order and not in the order
        // of joining.
        for (const auto& [identity, p] : participants_) out.push_back(p);
        return out;
    }

    void publishAudio(const RoomAudioPublishOptions& options,
                      std::function<void(Result<std::shared_ptr<RoomLocalPublication>>)> done) override
    {
        pb::FfiRequest sourceRequest;
        auto* s = sourceRequest.mutable_new_audio_source();
        s->set_type(pb::AUDIO_SOURCE_NATIVE);
        auto* processing = s->mutable_options();
        // One option switches echo cancellation, noise suppression and gain control together.
        processing->set_echo_cancellation(options.captureProcessing);
        processing->set_noise_suppression(options.captureProcessing);
        processing->set_auto_gain_control(options.captureProcessing);
        // The same 48 kHz mono that pushAppAudio() states for each block; the two must be changed
        // together.
        s->set_sample_rate(48000);
        s->set_num_channels(1);
        s->set_queue_size_ms(100);
        pb::FfiResponse sourceResponse;
        if (!core_.request(sourceRequest, sourceResponse) || !sourceResponse.has_new_audio_source())
            return fail(std::move(done), "the audio source could not be made");
        const auto source = sourceResponse.new_audio_source().source().handle().id();
        {
            std::lock_guard lock(audioMutex_);
            // A source left from an earlier publish is released and replaced in one step under the
            // lock, so pushAppAudio() picks up either the old id or the new one.
            if (audioSource_) core_.dropHandle(audioSource_);
            audioSource_ = source;
        }
        pb::FfiRequest trackRequest;
        trackRequest.mutable_create_audio_track()->set_name(options.name);
        trackRequest.mutable_create_audio_track()->set_source_handle(source);
        pb::FfiResponse trackResponse;
        // On failure the new source remains in audioSource_, to be dropped by the next
        // publishAudio() or by the destructor.
        if (!core_.request(trackRequest, trackResponse) || !trackResponse.has_create_audio_track())
            return fail(std::move(done), "the audio track could not be made");
        pb::TrackPublishOptions publish;
        publish.mutable_audio_encoding()->set_max_bitrate(std::uint64_t(options.maximumBitrate));
        publish.set_dtx(options.dtx);
        publish.set_red(options.red);
        publish.set_source(pb::SOURCE_MICROPHONE);
        publishTrack(trackResponse.create_audio_track().track().handle().id(), publish, std::move(done));
    }

    std::shared_ptr<RoomLocalVideoTrack> makeVideoTrack(const std::string& name, RoomTrackSource, int width,
                                                        int height, double) override
    {
        // Makes the source and then the track on it, and returns null if either fails. The source
        // kind and the last parameter are not used here; publishVideo() sets the kind and the
        // frame rate when it publishes.
        pb::FfiRequest sourceRequest;
        auto* s = sourceRequest.mutable_new_video_source();
        s->set_type(pb::VIDEO_SOURCE_NATIVE);
        s->mutable_resolution()->set_width(std::uint32_t(width));
        s->mutable_resolution()->set_height(std::uint32_t(height));
        pb::FfiResponse sourceResponse;
        if (!core_.request(sourceRequest, sourceResponse) || !sourceResponse.has_new_video_source()) return nullptr;
        const auto source = sourceResponse.new_video_source().source().handle().id();
        pb::FfiRequest trackRequest;
        trackRequest.mutable_create_video_track()->set_name(name);
        trackRequest.mutable_create_video_track()->set_source_handle(source);
        pb::FfiResponse trackResponse;
        if (!core_.request(trackRequest, trackResponse) || !trackResponse.has_create_video_track()) {
            // No LocalVideoTrack exists yet to own the source, so it has to be released by hand.
            core_.dropHandle(source);
            return nullptr;
        }
        return std::make_shared<LocalVideoTrack>(core_, name, source,
                                                 trackResponse.create_video_track().track().handle().id());
    }

    void publishVideo(std::shared_ptr<RoomLocalVideoTrack> track, const RoomVideoPublishOptions& options,
                      std::function<void(Result<std::shared_ptr<RoomLocalPublication>>)> done) override
    {
        // The core's track handle is not part of the interface, so the concrete type is needed. A
        // null pointer or another implementation's track gives null here and ends in the error.
        auto* local = dynamic_cast<LocalVideoTrack*>(track.get());
        if (!local) return fail(std::move(done), "not a track of this client");
        pb::TrackPublishOptions publish;
        publish.mutable_video_encoding()->set_max_bitrate(std::uint64_t(options.maximumBitrate));
        publish.mutable_video_encoding()->set_max_framerate(options.maximumFramerate);
        publish.set_simulcast(options.simulcast);
        publish.set_source(pb::SOURCE_CAMERA);
        publishTrack(local->track(), publish, std::move(done));
    }

    void unpublish(std::shared_ptr<RoomLocalPublication> publication, std::function<void(Result<void>)> done) override
    {
        // local_ is 0 until a connection has succeeded, and without it the core cannot be told
        // whose track to withdraw.
        if (!publication || !local_) {
            MainQueue::post([done] { done(coreError("not published")); });
            return;
        }
        pb::FfiRequest request;
        auto* r = request.mutable_unpublish_track();
        r->set_local_participant_handle(local_);
        r->set_track_sid(publication->sid());
        r->set_stop_on_unpublish(true);
        const auto id = core_.nextAsyncID();
        r->set_request_async_id(id);
        core_.expect(id, [done](const pb::FfiEvent& event) {
            // The text is copied out because the event does not outlive this callback. An empty
            // text means success, so the string alone carries the outcome to the main thread.
            const auto error = event.unpublish_track().has_error() ? event.unpublish_track().error() : std::string();
            MainQueue::post([done, error] {
                if (error.empty()) done({});
                else done(coreError(error));
            });
        });
        pb::FfiResponse response;
        core_.request(request, response);
    }

    void pushAppAudio(const std::int16_t* samples, int frames) override
    {
        std::uint64_t source = 0;
        {
            std::lock_guard lock(audioMutex_);
            // Only the id is read under the lock, so the copying and the request below do not hold
            // up publishAudio().
            source = audioSource_;
        }
        // Before the first publishAudio() there is no source, and the samples are discarded.
        if (!source || frames <= 0) return;
        // The samples must stay valid until the core has taken them: keep a copy until its
        // callback.
        auto copy = std::make_shared<std::vector<std::int16_t>>(samples, samples + frames);
        pb::FfiRequest request;
        auto* r = request.mutable_capture_audio_frame();
        r->set_source_handle(source);
        auto* info = r->mutable_buffer();
        info->set_data_ptr(reinterpret_cast<std::uint64_t>(copy->data()));
        info->set_num_channels(1);
        info->set_sample_rate(48000);
        info->set_samples_per_channel(std::uint32_t(frames));
        const auto id = core_.nextAsyncID();
        r->set_request_async_id(id);
        // The handler has no work of its own: its capture keeps the samples alive. dispatch()
        // destroys it after the call, and the copy goes with it.
        core_.expect(id, [copy](const pb::FfiEvent&) {});
        pb::FfiResponse response;
        core_.request(request, response);
    }

private:
    template <class Done>
    void fail(Done done, const std::string& text)
    {
        MainQueue::post([done = std::move(done), text] { done(coreError(text)); });
    }

    void publishTrack(std::uint64_t track, const pb::TrackPublishOptions& options,
                      std::function<void(Result<std::shared_ptr<RoomLocalPublication>>)> done)
    {
        // 0 until connected() has stored the local participant on the main thread, so publishing
        // has to wait for the done of connect().
        if (!local_) return fail(std::move(done), "not connected");
        pb::FfiRequest request;
        auto* r = request.mutable_publish_track();
        r->set_local_participant_handle(local_);
        r->set_track_handle(track);
        *r->mutable_options() = options;
        const auto id = core_.nextAsyncID();
        r->set_request_async_id(id);
        // A plain pointer is enough, because the core is never deleted. The client is not
        // captured, so the reply is handled even if the client is gone by then.
        LiveKitCore* core = &core_;
        core_.expect(id, [done, core](const pb::FfiEvent& event) {
            const auto& callback = event.publish_track();
            if (callback.has_publication()) {
                // Wrapped at once, still on the core's thread, so that the handle in the callback
                // has an owner before the task is queued.
                auto publication = std::make_shared<LocalPublication>(*core, callback.publication());
                MainQueue::post([done, publication] { done(std::shared_ptr<RoomLocalPublication>(publication)); });
            } else {
                const std::string error = callback.has_error() ? callback.error() : "publishing failed";
                MainQueue::post([done, error] { done(coreError(error)); });
            }
        });
        pb::FfiResponse response;
        if (!core_.request(request, response) || !response.has_publish_track())
            fail(std::move(done), "publishing failed");
    }

    // On the core's thread: keep what the connection gave and tell the main thread.
    void connected(const pb::ConnectCallback& callback, std::function<void(Result<void>)> done)
    {
        // A reply without a result is a failure, reported with the core's own text if it has one.
        if (!callback.has_result()) {
            const std::string error = callback.has_error() ? callback.error() : "connection failed";
            MainQueue::post([done, error] { done(coreError(error)); });
            return;
        }
        // The callback is valid only during this call, so its result is copied for the task on the
        // main thread.
        auto result = std::make_shared<pb::ConnectCallback::Result>(callback.result());
        std::weak_ptr<LiveKitRoomClient> weak = weak_from_this();
        MainQueue::post([weak, result, done] {
            auto self = weak.lock();
            if (!self) return;
            // The handles and the participant map are written in this task instead of on the
            // core's thread, which is why they need no mutex.
            self->room_ = result->room().handle().id();
            self->local_ = result->local_participant().handle().id();
            // Participants already present come with the reply and are entered without calls to
            // the delegate. After done the app can find them through remoteParticipants().
            for (const auto& entry : result->participants()) {
                auto participant = std::make_shared<Participant>(self->core_, entry.participant());
                for (const auto& publication : entry.publications())
                    participant->publications_.push_back(std::make_shared<Publication>(self->core_, publication));
                self->participants_[participant->identity()] = participant;
            }
            // Must be registered before the ready request below, since dispatch() drops a room
            // event whose handle has no handler.
            self->core_.addHandler(self->room_, [weak](const pb::FfiEvent& event) {
                // Runs on the core's thread, where the event lasts only as long as the call. The
                // copy goes through the main queue, so that roomEvent() has the participant map to
                // itself.
                auto copy = std::make_shared<pb::RoomEvent>(event.room_event());
                MainQueue::post([weak, copy] {
                    if (auto s = weak.lock()) s->roomEvent(*copy);
                });
            });
            pb::FfiRequest ready;
            ready.mutable_ready_for_room_event()->set_room_handle(self->room_);
            pb::FfiResponse response;
            self->core_.request(ready, response);
            // Set once the participants are entered and before done runs, so done finds a
            // connected client with its participants in place.
            self->connected_ = true;
            done({});
        });
    }

    // Main thread.
    void roomEvent(const pb::RoomEvent& event)
    {
        // Null when the delegate is gone or was never set. The lists are kept up to date all the
        // same.
        auto delegate = delegate_.lock();
        switch (event.message_case()) {
        case pb::RoomEvent::kParticipantConnected: {
            auto p = std::make_shared<Participant>(core_, event.participant_connected().info());
            // A participant who comes back under the same identity replaces the earlier entry.
            participants_[p->identity()] = p;
            break;
        }
        case pb::RoomEvent::kParticipantDisconnected:
            // Removes only the client's reference. A participant the app still holds stays valid
            // and drops its handle when released.
            participants_.erase(event.participant_disconnected().participant_identity());
            break;
        case pb::RoomEvent::kTrackPublished: {
            auto it = participants_.find(event.track_published().participant_identity());
            if (it == participants_.end()) break;
            auto publication = std::make_shared<Publication>(core_, event.track_published().publication());
            // Added to the list before the delegate is told, so that the delegate already finds it
            // in publications().
            it->second->publications_.push_back(publication);
            if (delegate) delegate->trackPublished(it->second, publication);
            break;
        }
        case pb::RoomEvent::kTrackUnpublished: {
            auto it = participants_.find(event.track_unpublished().participant_identity());
            if (it == participants_.end()) break;
            auto& list = it->second->publications_;
            const auto sid = event.track_unpublished().publication_sid();
            list.erase(std::remove_if(list.begin(), list.end(), [&](const auto& p) { return p->sid() == sid; }),
                       list.end());
            break;
        }
        case pb::RoomEvent::kTrackSubscribed: {
            const auto& subscribed = event.track_subscribed();
            auto it = participants_.find(subscribed.participant_identity());
            const auto& info = subscribed.track().info();
            // The track is matched to its publication by sid, so the publication must have been
            // entered before, by kTrackPublished or by the connect reply.
            auto publication = it == participants_.end() ? nullptr : it->second->find(info.sid());
            if (!publication) {
                // The event passes ownership of the track's handle. With no publication to hold a
                // Track, it has to be dropped here.
                core_.dropHandle(subscribed.track().handle().id());
                break;
            }
            // The new Track takes over the handle. No media flows to the app yet, because the
            // stream opens only with the first renderer or frame handler.
            publication->track_ = std::make_shared<Track>(core_, subscribed.track().handle().id(), info.sid(),
                                                          kindOf(info.kind()));
            if (delegate) delegate->trackSubscribed(it->second, publication);
            break;
        }
        case pb::RoomEvent::kTrackUnsubscribed: {
            auto it = participants_.find(event.track_unsubscribed().participant_identity());
            auto publication = it == participants_.end() ? nullptr : it->second->find(event.track_unsubscribed().track_sid());
            if (!publication) break;
            // Cleared before the delegate is called, so track() is already null in that call. The
            // Track closes its stream when its last holder lets go.
            publication->track_.reset();
            if (delegate) delegate->trackUnsubscribed(it->second, publication);
            break;
        }
        case pb::RoomEvent::kDisconnected:
        case pb::RoomEvent::kEos:
            // Two kinds of event lead here. Clearing the flag at the first makes a second one pass
            // unreported, as does the end of a room the app itself left through disconnect().
            if (!connected_) break;
            connected_ = false;
            if (delegate) delegate->disconnected(Error{"LiveKit", 2, "The room was lost."});
            break;
        default:
            break;
        }
    }

    LiveKitCore& core_;
    std::weak_ptr<RoomDelegate> delegate_;
    // Atomic, so that isConnected() may be read on one thread while another changes it.
    std::atomic<bool> connected_{false};
    // 0 until a connection succeeds. It keeps its value after disconnect(), and the destructor
    // drops the handle.
    std::uint64_t room_ = 0;  // main thread
    std::uint64_t local_ = 0; // main thread
    std::map<std::string, std::shared_ptr<Participant>> participants_; // main thread
    std::mutex audioMutex_; // guards audioSource_
    std::uint64_t audioSource_ = 0;
};

} // namespace

// Returns null, with the reason in problem, when the core cannot be loaded. The client keeps only
// a reference to the core, which holds because the core lives until the process ends.
std::shared_ptr<RoomClient> makeLiveKitRoomClient(std::string* problem)
{
    auto* core = LiveKitCore::shared(problem);
    if (!core) return nullptr;
    return std::make_shared<LiveKitRoomClient>(*core);
}

} // namespace velmora
