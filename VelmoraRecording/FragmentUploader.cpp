/*
 * Sends a take's staged files one at a time and journals which ones the server has confirmed.
 * enqueue records a file and calls startNext, which takes chooseNext's pick and passes it to
 * upload; the transport's answer comes back through complete, which either confirms the file or
 * schedules a retry, and both lead to startNext again. The constructor loads the journal directly;
 * after that, changes to the entries, their order and the flags are made in work posted to queue_,
 * and no lock guards them. Queued work holds weak pointers, so a pending retry or transfer does
 * not keep the uploader alive.
 */
#include "VelmoraRecording/FragmentUploader.h"

#include "VelmoraRecording/CMAFStagingLayout.h"
#include "VelmoraRecording/QtFragmentTransport.h"
#include "VelmoraRecording/RecordingCMAFConfig.h"
#include "base/Log.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

namespace velmora {

using nlohmann::json;

FragmentUploader::Endpoint FragmentUploader::Endpoint::studio(const std::string& apiBase, const std::string& slug,
                                                              const std::string& participantId)
{
    Endpoint e;
    // The strings are captured by value because endpoint_ keeps this function and calls it for
    // each upload, after this call has returned.
    e.url = [apiBase, slug, participantId](const std::string& name) {
        return RecordingCMAFConfig::appendPath(apiBase, {"recording", slug, "cmaf", participantId, name});
    };
    e.headers = [](const std::string&) { return std::vector<std::pair<std::string, std::string>>{}; };
    return e;
}

// The object must be owned by a shared_ptr from the start: the queued work relies on
// weak_from_this(), which would otherwise give an empty pointer, and each task would then do
// nothing.
std::shared_ptr<FragmentUploader> FragmentUploader::make(std::string slug, std::string participantId,
                                                         std::filesystem::path stagingDir, Endpoint endpoint,
                                                         bool startSuspended,
                                                         std::shared_ptr<FragmentTransport> transport, Clock& clock)
{
    if (!transport) transport = QtFragmentTransport::shared();
    return std::shared_ptr<FragmentUploader>(new FragmentUploader(std::move(slug), std::move(participantId),
                                                                  std::move(stagingDir), std::move(endpoint),
                                                                  startSuspended, std::move(transport), clock));
}

FragmentUploader::FragmentUploader(std::string slug, std::string participantId, std::filesystem::path stagingDir,
                                   Endpoint endpoint, bool startSuspended, std::shared_ptr<FragmentTransport> transport,
                                   Clock& clock)
    : slug_(std::move(slug)), participantId_(std::move(participantId)), stagingDir_(std::move(stagingDir)),
      endpoint_(std::move(endpoint)), transport_(std::move(transport)), clock_(clock), suspended_(startSuspended)
{
    // Runs before any work can be queued, so it may touch the entries directly.
    loadJournal();
}

FragmentUploader::~FragmentUploader() = default;

std::chrono::seconds FragmentUploader::backoff(int attempts)
{
    // The clamp keeps the shift within range for any count. The wait doubles up to the cap: 1
    // attempt gives 2 s, 4 give 16 s, and 5 give 32, cut to 30 s.
    const int exponent = std::min(std::max(attempts, 0), 6);
    return std::chrono::seconds(std::min(1 << exponent, 30));
}

double FragmentUploader::wallSeconds() const
{
    return std::chrono::duration<double>(clock_.wallNow().time_since_epoch()).count();
}

void FragmentUploader::async(std::function<void()> work) { queue_.async(std::move(work)); }

void FragmentUploader::drain()
{
    // An empty task waits its turn behind the work already posted. A transfer still with the
    // transport is not waited for.
    queue_.sync([] {});
}

std::optional<std::vector<FragmentUploader::Entry>> FragmentUploader::decodeJournal(const std::string& text)
{
    // With exceptions turned off, text that does not parse yields a discarded value, which is not
    // an array and so returns nothing.
    const json doc = json::parse(text, nullptr, false);
    if (!doc.is_array()) return std::nullopt;
    std::vector<Entry> entries;
    for (const auto& item : doc) {
        // One malformed entry rejects the whole journal, whereas a well-formed entry with an
        // unacceptable name is dropped alone further down.
        if (!item.is_object()) return std::nullopt;
        const auto has = [&](const char* key, json::value_t type) {
            auto it = item.find(key);
            if (it == item.end()) return false;
            // The parser stores non-negative integers as unsigned, a type of its own, so comparing
            // types directly would refuse an ordinary "attempts": 3. Times likewise may be written
            // without a fraction.
            if (type == json::value_t::number_integer)
                return it->is_number_integer();
            if (type == json::value_t::number_float) return it->is_number();
            return it->type() == type;
        };
        if (!has("name", json::value_t::string) || !has("isInit", json::value_t::boolean) ||
            !has("confirmed", json::value_t::boolean) || !has("attempts", json::value_t::number_integer) ||
            !has("firstSeen", json::value_t::number_float) || !has("byteSize", json::value_t::number_integer))
            return std::nullopt;
        // The index is optional, and null counts as absent; encodeJournal leaves the key out when
        // there is none.
        if (item.contains("index") && !item["index"].is_null() && !item["index"].is_number_integer()) return std::nullopt;
        Entry e;
        e.name = item["name"].get<std::string>();
        e.isInit = item["isInit"].get<bool>();
        if (item.contains("index") && item["index"].is_number_integer()) e.index = item["index"].get<std::int64_t>();
        e.confirmed = item["confirmed"].get<bool>();
        e.attempts = item["attempts"].get<int>();
        e.firstSeen = item["firstSeen"].get<double>();
        e.byteSize = item["byteSize"].get<std::int64_t>();
        // Older journals also held a "localPath"; it is never read: names resolve inside the
        // staging folder only, and a name that could leave it is dropped here.
        if (!cmaf::isPlainName(e.name)) {
            log::line("[FragmentUploader] journal entry refused: not a plain file name");
            continue;
        }
        entries.push_back(std::move(e));
    }
    // Init files come first, then indexed fragments by number, then names without an index, such
    // as the end marker. Comparing numbers matters once an index outgrows its padding: as text,
    // 100000 would sort before 99999. Audio and video fragments of equal index fall back to name
    // order, audio first.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (a.isInit != b.isInit) return a.isInit;
        if (a.index.has_value() != b.index.has_value()) return a.index.has_value();
        if (a.index && b.index && *a.index != *b.index) return *a.index < *b.index;
        return a.name < b.name;
    });
    return entries;
}

