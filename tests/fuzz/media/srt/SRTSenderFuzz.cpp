// libFuzzer target: the SRT URL parser behind SRTSender::create, which reads the address a
// user or the remote-control side configured.
//
// The input is tried twice: as a whole URL, and as the fields of a contribution's settings
// (host, port, stream key, split at NUL bytes) made into a URL by SRTConfig::url(). A URL made
// from plain fields must parse, and give back the stream key exactly.
#include "Velmora/media/SRTConfig.h"
#include "Velmora/media/srt/SRTSender.h"
#include "tests/fuzz/FuzzLogs.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Fields SRTConfig::url() pastes in as they stand and that still read back unchanged.
bool plainHost(std::string_view s)
{
    return !s.empty() && s.find_first_of(":/?#@[%") == std::string_view::npos;
}

bool plainStreamKey(std::string_view s) { return s.find_first_of("&#%") == std::string_view::npos; }

std::vector<std::string_view> fields(std::string_view text)
{
    std::vector<std::string_view> out;
    for (;;) {
        const auto nul = text.find('\0');
        out.push_back(text.substr(0, nul));
        if (nul == std::string_view::npos) return out;
        text.remove_prefix(nul + 1);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    velmora::fuzz::silenceLogs();
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    if (auto sender = velmora::SRTSender::create(std::string(input), 120000, std::nullopt, 0, 5.0,
                                                 velmora::Clock::system(), nullptr)) {
        if (!(*sender)->streamID()) std::abort(); // success means a stream id was found
    }

    const auto parts = fields(input);
    if (parts.size() != 3) return 0;
    velmora::SRTConfig config;
    config.host = std::string(parts[0]);
    config.port = std::clamp<int>(parts[1].empty() ? 0 : static_cast<unsigned char>(parts[1][0]) * 257, 0, 65535);
    config.streamKey = std::string(parts[2]);
    config.latencyMicros = 120000;
    auto sender = velmora::SRTSender::create(config.url(), 120000, std::nullopt, 0, 5.0, velmora::Clock::system(), nullptr);
    if (plainHost(config.host) && plainStreamKey(config.streamKey)) {
        if (!sender || (*sender)->streamID() != config.streamKey) std::abort();
    }
    return 0;
}
