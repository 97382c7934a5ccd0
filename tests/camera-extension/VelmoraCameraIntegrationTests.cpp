// The camera service on a private PipeWire, fed through the producer's client library at 30
// frames a second with frame numbers burned in, and read by programs that are not ours:
// GStreamer's pipewiresrc (into a file of frames) and pw-dump (the node's properties and
// formats).
#include "camera-extension/client/CameraSinkProtocol.h"
#include "camera-extension/client/VelmoraCameraSinkClient.h"
#include "camera-extension/contract/CameraErrors.h"
#include "camera-extension/contract/VelmoraCameraDeviceDescriptor.h"
#include "Velmora/platform/pipewire/PipeWireCaptureProvider.h"
#include "Velmora/platform/pipewire/PipeWireOwner.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Processes.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/WaitUntil.h"
#include "tests/support/camera/CameraTestFrames.h"
#include "tests/support/camera/CameraTestProducer.h"
#include "tests/support/pipewire/PrivatePipeWire.h"

#include <gtest/gtest.h>
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <array>
#include <cstring>
#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

namespace velmora {
namespace {

using test::TestProducer;

using namespace std::chrono_literals;

const std::string cameraUID = VelmoraCameraDeviceDescriptor::compatibility().uid();

// The frames a reader missed between the first and the last it got.
struct MissedFrames {
    long unsent = 0;      // never left the node (the node counted them)
    long notTaken = 0;    // sent by the node, not taken by the reader
    long takenInTurn = 0; // frames got right after the one before in the node's sequence
    std::string trace;    // every frame got, as "number/sequence"
};

class VelmoraCameraIntegrationTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { pipewire_ = new test::PrivatePipeWire(); }
    static void TearDownTestSuite()
    {
        delete pipewire_;
        pipewire_ = nullptr;
    }

    void SetUp() override
    {
        if (!pipewire_->failure().empty()) {
            if (pipewire_->missingPrograms()) GTEST_SKIP() << pipewire_->failure();
            FAIL() << pipewire_->failure();
        }
        if (!test::ChildProcess::available("gst-launch-1.0")) GTEST_SKIP() << "gst-launch-1.0 is not installed";
        test::ChildProcess::Options options;
        options.quiet = false; // the service's log lines help when a test fails
        service_ = std::make_unique<test::ChildProcess>(std::vector<std::string>{VELMORA_CAMERA_EXTENSION}, options);
        ASSERT_TRUE(pipewire_->waitForNode(cameraUID));
        socketPath_ = std::filesystem::path(std::getenv("XDG_RUNTIME_DIR")) / "velmora-av" / "camera-sink.sock";
        ASSERT_TRUE(test::waitUntil([&] { return std::filesystem::exists(socketPath_); }));
    }

    void TearDown() override
    {
        if (service_) {
            EXPECT_EQ(service_->stop(SIGTERM), 0);
        }
    }

    std::shared_ptr<VelmoraCameraSinkClient> connect()
    {
        auto client = VelmoraCameraSinkClient::connect(socketPath_);
        EXPECT_TRUE(client) << client.error().message;
        return client ? *client : nullptr;
    }

    // The camera's node as pw-dump shows it.
    nlohmann::json node()
    {
        auto dump = pipewire_->run({"pw-dump"});
        auto all = nlohmann::json::parse(dump.out, nullptr, false);
        if (!all.is_array()) return {};
        for (const auto& object : all) {
            if (object.value("type", "") != "PipeWire:Interface:Node") continue;
            const auto& props = object["info"]["props"];
            if (props.value("node.name", "") == cameraUID) return object;
        }
        return {};
    }

    // Reads `count` frames with GStreamer into a file; the frames' timestamps in nanoseconds,
    // and in `sequence` the node's sequence number of each (the buffer header's, which
    // GStreamer gives as the buffer's offset).
    std::vector<std::int64_t> record(int count, const std::string& caps, const std::filesystem::path& file,
                                     int* exitCode = nullptr, std::vector<std::int64_t>* sequence = nullptr)
    {
        const auto id = std::to_string(node()["id"].get<int>());
        const auto log = folder_.path() / "gst.log";
        test::ChildProcess::Options options;
        options.stdoutPath = log.string();
        auto code = test::ChildProcess::run({"gst-launch-1.0", "-v", "pipewiresrc", "path=" + id,
                                             "num-buffers=" + std::to_string(count), "!", caps, "!", "identity",
                                             "silent=false", "!", "filesink", "location=" + file.string()},
                                            options, 60s);
        if (exitCode) *exitCode = code.value_or(-1);
        std::ifstream in(log);
        std::string line;
        std::vector<std::int64_t> stamps;
        const std::regex pts(R"(chain.*pts: (\d+):(\d\d):(\d\d)\.(\d{9}).*offset: (-?\d+))");
        while (std::getline(in, line)) {
            std::smatch m;
            if (!std::regex_search(line, m, pts)) continue;
            stamps.push_back(((std::stoll(m[1]) * 60 + std::stoll(m[2])) * 60 + std::stoll(m[3])) * 1'000'000'000 +
                             std::stoll(m[4]));
            if (sequence) sequence->push_back(std::stoll(m[5]));
        }
        return stamps;
    }

    // Reads `count` frames with GStreamer and checks their order, pixels, losses and pace.
    void recordAndCheck(const TestProducer& producer, int count, int width, int height, PixelFormat format);
    std::unique_ptr<TestProducer> startBGRAProducer();
    // Fails unless every frame missing between two the reader got (by the numbers burned in,
    // with the node's `sequence` number of each) is one the node sent, or one it counted as
    // unsent since `unsentBefore`; says how many of each.
    MissedFrames expectMissedFramesAccountedFor(const std::vector<std::uint32_t>& numbers,
                                                const std::vector<std::int64_t>& sequence, long unsentBefore);

