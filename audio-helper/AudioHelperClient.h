// A connection to the helper service, as the app and the installer hold it. Each method sends
// one request; the methods with a reply wait for it, at most replyTimeout (a hung helper must
// not hold the caller's queue). Blocking, and for one caller at a time: the owner calls it
// from its own queue. A reply that did not come in time ends the connection (a late one
// would be read as the next request's): later calls fail until the owner connects anew.
#pragma once

#include "audio-helper/VelmoraAVAudioHelperProtocol.h"
#include "base/Error.h"

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace velmora {

class AudioHelperClient {
public:
    using Stats = VelmoraAVAudioHelperProtocol::Stats;
    using Outcome = VelmoraAVAudioHelperProtocol::Outcome;

    /// The longest a request waits for its reply, or for room to be sent.
    static constexpr int replyTimeoutMilliseconds = 1000;
    /// The longest installing or uninstalling waits for its reply: the helper writes and syncs
    /// files first, which a disk busy with other work can take seconds to do.
    static constexpr int fileReplyTimeoutMilliseconds = 10000;

    /// Connects to the service's socket at `socketPath`. Errors use the domain "VelmoraAudioHelper".
    static Result<AudioHelperClient> connect(const std::filesystem::path& socketPath);

    AudioHelperClient(AudioHelperClient&& other) noexcept;
    AudioHelperClient& operator=(AudioHelperClient&& other) noexcept;
    AudioHelperClient(const AudioHelperClient&) = delete;
    AudioHelperClient& operator=(const AudioHelperClient&) = delete;
    ~AudioHelperClient();

    Result<std::string> hello();
    Result<bool> configureAudio(std::int64_t slot, double sampleRate, std::int64_t channelCount);
    /// One-way: false only when the message could not be sent.
    bool sendAudioPacket(std::span<const std::byte> packet, std::int64_t slot, std::uint32_t frameCount,
                         std::uint64_t hostTime, std::uint64_t sequenceNumber);
    /// One-way: false only when the message could not be sent.
    bool resetAudio(std::int64_t slot);
    Result<Stats> fetchStats(std::int64_t slot);
    Result<Outcome> repairAudioRingPermissions();
    Result<Outcome> installAudioPlugin(const std::string& path);
    Result<Outcome> uninstallAudioPlugin();

private:
    explicit AudioHelperClient(int fd) : fd_(fd) {}
    Result<std::vector<std::byte>> call(std::span<const std::byte> request, int timeoutMilliseconds = replyTimeoutMilliseconds);
    Result<Outcome> outcomeCall(std::span<const std::byte> request, int timeoutMilliseconds = replyTimeoutMilliseconds);
    bool sendOneWay(std::span<const std::byte> request);
    void disconnect();

    int fd_ = -1;
};

} // namespace velmora
