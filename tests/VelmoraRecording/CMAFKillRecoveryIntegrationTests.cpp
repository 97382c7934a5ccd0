// A take's recording process killed with SIGKILL at many points (while fragments are written
// and sent, with uploads held in flight by a slow server, after the stop, after the seal was
// sent), then recovery in a new process: the server ends up holding every fragment of the
// take once, byte for byte as it was staged, with no gap in either track, and the take
// sealed; nothing staged had been deleted before the server confirmed it.
#include "VelmoraRecording/FragmentUploader.h"
#include "tests/VelmoraRecording/StudioTestMedia.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/webapi/WebAPIStandIn.h"

#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <tuple>

using namespace velmora;

namespace {

struct KillPoint {
    const char* name;
    std::string line;                    // killed on the first output line holding this (a regular expression)
    std::chrono::milliseconds serverDelay; // uploads held this long (in flight when killed)
    bool afterStop = false;                // only lines after "stopping" count
};

std::map<std::string, std::string> stagedFiles(const std::filesystem::path& folder)
{
    std::map<std::string, std::string> out;
    std::error_code error;
    for (const auto& e : std::filesystem::directory_iterator(folder, error)) {
        const auto name = e.path().filename().string();
        if (name.front() == '.' || name == "recovery.json" || name == "upload-journal.json") continue;
        out[name] = test::readText(e.path());
    }
    return out;
}

std::vector<std::int64_t> indexes(const std::map<std::string, std::string>& files, const std::string& kind)
{
    static const std::regex pattern("^(video|audio)_([0-9]+)_[0-9]+\\.m4s$");
    std::vector<std::int64_t> out;
    for (const auto& [name, body] : files) {
        std::smatch m;
        if (std::regex_match(name, m, pattern) && m[1] == kind) out.push_back(std::stoll(m[2]));
    }
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace

TEST(KillRecovery, EveryFragmentArrivesOnceAndTheTakeIsSealed)
{
    const std::vector<KillPoint> points{
        {"early, before the first picture fragment", "fed 20", std::chrono::milliseconds(0)},
        {"early, while the first fragments are written", "fed 40", std::chrono::milliseconds(0)},
        {"mid take, between fragments", "fed 60", std::chrono::milliseconds(0)},
        {"mid take, uploads held in flight", "health pending=3", std::chrono::milliseconds(400)},
        // Uploads in flight after at least four confirmations: how many at once follows the
        // machine's pace, so no one count is asked for.
        {"after some confirmations", "health pending=[1-9][0-9]* confirmed=([4-9]|[1-9][0-9]+) ", std::chrono::milliseconds(0)},
        {"late in the take, slow server", "fed 110", std::chrono::milliseconds(150)},
        {"at the stop", "stopping", std::chrono::milliseconds(0)},
        {"after the stop, uploads in flight", "health pending=2 confirmed=", std::chrono::milliseconds(300), true},
        {"with the end marker last in line", "health pending=1 confirmed=", std::chrono::milliseconds(0), true},
        {"once the seal is declared", " sealed=1", std::chrono::milliseconds(200), true},
    };
    test::WebAPIStandIn standIn{std::nullopt};
    ASSERT_NE(standIn.port(), 0);
    const std::string api = standIn.baseURL() + "/api";
    int row = 0;
    for (const auto& point : points) {
        SCOPED_TRACE(point.name);
        test::TemporaryDirectory root;
        const std::string participant = "Cam_K-" + std::to_string(++row);
        test::ChildProcess::Options options;
        options.stdoutPipe = true;
        options.environment = {"VELMORA_RECORDINGS_ROOT=" + root.path().string()};
        standIn.studio().setDelay(point.serverDelay);
        bool killed = false;
        {
            test::ChildProcess take({VELMORA_STUDIO_TAKE, "record", api, "kill", participant, "150"}, options);
            ASSERT_TRUE(take.running());
            bool stopping = false;
            while (auto line = take.readLine(std::chrono::seconds(60))) {
                stopping = stopping || *line == "stopping";
                if (std::regex_search(*line, std::regex(point.line)) && (stopping || !point.afterStop)) {
                    take.stop(SIGKILL);
                    killed = true;
                    break;
                }
            }
            if (!killed) take.stop(SIGKILL);
        }
        EXPECT_TRUE(killed) << "the kill point never came";
        standIn.studio().setDelay(std::chrono::milliseconds(0));

        // What the killed process left, and what the server already holds.
        const auto staging = root.path() / "kill" / participant / "cmaf-staging";
        const auto staged = stagedFiles(staging);
        const auto held = standIn.studio().files("kill", participant);
        // Nothing left the staging folder that the server did not confirm.
        const auto journal = FragmentUploader::decodeJournal(test::readText(staging / "upload-journal.json"));
        std::map<std::string, int> confirmedPuts;
        if (journal) {
            for (const auto& entry : *journal) {
                if (!staged.contains(entry.name)) {
                    EXPECT_TRUE(held.contains(entry.name)) << entry.name;
                }
                if (entry.confirmed) confirmedPuts[entry.name] = standIn.studio().acceptedPuts(entry.name);
            }
        }

        // Recovery in a new process.
        test::ChildProcess::Options recoverOptions = options;
        const auto code = test::ChildProcess::run({VELMORA_STUDIO_TAKE, "recover", api, "kill"}, recoverOptions,
                                                  std::chrono::seconds(120));
        ASSERT_EQ(code, 0);

        const auto final = standIn.studio().files("kill", participant);
        // A take counts from its first picture fragment: killed before one, it had sent nothing
        // and recovery sends nothing (its staging goes with the sweep of old folders).
        if (indexes(staged, "video").empty() && indexes(held, "video").empty()) {
            EXPECT_TRUE(held.empty()) << "sent before its first picture fragment: " << held.begin()->first;
            EXPECT_TRUE(final.empty()) << "recovered a take with no picture: " << final.begin()->first;
            continue;
        }
        EXPECT_TRUE(final.contains("_ended"));
        for (const auto& [name, body] : staged) {
            ASSERT_TRUE(final.contains(name)) << name;
            EXPECT_EQ(final.at(name), body) << name;
        }
        for (const char* kind : {"video", "audio"}) {
            const auto got = indexes(final, kind);
            for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], std::int64_t(i)) << kind;
        }
        // The recovered tracks still share the take's timeline: each starts at its capture time
        // (the first kept picture after 15 start-up frames; the sound's AAC priming ahead of
        // its first sample), read from the uploaded init segment and fragments alone.
        for (const auto& [kind, stream, expected] : {std::tuple{"video", "v:0", (1000 + 15) / 30.0},
                                                     std::tuple{"audio", "a:0", 1000 / 30.0 - 1024.0 / 48000}}) {
            const auto joined = test::joinedTrack(final, kind);
            if (indexes(final, kind).empty()) continue;
            const auto file = root.path() / (std::string(kind) + ".mp4");
            test::writeText(file, joined);
            EXPECT_NEAR(test::startTime(file, stream), expected, 1e-3) << kind;
        }
        // Fragments the journal had confirmed before the kill were not sent again.
        for (const auto& [name, puts] : confirmedPuts) EXPECT_EQ(standIn.studio().acceptedPuts(name), puts) << name;
        // Recovery leaves nothing more to do.
        EXPECT_EQ(test::ChildProcess::run({VELMORA_STUDIO_TAKE, "recover", api, "kill"}, recoverOptions,
                                          std::chrono::seconds(60)),
                  0);
    }
}
