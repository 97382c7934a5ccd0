/*
 * Passes frames and producer time stamps on to a host, and keeps the format that decides which
 * frames may pass. Clients and the producer change one shared format index under different rules,
 * and send() drops a frame that does not fit it. publishTimeline() thins out the time stamps and
 * keeps an accepted one both as JSON text and as numbers. The host is held weakly: without one,
 * state still changes but nothing is delivered.
 */
#include "camera-extension/service/CameraSourceStream.h"

#include "base/Log.h"
#include "camera-extension/contract/CameraErrors.h"

#include <charconv>
#include <string_view>
#include <type_traits>

namespace velmora {
namespace {

constexpr auto timelineInterval = std::chrono::milliseconds(90);

void appendNumber(std::string& out, auto value)
{
    // 32 characters hold the longest 64-bit integer (20) and the longest shortest-form double
    // (24), so the conversion cannot run out of room.
    char digits[32];
    const auto end = std::to_chars(digits, digits + sizeof(digits), value).ptr;
    out.append(digits, end);
    // As JSON libraries write a floating-point number: never as an integer.
    if constexpr (std::is_floating_point_v<decltype(value)>) {
        // 5.0 converts to "5" and becomes "5.0"; "0.25" and "1e+20" already read as floating point
        // and stay as they are.
        if (std::string_view(digits, std::size_t(end - digits)).find_first_of(".e") == std::string_view::npos) out += ".0";
    }
}

// The timeline object, keys in order: written by hand, as a JSON library's object and dump cost
// a tenth of the service's own instructions per frame on the node's data loop.
std::string timelineText(MediaTime presentationTime, double hostSeconds, pid_t producerPID)
{
    std::string text = R"({"hostSeconds":)";
    // The fixed parts take 61 characters, which leaves 59 for the four numbers before the string
    // has to grow.
    text.reserve(120);
    appendNumber(text, hostSeconds);
    text += R"(,"producerPID":)";
    appendNumber(text, std::int32_t(producerPID));
    text += R"(,"scale":)";
    appendNumber(text, presentationTime.timescale);
    text += R"(,"value":)";
    appendNumber(text, presentationTime.value);
    text += R"(,"version":1})";
    return text;
}

// For the log only: "Optional(3)" for an index of 3, "nil" when the index is missing or held as
// another type.
std::string optionalIndexText(const StreamPropertyValues& values)
{
    auto it = values.find(StreamProperty::activeFormatIndex);
    if (it == values.end() || !std::holds_alternative<std::int64_t>(it->second)) return "nil";
    return "Optional(" + std::to_string(std::get<std::int64_t>(it->second)) + ")";
}

} // namespace

CameraSourceStream::CameraSourceStream(std::shared_ptr<const CameraFormatList> formats,
                                             std::shared_ptr<CameraMetrics> metrics, Clock& clock)
    : formats_(std::move(formats)), metrics_(std::move(metrics)), clock_(clock)
{
}

std::set<StreamProperty> CameraSourceStream::availableProperties()
{
    return {StreamProperty::activeFormatIndex, StreamProperty::frameDuration, StreamProperty::timeline};
}

std::vector<CameraClientRef> CameraSourceStream::clients()
{
    // Before setHost() and after the host is gone the lock yields null, and the list is empty.
    auto host = host_.lock();
    return host ? host->streamingClients() : std::vector<CameraClientRef>{};
}

// Asks the host for its clients on every line, and several callers hold formatLock_ meanwhile. The
// lock being recursive lets the host call back into this object on the same thread.
void CameraSourceStream::logLine(const std::string& line)
{
    log::system("[KIVO-EXT] " + line + " clients=" + clientsDescription(clients()));
}

StreamPropertyValues CameraSourceStream::streamProperties(const std::set<StreamProperty>& requested)
{
    // A request for the timeline alone is not logged, since a reader following it could add about
    // eleven lines a second.
    if (requested != std::set<StreamProperty>{StreamProperty::timeline}) {
        logLine("source streamProperties requested=" + propertyNamesDescription(requested));
    }
    StreamPropertyValues values;
    // Read once, so the index and the frame duration in one answer belong to the same format.
    const int index = activeFormatIndex();
    if (requested.count(StreamProperty::activeFormatIndex)) values[StreamProperty::activeFormatIndex] = std::int64_t(index);
    if (requested.count(StreamProperty::frameDuration)) {
        values[StreamProperty::frameDuration] = (*formats_)[std::size_t(index)].minFrameDuration;
    }
    if (requested.count(StreamProperty::timeline)) values[StreamProperty::timeline] = timelineValue();
    return values;
}

Result<void> CameraSourceStream::setStreamProperties(const StreamPropertyValues& values)
{
    std::lock_guard lock(formatLock_);
    logLine("source setStreamProperties activeFormatIndex=" + optionalIndexText(values));
    auto it = values.find(StreamProperty::activeFormatIndex);
    // Values without a usable index count as success and change nothing.
    if (it == values.end() || !std::holds_alternative<std::int64_t>(it->second)) return {};
    const auto index = std::get<std::int64_t>(it->second);
    // Checked at 64 bits, before the narrowing to int below could turn a huge index into a valid
    // one.
    if (index < 0 || index >= std::int64_t(formats_->size())) return unsupportedOperationError();
    if (producerFormatIndex_ && *producerFormatIndex_ != index) return illegalOperationError(producerSelectedFormatText);
    // Confirming the current index succeeds even while started. With index 2 stored and the stream
    // running, setting 2 is accepted and 3 is refused by the next check.
    if (index == storedFormatIndex_) return {};
    if (isStarted_) return illegalOperationError(stopCaptureBeforeChangingText);
    storedFormatIndex_ = int(index);
    return {};
}

bool CameraSourceStream::authorizedToStartStream(const CameraClient& client)
{
    logLine("source authorizedToStartStream client=" + client.description);
    return true;
}

Result<void> CameraSourceStream::startStream()
{
    std::lock_guard lock(formatLock_);
    // A repeated start succeeds without a second log line or status change.
    if (isStarted_) return {};
    isStarted_ = true;
    logLine("source startStream started=true");
    metrics_->setStatus("source started");
    return {};
}

Result<void> CameraSourceStream::stopStream()
{
    std::lock_guard lock(formatLock_);
    logLine("source stopStream started=false");
    isStarted_ = false;
    metrics_->setStatus("source stopped");
    return {};
}

// Unlike a client's change, this one goes through while the stream is started.
Result<void> CameraSourceStream::producerDidSelectFormat(int index)
{
    std::lock_guard lock(formatLock_);
    if (index < 0 || index >= int(formats_->size())) return unsupportedOperationError();
    // An empty producerFormatIndex_ never equals an index, so the first selection after a stop
    // notifies the host even when the stored index stays the same.
    if (producerFormatIndex_ == index && storedFormatIndex_ == index) return {};
    storedFormatIndex_ = index;
    producerFormatIndex_ = index;
    if (auto host = host_.lock()) {
        // Sent with formatLock_ held, so notifications leave in the order of the changes.
        host->notifyPropertiesChanged({{StreamProperty::activeFormatIndex, std::int64_t(index)},
                                       {StreamProperty::frameDuration, (*formats_)[std::size_t(index)].minFrameDuration}});
    }
    return {};
}

void CameraSourceStream::producerDidStop()
{
    std::lock_guard lock(formatLock_);
    // Only the ownership ends; storedFormatIndex_ keeps the producer's last choice.
    producerFormatIndex_.reset();
    // The layer that publishes the stream offers the whole list again.
    if (auto host = host_.lock()) {
        host->notifyPropertiesChanged({{StreamProperty::activeFormatIndex, std::int64_t(storedFormatIndex_)}});
    }
}

void CameraSourceStream::resetTimeline()
{
    std::lock_guard lock(stateLock_);
    timelineValue_ = "{}";
    timeline_.reset();
    // Without this, a time stamp arriving within 90 ms of the last accepted one would be dropped
    // after the reset.
    lastTimelineMetadataTime_.reset();
}

void CameraSourceStream::publishTimeline(MediaTime presentationTime, pid_t producerPID)
{
    if (!presentationTime.isValid()) return;
    const auto now = clock_.now();
    std::string text;
    {
        std::lock_guard lock(stateLock_);
        // After one accepted at 0 ms, a stamp at 60 ms is dropped and one at 90 ms passes. Dropped
        // stamps do not move the reference time.
        if (lastTimelineMetadataTime_ && now - *lastTimelineMetadataTime_ < timelineInterval) return;
        lastTimelineMetadataTime_ = now;
        const double hostSeconds = std::chrono::duration<double>(now.time_since_epoch()).count();
        timelineValue_ = timelineText(presentationTime, hostSeconds, producerPID);
        // The offset between the two clocks: host time 100.5 s with value 3000 at scale 30 gives
        // 100.5 - 100 = 0.5 s. A scale of zero or less has no offset, so the numbers stay empty.
        timeline_ = presentationTime.timescale > 0
                        ? std::optional(CameraTimelineGate::Timeline{
                              hostSeconds - double(presentationTime.value) / double(presentationTime.timescale),
                              std::int64_t(std::int32_t(producerPID))})
                        : std::nullopt;
        // Copied so that the host is called after stateLock_ is released.
        text = timelineValue_;
    }
    if (auto host = host_.lock()) host->notifyPropertiesChanged({{StreamProperty::timeline, text}});
}

void CameraSourceStream::send(const SampleBufferRef& buffer)
{
    CameraStreamFormat format;
    {
        std::lock_guard lock(formatLock_);
        // A copy, so the lock is free during the checks and the host call, and a format change
        // meanwhile does not affect this frame.
        format = (*formats_)[std::size_t(storedFormatIndex_)];
    }
    if (!buffer || !buffer->imageBuffer()) return;
    const auto& image = buffer->imageBuffer();
    // Frames still arriving in the previous format after a change end here, uncounted.
    if (image->width() != format.width || image->height() != format.height ||
        !cameraFormatTakesDrawing(format, image->format())) {
        return;
    }
    // The colour description travels with the picture; formats without one leave the tags alone.
    if (format.colorDescription) image->colorTags = *format.colorDescription;
    const auto now = clock_.now();
    // The clock's ticks are used as nanoseconds, matching the time scale of 1'000'000'000 below.
    const auto hostTime = std::uint64_t(now.time_since_epoch().count());
    auto restamped = SampleBuffer::makeImage(
        image, SampleTiming{format.minFrameDuration, MediaTime(std::int64_t(hostTime), 1'000'000'000), MediaTime::invalid()},
        buffer->attachments());
    const auto count = ++sentFrameCount_;
    // Logs frames 1, 300, 600 and so on. Frames are counted even when no host is there to take
    // them.
    if (count == 1 || count % 300 == 0) {
        logLine("source send frame=" + std::to_string(count) + " pts=" +
                std::to_string(restamped->presentationTimeStamp().seconds()) + " hostTime=" + std::to_string(hostTime));
    }
    if (auto host = host_.lock()) host->sendSampleBuffer(restamped, hostTime);
}

int CameraSourceStream::activeFormatIndex() const
{
    std::lock_guard lock(formatLock_);
    return storedFormatIndex_;
}

std::optional<int> CameraSourceStream::producerFormatIndex() const
{
    std::lock_guard lock(formatLock_);
    return producerFormatIndex_;
}

bool CameraSourceStream::isStarted() const
{
    std::lock_guard lock(formatLock_);
    return isStarted_;
}

// This and timeline() lock separately, so two calls in a row may return the text and the numbers
// of different updates.
std::string CameraSourceStream::timelineValue() const
{
    std::lock_guard lock(stateLock_);
    return timelineValue_;
}

std::optional<CameraTimelineGate::Timeline> CameraSourceStream::timeline() const
{
    std::lock_guard lock(stateLock_);
    return timeline_;
}

} // namespace velmora
