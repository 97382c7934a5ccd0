/*
 * Stands in for a video encoder by logging calls in a shared script and answering from the
 * statuses queued there. The factory hands the same script to each session it makes, so counts and
 * queues run on across sessions. A frame answered with 0 produces its sample synchronously,
 * through the output handler, before encodeFrame() returns.
 */
#include "tests/support/FakeCompressionSession.h"

namespace velmora::test {

VideoCompressionSession::Factory FakeCompressionSession::factory(std::shared_ptr<Script> script)
{
    return [script](const Request& request, OutputHandler output) -> Result<std::unique_ptr<VideoCompressionSession>> {
        std::lock_guard lock(script->mutex);
        // Each creation uses up one queued status, and a failed one is not counted in
        // sessionsCreated; once the queue is empty, creation succeeds.
        if (!script->createStatuses.empty()) {
            const int status = script->createStatuses.front();
            script->createStatuses.pop_front();
            return Error{"fake", status, "scripted failure"};
        }
        ++script->sessionsCreated;
        return std::unique_ptr<VideoCompressionSession>(new FakeCompressionSession(script, std::move(output), request));
    };
}

FakeCompressionSession::FakeCompressionSession(std::shared_ptr<Script> script, OutputHandler output, Request request)
    : script_(std::move(script)), output_(std::move(output)), request_(request)
{
    // Built once for the session and attached to each of its samples. HEVC gets three parameter
    // sets and H.264 two.
    auto description = std::make_shared<VideoFormatDescription>();
    const bool hevc = request.codec == VideoCodecType::hevc;
    description->codec = hevc ? VideoFormatDescription::Codec::hevc : VideoFormatDescription::Codec::h264;
    description->width = request.width;
    description->height = request.height;
    if (hevc)
        description->parameterSets = {{0x40, 0x01, 0xAA}, {0x42, 0x01, 0xBB}, {0x44, 0x01, 0xCC}};
    else
        description->parameterSets = {{0x67, 0x64, 0x00, 0x1F}, {0x68, 0xEE, 0x3C, 0x80}};
    format_ = description;
}

int FakeCompressionSession::prepareToEncodeFrames()
{
    std::lock_guard lock(script_->mutex);
    return script_->prepareStatus;
}

int FakeCompressionSession::setProperty(Property key, const Value& value)
{
    std::lock_guard lock(script_->mutex);
    // Recorded before the answer is looked up, so refused properties are listed too; a key without
    // a scripted status is answered with 0.
    script_->properties.emplace_back(key, value);
    const auto it = script_->propertyStatus.find(key);
    return it == script_->propertyStatus.end() ? 0 : it->second;
}

int FakeCompressionSession::encodeFrame(const PixelBufferRef&, MediaTime presentationTime, bool forceKeyFrame)
{
    int status = 0;
    {
        // The lock ends with this block, before the output handler runs, so a handler that reads
        // the script does not deadlock.
        std::lock_guard lock(script_->mutex);
        script_->forcedKeyFrames.push_back(forceKeyFrame);
        script_->times.push_back(presentationTime);
        if (!script_->encodeStatuses.empty()) {
            status = script_->encodeStatuses.front();
            script_->encodeStatuses.pop_front();
        }
    }
    // A non-zero status delivers no sample. After invalidate() the handler is gone, so a frame is
    // still recorded and answered but nothing comes out.
    if (status != 0 || !output_) return status;
    const bool hevc = request_.codec == VideoCodecType::hevc;
    const std::vector<std::uint8_t> slice = hevc ? std::vector<std::uint8_t>{0x26, 0x01, 0xAF, 0x11}
                                                 : std::vector<std::uint8_t>{0x65, 0x88, 0x84, 0x11};
    // Four-byte big-endian length in front of the slice; the slices here are four bytes long, so
    // the prefix is 0, 0, 0, 4.
    std::vector<std::uint8_t> data = {0, 0, 0, std::uint8_t(slice.size())};
    data.insert(data.end(), slice.begin(), slice.end());
    Attachments attachments;
    // Only this attachment tells the frames apart: the slice bytes are the same whether or not a
    // key frame was forced.
    if (!forceKeyFrame) attachments["NotSync"] = true;
    SampleTiming timing;
    timing.presentationTimeStamp = presentationTime;
    output_(0, 0, SampleBuffer::makeCompressed(std::move(data), format_, timing, std::move(attachments)));
    return 0;
}

void FakeCompressionSession::invalidate()
{
    std::lock_guard lock(script_->mutex);
    ++script_->sessionsInvalidated;
    output_ = nullptr;
}

} // namespace velmora::test
