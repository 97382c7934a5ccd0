// A capture session: one camera input and one microphone input feeding data outputs and
// preview observers. The stand-in for AVCaptureSession.
//
// While running, the session keeps one stream open per input that has somewhere to go (a
// data output of its media type, or a preview observer for the camera) and reopens a
// camera's stream when the camera's format or frame duration changes, so inputs and
// outputs can be swapped while it runs. Changes made between beginConfiguration() and
// commitConfiguration() take effect together at the commit.
//
// Thread-safe. No call waits for a device or its daemon: a stream is asked for and comes up
// in the background (the provider's), and its status (ready, or failed) comes back on the main
// queue; a failed stream is let go, and the next change asks for it again. Whatever the
// session asked for meanwhile, the streams in force are those of its last state. After
// stopRunning() returns, no stream delivers another buffer (buffers already queued to an
// output's delegate still arrive); closing waits for one delivery under way at most.
#pragma once

#include "Velmora/platform/CaptureAudioDataOutput.h"
#include "Velmora/platform/CaptureDeviceInput.h"
#include "Velmora/platform/CaptureVideoDataOutput.h"

#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace velmora {

class CaptureSession : public std::enable_shared_from_this<CaptureSession> {
public:
    using VideoObserver = std::function<void(const SampleBufferRef&)>;
    /// The status of the stream of a media type: ready, or why it failed.
    using StreamStatusObserver = std::function<void(CaptureMediaType, const Result<void>&)>;

    static std::shared_ptr<CaptureSession> make(std::shared_ptr<CaptureDeviceProvider> provider = CaptureDeviceProvider::shared());
    ~CaptureSession();

    CaptureDeviceProvider& provider() const { return *provider_; }

    void beginConfiguration();
    void commitConfiguration();

    /// One input per media type.
    bool canAddInput(const CaptureDeviceInputRef& input) const;
    void addInput(const CaptureDeviceInputRef& input);
    void removeInput(const CaptureDeviceInputRef& input);
    std::vector<CaptureDeviceInputRef> inputs() const;

    /// An output can be on one session at a time, and once on each.
    bool canAddOutput(const CaptureOutputRef& output) const;
    void addOutput(const CaptureOutputRef& output);
    void removeOutput(const CaptureOutputRef& output);
    std::vector<CaptureOutputRef> outputs() const;
    bool containsOutput(const CaptureOutputRef& output) const;

    void startRunning();
    void stopRunning();
    bool isRunning() const;

    /// Preview observers see every camera picture on the stream's thread; they must only
    /// copy or reference it and return. The id removes the observer.
    int addVideoObserver(VideoObserver observer);
    void removeVideoObserver(int id);

    /// Told on the main queue how each stream the session opened fared (only streams still
    /// in force are reported). Empty: none.
    void setStreamStatusObserver(StreamStatusObserver observer);

private:
    struct Routing;
    struct StreamKey {
        CaptureDeviceRef device;
        std::optional<CaptureDeviceFormat> format;
        MediaTime frameDuration;
        bool operator==(const StreamKey& o) const
        {
            return device == o.device && format == o.format && frameDuration == o.frameDuration &&
                   frameDuration.isValid() == o.frameDuration.isValid();
        }
    };

    explicit CaptureSession(std::shared_ptr<CaptureDeviceProvider> provider);
    void applyLocked(std::unique_lock<std::mutex>& lock);
    void reconcile();
    void publishRoutingLocked();
    void deliverVideo(const SampleBufferRef& buffer);
    void deliverAudio(const SampleBufferRef& buffer);
    void watchStatus(CaptureStream& stream, CaptureMediaType type, std::uint64_t number);
    void streamStatus(CaptureMediaType type, std::uint64_t number, const Result<void>& status);
    CaptureDeviceInputRef inputLocked(CaptureMediaType type) const;

    std::shared_ptr<CaptureDeviceProvider> provider_;
    // Serialises reconcile(): streams are opened and closed outside mutex_, because closing
    // waits for stream threads that may be delivering (and so taking mutex_).
    std::mutex reconcileMutex_;
    // Guards every member below.
    mutable std::mutex mutex_;
    int configurationDepth_ = 0;
    bool running_ = false;
    std::vector<CaptureDeviceInputRef> inputs_;
    std::vector<CaptureOutputRef> outputs_;
    std::map<int, VideoObserver> observers_;
    int nextObserver_ = 1;
    std::shared_ptr<const Routing> routing_;
    std::unique_ptr<CaptureStream> videoStream_;
    std::optional<StreamKey> videoKey_;
    std::unique_ptr<CaptureStream> audioStream_;
    CaptureDeviceRef audioDevice_;
    // Numbers the streams opened, so a status that comes late finds whether its stream is
    // still the one in force.
    std::uint64_t streamsOpened_ = 0;
    std::uint64_t videoNumber_ = 0;
    std::uint64_t audioNumber_ = 0;
    StreamStatusObserver statusObserver_;
};

} // namespace velmora