    std::string stateFile(const std::string& name)
    {
        std::ifstream in(socketPath_.parent_path() / "io.velmora.av.state" / ("bridge_" + name));
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    long framesReceived()
    {
        const auto text = stateFile("frames_received");
        return text.empty() ? 0 : std::stol(text);
    }

    // Frames the node could not send to its readers (none of its buffers free, say).
    long framesUnsent()
    {
        const auto text = stateFile("frames_unsent");
        return text.empty() ? 0 : std::stol(text);
    }

    static test::PrivatePipeWire* pipewire_;
    std::unique_ptr<test::ChildProcess> service_;
    std::filesystem::path socketPath_;
    test::TemporaryDirectory folder_;
};

test::PrivatePipeWire* VelmoraCameraIntegrationTest::pipewire_ = nullptr;

TEST_F(VelmoraCameraIntegrationTest, TheNodeCarriesTheCamerasIdentityAndItsTenFormats)
{
    auto camera = node();
    ASSERT_FALSE(camera.is_null());
    const auto& props = camera["info"]["props"];
    EXPECT_EQ(props["media.class"], "Video/Source");
    EXPECT_EQ(props["node.description"], "Velmora Camera");
    EXPECT_EQ(props["velmora.camera.model"], "io.velmora.av.camera.model");
    EXPECT_EQ(props["velmora.camera.linked-audio-device"], "io.velmora.av.audio.input");
    EXPECT_EQ(props["velmora.camera.manufacturer"], "Velmora");
    EXPECT_EQ(props["velmora.camera.source-stream.name"], "Velmora AV Camera Source");
    EXPECT_EQ(props["4cc_vmtk_glob_0000"], "{}");
    // Each of the six BGRA formats comes also as NV12, I420 and YUY2, right after it; the
    // four HDR ones as P010 alone.
    const auto& formats = camera["info"]["params"]["EnumFormat"];
    ASSERT_EQ(formats.size(), 6u * 4u + 4u);
    const char* forms[] = {"BGRA", "NV12", "I420", "YUY2"};
    for (int i = 0; i < 24; ++i) {
        EXPECT_EQ(formats[i]["format"], forms[i % 4]) << i;
        EXPECT_EQ(formats[i]["size"], formats[i - i % 4]["size"]) << i;
    }
    EXPECT_EQ(formats[0]["size"]["width"], 1920);
    EXPECT_EQ(formats[27]["format"], "P010_10LE");
    EXPECT_EQ(formats[27]["framerate"]["num"], 30);
}

// Reads a file of packed frames: the number burned into each, after checking every pixel.
struct RecordedFrames {
    std::vector<std::uint32_t> numbers;
    int damaged = 0;
};

RecordedFrames readFrames(const std::filesystem::path& file, int width, int height, PixelFormat format)
{
    RecordedFrames frames;
    std::ifstream in(file, std::ios::binary);
    std::vector<std::uint8_t> bytes(test::packedCameraFrameSize(width, height, format));
    while (in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()))) {
        const auto number = test::cameraFrameNumber(bytes.data(), width, format);
        if (!number || !test::cameraFrameIntact(bytes.data(), width, height, format, *number)) {
            ++frames.damaged;
            continue;
        }
        frames.numbers.push_back(*number);
    }
    return frames;
}

// Frames in order and none damaged.
void expectInOrder(const RecordedFrames& frames, std::size_t expected)
{
    EXPECT_EQ(frames.damaged, 0);
    EXPECT_EQ(frames.numbers.size(), expected);
    for (std::size_t i = 1; i < frames.numbers.size(); ++i) {
        EXPECT_GT(frames.numbers[i], frames.numbers[i - 1]) << "frame " << i << " out of order";
    }
}

// The pace of the frames as the reader saw them: between two frames it got, the time on the
// host clock matches the time between their producer time stamps (the service reproduces
// the producer's gaps), at the median within half a frame interval, whatever frames it missed.
void expectProducersPace(const RecordedFrames& frames, const std::vector<std::int64_t>& stamps,
                         const TestProducer& producer)
{
    ASSERT_EQ(stamps.size(), frames.numbers.size() + std::size_t(frames.damaged));
    std::vector<double> deviations;
    for (std::size_t i = 1; i < frames.numbers.size(); ++i) {
        const auto a = producer.tickOf(frames.numbers[i - 1]);
        const auto b = producer.tickOf(frames.numbers[i]);
        ASSERT_GE(a, 0);
        ASSERT_GE(b, 0);
        const double expected = double(b - a) * 1000.0 / 30;
        deviations.push_back(double(stamps[i] - stamps[i - 1]) / 1e6 - expected);
    }
    ASSERT_GE(deviations.size(), 5u);
    std::nth_element(deviations.begin(), deviations.begin() + std::ptrdiff_t(deviations.size() / 2), deviations.end());
    // Within half a frame interval: a service that kept another pace (twice or half the rate)
    // is off by a whole frame or more, while a busy machine's late deliveries stay below it.
    EXPECT_NEAR(deviations[deviations.size() / 2], 0.0, 1000.0 / 60) << "median deviation from the producer's gaps, ms";
}

// Large files of frames go to memory when the machine has a RAM-backed folder, so a slow disk
// does not slow the reader.
std::filesystem::path framesFolder(const std::filesystem::path& fallback)
{
    std::error_code error;
    return std::filesystem::is_directory("/dev/shm", error) ? std::filesystem::path("/dev/shm") : fallback;
}

void VelmoraCameraIntegrationTest::recordAndCheck(const TestProducer& producer, int count, int width, int height,
                                                  PixelFormat format)
{
    const bool bgra = format == PixelFormat::bgra;
    const auto file = framesFolder(folder_.path()) /
                      ("velmora-camera-test-" + std::to_string(::getpid()) + (bgra ? ".bgra" : ".p010"));
    const auto caps = std::string("video/x-raw,format=") + (bgra ? "BGRA" : "P010_10LE") +
                      ",width=" + std::to_string(width) + ",height=" + std::to_string(height);
    const auto unsentBefore = framesUnsent();
    std::vector<std::int64_t> sequence;
    const auto stamps = record(count, caps, file, nullptr, &sequence);
    const auto frames = readFrames(file, width, height, format);
    std::filesystem::remove(file);
    expectInOrder(frames, std::size_t(count));
    ASSERT_EQ(sequence.size(), frames.numbers.size()) << "frames damaged, or read without the node's sequence number";
    expectMissedFramesAccountedFor(frames.numbers, sequence, unsentBefore);
    expectProducersPace(frames, stamps, producer);
}

