// Names the object a log line is about, for the components that can exist more than once
// (two receivers, two players): the line's own text first, so that searches for it still
// match, then the identity in parentheses, "[SRTReceiver] loop ended (read:live/abc)".
#pragma once

#include <string>
#include <string_view>

namespace velmora {

/// `line` followed by " (identity)"; `line` alone when the identity is empty.
inline std::string identified(std::string_view line, std::string_view identity)
{
    std::string out(line);
    if (identity.empty()) return out;
    out.reserve(line.size() + identity.size() + 3);
    out += " (";
    out += identity;
    out += ')';
    return out;
}

} // namespace velmora
