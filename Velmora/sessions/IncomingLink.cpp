/*
 * Cuts a link into scheme, host, query and path components, then accepts it only if they fit one
 * of two exact shapes. The pieces are views into the caller's text; just the code is copied, so
 * the result may outlive the link.
 */
#include "Velmora/sessions/IncomingLink.h"

#include "Velmora/sessions/SessionURLs.h"

#include <vector>

namespace velmora {

std::optional<IncomingLink> IncomingLink::parse(std::string_view url, std::string_view webHost)
{
    const std::size_t schemeEnd = url.find("://");
    if (schemeEnd == std::string_view::npos) return std::nullopt;
    const std::string_view scheme = url.substr(0, schemeEnd);
    std::string_view rest = url.substr(schemeEnd + 3);
    if (rest.find('#') != std::string_view::npos) return std::nullopt;
    std::optional<std::string_view> query;
    if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
        query = rest.substr(q + 1);
        rest = rest.substr(0, q);
    }
    const std::size_t slash = rest.find('/');
    const std::string_view host = rest.substr(0, slash);
    const std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);

    std::vector<std::string_view> components;
    // Empty components are dropped, so "/iphone//123456/" still gives two. At the end of the path,
    // start becomes size + 1 and the loop stops.
    for (std::size_t start = 0; start < path.size();) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        if (end > start) components.push_back(path.substr(start, end - start));
        start = end + 1;
    }

    std::string_view code;
    if (scheme == "https" && host == webHost && components.size() == 2 && components[0] == "iphone") {
        code = components[1];
    } else if (scheme == "velmora-camera" && (host == "join" || host == "watch") && components.size() == 1) {
        code = components[0];
    } else {
        return std::nullopt;
    }
    if (!isSixASCIIDigits(code)) return std::nullopt;
    // A bare "?" is a present but empty query, so it is refused too.
    if (query && *query != "mode=share") return std::nullopt;
    // "watch" means a share by itself; the other links need the query for that.
    return IncomingLink{std::string(code), host == "watch" || (query && *query == "mode=share")};
}

} // namespace velmora
