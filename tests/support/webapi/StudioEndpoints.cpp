/*
 * Plays the studio's upload store in memory, with faults that tests can switch on while requests
 * are running. answer() splits the path, takes the lock and sends a CMAF PUT through counting,
 * refusal, hold, script and name rule before storing it. Other requests first use up any scripted
 * reply, then list or delete what the PUTs stored. Takes are keyed "slug/participant" throughout,
 * and the setters and readers share this state under mutex_.
 */
#include "tests/support/webapi/StudioEndpoints.h"

#include <nlohmann/json.hpp>

namespace velmora::test {
namespace {

constexpr std::string_view prefix = "/api/recording/";

// Splits what follows the prefix, so the path must have passed handles().
// "/api/recording/s1/cmaf/p1/a.m4s" gives s1, cmaf, p1, a.m4s. Empty pieces are kept, so a
// trailing slash raises the count and the path no longer matches the same route.
std::vector<std::string> pieces(const std::string& path)
{
    std::vector<std::string> out;
    std::size_t at = prefix.size();
    while (at <= path.size()) {
        const auto slash = path.find('/', at);
        const auto end = slash == std::string::npos ? path.size() : slash;
        out.push_back(path.substr(at, end - at));
        if (slash == std::string::npos) break;
        at = slash + 1;
    }
    return out;
}

// Undoes percent escapes, "a%20b" to "a b". It runs on single pieces after the split, so an
// escaped slash cannot add a path level. A "%" without two characters after it is copied as it is.
std::string decoded(const std::string& piece)
{
    std::string out;
    for (std::size_t i = 0; i < piece.size(); ++i) {
        if (piece[i] == '%' && i + 2 < piece.size()) {
            out.push_back(char(std::stoi(piece.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else out.push_back(piece[i]);
    }
    return out;
}

} // namespace

bool StudioEndpoints::handles(const std::string& path) { return path.rfind(prefix, 0) == 0; }

HTTPServer::Response StudioEndpoints::answer(const HTTPServer::Request& request)
{
    const auto parts = pieces(request.path);
    std::unique_lock lock(mutex_);
    // A reply that brings its own delay keeps it; the general delay fills in only where that is
    // zero.
    auto withDelay = [&](HTTPServer::Response r) {
        if (r.delay.count() == 0) r.delay = delay_;
        return r;
    };
    if (request.method == "PUT" && parts.size() == 4 && parts[1] == "cmaf") {
        // Counted before any fault applies, so putCount() includes refused and failed attempts,
        // unlike acceptedPuts().
        ++puts_;
        const std::string slug = decoded(parts[0]), participant = decoded(parts[2]), name = decoded(parts[3]);
        if (refuses_ && refuses_(participant)) return withDelay({503, R"({"error":"unavailable"})"});
        // Waiting releases mutex_, so other requests and the test's call to holdTake() can
        // proceed. After a minute the upload goes on even if still held. The refusal above is not
        // checked again after the wait.
        released_.wait_for(lock, std::chrono::minutes(1), [&] { return !heldTakes_.contains(participant); });
        // A body that is not the length it announced was cut off: the server never stores it.
        if (!putScript_.empty()) {
            auto reply = putScript_.front();
            putScript_.pop_front();
            // A scripted hang-up or non-2xx status ends the PUT here, with nothing stored.
            if (reply.hangUp || reply.status < 200 || reply.status > 299) return withDelay(reply);
        }
        if (auto it = failNames_.find(name); it != failNames_.end()) return withDelay({it->second, R"({"error":"scripted"})"});
        // A resend replaces the body but still adds to the count and the order: the same name sent
        // twice leaves one file, a count of 2 and two order entries.
        files_[slug + "/" + participant][name] = request.body;
        ++accepted_[name];
        order_.emplace_back(slug + "/" + participant, name);
        return withDelay({200, R"({"ok":true})"});
    }
    if (!otherScript_.empty()) {
        auto reply = otherScript_.front();
        otherScript_.pop_front();
        return withDelay(reply);
    }
    if (request.method == "GET" && parts.size() == 2 && parts[1] == "cmaf-list") {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& [take, names] : files_) {
            // The added slash keeps slug "cam" from also matching takes of "cam2".
            if (take.rfind(decoded(parts[0]) + "/", 0) != 0) continue;
            for (const auto& [name, body] : names)
                list.push_back({{"participantId", take.substr(take.find('/') + 1)}, {"name", name}, {"size", body.size()}});
        }
        return withDelay({200, nlohmann::json{{"fragments", list}}.dump()});
    }
    if (request.method == "DELETE" && parts.size() == 2) {
        const auto take = decoded(parts[0]) + "/" + decoded(parts[1]);
        // Noted before the look-up, so deleted() also lists deletes that were answered 404.
        deleted_.push_back(take);
        if (files_.erase(take) == 0) return withDelay({404, "not found", "text/plain"});
        return withDelay({204, ""});
    }
    return withDelay({405, R"({"error":"method_not_allowed"})"});
}

void StudioEndpoints::scriptPut(HTTPServer::Response reply)
{
    std::lock_guard lock(mutex_);
    putScript_.push_back(std::move(reply));
}

void StudioEndpoints::failName(const std::string& name, int status)
{
    std::lock_guard lock(mutex_);
    if (status == 0) failNames_.erase(name);
    else failNames_[name] = status;
}

void StudioEndpoints::setDelay(std::chrono::milliseconds delay)
{
    std::lock_guard lock(mutex_);
    delay_ = delay;
}

// The predicate is called with mutex_ held, so it must not call back into this object. An empty
// function ends the refusals.
void StudioEndpoints::refuseWhen(std::function<bool(const std::string&)> refuses)
{
    std::lock_guard lock(mutex_);
    refuses_ = std::move(refuses);
}

void StudioEndpoints::holdTake(const std::string& participantId, bool held)
{
    {
        std::lock_guard lock(mutex_);
        if (held) heldTakes_.insert(participantId);
        else heldTakes_.erase(participantId);
    }
    // One condition variable serves all takes, so every waiter must wake and check its own
    // participant id.
    released_.notify_all();
}

void StudioEndpoints::scriptOther(HTTPServer::Response reply)
{
    std::lock_guard lock(mutex_);
    otherScript_.push_back(std::move(reply));
}

std::map<std::string, std::string> StudioEndpoints::files(const std::string& slug, const std::string& participantId) const
{
    std::lock_guard lock(mutex_);
    auto it = files_.find(slug + "/" + participantId);
    return it == files_.end() ? std::map<std::string, std::string>{} : it->second;
}

int StudioEndpoints::acceptedPuts(const std::string& name) const
{
    std::lock_guard lock(mutex_);
    auto it = accepted_.find(name);
    return it == accepted_.end() ? 0 : it->second;
}

int StudioEndpoints::putCount() const
{
    std::lock_guard lock(mutex_);
    return puts_;
}

std::vector<std::string> StudioEndpoints::putOrder(const std::string& slug, const std::string& participantId) const
{
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [take, name] : order_)
        if (take == slug + "/" + participantId) out.push_back(name);
    return out;
}

std::vector<std::string> StudioEndpoints::deleted() const
{
    std::lock_guard lock(mutex_);
    return deleted_;
}

} // namespace velmora::test