MissedFrames VelmoraCameraIntegrationTest::expectMissedFramesAccountedFor(const std::vector<std::uint32_t>& numbers,
                                                                          const std::vector<std::int64_t>& sequence,
                                                                          long unsentBefore)
{
    // Where the frames the reader missed went. The node numbers the frames it sends (the
    // buffer header's sequence): a number missing with a gap in the sequence too is a frame
    // the node sent that the reader did not take in time (in PipeWire's graph a reader that
    // has not finished its cycle when the node starts the next gets only the newer frame, and
    // so does one whose cycle the daemon had not started yet: the busier the machine, the
    // more of them); a number missing with none in the sequence is a frame that never left
    // the node, which must be one the node counted as unsent (none of its buffers free, say).
    // However fast or slow the machine, a frame lost uncounted fails this.
    MissedFrames missed;
    std::string trace;
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        trace += " " + std::to_string(numbers[i]) + "/" + std::to_string(sequence[i]);
        if (i == 0) continue;
        const auto numberGap = long(numbers[i]) - long(numbers[i - 1]) - 1;
        const auto sequenceGap = long(sequence[i] - sequence[i - 1]) - 1;
        EXPECT_GE(sequenceGap, 0) << "frame " << i << " sent out of order; frames (number/sequence):" << trace;
        EXPECT_LE(sequenceGap, numberGap) << "the node sent frames the producer never handed over; frames:" << trace;
        if (sequenceGap < 0 || sequenceGap > numberGap) return missed;
        missed.notTaken += sequenceGap;
        missed.unsent += numberGap - sequenceGap;
        if (sequenceGap == 0) ++missed.takenInTurn;
    }
    missed.trace = trace;
    EXPECT_TRUE(test::waitUntil([&] { return framesUnsent() - unsentBefore >= missed.unsent; }, 5s))
        << missed.unsent << " frames never left the node, " << framesUnsent() - unsentBefore
        << " counted as unsent by it (" << missed.notTaken << " more sent and not taken in time); frames (number/sequence):"
        << trace;
    return missed;
}

// A producer connected and feeding 1280 x 720 BGRA (format 2), its frames reaching the sink;
// none when it could not start.
std::unique_ptr<TestProducer> VelmoraCameraIntegrationTest::startBGRAProducer()
{
    auto client = connect();
    if (!client || !client->setActiveFormatIndex(2) || !client->start()) return nullptr;
    auto producer = std::make_unique<TestProducer>(client, 1280, 720, PixelFormat::bgra);
    if (!test::waitUntil([&] { return framesReceived() > 0; })) return nullptr;
    return producer;
}

TEST_F(VelmoraCameraIntegrationTest, BGRAFramesReachGStreamerInOrderAndExact)
{
    auto producer = startBGRAProducer();
    ASSERT_TRUE(producer);
    recordAndCheck(*producer, 40, 1280, 720, PixelFormat::bgra);
}


// The fault: after a restart of PipeWire (which the installer's guide asks users to do) the
// service stayed up with no node and logged nothing, so "Velmora Camera" was gone until the
// next login. Now the node comes back under the running service, a reader gets the
// producer's frames again, and the producer kept its connection throughout.
TEST_F(VelmoraCameraIntegrationTest, ThePipeWireRestartBringsTheNodeBackToItsReaders)
{
    auto producer = startBGRAProducer();
    ASSERT_TRUE(producer);
    int code = -1;
    EXPECT_EQ(record(5, "video/x-raw,format=BGRA,width=1280,height=720", folder_.path() / "before.raw", &code).size(), 5u);

    const auto restarted = pipewire_->restart();
    ASSERT_TRUE(restarted.empty()) << restarted;
    ASSERT_TRUE(pipewire_->waitForNode(cameraUID, 30)) << "no node after the restart";
    EXPECT_TRUE(service_->running()) << "the service ended";
    const auto sentBefore = producer->sentCount();
    ASSERT_TRUE(test::waitUntil([&] { return producer->sentCount() > sentBefore + 30; }));
    const auto stamps = record(10, "video/x-raw,format=BGRA,width=1280,height=720", folder_.path() / "after.raw", &code);
    EXPECT_EQ(code, 0);
    ASSERT_EQ(stamps.size(), 10u) << "the reader got no frames after the restart";
    const auto frames = readFrames(folder_.path() / "after.raw", 1280, 720, PixelFormat::bgra);
    EXPECT_EQ(frames.damaged, 0);
    ASSERT_FALSE(frames.numbers.empty());
    EXPECT_GT(frames.numbers.front(), sentBefore) << "frames sent after the restart, through the same connection";
}

TEST_F(VelmoraCameraIntegrationTest, HDRFramesGoOutAsP010WithTheirTransferInTheNode)
{
    auto client = connect();
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->setActiveFormatIndex(8)); // 1920 x 1080, BT.2020, HLG
    ASSERT_TRUE(client->start());
    TestProducer producer(client, 1920, 1080, PixelFormat::p010VideoRange);
    ASSERT_TRUE(test::waitUntil([&] { return framesReceived() > 0; }));

    auto camera = node();
    EXPECT_EQ(camera["info"]["props"]["velmora.camera.transfer-function"], "hlg");
    EXPECT_EQ(camera["info"]["props"]["velmora.camera.active-format-index"], 8);
    const auto& formats = camera["info"]["params"]["EnumFormat"];
    ASSERT_EQ(formats.size(), 1u) << formats.dump(); // the producer owns the format
    EXPECT_EQ(formats[0]["format"], "P010_10LE");
    // The colour keys are there, though this pw-dump names their values by the wrong table.
    EXPECT_TRUE(formats[0].contains("colorMatrix"));
    EXPECT_TRUE(formats[0].contains("colorPrimaries"));

    // Some 190 MB a second: a reader on a loaded machine keeps only part of it; order,
    // pixels and pace must hold all the same, and every frame it missed the node counted.
    recordAndCheck(producer, 20, 1920, 1080, PixelFormat::p010VideoRange);
}

TEST_F(VelmoraCameraIntegrationTest, TheProducerOwnsTheFormatWhileItRuns)
{
    auto client = connect();
    ASSERT_TRUE(client);
    auto outOfRange = client->setActiveFormatIndex(10);
    ASSERT_FALSE(outOfRange);
    EXPECT_EQ(outOfRange.error().code, long(unsupportedOperationStatus));
    ASSERT_TRUE(client->setActiveFormatIndex(9)); // 1920 x 1080, BT.2020, PQ
    ASSERT_TRUE(client->start());
    auto change = client->setActiveFormatIndex(0);
    ASSERT_FALSE(change);
    EXPECT_EQ(change.error().domain, "NSOSStatusErrorDomain");
    EXPECT_EQ(change.error().code, long(illegalOperationStatus));
    EXPECT_EQ(change.error().message, "Stop capture before changing camera orientation.");
    EXPECT_TRUE(client->setActiveFormatIndex(9)); // confirming is fine

    ASSERT_TRUE(test::waitUntil([&] { return node()["info"]["params"]["EnumFormat"].size() == 1; }));
    EXPECT_EQ(node()["info"]["props"]["velmora.camera.transfer-function"], "pq");
    // A client asking for another format than the producer's gets none.
    TestProducer producer(client, 1920, 1080, PixelFormat::p010VideoRange);
    int exitCode = 0;
    record(2, "video/x-raw,format=BGRA,width=1920,height=1080", folder_.path() / "refused.bgra", &exitCode);
    EXPECT_NE(exitCode, 0);
    producer.stop();

    ASSERT_TRUE(client->stop());
    ASSERT_TRUE(test::waitUntil([&] { return node()["info"]["params"]["EnumFormat"].size() == 28; }));
    EXPECT_TRUE(client->setActiveFormatIndex(0)); // free again
}

