/*
 * A typed path and the server's list meet here: fetchFeeds passes a good reply's body to
 * decodeList, and matchingFeeds ranks such a list against the query after normalizedPath has
 * cleaned it. Nothing is kept between calls except the list URL, so they need no particular order.
 * Decoding errors are thrown only inside the decoder's callback and reach callers as a Failure
 * value.
 */
#include "Velmora/sessions/FeedDiscovery.h"

#include "Velmora/endpoints/WebServiceConfiguration.h"
#include "Velmora/sessions/JsonFields.h"
#include "base/PeerText.h"

#include <QString>
#include <QList>
#include <QUrl>

#include <algorithm>

namespace velmora {

using nlohmann::json;
using namespace sessions_json;

std::string FeedDiscovery::listURL()
{
    // Built on the first call and reused for the rest of the run.
    static const std::string url = WebServiceConfiguration::mediaPathsListURL();
    return url;
}

FeedDiscovery::FeedsResult FeedDiscovery::decodeList(std::string_view body)
{
    // One malformed item fails the whole list, because the throw leaves the loop and the feeds
    // gathered so far are dropped.
    auto decoded = decode<std::vector<Feed>>(body, [](const json& o) {
        object(o, "list");
        const json& items = required(o, "items");
        if (!items.is_array()) throw FieldError("items is not an array");
        std::vector<Feed> feeds;
        for (const auto& item : items) {
            object(item, "item");
            Feed feed{requiredString(item, "name"), {}};
            // Readiness is applied only after the tracks are read, so an item that is not ready
            // must be well formed too.
            const bool ready = requiredBool(item, "ready");
            const json& tracks = required(item, "tracks");
            if (!tracks.is_array()) throw FieldError("tracks is not an array");
            for (const auto& t : tracks) feed.tracks.push_back(cleanPeerName(asString(t, "track")));
            if (ready) feeds.push_back(std::move(feed));
        }
        return feeds;
    });
    if (!decoded.ok()) return Failure{Failure::Kind::decoding, decoded.error().message};
    return std::move(decoded.value());
}

void FeedDiscovery::fetchFeeds(WebSession& session, const std::string& url, std::function<void(FeedsResult)> done)
{
    session.send(WebRequest{"GET", url, {}, {}, std::chrono::seconds(8)}, [done = std::move(done)](WebResult result) {
        if (auto* error = std::get_if<WebTransportError>(&result))
            return done(Failure{Failure::Kind::transport, error->text});
        const auto& reply = std::get<WebResponse>(result);
        // Only 200 counts as success; the body of any other reply is not looked at.
        if (reply.status != 200) return done(Failure{Failure::Kind::badServerResponse, {}});
        done(decodeList(reply.body));
    });
}

std::string FeedDiscovery::shownName(std::string_view path)
{
    // A media server's path names a few segments; far more than a peer's name is kept.
    constexpr std::size_t shownPathLimit = 4 * peerNameLimit;
    return cleanPeerText(path, shownPathLimit);
}

std::string FeedDiscovery::normalizedPath(std::string_view text)
{
    auto trim = [](std::string_view s, std::string_view set) {
        const auto b = s.find_first_not_of(set);
        if (b == std::string_view::npos) return std::string_view();
        return s.substr(b, s.find_last_not_of(set) + 1 - b);
    };
    std::string p(trim(text, " \t\r\n\v\f"));
    if (p.find("://") != std::string::npos) {
        const QUrl url(QString::fromStdString(p), QUrl::StrictMode);
        if (url.isValid()) p = url.path(QUrl::FullyDecoded).toStdString();
    }
    std::string_view v = p;
    // The order matters: "read:publish:/cam/1/" becomes "cam/1", but "publish:read:cam" keeps its
    // "read:".
    if (v.starts_with("read:")) v.remove_prefix(5);
    if (v.starts_with("publish:")) v.remove_prefix(8);
    return std::string(trim(v, "/"));
}

std::vector<FeedDiscovery::Feed> FeedDiscovery::matchingFeeds(std::string_view query, const std::vector<Feed>& feeds)
{
    const std::string p = normalizedPath(query);
    // Without this, a query such as "/" would match names on their slashes alone.
    if (p.empty()) return {};
    std::vector<std::pair<int, const Feed*>> ranked;
    for (const auto& feed : feeds) {
        const std::string& n = feed.name;
        // The first rule that fits wins. For "cam": "cam" gets 0, "cam/1" 1, "live/cam" 2,
        // "live/cam/1" 3, and "camera" stays at -1 and is left out.
        int rank = -1;
        if (n == p) rank = 0;
        else if (n.starts_with(p + "/")) rank = 1;
        else if (n.ends_with("/" + p)) rank = 2;
        else if (n.find("/" + p + "/") != std::string::npos) rank = 3;
        if (rank >= 0) ranked.emplace_back(rank, &feed);
    }
    // Names compare by their canonically composed text, scalar by scalar.
    auto composed = [](const std::string& s) { return QString::fromStdString(s).normalized(QString::NormalizationForm_C).toUcs4(); };
    // Names that are equal once composed keep the server's order, as the sort is stable.
    std::stable_sort(ranked.begin(), ranked.end(), [&](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first < b.first;
        return composed(a.second->name) < composed(b.second->name);
    });
    std::vector<Feed> result;
    for (const auto& [rank, feed] : ranked) result.push_back(*feed);
    return result;
}

} // namespace velmora