std::string FragmentUploader::encodeJournal(const std::vector<Entry>& entries)
{
    json doc = json::array();
    for (const auto& e : entries) {
        json item{{"name", e.name},           {"isInit", e.isInit},       {"confirmed", e.confirmed},
                  {"attempts", e.attempts},   {"firstSeen", e.firstSeen}, {"byteSize", e.byteSize}};
        if (e.index) item["index"] = *e.index;
        doc.push_back(std::move(item));
    }
    return doc.dump();
}

void FragmentUploader::loadJournal()
{
    std::ifstream in(stagingDir_ / std::string(cmaf::journalName), std::ios::binary);
    if (!in) return;
    std::stringstream text;
    text << in.rdbuf();
    auto entries = decodeJournal(text.str());
    // Without a readable journal the uploader starts empty, and files enqueued later count as new
    // and unconfirmed.
    if (!entries) return;
    for (auto& e : *entries) {
        // The marker's presence is enough, confirmed or not: it shows that the take had ended.
        if (e.name == cmaf::endMarkerName) sealed_ = true;
        const bool known = entries_.contains(e.name);
        // Name and kind are copied out because the entry is moved from before they are used for
        // the order.
        const std::string name = e.name;
        const bool isInit = e.isInit;
        entries_[name] = std::move(e);
        // A repeated name replaces the earlier entry but keeps its place. Each init goes to the
        // front, so audio_init followed by video_init ends up with video_init first.
        if (!known) {
            if (isInit) order_.insert(order_.begin(), name);
            else order_.push_back(name);
        }
    }
}

void FragmentUploader::writeJournal()
{
    std::vector<Entry> all;
    all.reserve(entries_.size());
    // Saves the entire list each time, in sending order. A failed write is only logged: uploading
    // continues from memory, and the next write covers the same entries again.
    for (const auto& name : order_)
        if (auto it = entries_.find(name); it != entries_.end()) all.push_back(it->second);
    if (auto failure = cmaf::writeAtomically(stagingDir_, cmaf::journalName, encodeJournal(all)))
        log::line("[FragmentUploader] journal not written: " + *failure);
}

