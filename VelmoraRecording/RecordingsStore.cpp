/*
 * Turns the server's fragment list into one summary per participant and keeps that list, a loading
 * flag and an error text for a screen. load() and remove() send their request through api_ and
 * return at once; the reply later updates the members and calls changed(). summaries() is a pure
 * function that either reads the whole body or gives nothing, so a bad reply leaves the shown list
 * untouched.
 */
#include "VelmoraRecording/RecordingsStore.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <map>
#include <regex>

namespace velmora {
namespace {

// The server's digits, read without exceptions: none when they do not fit.
std::optional<std::int64_t> digitsValue(const std::string& digits)
{
    std::int64_t value = 0;
    // A number past 64 bits gives result_out_of_range: "99999999999999999999" (20 digits) yields
    // none. The end check also turns down text that is only partly digits.
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

} // namespace

RecordingsStore::RecordingsStore(std::string baseURL, WebSession& session) : api_(std::move(baseURL), session) {}

std::optional<std::vector<RecordingSummary>> RecordingsStore::summaries(const std::string& body)
{
    // With exceptions off, a syntax error gives a discarded value, which is no object, so the next
    // test covers broken JSON too.
    const auto doc = nlohmann::json::parse(body, nullptr, false);
    if (!doc.is_object() || !doc.contains("fragments") || !doc["fragments"].is_array()) return std::nullopt;
    static const std::regex media("^(video|audio)_([0-9]{5,})_([0-9]+)\\.m4s$");
    // The split falls at the last hyphen: "anna-2-1700000000000" gives the name "anna-2" and the
    // stamp 1700000000000.
    static const std::regex stamped("^(.*)-([0-9]{10,16})$");
    std::map<std::string, RecordingSummary> byParticipant;
    for (const auto& f : doc["fragments"]) {
        if (!f.is_object() || !f.contains("participantId") || !f["participantId"].is_string() || !f.contains("name") ||
            !f["name"].is_string())
            return std::nullopt;
        const auto participant = f["participantId"].get<std::string>();
        const auto name = f["name"].get<std::string>();
        // The first fragment of a participant creates the entry whatever its name is, so someone
        // without media fragments is still listed, with count and duration unset.
        auto& s = byParticipant[participant];
        if (s.participantId.empty()) {
            s.participantId = participant;
            std::smatch m;
            // A stamp past what the clock holds is no stamp: the id is shown as it is.
            constexpr auto latest = std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::duration::max())
                                        .count();
            const auto ms = std::regex_match(participant, m, stamped) ? digitsValue(m[2]) : std::nullopt;
            // Where the clock counts nanoseconds, latest is 9223372036854, so a 16-digit stamp can
            // pass the pattern and still overflow the conversion below.
            if (ms && *ms <= latest) {
                s.displayName = m[1];
                s.startedAt = std::chrono::system_clock::time_point(std::chrono::milliseconds(*ms));
            } else {
                s.displayName = participant;
            }
        }
        std::smatch m;
        if (name == "_ended") s.sealed = true;
        else if (std::regex_match(name, m, media)) {
            // A length that does not fit is a bad list: said as such, the shown list kept.
            const auto ms = digitsValue(m[3]);
            if (!ms) return std::nullopt;
            s.chunkCount = s.chunkCount.value_or(0) + 1;
            // Only video adds time, since audio covers the same stretch: video_00001_2000.m4s,
            // video_00002_1500.m4s and audio_00001_2000.m4s give 3 chunks and 3.5 seconds.
            if (m[1] == "video") s.durationSeconds = s.durationSeconds.value_or(0) + double(*ms) / 1000.0;
        }
    }
    std::vector<RecordingSummary> out;
    // The map hands the summaries out sorted by participant id, whatever order the server used.
    for (auto& [id, s] : byParticipant) out.push_back(std::move(s));
    return out;
}

void RecordingsStore::load(const std::string& slug)
{
    isLoading_ = true;
    changed();
    // Capturing this relies on api_ being a member: its alive_ token ends with the store, and a
    // reply after that is dropped before it gets here.
    api_.fragmentList(slug, [this](Result<std::string> result) {
        isLoading_ = false;
        if (!result) {
            errorMessage_ = result.error().message;
        } else if (auto list = summaries(*result)) {
            recordings_ = std::move(*list);
            errorMessage_.reset();
        } else {
            errorMessage_ = StudioRecordingAPIClient::badResponseError().message;
        }
        changed();
    });
}

void RecordingsStore::remove(const std::string& slug, const std::string& participantId)
{
    // The id is captured by copy because the reply comes after the caller's reference may have
    // ended. The row goes only once the server has confirmed.
    api_.deleteRecording(slug, participantId, [this, participantId](Result<void> result) {
        if (!result) errorMessage_ = result.error().message;
        else std::erase_if(recordings_, [&](const auto& r) { return r.participantId == participantId; });
        changed();
    });
}

} // namespace velmora
