#include "Velmora/platform/ScreenStreamOutputs.h"

#include "base/DispatchQueue.h"
#include "base/Log.h"

namespace velmora {

ScreenStreamOutputs::ScreenStreamOutputs(std::string errorDomain, std::string logTag)
    : errorDomain_(std::move(errorDomain)), logTag_(std::move(logTag))
{
}

Result<void> ScreenStreamOutputs::add(ScreenStreamOutputType type, ScreenStream::OutputHandler handler,
                                      DispatchQueue& queue)
{
    std::lock_guard lock(mutex_);
    if (used_) return Error{errorDomain_, 7, "Outputs must be added before the capture starts."};
    (type == ScreenStreamOutputType::screen ? screen_ : audio_) = Output{std::move(handler), queue.poster()};
    return {};
}

Result<void> ScreenStreamOutputs::begin()
{
    std::lock_guard lock(mutex_);
    if (used_) return Error{errorDomain_, 8, "The capture has already been started."};
    used_ = true;
    return {};
}

void ScreenStreamOutputs::open()
{
    std::lock_guard lock(mutex_);
    open_->store(used_);
}

bool ScreenStreamOutputs::shut()
{
    std::lock_guard lock(mutex_);
    used_ = true;
    return open_->exchange(false);
}

void ScreenStreamOutputs::deliver(ScreenStream& stream, const SampleBufferRef& sample, ScreenStreamOutputType type)
{
    if (!sample) return;
    // Posted under the lock: a shut() that returned has seen every post, and the posted sample
    // looks at the gate again when its turn comes, so one still queued then goes no further.
    // Posting only appends to the queue: shut() waits for that at most.
    std::lock_guard lock(mutex_);
    const std::optional<Output>& output = type == ScreenStreamOutputType::screen ? screen_ : audio_;
    if (!open_->load() || !output) return;
    output->post([open = open_, weak = stream.weak_from_this(), handler = output->handler, sample, type] {
        if (!open->load()) return;
        if (auto self = weak.lock()) handler(*self, sample, type);
    });
}

void ScreenStreamOutputs::startAudio(std::unique_ptr<ScreenAudioSource>& audio,
                                     const ScreenStreamConfiguration& configuration, ScreenStream& stream)
{
    if (!configuration.capturesAudio || !audio) return;
    auto started = audio->start(configuration.sampleRate, configuration.channelCount,
                                [this, &stream](const SampleBufferRef& sample) {
                                    deliver(stream, sample, ScreenStreamOutputType::audio);
                                });
    if (!started.ok()) {
        log::line(logTag_ + " no content audio: " + started.error().localizedDescription());
        audio.reset();
    }
}

} // namespace velmora
