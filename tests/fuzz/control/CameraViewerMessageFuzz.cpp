// libFuzzer target: the data of a chat line ("camera:viewerMessage"), which any participant of
// a camera's channel may send and both the camera and the viewer parse. The input is the
// message's JSON text.
//
// Parsing must answer without fault (a "ts" of any size or NaN included), and a line it gives
// holds a name and text cleaned as peer text and within their bounds.
#include "Velmora/control/CameraViewerMessage.h"
#include "base/PeerText.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

std::size_t characters(const std::string& text)
{
    std::size_t count = 0;
    for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return count;
}

bool hasLineBreakOrControl(const std::string& text)
{
    for (const char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
    return text.find("\u2028") != std::string::npos || text.find("\u202E") != std::string::npos;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const nlohmann::json payload =
        nlohmann::json::parse(reinterpret_cast<const char*>(data), reinterpret_cast<const char*>(data) + size, nullptr,
                              false);
    const auto now = velmora::Clock::WallTime(std::chrono::milliseconds(1'700'000'000'000));
    const auto line = velmora::CameraViewerMessage::fromPayload(payload, now);
    if (!line) return 0;
    if (line->message.empty() || characters(line->message) > velmora::CameraViewerMessage::messageLimit) std::abort();
    if (characters(line->senderName) > velmora::peerNameLimit) std::abort();
    if (hasLineBreakOrControl(line->message) || hasLineBreakOrControl(line->senderName)) std::abort();
    // The same text cleaned again is unchanged: the cleaning is done once and for all.
    if (velmora::cleanPeerName(line->senderName) != line->senderName) std::abort();
    return 0;
}