void FragmentUploader::enqueue(std::string name, std::filesystem::path localFile, bool isInit,
                               std::optional<std::int64_t> index)
{
    std::weak_ptr<FragmentUploader> weak = weak_from_this();
    queue_.async([weak, name = std::move(name), localFile = std::move(localFile), isInit, index] {
        auto self = weak.lock();
        // A name already known, from the journal or an earlier call, is ignored. This lets a
        // resumed take hand over all its staged files without sending confirmed ones again.
        if (!self || self->entries_.contains(name)) return;
        const auto expected = cmaf::stagedFile(self->stagingDir_, name);
        if (!expected || localFile.lexically_normal() != expected->lexically_normal()) {
            log::line("[FragmentUploader] refused a file outside the staging folder");
            return;
        }
        std::error_code error;
        const auto size = std::filesystem::file_size(*expected, error);
        // A file whose size cannot be read is still queued, with size 0; upload looks for the file
        // itself when its turn comes.
        Entry e{name, isInit, index, false, 0, self->wallSeconds(), error ? 0 : std::int64_t(size)};
        self->entries_[name] = e;
        if (std::find(self->order_.begin(), self->order_.end(), name) == self->order_.end()) {
            if (isInit) self->order_.insert(self->order_.begin(), name);
            else self->order_.push_back(name);
        }
        // Journaled before startNext, so the write is attempted before this file can be sent.
        self->writeJournal();
        self->reportHealth();
        self->startNext();
    });
}

void FragmentUploader::markEmissionComplete()
{
    std::weak_ptr<FragmentUploader> weak = weak_from_this();
    queue_.async([weak] {
        if (auto self = weak.lock()) {
            // Changes only what reportHealth says about the take. The marker file is sent only if
            // it is enqueued like the others.
            self->sealed_ = true;
            self->reportHealth();
        }
    });
}

void FragmentUploader::resume()
{
    std::weak_ptr<FragmentUploader> weak = weak_from_this();
    queue_.async([weak] {
        if (auto self = weak.lock()) {
            // Until this runs, enqueued files are journaled and reported but startNext returns at
            // once. A second call does no harm, since a transfer in progress also stops startNext.
            self->suspended_ = false;
            self->reportHealth();
            self->startNext();
        }
    });
}

void FragmentUploader::reportOwnerFailure(std::string text)
{
    std::weak_ptr<FragmentUploader> weak = weak_from_this();
    queue_.async([weak, text = std::move(text)] {
        if (auto self = weak.lock()) {
            // The flag stays set, so later reports remain degraded and incomplete even when every
            // file is confirmed. Uploading itself goes on.
            self->ownerFailure_ = true;
            self->lastError_ = text;
            self->reportHealth();
        }
    });
}

std::optional<std::string> FragmentUploader::chooseNext() const
{
    std::optional<std::string> marker;
    for (const auto& name : order_) {
        // Picks the first unconfirmed file, so one that failed is tried again before those behind
        // it. The end marker is held back until nothing else is pending: with _ended ahead of
        // video_00007 in the order, the fragment still goes first.
        auto it = entries_.find(name);
        if (it == entries_.end() || it->second.confirmed) continue;
        if (name != cmaf::endMarkerName) return name;
        marker = name;
    }
    return marker;
}

void FragmentUploader::startNext()
{
    if (suspended_ || inFlight_) return;
    if (auto next = chooseNext()) {
        inFlight_ = *next;
        // Passes the local copy, not the string inside inFlight_, because upload may reset
        // inFlight_ and still need the name.
        upload(*next);
    }
}

