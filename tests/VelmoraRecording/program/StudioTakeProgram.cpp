// velmora-studio-take: records one camera take into the CMAF module, or recovers every
// interrupted take, for the kill -9 test. The recordings root is $VELMORA_RECORDINGS_ROOT.
//   velmora-studio-take record API_BASE SLUG PARTICIPANT FRAMES
//   velmora-studio-take recover API_BASE SLUG
// "record" prints "fed N" every ten pictures, "health pending=P confirmed=C sealed=S" on every
// upload report, "stopping" before the stop and "sealed" when the server confirmed the end.
// "recover" prints "resumed ID" per take, "status TEXT" for each of its reports and "done" once
// every take's upload is complete.
#include "VelmoraRecording/CMAFRecorder.h"
#include "VelmoraRecording/CMAFUploadRecovery.h"
#include "VelmoraRecording/RecordingCMAFConfig.h"
#include "tests/VelmoraRecording/StudioTestMedia.h"

#include <QCoreApplication>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

using namespace velmora;

namespace {

std::mutex printMutex;

void say(const std::string& line)
{
    std::lock_guard lock(printMutex);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

int record(const std::string& api, const std::string& slug, const std::string& participant, int frames)
{
    RecordingCMAFConfig::setAPIBase(api);
    RecordingCMAFConfig::setSegmentDuration(1.0);
    CMAFRecorder::Options options;
    options.slug = slug;
    options.participantId = participant;
    options.profile = test::studioProfile();
    options.includeAudio = true;
    options.keepLocalCopy = false;
    auto made = CMAFRecorder::create(options);
    if (!made) {
        say("error " + made.error().message);
        return 1;
    }
    auto recorder = *made;
    std::mutex mutex;
    std::condition_variable changed;
    bool sealed = false;
    recorder->onHealth = [&](const RecordingHealth& h) {
        say("health pending=" + std::to_string(h.pending) + " confirmed=" + std::to_string(h.confirmed) +
            " sealed=" + (h.emissionComplete ? "1" : "0"));
        if (h.emissionComplete && h.allConfirmed) {
            std::lock_guard lock(mutex);
            sealed = true;
            changed.notify_all();
        }
    };
    recorder->onError = [](const std::string& text) { say("error " + text); };
    for (int i = 0; i < frames; ++i) {
        recorder->appendVideo(test::movingPattern(320, 240, PixelFormat::nv12VideoRange, i), MediaTime(1000 + i, 30));
        recorder->appendAudio(test::toneBlock(std::int64_t(i) * 1600, 1600, MediaTime(1000, 30)));
        if ((i + 1) % 10 == 0) say("fed " + std::to_string(i + 1));
        // Paced at twice real time, so the take's fragments are staged and sent while it runs.
        std::this_thread::sleep_for(std::chrono::milliseconds(16));
    }
    say("stopping");
    recorder->stop();
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, std::chrono::seconds(120), [&] { return sealed; })) return 3;
    say("sealed");
    return 0;
}

int recover(const std::string& api, const std::string& slug)
{
    CMAFUploadRecovery recovery;
    std::mutex mutex;
    std::condition_variable changed;
    int complete = 0;
    const auto items = recovery.pendingItems();
    std::vector<std::unique_ptr<CMAFUploadRecovery>> resumed;
    for (const auto& item : items) {
        auto own = std::make_unique<CMAFUploadRecovery>();
        auto done = std::make_shared<bool>(false);
        auto checked = CMAFUploadRecovery::check(item);
        if (!checked) {
            say("error " + checked.error().message);
            return 1;
        }
        auto started = own->resume(*checked, api, slug, [&, done](const std::string& status) {
            say("status " + status);
            if (status != "Upload complete") return;
            std::lock_guard lock(mutex);
            if (!*done) {
                *done = true;
                ++complete;
                changed.notify_all();
            }
        });
        if (!started) {
            say("error " + started.error().message);
            return 1;
        }
        say("resumed " + item.id());
        resumed.push_back(std::move(own));
    }
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, std::chrono::seconds(120), [&] { return complete == int(items.size()); })) return 3;
    say("done");
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 5 && args[0] == "record") return record(args[1], args[2], args[3], std::stoi(args[4]));
    if (args.size() == 3 && args[0] == "recover") return recover(args[1], args[2]);
    std::fprintf(stderr, "usage: velmora-studio-take record API SLUG PARTICIPANT FRAMES | recover API SLUG\n");
    return 2;
}
