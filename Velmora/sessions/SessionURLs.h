// Small readers of the addresses the camera-share service hands out: the stream id of an SRT
// URL, the host check of share links, and the character rule for stream paths and rooms
// that end up inside SRT stream ids and URLs.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

/// The "streamid" query value of an SRT URL without a "publish:" prefix; none when absent or
/// empty. No percent-decoding; the part before the "?" is not examined.
std::optional<std::string> streamIDFromSRTURL(std::string_view url);

/// True when `url` is https and its host equals `reference`'s host (both without a host also
/// count as equal). Ports and paths are not compared.
bool hasSameHTTPSHost(const std::string& url, const std::string& reference);

/// True when `path` can go into an SRT stream id or a URL path as it is: non-empty pieces of
/// [A-Za-z0-9._~-] joined by single "/", no "." or ".." piece. Paths and rooms that the web
/// API or a peer hands over are checked with this before use.
bool isSafeStreamPath(std::string_view path);

/// Exactly six characters, each an ASCII decimal digit.
bool isSixASCIIDigits(std::string_view text);

} // namespace velmora