// A producer that stopped reading blocked the node's loop in sendmsg: other producers got no
// answer and SIGTERM no longer stopped the service.
TEST_F(VelmoraCameraIntegrationTest, AProducerThatNeverReadsStallsNothing)
{
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socketPath_.c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    std::unique_ptr<int, void (*)(int*)> closer(new int(fd), [](int* p) {
        ::close(*p);
        delete p;
    });
    // Requests, each answered and none read, until the service shuts the connection.
    camerasink::Request request;
    bool dropped = false;
    for (const auto deadline = std::chrono::steady_clock::now() + 20s; !dropped && std::chrono::steady_clock::now() < deadline;) {
        ++request.requestID;
        if (::send(fd, &request, sizeof(request), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) continue;
        if (errno != EAGAIN) dropped = true;
        else ::poll(nullptr, 0, 1);
    }
    ASSERT_TRUE(dropped) << "the producer that does not read was never let go";

    // Answered at once: refused while the service finishes reading the first producer's
    // last requests, then welcomed.
    std::shared_ptr<VelmoraCameraSinkClient> second;
    ASSERT_TRUE(test::waitUntil([&] {
        auto attempt = VelmoraCameraSinkClient::connect(socketPath_);
        if (!attempt) EXPECT_EQ(attempt.error().code, camerasink::refusedAnotherProducer) << attempt.error().message;
        else second = *attempt;
        return second != nullptr;
    }));
    EXPECT_TRUE(second->properties());
    const auto status = service_->stop(SIGTERM, 10s);
    service_.reset();
    EXPECT_EQ(status, 0) << "SIGTERM did not stop the service";
}

TEST_F(VelmoraCameraIntegrationTest, TimelineAndStateFilesFollowTheProducer)
{
    auto client = connect();
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->setActiveFormatIndex(2));
    ASSERT_TRUE(client->start());
    auto producer = std::make_unique<TestProducer>(client, 1280, 720, PixelFormat::bgra);
    ASSERT_TRUE(test::waitUntil([&] { return framesReceived() >= 10; }));

    auto timeline = [&] {
        return nlohmann::json::parse(node()["info"]["props"].value("4cc_vmtk_glob_0000", "{}"), nullptr, false);
    };
    // The node's properties follow the frames through PipeWire's own loop: on a busy machine
    // the first frames may be counted before the node shows their time.
    nlohmann::json first;
    ASSERT_TRUE(test::waitUntil([&] {
        first = timeline();
        return first.is_object() && first.contains("value");
    })) << first.dump();
    EXPECT_EQ(first.size(), 5u) << first.dump();
    EXPECT_EQ(first["version"], 1);
    EXPECT_EQ(first["scale"], 30); // the producer's own clock
    EXPECT_EQ(first["producerPID"], ::getpid());
    EXPECT_GT(first["value"].get<std::int64_t>(), 0);
    EXPECT_LE(first["value"].get<std::int64_t>(), producer->lastTick());
    ASSERT_TRUE(test::waitUntil([&] { return timeline()["value"] != first["value"]; }));

    producer->stop();
    const auto sent = producer->sentCount();
    const auto last = producer->lastSent();
    ASSERT_TRUE(test::waitUntil([&] { return framesReceived() == long(sent); }))
        << framesReceived() << " of " << sent;
    // The files are written one after the other: wait for the last of them.
    ASSERT_TRUE(test::waitUntil([&] { return stateFile("last_frame_number") == std::to_string(last); }))
        << stateFile("last_frame_number") << " against " << last;
    const double latency = std::stod(stateFile("latency_average_ms"));
    EXPECT_GT(latency, 0.0);
    EXPECT_EQ(stateFile("frames_dropped"), "0");
    ASSERT_TRUE(client->stop());
    EXPECT_TRUE(test::waitUntil([&] { return stateFile("extension_status") == "sink stopped"; }));
}


// Disabled until the PipeWire capture provider reads BGRA and P010 cameras: today it lists
// only cameras offering NV12, I420 or YUY2, so it passes over this one.
TEST_F(VelmoraCameraIntegrationTest, OurCaptureLayerListsTheCamera)
{
    auto provider = PipeWireCaptureProvider::connect();
    ASSERT_TRUE(provider) << provider.error().message;
    CaptureDeviceRef camera;
    std::vector<std::string> names;
    for (const auto& device : (*provider)->allDevices(CaptureMediaType::video)) {
        names.push_back(device->uniqueID() + " " + device->localizedName());
        if (device->uniqueID() == cameraUID) camera = device;
    }
    ASSERT_TRUE(camera) << ::testing::PrintToString(names);
    EXPECT_EQ(camera->localizedName(), "Velmora Camera");
    // Six sizes: each comes as BGRA with its YUV forms (and 1920 x 1080 and 3840 x 2160 as
    // P010 too), and BGRA, as the producer draws it, is the one kept.
    std::map<std::pair<int, int>, std::string> layouts;
    for (const auto& format : camera->formats()) layouts[{format.width, format.height}] = format.nativePixelFormat;
    EXPECT_EQ(layouts.size(), 6u);
    EXPECT_EQ(layouts[std::make_pair(1920, 1080)], "BGRA");
    EXPECT_EQ(layouts[std::make_pair(3840, 2160)], "BGRA");
    EXPECT_EQ(layouts[std::make_pair(720, 1280)], "BGRA");
}

// Pictures of the virtual camera read through our capture layer come out as 8-bit 4:2:0:
// a top half and a bottom half of two known colours land on the YCbCr values they stand for,
// and the colour tags say what the values mean (P010 keeps BT.2020 and its transfer).
struct CaptureCase {
    const char* name;
    int formatIndex;
    int width, height;
    PixelFormat format;
    const char* layout;
    // Top and bottom colours as the producer writes them: B, G, R for BGRA; Y, Cb, Cr in 10
    // bits for P010.
    std::array<int, 3> top, bottom;
    // What our layer must deliver, as 8-bit Y, Cb, Cr.
    std::array<int, 3> topYCbCr, bottomYCbCr;
    ColorTags tags;
};

