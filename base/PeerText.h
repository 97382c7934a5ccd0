// The one cleaning of text that other people choose (names, chat lines, feed names) before
// it is kept, shown or sent on: whatever a peer sends, what remains is one line of readable
// characters of bounded length that cannot reorder or hide the text around it.
//
// Showing it is the screens' part: they draw it as plain text (see MidnightPlainText).
//
// Pure functions; callable from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora {

/// How many characters of a peer's name are kept.
inline constexpr std::size_t peerNameLimit = 80;

/// `text` with control characters (C0, DEL, C1), line and paragraph breaks (also U+2028,
/// U+2029) and the bidirectional controls (embeddings, overrides, isolates and marks)
/// removed, each invalid UTF-8 byte replaced by U+FFFD, white space trimmed at both ends,
/// and cut to its first `limit` characters (code points).
std::string cleanPeerText(std::string_view text, std::size_t limit);

/// How many characters of a chat line a toast over a picture holds: it covers the picture for
/// seconds, so a long line shows its start and an ellipsis.
inline constexpr std::size_t toastTextLimit = 140;

/// cleanPeerText() cut to `limit` characters, with an ellipsis (U+2026) after the cut when
/// anything besides white space was left out.
std::string shortPeerText(std::string_view text, std::size_t limit);

/// Appends code point `c` to `out` in UTF-8.
void appendUTF8(std::string& out, char32_t c);

/// A name a peer chose: cleanPeerText() cut to `limit` (peerNameLimit unless the caller's
/// own bound is smaller).
inline std::string cleanPeerName(std::string_view text, std::size_t limit = peerNameLimit)
{
    return cleanPeerText(text, limit < peerNameLimit ? limit : peerNameLimit);
}

} // namespace velmora
