// What the stream objects need from the layer that publishes them: the producer's queue for
// the sink (a Unix socket here), the outlet for the source (a PipeWire node here). Tests put
// fakes in their place.
#pragma once

#include "base/Error.h"
#include "mediatypes/MediaTime.h"
#include "mediatypes/SampleBuffer.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <sys/types.h>
#include <variant>
#include <vector>

namespace velmora {

/// A process using one of the camera's streams.
struct CameraClient {
    pid_t pid = -1;
    std::string description;
};
using CameraClientRef = std::shared_ptr<const CameraClient>;

/// The properties a stream answers.
enum class StreamProperty {
    activeFormatIndex,
    frameDuration,
    sinkBufferQueueSize,
    sinkBuffersRequiredForStartup,
    sinkBufferUnderrunCount,
    sinkEndOfData,
    timeline,
};
std::string streamPropertyName(StreamProperty property);

using StreamPropertyValue = std::variant<std::int64_t, MediaTime, std::string>;
using StreamPropertyValues = std::map<StreamProperty, StreamPropertyValue>;

/// Attachments a producer puts on each frame: its own frame number, and the host time
/// (CLOCK_MONOTONIC nanoseconds) at which it handed the frame over.
inline constexpr const char* frameNumberAttachment = "VelmoraFrameNumber";
inline constexpr const char* producerHostTimeAttachment = "VelmoraProducerHostTime";

/// The end of a consume request: a buffer, nothing waiting, or an error.
struct ConsumedBuffer {
    SampleBufferRef buffer;
    std::uint64_t sequenceNumber = 0;
    std::optional<Error> error;
    /// The producer has left: no later request can succeed.
    bool producerGone = false;
};

class SinkStreamHost {
public:
    virtual ~SinkStreamHost() = default;
    virtual std::vector<CameraClientRef> streamingClients() = 0;
    /// Takes the oldest buffer of `client`'s queue; `completion` runs once, on any thread.
    virtual void consumeSampleBuffer(const CameraClientRef& client, std::function<void(ConsumedBuffer)> completion) = 0;
    virtual void notifyScheduledOutputChanged(std::uint64_t sequenceNumber, std::uint64_t hostTimeNanoseconds) = 0;
};

class SourceStreamHost {
public:
    virtual ~SourceStreamHost() = default;
    virtual std::vector<CameraClientRef> streamingClients() = 0;
    virtual void sendSampleBuffer(const SampleBufferRef& buffer, std::uint64_t hostTimeNanoseconds) = 0;
    virtual void notifyPropertiesChanged(const StreamPropertyValues& values) = 0;
};

/// "count=N clients=[a, b]" for log lines.
std::string clientsDescription(const std::vector<CameraClientRef>& clients);
/// "[name, name]".
std::string propertyNamesDescription(const std::set<StreamProperty>& properties);

} // namespace velmora
