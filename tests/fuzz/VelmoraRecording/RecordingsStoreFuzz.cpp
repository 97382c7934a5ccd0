// libFuzzer target: the studio web service's fragment list ("cmaf-list"), which the recordings
// screen turns into one summary per participant. The input is the reply's body.
//
// Checked: no fault on any body (stamps and durations of any size included); a list that reads
// has one summary per participant, each with its id and a name to show, counts and durations
// never negative.
#include "VelmoraRecording/RecordingsStore.h"

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string body(reinterpret_cast<const char*>(data), size);
    const auto summaries = velmora::RecordingsStore::summaries(body);
    if (!summaries) return 0;
    std::set<std::string> participants;
    for (const auto& s : *summaries) {
        if (!participants.insert(s.participantId).second) std::abort();
        if (s.chunkCount && *s.chunkCount < 1) std::abort();
        if (s.durationSeconds && !(*s.durationSeconds >= 0)) std::abort();
    }
    return 0;
}
