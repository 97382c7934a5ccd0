// The virtual microphone against real peers: the helper installs the module, a private
// PipeWire loads it from the test's configuration folder, a feed writes a sine through the
// helper's sendAudioPacket, and pw-record records "Velmora Audio"; pipewire-pulse shows the
// device to desktop apps as a microphone.
#include "audio-helper/AudioRingMapping.h"
#include "audio-helper/ShippedPlugin.h"
#include "audio-helper/pipewire/PipeWireSessionDevice.h"
#include "audio-helper/service/AudioPluginInstaller.h"
#include "audio-plugin/VelmoraAudioDevice.h"
#include "tests/support/Processes.h"
#include "tests/support/UnixSocket.h"
#include "tests/support/WaitUntil.h"
#include "tests/support/audio/SineFeed.h"
#include "tests/support/audio/VirtualMicrophoneRig.h"
#include "tests/support/pipewire/UnfinishedCycles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <stdexcept>
#include <unistd.h>

namespace velmora {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto lead = 250ms; // half the ring: the feed's margin against a busy machine
// Tones whose periods (32 and 16 frames) divide every cycle size of the audio server (a power of
// two from 32 frames) and the feed's 480-frame packets: a cycle the recorder itself misses on a
// busy machine, or a packet dropped whole, leaves the period intact, while a frame the module
// loses, repeats or changes breaks it.
constexpr double firstTone = 1500.0, secondTone = 3000.0;

/// The left channel of a recording, through ffmpeg (which reads whatever header pw-record wrote).
std::vector<float> leftChannel(const fs::path& wav, const fs::path& raw) {
    const auto converted = test::runProcess({"ffmpeg", "-v", "error", "-y", "-i", wav.string(), "-f", "f32le", "-acodec", "pcm_f32le",
                                             "-ar", "48000", "-ac", "2", raw.string()},
                                            60);
    if (converted.exitCode != 0) return {};
    const auto bytes = test::readFile(raw);
    std::vector<float> left(bytes.size() / 8);
    for (std::size_t i = 0; i < left.size(); ++i) std::memcpy(&left[i], bytes.data() + i * 8, 4);
    return left;
}

/// pw-record recording the microphone into `wav` as 48 kHz stereo floats; its PID, or -1.
int startRecorder(const test::Environment& environment, const fs::path& wav) {
    return test::startProcess({"pw-record", "--target", test::VirtualMicrophoneRig::nodeName, "--rate", "48000", "--channels",
                               "2", "--format", "f32", wav.string()},
                              environment);
}

/// Whether the audio server lists the microphone's node.
bool nodeListed(const test::PrivatePipeWire& pipewire) {
    return pipewire.run({"pw-cli", "ls", "Node"}).out.find(test::VirtualMicrophoneRig::nodeName) != std::string::npos;
}

/// The frames (8 bytes each) a recorder has written so far.
std::uintmax_t recordedFrames(const fs::path& wav) {
    std::error_code error;
    const auto bytes = fs::file_size(wav, error);
    return error ? std::uintmax_t(0) : bytes / 8;
}

/// The helper's counts for slot 0. A reply later than the client's one-second bound (a loaded
/// machine) gives the connection up and comes back as an error, which was read as counts
/// ("std::get: wrong index for variant"); the question, which changes nothing, is asked again
/// on a new connection, and a helper that never answers fails the test with its reason.
AudioHelperClient::Stats statsOf(AudioHelperClient& control, const test::VirtualMicrophoneRig& rig) {
    Error last{"test", 0, ""};
    for (int attempt = 0; attempt < 5; ++attempt) {
        auto stats = control.fetchStats(0);
        if (stats) return *stats;
        last = stats.error();
        control = rig.connect();
    }
    throw std::runtime_error("the helper gave no counts: " + last.message);
}

struct Segment {
    std::size_t begin = 0, end = 0; // [begin, end) of sound between runs of silence
    std::size_t size() const { return end - begin; }
};

/// The stretches of sound separated by at least `minSilence` zero samples (the tones have no
/// two zero samples in a row).
std::vector<Segment> soundSegments(const std::vector<float>& samples, std::size_t minSilence = 8) {
    std::vector<Segment> segments;
    std::size_t zeros = minSilence, i = 0;
    for (; i < samples.size(); ++i) {
        if (samples[i] == 0.0f) {
            if (++zeros == minSilence && !segments.empty()) segments.back().end = i + 1 - minSilence;
            continue;
        }
        if (zeros >= minSilence) segments.push_back({i, samples.size()});
        zeros = 0;
    }
    return segments;
}

/// Frames where the signal is not what it was one period earlier: a gap, a repeat or a drop.
std::size_t breaksOfPeriod(const std::vector<float>& samples, const Segment& segment, std::size_t period) {
    std::size_t breaks = 0;
    for (std::size_t i = segment.begin + period; i < segment.end; ++i) {
        if (std::fabs(samples[i] - samples[i - period]) > 1e-4f) ++breaks;
    }
    return breaks;
}

/// The places in a stretch where the signal stops repeating its period: each is a piece cut out
/// of it (a whole cycle a recorder missed shows as one when the period does not divide the cycle).
std::size_t cutsInPeriod(const std::vector<float>& samples, const Segment& segment, std::size_t period) {
    std::size_t cuts = 0, lastBreak = 0;
    bool broken = false;
    for (std::size_t i = segment.begin + period; i < segment.end; ++i) {
        if (std::fabs(samples[i] - samples[i - period]) <= 1e-4f) continue;
        if (!broken || i - lastBreak > period) ++cuts; // the breaks of one cut lie within a period
        broken = true;
        lastBreak = i;
    }
    return cuts;
}

/// Stops a program the test started when the test leaves, a failed assertion included: a
/// recorder or pipewire-pulse left running outlives the test's audio server.
struct StoppedAtExit {
    int pid = -1;
    ~StoppedAtExit() { stop(); }
    void stop() {
        if (pid > 0) test::stopProcess(pid);
        pid = -1;
    }
};

double zeroCrossingFrequency(const std::vector<float>& samples, const Segment& segment) {
    std::size_t crossings = 0;
    for (std::size_t i = segment.begin + 1; i < segment.end; ++i) {
        if ((samples[i - 1] < 0.0f) != (samples[i] < 0.0f)) ++crossings;
    }
    return static_cast<double>(crossings) / 2.0 / (static_cast<double>(segment.size()) / 48000.0);
}

class VirtualMicrophone : public ::testing::Test {
protected:
    void SetUp() override {
        rig = std::make_unique<test::VirtualMicrophoneRig>();
        if (rig->missingPrograms()) GTEST_SKIP() << rig->failure();
        ASSERT_EQ(rig->failure(), "");
        auto opened = AudioRingMapping::open(rig->helperSocket().parent_path() / "audio-ring.bin");
        ASSERT_TRUE(opened) << opened.error().message;
        ring = std::move(*opened);
    }
    std::uint64_t readIndex() { return ringLoad(ring.header().readIndex); }

