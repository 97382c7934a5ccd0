// The viewer screen's fixed texts and the texts it composes from its state: the feed
// finder's notes, the LAN row's detail line, the keys' tooltips and accessibility labels,
// and the session overlay's words. Pure functions.
#pragma once

#include "Velmora/avfeed/LANFeed.h"
#include "Velmora/sessions/CameraSharingState.h"

#include <chrono>
#include <optional>
#include <string>

namespace velmora::watchtexts {

std::string noMatchNote(const std::string& query);          // the path has a "/": played directly
std::string notFoundNote(const std::string& query);         // no "/": nothing plays
std::string listUnreachableNote(const std::string& path);   // the list did not arrive
std::string waitingForCodeLine(const std::string& code);

/// "H264 · 1920x1080@30 · audio · host:port".
std::string lanFeedDetail(const LANFeed& feed);

std::string sendKeyTooltip(const std::optional<std::string>& problem, bool active, bool devicesPresent);
std::string sendKeyAccessibility(bool active);
std::string hdrKeyLabel(bool hdr);
std::string hdrKeyTooltip(bool hdr);
std::string hdrKeyAccessibility(bool hdr);

std::string recordKeyTooltip(const std::optional<std::string>& problem, bool recording, const std::string& folder);
std::string recordKeyAccessibility(bool recording);
/// "REC" before a start, else "● " and the running timecode at 30 frames per second.
std::string recordKeyLabel(std::optional<std::chrono::system_clock::time_point> startedAt,
                           std::chrono::system_clock::time_point now);

std::string overlayTitle(std::optional<CameraSharingState> state);
std::string overlaySubtitle(std::optional<CameraSharingState> state);
/// "pause.circle" while paused, else "video.slash".
std::string overlaySymbol(std::optional<CameraSharingState> state);

} // namespace velmora::watchtexts
