// The grammar of links that open the app on a code: "velmora-camera://join/<code>" and
// "velmora-camera://watch/<code>", and "https://<web host>/iphone/<code>"; the only query
// allowed is "mode=share"; links with a fragment are ignored. Exact and case-sensitive.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

struct IncomingLink {
    std::string code; // six ASCII digits
    bool shareLink = false;
    bool operator==(const IncomingLink&) const = default;

    /// The code a link carries, or none when the link does not follow the grammar.
    static std::optional<IncomingLink> parse(std::string_view url, std::string_view webHost);
};

} // namespace velmora
