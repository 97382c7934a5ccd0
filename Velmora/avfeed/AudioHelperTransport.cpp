/*
 * Adapts an AudioHelperClient to the transport interface by passing each call straight on, so
 * results and errors reach the caller unchanged. The connector resolves the socket path, connects,
 * and only then wraps the client, so a transport it hands out has been through a successful
 * connect.
 */
#include "Velmora/avfeed/AudioHelperTransport.h"

#include "audio-helper/AudioHelperClient.h"

namespace velmora {
namespace {

class AudioHelperServiceTransport final : public AudioHelperTransport {
public:
    explicit AudioHelperServiceTransport(AudioHelperClient client) : client_(std::move(client)) {}

    Result<std::string> hello() override { return client_.hello(); }
    Result<bool> configureAudio(std::int64_t slot, double sampleRate, std::int64_t channelCount) override
    {
        return client_.configureAudio(slot, sampleRate, channelCount);
    }
    bool sendAudioPacket(std::span<const std::byte> packet, std::int64_t slot, std::uint32_t frameCount,
                         std::uint64_t hostTime, std::uint64_t sequenceNumber) override
    {
        return client_.sendAudioPacket(packet, slot, frameCount, hostTime, sequenceNumber);
    }
    bool resetAudio(std::int64_t slot) override { return client_.resetAudio(slot); }
    Result<Stats> fetchStats(std::int64_t slot) override { return client_.fetchStats(slot); }

private:
    AudioHelperClient client_;
};

} // namespace

AudioHelperConnector audioHelperServiceConnector()
{
    return []() -> Result<std::unique_ptr<AudioHelperTransport>> {
        auto path = VelmoraAVAudioHelperProtocol::defaultSocketPath();
        // The first step that fails ends the attempt with its own error; nothing is wrapped.
        if (!path) return path.error();
        auto client = AudioHelperClient::connect(*path);
        if (!client) return client.error();
        // Names the base pointer type, which leaves the return just the conversion into Result to
        // make.
        return std::unique_ptr<AudioHelperTransport>(std::make_unique<AudioHelperServiceTransport>(std::move(*client)));
    };
}

} // namespace velmora