void paintHalves(const PixelBuffer& picture, const CaptureCase& c)
{
    if (picture.format() == PixelFormat::nv12VideoRange) {
        // A producer drawing the NV12 the node lends: the Y, Cb, Cr the colours stand for.
        for (int row = 0; row < c.height; ++row) {
            const auto& colour = row < c.height / 2 ? c.topYCbCr : c.bottomYCbCr;
            std::memset(picture.plane(0).data + std::size_t(row) * picture.plane(0).stride, colour[0], std::size_t(c.width));
        }
        for (int row = 0; row < c.height / 2; ++row) {
            const auto& colour = row < c.height / 4 ? c.topYCbCr : c.bottomYCbCr;
            auto* line = picture.plane(1).data + std::size_t(row) * picture.plane(1).stride;
            for (int x = 0; x < c.width / 2; ++x) {
                line[2 * x] = std::uint8_t(colour[1]);
                line[2 * x + 1] = std::uint8_t(colour[2]);
            }
        }
        return;
    }
    const auto& luma = picture.plane(0);
    for (int row = 0; row < c.height; ++row) {
        const auto& colour = row < c.height / 2 ? c.top : c.bottom;
        auto* line = luma.data + std::size_t(row) * luma.stride;
        for (int x = 0; x < c.width; ++x) {
            if (c.format == PixelFormat::bgra) {
                line[4 * x] = std::uint8_t(colour[0]);
                line[4 * x + 1] = std::uint8_t(colour[1]);
                line[4 * x + 2] = std::uint8_t(colour[2]);
                line[4 * x + 3] = 255;
            } else {
                reinterpret_cast<std::uint16_t*>(line)[x] = std::uint16_t(colour[0] << 6);
            }
        }
    }
    if (c.format == PixelFormat::bgra) return;
    const auto& chroma = picture.plane(1);
    for (int row = 0; row < c.height / 2; ++row) {
        const auto& colour = row < c.height / 4 ? c.top : c.bottom;
        auto* line = reinterpret_cast<std::uint16_t*>(chroma.data + std::size_t(row) * chroma.stride);
        for (int x = 0; x < c.width / 2; ++x) {
            line[2 * x] = std::uint16_t(colour[1] << 6);
            line[2 * x + 1] = std::uint16_t(colour[2] << 6);
        }
    }
}

// The Y, Cb and Cr of the picture at (x, y).
std::array<int, 3> ycbcrAt(const PixelBuffer& picture, int x, int y)
{
    const auto& luma = picture.plane(0);
    const auto& chroma = picture.plane(1);
    const auto* pair = chroma.data + std::size_t(y / 2) * chroma.stride + std::size_t(x / 2) * 2;
    return {luma.data[std::size_t(y) * luma.stride + std::size_t(x)], pair[0], pair[1]};
}

class CaptureLayerReadsTheCamera : public VelmoraCameraIntegrationTest,
                                   public ::testing::WithParamInterface<CaptureCase> {};

TEST_P(CaptureLayerReadsTheCamera, PicturesArriveAsTaggedYCbCr)
{
    const auto& c = GetParam();
    auto client = connect();
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->setActiveFormatIndex(c.formatIndex));
    ASSERT_TRUE(client->start());
    // The node offers the producer's format alone (with its YUV forms for BGRA) once it has
    // taken the change.
    const std::size_t offered = c.format == PixelFormat::bgra ? 4 : 1;
    ASSERT_TRUE(test::waitUntil([&] {
        auto camera = node();
        return !camera.is_null() && camera["info"]["params"]["EnumFormat"].size() == offered;
    }));

    auto provider = PipeWireCaptureProvider::connect();
    ASSERT_TRUE(provider) << provider.error().message;
    CaptureDeviceRef camera;
    for (const auto& device : (*provider)->allDevices(CaptureMediaType::video)) {
        if (device->uniqueID() == cameraUID) camera = device;
    }
    ASSERT_TRUE(camera);
    std::optional<CaptureDeviceFormat> wanted;
    for (const auto& format : camera->formats()) {
        if (format.width == c.width && format.height == c.height) wanted = format;
    }
    ASSERT_TRUE(wanted);
    EXPECT_EQ(wanted->nativePixelFormat, c.layout) << "the producer owns the format";

    std::mutex mutex;
    std::vector<SampleBufferRef> received;
    auto stream = (*provider)->openVideo(camera, *wanted, MediaTime(1, 30), [&](const SampleBufferRef& sample) {
        std::lock_guard lock(mutex);
        if (received.size() < 3) received.push_back(sample);
    });
    ASSERT_TRUE(stream);

    // Fed by the producer's clock until the layer has three pictures (or 10 s of frames).
    for (std::int64_t tick = 1; tick <= 300; ++tick) {
        {
            std::lock_guard lock(mutex);
            if (received.size() >= 3) break;
        }
        ASSERT_TRUE(client->waitUntilQueueBelow(3, 5s));
        auto picture = client->makePixelBuffer(c.width, c.height, c.format);
        if (picture) {
            paintHalves(*picture, c);
            ASSERT_TRUE(client->enqueue(
                SampleBuffer::makeImage(picture, SampleTiming{MediaTime(1, 30), MediaTime(tick, 30), {}})));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1000 / 30));
    }
    stream.reset();

    std::lock_guard lock(mutex);
    ASSERT_EQ(received.size(), 3u) << "pictures that reached our capture layer";
    for (const auto& sample : received) {
        const auto& image = sample->imageBuffer();
        ASSERT_TRUE(image);
        EXPECT_EQ(image->format(), PixelFormat::nv12VideoRange);
        EXPECT_EQ(image->width(), c.width);
        EXPECT_EQ(image->height(), c.height);
        EXPECT_EQ(image->colorTags, c.tags);
        const auto top = ycbcrAt(*image, c.width / 3, c.height / 4);
        const auto bottom = ycbcrAt(*image, c.width * 2 / 3, c.height * 3 / 4);
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(top[i], c.topYCbCr[i], 1) << "top, component " << i;
            EXPECT_NEAR(bottom[i], c.bottomYCbCr[i], 1) << "bottom, component " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, CaptureLayerReadsTheCamera,
    ::testing::Values(
        // BT.709 video range: red is (63, 102, 240), white (235, 128, 128).
        CaptureCase{"BGRA", 2, 1280, 720, PixelFormat::bgra, "BGRA", {0, 0, 255}, {255, 255, 255}, {63, 102, 240},
                    {235, 128, 128}, {ColorPrimaries::bt709, TransferFunction::bt709, YCbCrMatrix::bt709}},
        CaptureCase{"P010_HLG", 8, 1920, 1080, PixelFormat::p010VideoRange, "P010", {512, 300, 700}, {940, 512, 512},
                    {128, 75, 175}, {235, 128, 128}, {ColorPrimaries::bt2020, TransferFunction::hlg, YCbCrMatrix::bt2020}}),
    [](const auto& param) { return std::string(param.param.name); });

