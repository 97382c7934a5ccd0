// The studio recording endpoints of the web-API stand-in: CMAF uploads (PUT
// /api/recording/{slug}/cmaf/{participant}/{file}), the fragment list (GET
// /api/recording/{slug}/cmaf-list) and deleting a participant's recording (DELETE
// /api/recording/{slug}/{participant}). Uploaded files are kept in memory by name, so a file
// sent twice is held once, and every PUT is counted.
//
// Faults for the uploader's retry paths: scripted replies for the next PUTs (a status, a
// hang-up without reply, a reply held back), a status for every PUT of one name, and a
// reply held back for every request (a stalled or slow server).
//
// Thread-safe: answered on the server's connection threads; tests script and read at any time.
#pragma once
#include "tests/support/https/HTTPServer.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace velmora::test {

class StudioEndpoints {
public:
    struct Upload {
        std::string slug;
        std::string participantId;
        std::string name;
        std::string body;
        std::map<std::string, std::string> headers;
    };

    /// True for the paths these endpoints answer.
    static bool handles(const std::string& path);
    HTTPServer::Response answer(const HTTPServer::Request& request);

    /// The next PUTs get these replies, in order, before any is stored.
    void scriptPut(HTTPServer::Response reply);
    /// Every PUT of `name` gets `status` (0: remove the rule).
    void failName(const std::string& name, int status);
    /// Every request is held back this long before it is answered.
    void setDelay(std::chrono::milliseconds delay);
    /// While held, PUTs for `participantId`'s take wait unanswered (and unstored) until
    /// released, at most a minute; other takes' requests go on.
    void holdTake(const std::string& participantId, bool held);
    /// While `refuses(participantId)` holds, that take's PUTs are answered 503 and not stored
    /// (a studio that will not take them yet; the uploader retries).
    void refuseWhen(std::function<bool(const std::string& participantId)> refuses);
    /// The reply to the next GET or DELETE.
    void scriptOther(HTTPServer::Response reply);

    /// The files held for one take, by name.
    std::map<std::string, std::string> files(const std::string& slug, const std::string& participantId) const;
    /// PUTs of `name` (of any take) that were answered with a 2xx.
    int acceptedPuts(const std::string& name) const;
    int putCount() const;
    std::vector<std::string> putOrder(const std::string& slug, const std::string& participantId) const;
    std::vector<std::string> deleted() const;

private:
    mutable std::mutex mutex_; // guards everything below
    std::condition_variable released_;
    std::set<std::string> heldTakes_;
    std::deque<HTTPServer::Response> putScript_;
    std::deque<HTTPServer::Response> otherScript_;
    std::map<std::string, int> failNames_;
    std::chrono::milliseconds delay_{0};
    std::function<bool(const std::string&)> refuses_;
    std::map<std::string, std::map<std::string, std::string>> files_; // "slug/participant" -> name -> body
    std::map<std::string, int> accepted_;
    std::vector<std::pair<std::string, std::string>> order_; // take, name (accepted)
    int puts_ = 0;
    std::vector<std::string> deleted_;
};

} // namespace velmora::test
