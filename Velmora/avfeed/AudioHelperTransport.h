// The audio helper service as the microphone output uses it: one connection, blocking calls.
// The production transport speaks the helper protocol on the service's socket; tests hand
// in a fake.
#pragma once

#include "audio-helper/VelmoraAVAudioHelperProtocol.h"
#include "base/Error.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace velmora {

class AudioHelperTransport {
public:
    using Stats = VelmoraAVAudioHelperProtocol::Stats;

    virtual ~AudioHelperTransport() = default;
    virtual Result<std::string> hello() = 0;
    virtual Result<bool> configureAudio(std::int64_t slot, double sampleRate, std::int64_t channelCount) = 0;
    /// One-way; false when the connection is gone.
    virtual bool sendAudioPacket(std::span<const std::byte> packet, std::int64_t slot, std::uint32_t frameCount,
                                 std::uint64_t hostTime, std::uint64_t sequenceNumber) = 0;
    /// One-way; false when the connection is gone.
    virtual bool resetAudio(std::int64_t slot) = 0;
    virtual Result<Stats> fetchStats(std::int64_t slot) = 0;
};

using AudioHelperConnector = std::function<Result<std::unique_ptr<AudioHelperTransport>>()>;

/// The helper service's socket in the private runtime folder.
AudioHelperConnector audioHelperServiceConnector();

} // namespace velmora