void FragmentUploader::upload(const std::string& name)
{
    const auto file = cmaf::stagedFile(stagingDir_, name);
    std::error_code error;
    // A missing file never reaches the transport. The slot is freed and a fixed 5 s wait is used,
    // as attempts does not grow here and backoff would not lengthen.
    if (!file || !std::filesystem::is_regular_file(*file, error)) {
        inFlight_.reset();
        recordFailure("Missing staging file for " + name);
        scheduleRetry(name, std::chrono::seconds(5));
        return;
    }
    FragmentTransport::Request request;
    request.url = endpoint_.url(name);
    request.headers.emplace_back("Content-Type", "video/mp4");
    if (endpoint_.headers)
        for (auto& header : endpoint_.headers(name)) {
            // A header from the endpoint replaces the default of the same name instead of being
            // sent twice. The comparison is case-sensitive.
            std::erase_if(request.headers, [&](const auto& h) { return h.first == header.first; });
            request.headers.emplace_back(header.first, header.second);
        }
    request.file = *file;
    std::weak_ptr<FragmentUploader> weak = weak_from_this();
    transport_->put(std::move(request), [weak, name](FragmentTransport::Outcome outcome) {
        auto self = weak.lock();
        if (!self) return;
        // Moves the outcome from the transport's thread to queue_, where complete may change the
        // entries.
        self->queue_.async([weak, name, outcome = std::move(outcome)] {
            if (auto again = weak.lock()) again->complete(name, outcome);
        });
    });
}

void FragmentUploader::complete(const std::string& name, const FragmentTransport::Outcome& outcome)
{
    // Freed before anything else, since startNext does nothing while it is set.
    inFlight_.reset();
    auto it = entries_.find(name);
    if (it == entries_.end()) return;
    it->second.attempts += 1;
    std::string failure;
    if (!outcome.status) failure = name + ": " + outcome.error;
    else if (*outcome.status >= 200 && *outcome.status <= 299) {
        // Must be set before startNext, or chooseNext would pick this same file again.
        it->second.confirmed = true;
        // The next file leaves first: the journal's synced write then overlaps its transfer
        // instead of holding it back. A crash in between only sends this file once more.
        startNext();
        writeJournal();
        // Follows the journal write because the callback may delete the file. In the other order,
        // a crash could leave an unconfirmed entry whose file is gone.
        if (onConfirmed) onConfirmed(name);
        reportHealth();
        return;
    } else failure = name + ": server returned HTTP " + std::to_string(*outcome.status);
    // Any status outside 200 to 299 is retried, a 404 as much as a 503, with no limit on attempts.
    recordFailure(failure);
    scheduleRetry(name, std::nullopt);
}

void FragmentUploader::recordFailure(const std::string& text)
{
    lastError_ = text;
    log::line("[FragmentUploader] " + text + " (will retry)");
    reportHealth();
}

void FragmentUploader::scheduleRetry(const std::string& name, std::optional<std::chrono::seconds> delay)
{
    auto it = entries_.find(name);
    // complete has already counted the failed attempt, so a first failure waits 2 s.
    const auto wait = delay ? *delay : backoff(it == entries_.end() ? 1 : it->second.attempts);
    reportHealth();
    std::weak_ptr<FragmentUploader> weak = weak_from_this();
    queue_.asyncAfter(wait, [weak] {
        // The timer is bound to no file: startNext chooses afresh, and does nothing if another
        // call has started a transfer meanwhile.
        if (auto self = weak.lock()) self->startNext();
    }, clock_);
}

void FragmentUploader::reportHealth()
{
    if (!onHealth) return;
    RecordingHealth h;
    const double now = wallSeconds();
    for (const auto& [name, e] : entries_) {
        if (e.confirmed) {
            ++h.confirmed;
            continue;
        }
        ++h.pending;
        if (e.attempts > 0) ++h.retrying;
        // Measured on the wall clock because firstSeen is journaled and must still make sense
        // after a restart. With now at 150, files first seen at 100 and 130 give 50 as the oldest
        // age.
        const double age = now - e.firstSeen;
        if (!h.oldestPendingSeconds || age > *h.oldestPendingSeconds) h.oldestPendingSeconds = age;
    }
    h.lastError = lastError_;
    // Also true when there are no entries at all, so it says nothing about whether the take has
    // ended; emissionComplete tells that.
    h.allConfirmed = h.pending == 0;
    h.emissionComplete = sealed_;
    h.incomplete = ownerFailure_;
    // Degraded outranks delivering: a single pending file that has failed once is enough, however
    // many others are waiting normally.
    h.status = h.retrying > 0 || ownerFailure_ ? RecordingHealth::Status::degraded
               : h.pending > 0 ? RecordingHealth::Status::delivering
                               : RecordingHealth::Status::healthy;
    onHealth(h);
}

} // namespace velmora
