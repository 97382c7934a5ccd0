/*
 * Turns plain values into the wording of the viewer: notes for the feed search, the line for a LAN
 * feed, labels and tooltips for the send, HDR and record keys, and the overlay for a paused or
 * ended share. Each function works from its arguments alone and returns a new string, so nothing
 * is remembered and calls can come in any order. Text outside ASCII is spelled as UTF-8 bytes in
 * hex escapes. An escape takes in every hex digit that follows it, so a letter from a to f or a
 * digit must not come directly after one.
 */
#include "Velmora/ui/viewer/WatchTexts.h"

#include "Velmora/ui/midnight/MidnightTimecode.h"

namespace velmora::watchtexts {
namespace {
constexpr const char* dot = " \xC2\xB7 "; // " · "

// The value goes in as it is, so a quotation mark inside it is not escaped.
std::string quoted(const std::string& before, const std::string& value, const std::string& after)
{
    std::string text = before;
    text += '"';
    text += value;
    text += '"';
    text += after;
    return text;
}
} // namespace

std::string noMatchNote(const std::string& query)
{
    return quoted("No live feed matched ", query, ". Trying it directly\xE2\x80\xA6");
}

std::string notFoundNote(const std::string& query) { return quoted("No live feed found under ", query, "."); }

std::string listUnreachableNote(const std::string& path)
{
    return quoted("Couldn't reach the feed list. Trying ", path, " directly\xE2\x80\xA6");
}

std::string waitingForCodeLine(const std::string& code)
{
    std::string text = "Code ";
    text += code;
    text += " \xE2\x80\x94 starts when the sender goes live";
    return text;
}

std::string lanFeedDetail(const LANFeed& feed)
{
    // Any codec other than h265 reads as H264.
    std::string text = feed.codec == LANFeed::Codec::h265 ? "H265" : "H264";
    text += dot;
    text += std::to_string(feed.width) + "x" + std::to_string(feed.height) + "@" + std::to_string(feed.fps);
    text += dot;
    text += feed.hasAudio ? "audio" : "no audio";
    text += dot;
    text += feed.host;
    text += ':';
    text += std::to_string(feed.port);
    return text;
}

std::string sendKeyTooltip(const std::optional<std::string>& problem, bool active, bool devicesPresent)
{
    // The order sets the priority: a problem hides every other text, even while sending is active,
    // and the installer hint appears only when all three checks fail.
    if (problem) return *problem;
    if (active) return "Sending to Velmora Camera and Audio";
    if (devicesPresent) return "Send to Velmora Camera and Audio";
    return "Install Velmora Camera and Audio (opens the installer)";
}

std::string sendKeyAccessibility(bool active)
{
    return active ? "Stop sending to Velmora AV" : "Send to Velmora Camera and Audio";
}

std::string hdrKeyLabel(bool hdr) { return hdr ? "HDR" : "SDR"; }

std::string hdrKeyTooltip(bool hdr)
{
    return hdr ? "Velmora Camera sends HDR (HLG/PQ as received) \xE2\x80\x94 click for SDR, for every app"
               : "Velmora Camera sends SDR, for every app \xE2\x80\x94 click for HDR (HLG/PQ as received)";
}

std::string hdrKeyAccessibility(bool hdr) { return hdr ? "Velmora Camera HDR" : "Velmora Camera SDR"; }

std::string recordKeyTooltip(const std::optional<std::string>& problem, bool recording, const std::string& folder)
{
    if (problem) return *problem;
    // Trailing slashes are dropped for display, so "/clips//" shows as "/clips". The size check
    // keeps the root "/" whole and stops back() from being called on an empty folder.
    std::string path = folder;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (recording) {
        std::string text = "Recording to ";
        text += path;
        text += " \xE2\x80\x94 click to stop";
        return text;
    }
    std::string text = "Record the stream as it arrives (HEVC untouched) to ";
    text += path;
    return text;
}

std::string recordKeyAccessibility(bool recording) { return recording ? "Stop recording" : "Record"; }

std::string recordKeyLabel(std::optional<std::chrono::system_clock::time_point> startedAt,
                           std::chrono::system_clock::time_point now)
{
    if (!startedAt) return "REC";
    // Counting in double keeps the fraction: 1500 ms after the start gives 1.5.
    const double seconds = std::chrono::duration<double>(now - *startedAt).count();
    std::string text = "\xE2\x97\x8F ";
    text += midnightTimecode(seconds, 30);
    return text;
}

std::string overlayTitle(std::optional<CameraSharingState> state)
{
    // An empty optional equals neither state, so no state at all falls through to the ended text,
    // as in the subtitle below.
    if (state == CameraSharingState::paused) return "Live camera is paused";
    if (state == CameraSharingState::ending) return "Live camera is ending";
    return "Live camera ended";
}

std::string overlaySubtitle(std::optional<CameraSharingState> state)
{
    if (state == CameraSharingState::paused) return "It\xE2\x80\x99ll resume shortly. Stay right here.";
    if (state == CameraSharingState::ending) return "Closing the session\xE2\x80\xA6";
    return "Returning to the main screen\xE2\x80\xA6";
}

std::string overlaySymbol(std::optional<CameraSharingState> state)
{
    // Ending and ended share one symbol; only the title and subtitle tell them apart.
    return state == CameraSharingState::paused ? "pause.circle" : "video.slash";
}

} // namespace velmora::watchtexts