// A reader that drives the graph itself, as one with a clock of its own does (a compositor's,
// an audio device's): a PipeWire stream with the driver flag and a higher driver priority
// than the camera's, starting a cycle every 1/30 s on its own timer. The camera's node then
// follows that reader's cycles: its frames wait in the stream's queue for the next one.
class DrivingReader {
public:
    DrivingReader(const std::string& target, int width, int height) : width_(width)
    {
        loop_ = pw_thread_loop_new("driving-reader", nullptr);
        context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
        pw_thread_loop_start(loop_);
        pw_thread_loop_lock(loop_);
        core_ = pw_context_connect(context_, nullptr, 0);
        if (core_) {
            stream_ = pw_stream_new(core_, "velmora-test-driving-reader",
                                    pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                                      PW_KEY_MEDIA_ROLE, "Camera", PW_KEY_TARGET_OBJECT, target.c_str(),
                                                      "priority.driver", "30000", nullptr));
            static const pw_stream_events events = [] {
                pw_stream_events e{};
                e.version = PW_VERSION_STREAM_EVENTS;
                e.process = [](void* data) { static_cast<DrivingReader*>(data)->onProcess(); };
                return e;
            }();
            pw_stream_add_listener(stream_, &listener_, &events, this);
            std::uint8_t storage[1024];
            spa_pod_builder b{};
            spa_pod_builder_init(&b, storage, sizeof(storage));
            spa_rectangle size{std::uint32_t(width), std::uint32_t(height)};
            spa_fraction rate{30, 1};
            const spa_pod* params[] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
                &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
                SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
                SPA_POD_Id(SPA_VIDEO_FORMAT_BGRA), SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size),
                SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate)))};
            pw_stream_connect(stream_, PW_DIRECTION_INPUT, PW_ID_ANY,
                              pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                              PW_STREAM_FLAG_DRIVER),
                              params, 1);
            timer_ = pw_loop_add_timer(
                pw_thread_loop_get_loop(loop_), [](void* data, std::uint64_t) { static_cast<DrivingReader*>(data)->onTimer(); },
                this);
            timespec first{0, 1}, interval{0, 1'000'000'000 / 30};
            pw_loop_update_timer(pw_thread_loop_get_loop(loop_), timer_, &first, &interval, false);
        }
        pw_thread_loop_unlock(loop_);
    }
    ~DrivingReader()
    {
        pw_thread_loop_lock(loop_);
        if (timer_) pw_loop_destroy_source(pw_thread_loop_get_loop(loop_), timer_);
        if (stream_) pw_stream_destroy(stream_);
        if (core_) pw_core_disconnect(core_);
        pw_thread_loop_unlock(loop_);
        pw_thread_loop_stop(loop_);
        pw_context_destroy(context_);
        pw_thread_loop_destroy(loop_);
    }

    bool connected() const { return stream_ != nullptr; }
    /// The numbers of the frames read while this reader drove the graph.
    std::vector<std::uint32_t> numbers()
    {
        std::lock_guard lock(mutex_);
        return numbers_;
    }

private:
    // On the reader's loop.
    void onTimer()
    {
        // Only a driving stream starts cycles; until the graph is linked it waits.
        if (pw_stream_is_driving(stream_)) {
            driving_ = true;
            pw_stream_trigger_process(stream_);
        }
    }
    void onProcess()
    {
        pw_buffer* buffer = pw_stream_dequeue_buffer(stream_);
        if (!buffer) return;
        const spa_data& data = buffer->buffer->datas[0];
        if (driving_ && data.data && data.chunk->size > 0) {
            const auto* bytes = static_cast<const std::uint8_t*>(data.data) + data.chunk->offset;
            if (const auto number = test::cameraFrameNumber(bytes, width_, PixelFormat::bgra)) {
                std::lock_guard lock(mutex_);
                numbers_.push_back(*number);
            }
        }
        pw_stream_queue_buffer(stream_, buffer);
    }

    const int width_;
    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_stream* stream_ = nullptr;
    spa_hook listener_{};
    spa_source* timer_ = nullptr;
    bool driving_ = false; // on the reader's loop
    std::mutex mutex_;
    std::vector<std::uint32_t> numbers_;
};

// The camera's node drives its graph at the producer's pace, but where a reader drives, the
// node takes part in that reader's cycles: the producer's frames still reach it, in order and
// at its rate.
TEST_F(VelmoraCameraIntegrationTest, AReaderThatDrivesTheGraphGetsTheProducersFrames)
{
    constexpr int width = 1280, height = 720;
    auto client = connect();
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->setActiveFormatIndex(2)); // 1280 x 720 BGRA
    ASSERT_TRUE(client->start());
    TestProducer producer(client, width, height, PixelFormat::bgra);
    ASSERT_TRUE(test::waitUntil([&] { return framesReceived() > 0; }));

    pw_init(nullptr, nullptr);
    DrivingReader reader(cameraUID, width, height);
    ASSERT_TRUE(reader.connected());
    // Two seconds of the producer's frames read in the reader's own cycles.
    std::vector<std::uint32_t> numbers;
    ASSERT_TRUE(test::waitUntil([&] {
        numbers = reader.numbers();
        return numbers.size() >= 60;
    })) << numbers.size() << " frames read while the reader drove";
    std::string sequence;
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        if (i > 0) {
            ASSERT_GE(numbers[i], numbers[i - 1]) << "frame " << i << " out of order";
        }
        sequence += " " + std::to_string(numbers[i]);
    }
    // Distinct frames against those the producer sent in that stretch: the reader's cycles and
    // the producer's hand-overs run on clocks of their own, so a cycle may come before a frame
    // does (the same frame again) or two frames between two cycles; a quarter missed is far
    // more than that costs and far less than the node serving only every other frame.
    const auto distinct = std::set<std::uint32_t>(numbers.begin(), numbers.end()).size();
    const auto sent = numbers.back() - numbers.front() + 1;
    EXPECT_GE(double(distinct), 0.75 * sent) << "numbers:" << sequence;
}

// Readers that take only 8-bit YUV (browsers, most camera apps) get the producer's colours: a
// red top half and a white bottom half land on the BT.601 video-range values they stand for
// (the webcam convention those readers assume, and what the format says),
// in each form's own layout. NV12 readers get what a producer drew in the NV12 buffers the
// node lends it, or its BGRA converted when it draws only that; I420 and YUY2 readers get
// BGRA converted on the node (the node lends BGRA).
struct WireCase {
    const char* name;
    const char* format;
    bool producerDrawsLent; // the producer draws the layout the node lends
    PixelFormat drawn;      // what the producer then draws while the reader reads
    // Offsets of (Y, Cb, Cr) of the pixel (x, y) in a packed frame of this form.
    std::function<std::array<std::size_t, 3>(int width, int height, int x, int y)> at;
    std::size_t frameBytes(int width, int height) const
    {
        const auto luma = std::size_t(width) * std::size_t(height);
        return std::string(format) == "YUY2" ? luma * 2 : luma * 3 / 2;
    }
};

