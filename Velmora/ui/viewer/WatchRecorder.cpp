/*
 * Adapts a shared StreamRecorder to the WatchRecorder interface by plain forwarding: of() wraps
 * the recorder in a port, and each call goes straight to the recorder on the caller's own thread,
 * with no lock or cached value in between.
 */
#include "Velmora/ui/viewer/WatchRecorder.h"

#include "Velmora/recording/StreamRecorder.h"

namespace velmora {
namespace {

class StreamRecorderPort final : public WatchRecorder {
public:
    explicit StreamRecorderPort(std::shared_ptr<StreamRecorder> recorder) : recorder_(std::move(recorder)) {}
    bool recordingUI() const override { return recorder_->recordingUI(); }
    std::optional<std::chrono::system_clock::time_point> startedAt() const override { return recorder_->startedAt(); }
    std::optional<std::string> problem() const override { return recorder_->problem(); }
    bool isRecording() const override { return recorder_->isRecording(); }
    std::filesystem::path folder() const override { return recorder_->folder(); }
    void start(const std::string& label) override { recorder_->start(label); }
    void stop() override { recorder_->stop(); }
    void appendVideo(const SampleBufferRef& sample) override { recorder_->appendVideo(sample); }
    void appendAudio(std::span<const std::uint8_t> packet, std::int64_t pts) override
    {
        recorder_->appendAudio(packet, pts);
    }
    // Assigning replaces the callback set before, and passing nullptr clears it, which is how the
    // screen model lets go in its destructor.
    void setOnChange(std::function<void()> callback) override { recorder_->onChange = std::move(callback); }

private:
    std::shared_ptr<StreamRecorder> recorder_;
};

} // namespace

// `recorder` must not be null: the port dereferences it on every call.
std::shared_ptr<WatchRecorder> WatchRecorder::of(std::shared_ptr<StreamRecorder> recorder)
{
    return std::make_shared<StreamRecorderPort>(std::move(recorder));
}

} // namespace velmora
