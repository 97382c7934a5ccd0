// Turns a typed session name, stream path or URL into live media-server paths: lists the
// paths the media server is receiving and picks those matching the query, best first. Also
// the one normalisation of a typed path that every play request of the viewer goes through.
#pragma once
#include "Velmora/endpoints/WebSession.h"

#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velmora {

class FeedDiscovery {
public:
    FeedDiscovery() = delete;

    /// One live path of the media server.
    struct Feed {
        /// The path as the server names it: what is asked for to play it. Shown through
        /// shownName() only.
        std::string name;
        /// The tracks' descriptions (cleaned as a peer's text is: they are only shown).
        std::vector<std::string> tracks;
        bool operator==(const Feed&) const = default;
    };
    /// Why the list could not be had.
    struct Failure {
        enum class Kind { transport, badServerResponse, decoding };
        Kind kind;
        std::string detail;
    };
    using FeedsResult = std::variant<std::vector<Feed>, Failure>;

    /// The media server's path list: https://<ingest host>:9997/v3/paths/list.
    static std::string listURL();
    /// GETs `url` (8-second timeout) and returns its ready paths in the server's order;
    /// `done` runs on the main thread.
    static void fetchFeeds(WebSession& session, const std::string& url, std::function<void(FeedsResult)> done);
    /// The list reply's ready items; a decoding failure when an item lacks a key.
    static FeedsResult decodeList(std::string_view body);

    /// A path as the viewer shows it (a feed's name, the path that plays): chosen by whoever
    /// publishes it, so cleaned as every outside name is (cleanPeerText), with room for a
    /// long path, which the screens shorten in the middle.
    static std::string shownName(std::string_view path);

    /// Trimmed; a URL becomes its path; "read:" then "publish:" removed once; "/" trimmed.
    static std::string normalizedPath(std::string_view text);
    /// Feeds whose name is the query's path (rank 0), begins with it and "/" (1), ends with
    /// "/" and it (2), or holds it between slashes (3); by rank, then name.
    static std::vector<Feed> matchingFeeds(std::string_view query, const std::vector<Feed>& feeds);
};

} // namespace velmora