class ReadersOfYUV : public VelmoraCameraIntegrationTest, public ::testing::WithParamInterface<WireCase> {};

TEST_P(ReadersOfYUV, GetTheProducersColoursConverted)
{
    const auto& w = GetParam();
    const CaptureCase colours{"BGRA", 2, 1280, 720, PixelFormat::bgra, "BGRA", {0, 0, 255}, {255, 255, 255},
                              {82, 90, 240}, {235, 128, 128}, {}};
    auto client = connect();
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->setActiveFormatIndex(colours.formatIndex));
    ASSERT_TRUE(client->start());
    // While the producer owns a BGRA format, its YUV forms stay on offer beside it.
    ASSERT_TRUE(test::waitUntil([&] { return node()["info"]["params"]["EnumFormat"].size() == 4; }))
        << node()["info"]["params"]["EnumFormat"].dump();
    std::mutex drawnMutex;
    std::set<PixelFormat> drawn;
    TestProducer producer(
        client, colours.width, colours.height, colours.format,
        [&](const PixelBuffer& picture, std::uint32_t) {
            paintHalves(picture, colours);
            std::lock_guard lock(drawnMutex);
            drawn.insert(picture.format());
        },
        w.producerDrawsLent);
    ASSERT_TRUE(test::waitUntil([&] { return framesReceived() > 0; }));

    const auto file = framesFolder(folder_.path()) / ("velmora-camera-test-" + std::to_string(::getpid()) + ".yuv");
    int exitCode = -1;
    record(5, std::string("video/x-raw,format=") + w.format + ",width=1280,height=720", file, &exitCode);
    EXPECT_EQ(exitCode, 0);
    {
        std::lock_guard lock(drawnMutex);
        EXPECT_TRUE(drawn.contains(w.drawn)) << "the producer never drew " << fourCCString(w.drawn);
        if (w.drawn != PixelFormat::nv12VideoRange) {
            EXPECT_FALSE(drawn.contains(PixelFormat::nv12VideoRange));
        }
    }
    std::ifstream in(file, std::ios::binary);
    std::vector<std::uint8_t> frame(w.frameBytes(colours.width, colours.height));
    int frames = 0;
    while (in.read(reinterpret_cast<char*>(frame.data()), std::streamsize(frame.size()))) {
        ++frames;
        const auto top = w.at(colours.width, colours.height, colours.width / 3, colours.height / 4);
        const auto bottom = w.at(colours.width, colours.height, colours.width * 2 / 3, colours.height * 3 / 4);
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(frame[top[std::size_t(i)]], colours.topYCbCr[std::size_t(i)], 1) << "top, component " << i;
            EXPECT_NEAR(frame[bottom[std::size_t(i)]], colours.bottomYCbCr[std::size_t(i)], 1) << "bottom, component " << i;
        }
    }
    std::filesystem::remove(file);
    EXPECT_EQ(frames, 5);
}

