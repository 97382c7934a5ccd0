// One feed a sender on the local network announces as a "_velmora-av._udp" service, built
// from the announcement's TXT record. Announcements are untrusted input: every value is
// bounded (sizes, rates and ports that no real stream has are refused, text fields must be
// short printable text, the host a plain host name or address), and a feed is only ever
// played when the user picks it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace velmora {

struct LANFeed {
    enum class Codec { h264, h265 };
    enum class Platform { macos, ios, ipados };
    enum class AppKind { composer, router, camera };

    using TXTRecord = std::map<std::string, std::optional<std::string>>;

    static constexpr int maxDimension = 16384;
    static constexpr int maxFrameRate = 240;
    static constexpr std::size_t maxTextLength = 255;

    std::string id; // the service instance name
    std::string session;
    std::string device;
    std::string name;
    std::string streamPath;
    std::string host;
    std::uint16_t port = 0;
    int width = 0;
    int height = 0;
    int fps = 0;
    Codec codec = Codec::h264;
    bool isHDR = false;
    bool hasAudio = false;
    Platform platform = Platform::macos;
    AppKind app = AppKind::camera;
    std::string appVersion;

    bool operator==(const LANFeed&) const = default;

    /// The feed an announcement describes, or none when a required value is missing or invalid.
    static std::optional<LANFeed> parse(const std::string& serviceName, const TXTRecord& txt);
};

} // namespace velmora