    std::unique_ptr<test::VirtualMicrophoneRig> rig;
    AudioRingMapping ring; // the test's own view of the ring, to watch the reader
    test::TemporaryDirectory files;
};

TEST_F(VirtualMicrophone, RecordsTheFeedWithoutGapsCountsUnderrunsAndFollowsAWriterRestart) {
    // Installed while no PipeWire ran: no microphone yet, and the helper said so.
    EXPECT_EQ(rig->installMessage(), VelmoraAVAudioHelperProtocol::installNotShownText);
    auto control = rig->connect();
    ASSERT_TRUE(control.configureAudio(0, 48000.0, 2).value());

    // One frame of silence marks the ring, so that the module's start (which skips what is
    // buffered) shows as its read index moving to 1; the feed starts only then, as the app's does
    // once someone listens, and keeps its lead.
    const auto mark = test::SineFeed::packet(1000.0, 0.0f, 0, 1);
    control.sendAudioPacket(mark, 0, 1, 0, 0);
    const auto wav = files / "recorded.wav";
    // On a busy machine the audio server may not wake the microphone's node in time for a cycle
    // of the graph it drives; the recorder then gets silence for that cycle, which the module
    // cannot see. The server's profiler counts those cycles.
    test::UnfinishedCycles unfinished(test::VirtualMicrophoneRig::nodeName);
    ASSERT_TRUE(test::waitUntil([&] { return unfinished.connected(); })) << "the audio server's profiler did not answer";
    StoppedAtExit recorder{startRecorder(rig->pipewire().environment(), wav)};
    ASSERT_GT(recorder.pid, 0);
    ASSERT_TRUE(test::waitUntil([&] { return readIndex() == 1; }, 30s)) << "the module never started";
    control.resetAudio(0);
    // A request on the same connection: the reset is done before the feed's first packet,
    // which comes over a connection of its own.
    ASSERT_EQ(statsOf(control, *rig).writtenSamples, 0u);
    // What the recorder has written, in frames (8 bytes each): a recorder the machine starves
    // misses whole cycles, so the recording grows slower than the module reads, and the test
    // waits for the recording itself to hold enough of each tone.
    const auto beforeFirst = recordedFrames(wav);
    auto first = std::make_unique<test::SineFeed>(rig->connect(), firstTone, lead);
    // Steady state: a second and a half of audio has been read by the module and recorded.
    ASSERT_TRUE(test::waitUntil([&] { return readIndex() > 72000 && recordedFrames(wav) > beforeFirst + 72000; }, 60s))
        << "the module never read the ring";
    const auto steady = statsOf(control, *rig);

    // The writer stops: every cycle that finds the ring empty counts one underrun.
    first->stop();
    // Every packet the feed sent is in the ring, or was refused whole and counted because the
    // ring was full (a module the machine starves for longer than the lead lets it fill): none
    // is written in part or lost uncounted.
    EXPECT_TRUE(test::waitUntil(
        [&] {
            const auto stats = statsOf(control, *rig);
            return stats.writtenSamples / 2 + stats.overrunCount * test::SineFeed::packetFrames == first->framesSent();
        },
        30s))
        << "the feed's packets are not all accounted for";
    // The ring holds at most the lead when the feed stops: a second recorded after the stop
    // ends in silence, which the recording then holds between the tones however many cycles
    // the recorder itself missed.
    const auto atStop = recordedFrames(wav);
    ASSERT_TRUE(test::waitUntil(
        [&] { return statsOf(control, *rig).underrunCount >= 5 && recordedFrames(wav) > atStop + 48000; }, 60s));

    // The app restarts its writer: it resets the ring and feeds a new tone from frame 0.
    control.resetAudio(0);
    ASSERT_EQ(statsOf(control, *rig).writtenSamples, 0u) << "the reset comes before the new feed";
    const auto beforeSecond = recordedFrames(wav);
    auto second = std::make_unique<test::SineFeed>(rig->connect(), secondTone, lead);
    // Judged by the new feed's own count: right after the reset the old, higher read index may
    // still show until the module has followed the writer.
    ASSERT_TRUE(test::waitUntil(
        [&] {
            const auto written = statsOf(control, *rig).writtenSamples / 2;
            return written > 84000 && readIndex() > 72000 && readIndex() <= ringLoad(ring.header().writeIndex) &&
                   recordedFrames(wav) > beforeSecond + 72000;
        },
        60s))
        << "the module did not resume after the restart";
    // The recording is judged as far as it is written now; the profiler reports in batches, so
    // the test waits for it to report a cycle that started later.
    const auto judgedFrames = recordedFrames(wav);
    const auto judgedUntil = std::uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
    ASSERT_TRUE(test::waitUntil([&] { return unfinished.latestCycleStart() > judgedUntil; }, 10s))
        << "the audio server's profiler never reported the cycles recorded";
    recorder.stop();
    second->stop();
    const auto afterRestart = statsOf(control, *rig); // counted since the reset

    auto left = leftChannel(wav, files / "recorded.raw");
    left.resize(std::min<std::size_t>(left.size(), judgedFrames));
    // Every stretch of sound is one tone, frame after frame: a lost, repeated or changed frame
    // breaks its period (see the tones above).
    // Silence inside a tone is allowed only where the module counted an underrun, that is where
    // the feed fell behind (a busy machine can starve it), or where the audio server reported a
    // cycle unfinished: the module itself adds no gap.
    const auto segments = soundSegments(left);
    ASSERT_FALSE(segments.empty()) << "nothing was recorded";
    std::size_t firstFrames = 0, secondFrames = 0, firstGaps = 0, secondGaps = 0;
    float peak = 0;
    std::string stretches; // what a failure reports
    for (const auto& segment : segments) {
        stretches += "[" + std::to_string(segment.begin) + "+" + std::to_string(segment.size()) + " " +
                     std::to_string(static_cast<int>(zeroCrossingFrequency(left, segment))) + " Hz] ";
    }
    SCOPED_TRACE("stretches of sound: " + stretches + "steady underruns " + std::to_string(steady.underrunCount) +
                 ", after the restart " + std::to_string(afterRestart.underrunCount) + "; cycles unfinished " +
                 std::to_string(unfinished.count()));
    for (std::size_t s = 0; s < segments.size(); ++s) {
        auto segment = segments[s];
        if (s + 1 == segments.size()) segment.end = std::max(segment.begin, segment.end - std::min<std::size_t>(segment.size(), 2048)); // the recorder may stop mid-cycle
        if (segment.size() < 96) continue;
        const bool high = zeroCrossingFrequency(left, segment) > (firstTone + secondTone) / 2;
        EXPECT_EQ(breaksOfPeriod(left, segment, high ? 16 : 32), 0u) << "a frame lost or changed in stretch " << s;
        EXPECT_NEAR(zeroCrossingFrequency(left, segment), high ? secondTone : firstTone, 30.0) << "stretch " << s;
        (high ? secondFrames : firstFrames) += segment.size();
        (high ? secondGaps : firstGaps) += 1;
        for (std::size_t i = segment.begin; i < segment.end; ++i) peak = std::max(peak, std::fabs(left[i]));
    }
    EXPECT_GT(firstFrames, 48000u) << "too little of the first tone";
    EXPECT_GT(secondFrames, 48000u) << "too little of the second tone";
    const auto serverGaps = std::uint64_t(unfinished.count());
    EXPECT_LE(firstGaps - 1, steady.underrunCount + serverGaps) << "a gap in the first tone with no underrun counted";
    EXPECT_LE(secondGaps - 1, afterRestart.underrunCount + serverGaps) << "a gap in the second tone with no underrun counted";
    EXPECT_NEAR(peak, 0.25f, 0.01f) << "the samples were changed on the way";

    // With no one recording the module reads nothing: a second full ring is dropped whole.
    control.resetAudio(0);
    const auto full = test::SineFeed::packet(500.0, 0.1f, 0, 24000);
    control.sendAudioPacket(full, 0, 24000, 0, 0);
    control.sendAudioPacket(full, 0, 24000, 0, 1);
    const auto stats = statsOf(control, *rig);
    EXPECT_EQ(stats.writtenSamples, 48000u);
    EXPECT_EQ(stats.overrunCount, 1u);
}

// A writer that runs a little ahead of real time gets all its sound to a desktop recorder: a
// 5 s tone fed 0.25 s ahead, into a microphone parecord already records through pipewire-pulse,
// is recorded whole. The sound a writer sends ahead is played when it is due, and a recorder
// through pipewire-pulse holds a good part of a second in its own buffers: one stopped as the
// feed ends loses the lead and those buffers (0.3-0.4 s of such a tone), none of which the
// module dropped. So the recording is judged once it has caught up with the module's timeline.
// On a busy machine a recorder also misses whole cycles of the graph by itself (a second
// recorder of the same run misses other cycles, or none): the sound of such a cycle was handed
// over and is cut out of that recording only. The tone's period (48 frames) divides no cycle
// of the audio server (a power of two), so a cut of one or two cycles breaks it and is counted,
// as one cycle at most; sound missing at the end (the fault above) breaks nothing and is not
// excused. A module starved for longer than the lead lets the ring fill, and the helper refuses
// the packets that do not fit whole and counts them: those are excused by that count.
TEST_F(VirtualMicrophone, AWriterAheadOfRealTimeGetsAllItsSoundToADesktopRecorder) {
    if (!test::haveProgram("pipewire-pulse") || !test::haveProgram("parecord")) GTEST_SKIP() << "pipewire-pulse or parecord missing";
    auto control = rig->connect();
    ASSERT_TRUE(control.configureAudio(0, 48000.0, 2).value());
    const auto mark = test::SineFeed::packet(1000.0, 0.0f, 0, 1);
    control.sendAudioPacket(mark, 0, 1, 0, 0);
    test::UnfinishedCycles unfinished(test::VirtualMicrophoneRig::nodeName);
    ASSERT_TRUE(test::waitUntil([&] { return unfinished.connected(); })) << "the audio server's profiler did not answer";
    StoppedAtExit pulse{test::startProcess({"pipewire-pulse"}, rig->pipewire().environment())};
    ASSERT_GT(pulse.pid, 0);
    const fs::path runtime = rig->pipewire().environment().front().second; // XDG_RUNTIME_DIR
    const fs::path socket = runtime / "pulse" / "native";
    ASSERT_TRUE(test::waitUntil([&] { return test::unixSocketListens(socket); }, 60s)) << "pipewire-pulse never listened";
    const auto wav = files / "recorded.wav";
    auto environment = rig->pipewire().environment();
    environment.emplace_back("PULSE_SERVER", "unix:" + socket.string());
    const auto recorderStart = std::chrono::steady_clock::now();
    StoppedAtExit recorder{test::startProcess({"parecord", "-d", test::VirtualMicrophoneRig::nodeName, "--rate=48000",
                                               "--channels=2", "--format=float32le", "--file-format=wav", wav.string()},
                                              environment)};
    ASSERT_GT(recorder.pid, 0);
    ASSERT_TRUE(test::waitUntil([&] { return readIndex() == 1; }, 30s)) << "the module never started";
    EXPECT_EQ(statsOf(control, *rig).skippedFrames, 1u) << "the mark the start passed over is counted";
    control.resetAudio(0);
    ASSERT_EQ(statsOf(control, *rig).writtenSamples, 0u);

    constexpr std::uint64_t toneFrames = 5 * 48000;
    test::SineFeed feed(rig->connect(), 1000.0, lead, 0.25f, toneFrames);
    ASSERT_TRUE(test::waitUntil([&] { return feed.framesSent() == toneFrames; }, 60s)) << "the feed did not finish";
    // Every packet is in the ring, or was refused whole and counted because the ring was full: the
    // lead is half the ring, so a module the machine starves for longer than that lets it fill.
    ASSERT_TRUE(test::waitUntil(
        [&] {
            const auto stats = statsOf(control, *rig);
            return stats.writtenSamples / 2 + stats.overrunCount * test::SineFeed::packetFrames == toneFrames;
        },
        30s))
        << "the feed's packets are not all accounted for";
    const auto inRing = statsOf(control, *rig).writtenSamples / 2;
    if (!test::waitUntil([&] { return readIndex() == inRing; }, 30s)) {
        const auto stats = statsOf(control, *rig);
        FAIL() << "the module did not read the whole tone: read " << readIndex() << ", written " << stats.writtenSamples / 2
               << ", refused " << stats.overrunCount << " packets, passed over " << stats.skippedFrames;
    }
    // The module has handed all the ring got of the tone to the graph: the recording reaches that point of the
    // timeline (counted from before the recorder started) and a second more.
    const auto readUntil = std::chrono::duration<double>(std::chrono::steady_clock::now() - recorderStart).count();
    const auto wanted = static_cast<std::uintmax_t>((readUntil + 1.0) * 48000.0);
    ASSERT_TRUE(test::waitUntil([&] { return recordedFrames(wav) > wanted; }, 60s)) << "the recording did not catch up";
    const auto judgedUntil = std::uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
    ASSERT_TRUE(test::waitUntil([&] { return unfinished.latestCycleStart() > judgedUntil; }, 10s));
    recorder.stop();
    pulse.stop();
    const auto stats = statsOf(control, *rig);

    const auto left = leftChannel(wav, files / "recorded.raw");
    std::size_t tone = 0, cuts = 0;
    std::string stretches;
    for (const auto& segment : soundSegments(left)) {
        tone += segment.size();
        cuts += cutsInPeriod(left, segment, 48);
        stretches += "[" + std::to_string(segment.begin) + "+" + std::to_string(segment.size()) + "] ";
    }
    SCOPED_TRACE("recorded " + std::to_string(left.size()) + " frames; stretches of sound: " + stretches + "cycles cut " +
                 std::to_string(cuts) + ", underruns " + std::to_string(stats.underrunCount) + ", cycles unfinished " +
                 std::to_string(unfinished.count()) + ", packets refused " + std::to_string(stats.overrunCount));
    EXPECT_EQ(stats.skippedFrames, 0u) << "the module passed sound over";
    EXPECT_EQ(stats.lateFrames, 0u) << "the module served silence late";
    // A cycle the server did not finish in time is silence to the recorder, not to the module,
    // and a cycle the recorder missed is cut out of its recording only (each at most the
    // longest cycle pipewire-pulse asks for); a packet the ring refused never reached the module.
    const std::size_t refused = stats.overrunCount * test::SineFeed::packetFrames;
    EXPECT_GE(tone + (std::size_t(unfinished.count()) + cuts) * 8192 + refused, toneFrames - 48) << "sound went missing";
    EXPECT_LE(tone, toneFrames) << "sound was repeated";
}

/// Whether `pid` runs: a process killed by a signal stays a zombie until reaped.
bool runs(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// The fault: a removal took away only a copy the helper itself had loaded; the one PipeWire
// loaded from the snippet at its start stayed, and the reply said only "removed". Now the
// server's own copy goes too, and the reply says the microphone is gone.
TEST_F(VirtualMicrophone, ARemovalUnloadsTheCopyPipeWireLoadedItself) {
    ASSERT_TRUE(nodeListed(rig->pipewire())) << "PipeWire did not load the module at its start";
    auto control = rig->connect();
    auto removed = control.uninstallAudioPlugin();
    ASSERT_TRUE(removed && removed->success);
    EXPECT_EQ(removed->message, VelmoraAVAudioHelperProtocol::removedGoneText);
    EXPECT_FALSE(nodeListed(rig->pipewire())) << "PipeWire's own copy stayed";
}

TEST_F(VirtualMicrophone, ARingCutShortByAnotherProcessKillsNeitherTheHelperNorPipeWire) {
    auto control = rig->connect();
    ASSERT_TRUE(control.configureAudio(0, 48000.0, 2).value());
    const auto wav = files / "recorded.wav";
    StoppedAtExit recorder{startRecorder(rig->pipewire().environment(), wav)};
    ASSERT_GT(recorder.pid, 0);
    auto feed = std::make_unique<test::SineFeed>(rig->connect(), firstTone, lead);
    ASSERT_TRUE(test::waitUntil([&] { return readIndex() > 24000; }, 30s)) << "the module never read the ring";

    // A process of the same user cuts short whatever it can reach of the ring: the path, and
    // every descriptor of it the helper and the audio server hold.
    const auto path = rig->helperSocket().parent_path() / "audio-ring.bin";
    std::error_code unresolved;
    const auto resolved = fs::canonical(path, unresolved).string(); // the plain file, where there is one
    std::vector<std::string> targets{path.string()};
    for (const pid_t pid : {rig->helperPID(), pid_t(rig->pipewire().daemonPid())}) {
        ASSERT_GT(pid, 0);
        const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(fds, error)) {
            const auto target = fs::read_symlink(entry.path(), error).string();
            if (target.rfind("/memfd:velmora-audio-ring", 0) == 0 || target == resolved) targets.push_back(entry.path());
        }
    }
    ASSERT_GE(targets.size(), 3u) << "the helper or the audio server holds no descriptor of the ring";
    for (const auto& target : targets) {
        SCOPED_TRACE(target);
        EXPECT_NE(::truncate(target.c_str(), 0), 0) << "the ring was cut short";
        const int fd = ::open(target.c_str(), O_RDWR | O_CLOEXEC);
        if (fd >= 0) {
            EXPECT_NE(::ftruncate(fd, 4096), 0) << "the ring was cut short";
            ::close(fd);
        }
    }

    // Both still run, and the microphone goes on: the module reads another second.
    const auto before = readIndex();
    ASSERT_TRUE(test::waitUntil([&] { return readIndex() > before + 48000; }, 30s)) << "the microphone stopped";
    EXPECT_TRUE(runs(rig->helperPID())) << "the helper died";
    EXPECT_TRUE(runs(rig->pipewire().daemonPid())) << "the audio server died";
    EXPECT_TRUE(runs(recorder.pid)) << "the recording stopped";
    EXPECT_GT(statsOf(control, *rig).writtenSamples, 2 * (before + 48000)) << "the helper stopped writing";
    recorder.stop();
    feed->stop();
}

TEST_F(VirtualMicrophone, DesktopAppsSeeAMicrophoneThroughPipeWirePulse) {
    if (!test::haveProgram("pipewire-pulse") || !test::haveProgram("pactl")) GTEST_SKIP() << "pipewire-pulse or pactl missing";
    const int pulse = test::startProcess({"pipewire-pulse"}, rig->pipewire().environment());
    ASSERT_GT(pulse, 0);
    // pactl asked before pipewire-pulse listened failed to connect ("Host is down") and, left to
    // find a server by itself, could wait on the bus's lookup for seconds: wait for the server's
    // own socket to accept, and name it to pactl.
    const fs::path runtime = rig->pipewire().environment().front().second; // XDG_RUNTIME_DIR
    const fs::path socket = runtime / "pulse" / "native";
    const bool serving = test::waitUntil([&] { return test::unixSocketListens(socket); }, 60s);
    std::vector<std::string> pactl = {"env", "PULSE_SERVER=unix:" + socket.string(), "pactl"};
    auto ask = [&](std::vector<std::string> words) {
        words.insert(words.begin(), pactl.begin(), pactl.end());
        return words;
    };
    const bool listed = serving && rig->pipewire().waitUntil(ask({"list", "sources", "short"}),
                                                             test::VirtualMicrophoneRig::nodeName, 20);
    const auto sources = rig->pipewire().run(ask({"list", "sources"}));
    test::stopProcess(pulse);
    ASSERT_TRUE(serving) << "pipewire-pulse never listened on " << socket;
    ASSERT_TRUE(listed) << "pactl does not list the device";
    // A source of its own (not a sink's monitor), described as the user sees it, in the one format.
    std::string nameLine = "Name: ";
    nameLine += test::VirtualMicrophoneRig::nodeName;
    const auto entry = sources.out.substr(sources.out.find(nameLine));
    const auto description = entry.find("Description: Velmora Audio");
    EXPECT_NE(description, std::string::npos) << entry;
    // The sample format line ("Sample ...: float32le 2ch 48000Hz" in pactl's words).
    const auto format = entry.find(": float32le 2ch 48000Hz");
    ASSERT_NE(format, std::string::npos) << entry;
    const auto newline = entry.rfind('\n', format);
    const auto lineStart = newline == std::string::npos ? 0 : newline + 1;
    const auto label = entry.substr(lineStart, format - lineStart);
    EXPECT_NE(label.find("Sample "), std::string::npos) << entry;
    EXPECT_NE(entry.find("Monitor of Sink: n/a"), std::string::npos) << entry;
    EXPECT_NE(entry.find("device.form_factor = \"microphone\""), std::string::npos) << entry;
    EXPECT_NE(entry.find("device.vendor.name = \"Velmora\""), std::string::npos) << entry;
    EXPECT_NE(entry.find("velmora.model.uid = \"io.velmora.av.audio.model\""), std::string::npos) << entry;
    EXPECT_NE(entry.find("media.name = \"Velmora Audio Input\""), std::string::npos) << entry;
}

// Installed while PipeWire runs, as a user installs: the microphone is there at once (the
// helper hosts the module until PipeWire restarts) and records the feed, with no restart; a
// removal takes it away again.
static_assert(AudioPluginInstaller::moduleNodeName == VelmoraAudioDevice::uid);

TEST(VirtualMicrophoneInstalledWhilePipeWireRuns, AppearsAndRecordsWithoutARestart) {
    test::VirtualMicrophoneRig rig(test::VirtualMicrophoneRig::Install::intoRunningPipeWire);
    if (rig.missingPrograms()) GTEST_SKIP() << rig.failure();
    ASSERT_EQ(rig.failure(), "");
    EXPECT_EQ(rig.installMessage(), VelmoraAVAudioHelperProtocol::installShownText);
    ASSERT_TRUE(rig.pipewire().waitForNode(test::VirtualMicrophoneRig::nodeName, 20)) << "no microphone without a restart";

    auto control = rig.connect();
    ASSERT_TRUE(control.configureAudio(0, 48000.0, 2).value());
    test::SineFeed tone(rig.connect(), firstTone, lead);
    test::TemporaryDirectory files;
    const auto wav = files / "recorded.wav";
    StoppedAtExit recorder{startRecorder(rig.pipewire().environment(), wav)};
    ASSERT_GT(recorder.pid, 0);
    // A second of the tone read by the module (judged by the helper's count of what it wrote).
    ASSERT_TRUE(test::waitUntil([&] { return statsOf(control, rig).writtenSamples > 2u * 96000u; }, 30s));
    recorder.stop();
    tone.stop();

    const auto left = leftChannel(wav, files / "recorded.raw");
    const auto segments = soundSegments(left);
    ASSERT_FALSE(segments.empty()) << "nothing was recorded";
    const auto longest = *std::max_element(segments.begin(), segments.end(),
                                           [](const Segment& a, const Segment& b) { return a.size() < b.size(); });
    ASSERT_GT(longest.size(), 4800u) << "under 0.1 s of sound";
    EXPECT_NEAR(zeroCrossingFrequency(left, longest), firstTone, 15.0);

    // Removed: the device this helper showed goes with it.
    auto removed = control.uninstallAudioPlugin();
    ASSERT_TRUE(removed && removed->success);
    EXPECT_EQ(removed->message, VelmoraAVAudioHelperProtocol::removedGoneText);
    EXPECT_TRUE(test::waitUntil([&] { return !nodeListed(rig.pipewire()); }, 20s)) << "the microphone stayed after its removal";
}

// PipeWire restarted under a running helper, as a restart of the user's services does: the
// microphone comes back (PipeWire's own copy from the installed snippet; the copy the helper
// hosted for a server that was running at the install unloads itself when cut off), the helper
// still serves, and what it writes is recorded again.
TEST(VirtualMicrophoneAcrossAPipeWireRestart, ComesBackAndRecordsTheFeedAgain) {
    for (const auto when : {test::VirtualMicrophoneRig::Install::beforePipeWireStarts,
                            test::VirtualMicrophoneRig::Install::intoRunningPipeWire}) {
        SCOPED_TRACE(when == test::VirtualMicrophoneRig::Install::intoRunningPipeWire ? "installed into a running PipeWire"
                                                                                     : "installed before PipeWire started");
        test::VirtualMicrophoneRig rig(when);
        if (rig.missingPrograms()) GTEST_SKIP() << rig.failure();
        ASSERT_EQ(rig.failure(), "");
        ASSERT_TRUE(rig.pipewire().waitForNode(test::VirtualMicrophoneRig::nodeName, 20)) << "no microphone before the restart";
        const pid_t helper = rig.helperPID();

        ASSERT_EQ(rig.pipewire().restart(), "");
        ASSERT_TRUE(rig.pipewire().waitForNode(test::VirtualMicrophoneRig::nodeName, 30)) << "no microphone after the restart";
        EXPECT_EQ(rig.helperPID(), helper);
        EXPECT_TRUE(runs(helper)) << "the helper died with PipeWire";

        auto control = rig.connect();
        ASSERT_TRUE(control.configureAudio(0, 48000.0, 2).value());
        auto ring = AudioRingMapping::open(rig.helperSocket().parent_path() / "audio-ring.bin");
        ASSERT_TRUE(ring) << ring.error().message;
        test::SineFeed tone(rig.connect(), firstTone, lead);
        test::TemporaryDirectory files;
        const int recorder = startRecorder(rig.pipewire().environment(), files / "recorded.wav");
        ASSERT_GT(recorder, 0);
        // The restarted server's module reads the ring the helper writes: a second of the tone.
        EXPECT_TRUE(test::waitUntil([&] { return ringLoad(ring->header().readIndex) > 48000; }, 30s))
            << "the microphone did not read the helper's ring after the restart";
        test::stopProcess(recorder);
        tone.stop();
        const auto nodes = rig.pipewire().run({"pw-cli", "ls", "Node"}).out;
        std::size_t copies = 0;
        for (auto at = nodes.find(test::VirtualMicrophoneRig::nodeName); at != std::string::npos;
             at = nodes.find(test::VirtualMicrophoneRig::nodeName, at + 1)) {
            ++copies;
        }
        EXPECT_EQ(copies, 1u) << "one microphone, not the helper's copy beside PipeWire's own\n" << nodes;
    }
}

/// Sets the graph to the shortest cycle the server allows: 32 frames, two thirds of a millisecond.
bool shortestCycles(const test::PrivatePipeWire& pipewire) {
    return pipewire.run({"pw-metadata", "-n", "settings", "0", "clock.force-quantum", "32"}).exitCode == 0;
}

/// Records the microphone into `wav` until the recording holds `frames`: the node drives cycles.
int recordWhileDriving(const test::PrivatePipeWire& pipewire, const fs::path& wav, std::uintmax_t frames = 9600) {
    const int recorder = startRecorder(pipewire.environment(), wav);
    EXPECT_GT(recorder, 0);
    EXPECT_TRUE(test::waitUntil([&] { return recordedFrames(wav) > frames; }, 30s)) << "the microphone never ran";
    return recorder;
}

// Unloaded while it drives the graph: the node's own clock triggers each cycle from a timer on
// the data thread, so cycles run right up to the unload, and libpipewire queues calls that hold
// the stream onto the main loop. The unload must end the cycles before the stream goes and run
// those calls while it still exists. Hosted as the helper hosts it in a running server after an
// install and unloads it on a removal: in a context of this process, unloaded from a thread
// other than the context's loop, with that loop's lock held; a cycle or a call that outlived the
// stream would crash this process. The shortest cycles and the rounds put many cycles into the
// unload's steps.
TEST(VirtualMicrophoneUnloaded, HiddenByTheHelperWhileItDrivesTheGraph) {
    test::PrivatePipeWire pipewire;
    if (pipewire.missingPrograms()) GTEST_SKIP() << pipewire.failure();
    ASSERT_EQ(pipewire.failure(), "");
    ASSERT_TRUE(shortestCycles(pipewire)) << "the audio server did not take the cycle size";
    const fs::path module = shippedPluginFolder(VELMORA_BINARY_DIR "/bin/velmora-av-audio-helper") / AudioPluginInstaller::moduleFileName;
    ASSERT_TRUE(fs::exists(module)) << module;
    auto locations = AudioPluginInstaller::Locations::userDefaults(module);
    locations.libraryFolder = module.parent_path(); // loaded from where it was built
    const auto moduleName = AudioPluginInstaller(locations).moduleNameForPipeWire();

    test::TemporaryDirectory files;
    PipeWireSessionDevice session(test::VirtualMicrophoneRig::nodeName, 20s);
    constexpr int rounds = 3;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_TRUE(session.show(moduleName)) << "no microphone";
        const int recorder = recordWhileDriving(pipewire, files / ("round" + std::to_string(round) + ".wav"));
        EXPECT_TRUE(session.hide(moduleName));
        EXPECT_TRUE(test::waitUntil([&] { return !nodeListed(pipewire); }, 20s)) << "the microphone stayed after the unload";
        test::stopProcess(recorder);
    }
}

} // namespace
} // namespace velmora