// A reader that decodes YUV by the matrix and range the format states (not by a convention)
// gets the producer's colours back: eight bars of full colour drawn in BGRA and converted on the
// node, read as NV12 with GStreamer, then turned to RGB by ffmpeg with the matrix and range taken
// from the node's offered NV12 format. A format stating one matrix while the node converts with
// another (BT.709 stated, BT.601 used, or none stated: each reader then guesses) puts red and
// green tens of code values off; the conversions' rounding stays within a few.
TEST_F(VelmoraCameraIntegrationTest, AReaderHonouringTheStatedMatrixGetsTheProducersColourBars)
{
    if (!test::ChildProcess::available("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    constexpr int width = 1280, height = 720;
    // R, G, B of each bar, left to right.
    constexpr std::array<std::array<int, 3>, 8> bars{{{255, 255, 255},
                                                      {255, 255, 0},
                                                      {0, 255, 255},
                                                      {0, 255, 0},
                                                      {255, 0, 255},
                                                      {255, 0, 0},
                                                      {0, 0, 255},
                                                      {0, 0, 0}}};
    auto client = connect();
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->setActiveFormatIndex(2)); // 1280 x 720 BGRA, read as NV12
    ASSERT_TRUE(client->start());
    TestProducer producer(client, width, height, PixelFormat::bgra, [&](const PixelBuffer& picture, std::uint32_t) {
        const auto& plane = picture.plane(0);
        for (int row = 0; row < height; ++row) {
            auto* line = plane.data + std::size_t(row) * plane.stride;
            for (int x = 0; x < width; ++x) {
                const auto& rgb = bars[std::size_t(x * 8 / width)];
                line[4 * x] = std::uint8_t(rgb[2]);
                line[4 * x + 1] = std::uint8_t(rgb[1]);
                line[4 * x + 2] = std::uint8_t(rgb[0]);
                line[4 * x + 3] = 255;
            }
        }
    });
    ASSERT_TRUE(test::waitUntil([&] { return framesReceived() > 0; }));

    // What the node states for its NV12 form, parsed from its offered formats as a reader gets
    // them (pw-dump of this PipeWire names these enums from the wrong table).
    auto owner = PipeWireOwner::connect();
    ASSERT_TRUE(owner) << owner.error().message;
    std::optional<spa_video_info_raw> stated;
    (*owner)->read([&](const PipeWireGraph& graph) {
        const auto* camera = graph.nodeNamed(cameraUID);
        if (!camera) return;
        for (const auto& bytes : camera->enumFormats) {
            const auto* pod = reinterpret_cast<const spa_pod*>(bytes.data());
            spa_video_info_raw info{};
            if (spa_format_video_raw_parse(pod, &info) >= 0 && info.format == SPA_VIDEO_FORMAT_NV12) stated = info;
        }
    });
    owner->reset();
    ASSERT_TRUE(stated) << "no NV12 form offered";
    const std::map<std::uint32_t, std::string> matrices{{SPA_VIDEO_COLOR_MATRIX_BT601, "bt601"},
                                                        {SPA_VIDEO_COLOR_MATRIX_BT709, "bt709"},
                                                        {SPA_VIDEO_COLOR_MATRIX_BT2020, "bt2020"}};
    const std::map<std::uint32_t, std::string> ranges{{SPA_VIDEO_COLOR_RANGE_16_235, "tv"},
                                                      {SPA_VIDEO_COLOR_RANGE_0_255, "pc"}};
    const auto matrix = matrices.find(stated->color_matrix);
    const auto range = ranges.find(stated->color_range);
    ASSERT_TRUE(matrix != matrices.end() && range != ranges.end())
        << "no matrix and range stated: " << stated->color_matrix << ", " << stated->color_range;
    const std::string readAs = matrix->second + " " + range->second;

    const auto base = framesFolder(folder_.path()) / ("velmora-camera-bars-" + std::to_string(::getpid()));
    const auto nv12 = base.string() + ".nv12", rgb = base.string() + ".rgb";
    int exitCode = -1;
    record(3, "video/x-raw,format=NV12,width=1280,height=720", nv12, &exitCode);
    ASSERT_EQ(exitCode, 0);
    const auto converted = test::runProcess(
        {"ffmpeg", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "nv12", "-s", "1280x720", "-i", nv12, "-vf",
         "scale=in_color_matrix=" + matrix->second + ":in_range=" + range->second +
             ":flags=accurate_rnd+full_chroma_int,format=rgb24",
         "-f", "rawvideo", rgb});
    std::filesystem::remove(nv12);
    ASSERT_EQ(converted.exitCode, 0) << converted.out;
    std::ifstream in(rgb, std::ios::binary);
    std::vector<std::uint8_t> frame(std::size_t(width) * height * 3);
    int frames = 0;
    while (in.read(reinterpret_cast<char*>(frame.data()), std::streamsize(frame.size()))) {
        ++frames;
        for (std::size_t bar = 0; bar < bars.size(); ++bar) {
            const int x = int(bar) * width / 8 + width / 16;
            const auto* pixel = frame.data() + (std::size_t(height / 2) * width + std::size_t(x)) * 3;
            for (int c = 0; c < 3; ++c)
                EXPECT_NEAR(pixel[c], bars[bar][std::size_t(c)], 3)
                    << "bar " << bar << ", component " << "RGB"[c] << ", read as " << readAs;
        }
    }
    std::filesystem::remove(rgb);
    EXPECT_EQ(frames, 3);
}

// A reader of NV12 gets the frames the producer sends, at the producer's pace, whether the
// producer draws BGRA (converted on the node) or the NV12 the node lends it: counted by the
// numbers burned into them and the node's sequence numbers, and timed by their time stamps
// (the producer's stream time). A reader served every other frame (15 a second of 30) fails
// whatever the machine's load, and so does a frame lost uncounted, while a busy machine's
// late reader, which misses a frame the node sent here and there, does not.
class NV12Readers : public VelmoraCameraIntegrationTest, public ::testing::WithParamInterface<bool> {};

TEST_P(NV12Readers, GetEveryFrameTheProducerSends)
{
    constexpr int width = 1280, height = 720, count = 60;
    auto client = connect();
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->setActiveFormatIndex(2)); // 1280 x 720 BGRA, read as NV12
    ASSERT_TRUE(client->start());
    TestProducer producer(client, width, height, PixelFormat::bgra, test::paintCameraFrame, GetParam());
    ASSERT_TRUE(test::waitUntil([&] { return framesReceived() > 0; }));

    const auto file = framesFolder(folder_.path()) / ("velmora-camera-test-" + std::to_string(::getpid()) + ".nv12");
    const auto unsentBefore = framesUnsent();
    std::vector<std::int64_t> sequence;
    const auto stamps = record(count, "video/x-raw,format=NV12,width=1280,height=720", file, nullptr, &sequence);
    RecordedFrames frames;
    {
        std::ifstream in(file, std::ios::binary);
        std::vector<std::uint8_t> frame(std::size_t(width) * height * 3 / 2);
        while (in.read(reinterpret_cast<char*>(frame.data()), std::streamsize(frame.size()))) {
            const auto number = test::cameraFrameNumber(frame.data(), width, PixelFormat::nv12VideoRange);
            ASSERT_TRUE(number) << "frame " << frames.numbers.size() << " carries no readable number";
            frames.numbers.push_back(*number);
        }
    }
    std::filesystem::remove(file);
    expectInOrder(frames, std::size_t(count));
    ASSERT_EQ(sequence.size(), frames.numbers.size()) << "frames read without the node's sequence number";
    const auto missed = expectMissedFramesAccountedFor(frames.numbers, sequence, unsentBefore);
    // A reader served every other frame the node sends never gets two in turn; a busy
    // machine's late reader misses one here and there between frames it got in turn.
    EXPECT_GT(missed.takenInTurn, missed.notTaken)
        << missed.notTaken << " frames sent and not taken, " << missed.takenInTurn
        << " taken right after the one before; frames (number/sequence):" << missed.trace;
    expectProducersPace(frames, stamps, producer);
}

INSTANTIATE_TEST_SUITE_P(Drawn, NV12Readers, ::testing::Bool(),
                         [](const auto& param) { return param.param ? "InTheLentNV12" : "InBGRA"; });

INSTANTIATE_TEST_SUITE_P(
    Forms, ReadersOfYUV,
    ::testing::Values(WireCase{"NV12", "NV12", true, PixelFormat::nv12VideoRange,
                               [](int width, int height, int x, int y) {
                                   const auto chroma = std::size_t(width) * std::size_t(height) +
                                                       std::size_t(y / 2) * std::size_t(width) + std::size_t(x / 2) * 2;
                                   return std::array<std::size_t, 3>{std::size_t(y) * std::size_t(width) + std::size_t(x),
                                                                     chroma, chroma + 1};
                               }},
                      WireCase{"NV12DrawnInBGRA", "NV12", false, PixelFormat::bgra,
                               [](int width, int height, int x, int y) {
                                   const auto chroma = std::size_t(width) * std::size_t(height) +
                                                       std::size_t(y / 2) * std::size_t(width) + std::size_t(x / 2) * 2;
                                   return std::array<std::size_t, 3>{std::size_t(y) * std::size_t(width) + std::size_t(x),
                                                                     chroma, chroma + 1};
                               }},
                      WireCase{"I420", "I420", true, PixelFormat::bgra,
                               [](int width, int height, int x, int y) {
                                   const auto luma = std::size_t(width) * std::size_t(height);
                                   const auto chroma = std::size_t(y / 2) * std::size_t(width / 2) + std::size_t(x / 2);
                                   return std::array<std::size_t, 3>{std::size_t(y) * std::size_t(width) + std::size_t(x),
                                                                     luma + chroma, luma + luma / 4 + chroma};
                               }},
                      WireCase{"YUY2", "YUY2", true, PixelFormat::bgra,
                               [](int width, int, int x, int y) {
                                   // Y0 Cb Y1 Cr for each pair of pixels.
                                   const auto pair = std::size_t(y) * std::size_t(width) * 2 + std::size_t(x / 2) * 4;
                                   return std::array<std::size_t, 3>{pair + std::size_t(x % 2) * 2, pair + 1, pair + 3};
                               }}),
    [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace velmora
