#include "camera-extension/sink/CameraSinkServer.h"

#include "camera-extension/client/SeqPacketSocket.h"
#include "camera-extension/client/VelmoraCameraSinkClient.h"
#include "camera-extension/contract/CameraErrors.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/WaitUntil.h"
#include "tests/support/camera/FakeCameraHosts.h"
#include "tests/support/camera/PipeWireNodeLoop.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <array>
#include <optional>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace velmora {
namespace {

using namespace std::chrono_literals;

// Fills a BGRA picture with a pattern that names its frame.
void paint(const PixelBufferRef& image, int number)
{
    const auto& plane = image->plane(0);
    for (int y = 0; y < image->height(); ++y) {
        auto* row = plane.data + std::size_t(y) * plane.stride;
        for (int x = 0; x < image->width() * 4; ++x) row[x] = std::uint8_t((x * 7 + y * 3 + number) & 0xFF);
    }
}

bool hasPattern(const PixelBufferRef& image, int number)
{
    const auto& plane = image->plane(0);
    for (int y = 0; y < image->height(); y += 7) {
        const auto* row = plane.data + std::size_t(y) * plane.stride;
        for (int x = 0; x < image->width() * 4; ++x) {
            if (row[x] != std::uint8_t((x * 7 + y * 3 + number) & 0xFF)) return false;
        }
    }
    return true;
}

// Each case runs with the sockets read on a thread of the server's own and on the camera
// node's PipeWire loop (with the sink's delivery chain), as the service runs them.
class CameraSinkServerTest : public ::testing::TestWithParam<bool> {
protected:
    std::unique_ptr<test::PipeWireNodeLoop> node = GetParam() ? std::make_unique<test::PipeWireNodeLoop>() : nullptr;
    std::shared_ptr<SinkChainLoop> loop = node ? node->chain() : nullptr;
    test::TemporaryDirectory folder;
    std::filesystem::path socketPath = folder.path() / "camera-sink.sock";
    std::shared_ptr<const CameraFormatList> formats = makeCameraFormatList();
    std::shared_ptr<CameraSourceStream> source = std::make_shared<CameraSourceStream>(
        formats, std::make_shared<CameraMetrics>("bridge", folder.path()));
    std::shared_ptr<CameraMetrics> metrics = std::make_shared<CameraMetrics>("bridge", folder.path());
    std::shared_ptr<CameraSinkStream> sink = CameraSinkStream::make(formats, source, metrics, "bridge");
    std::shared_ptr<test::FakeSourceHost> sourceHost = std::make_shared<test::FakeSourceHost>();
    std::shared_ptr<CameraSinkServer> server;

    void SetUp() override
    {
        source->setHost(sourceHost);
        start();
    }
    void start(std::shared_ptr<CameraBufferPool> pool = nullptr)
    {
        if (node) {
            ASSERT_TRUE(loop);
            sink->setChainLoop(loop);
        }
        auto started = CameraSinkServer::start(sink, socketPath, std::move(pool), loop);
        ASSERT_TRUE(started) << started.error().message;
        server = *started;
    }
    void TearDown() override
    {
        if (server) server->stop();
    }

    std::shared_ptr<VelmoraCameraSinkClient> connect()
    {
        auto client = VelmoraCameraSinkClient::connect(socketPath);
        EXPECT_TRUE(client) << client.error().message;
        return client ? *client : nullptr;
    }

    // Sends `count` frames 1/30 s apart by time stamp, each waiting for a free queue slot.
    void feed(VelmoraCameraSinkClient& client, int first, int count, int width = 1280, int height = 720)
    {
        for (int i = first; i < first + count; ++i) {
            ASSERT_TRUE(client.waitUntilQueueBelow(3, 5s));
            PixelBufferRef image;
            ASSERT_TRUE(test::waitUntil([&] { return (image = client.makePixelBuffer(width, height, PixelFormat::bgra)) != nullptr; }));
            paint(image, i);
            auto sample = SampleBuffer::makeImage(image, SampleTiming{MediaTime(1, 30), MediaTime(i, 30), {}});
            ASSERT_TRUE(client.enqueue(sample, 5000 + i));
        }
    }
};

TEST_P(CameraSinkServerTest, AProducerSetsTheFormatStartsAndFeedsWithoutACopy)
{
    auto client = connect();
    ASSERT_TRUE(client);
    auto properties = client->properties();
    ASSERT_TRUE(properties);
    EXPECT_EQ(properties->bufferQueueSize, 3);
    EXPECT_EQ(properties->buffersRequiredForStartup, 1);
    EXPECT_EQ(properties->frameDurationValue, 1);
    EXPECT_EQ(properties->frameDurationScale, 30);

    auto outOfRange = client->setActiveFormatIndex(10);
    ASSERT_FALSE(outOfRange);
    EXPECT_EQ(outOfRange.error().code, long(unsupportedOperationStatus));
    EXPECT_EQ(outOfRange.error().domain, "NSOSStatusErrorDomain");
    ASSERT_TRUE(client->setActiveFormatIndex(2)); // 1280 x 720 BGRA
    ASSERT_TRUE(client->start());
    auto whileRunning = client->setActiveFormatIndex(0);
    ASSERT_FALSE(whileRunning);
    EXPECT_EQ(whileRunning.error().code, long(illegalOperationStatus));
    EXPECT_EQ(whileRunning.error().message, "Stop capture before changing camera orientation.");
    EXPECT_EQ(source->activeFormatIndex(), 2);

    // Six frames: the fake outlet keeps every picture, so their buffers never come back.
    feed(*client, 0, 6);
    ASSERT_TRUE(test::waitUntil([&] { return sourceHost->sentFrames().size() == 6; }));
    auto sent = sourceHost->sentFrames();
    for (int i = 0; i < 6; ++i) {
        EXPECT_TRUE(hasPattern(sent[std::size_t(i)].buffer->imageBuffer(), i)) << i;
        EXPECT_EQ(std::get<std::int64_t>(sent[std::size_t(i)].buffer->attachments().at(frameNumberAttachment)), 5000 + i);
    }
    metrics->flush();
    EXPECT_EQ(sink->receivedFrames(), 6u);
    ASSERT_TRUE(client->stop());
    EXPECT_FALSE(source->producerFormatIndex());
}

TEST_P(CameraSinkServerTest, APictureInOtherMemoryIsCopiedOnce)
{
    auto client = connect();
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->setActiveFormatIndex(2));
    ASSERT_TRUE(client->start());
    auto image = PixelBuffer::create(1280, 720, PixelFormat::bgra);
    paint(image, 9);
    ASSERT_TRUE(client->enqueue(SampleBuffer::makeImage(image, SampleTiming{MediaTime(1, 30), MediaTime(0, 30), {}})));
    ASSERT_TRUE(test::waitUntil([&] { return sourceHost->sentFrames().size() == 1; }));
    EXPECT_TRUE(hasPattern(sourceHost->sentFrames()[0].buffer->imageBuffer(), 9));
}

// The camera node's buffers lent to the producer: what it draws there reaches the node in
// that very memory, and a buffer comes back to it only when the node's clients are done.
class CameraSinkServerPoolTest : public CameraSinkServerTest {
protected:
    std::shared_ptr<CameraBufferPool> pool = CameraBufferPool::make();
    CameraBufferPool::Layout layout = CameraBufferPool::packedLayout(PixelFormat::bgra, 1280, 720);
    std::vector<std::uint32_t> ids;

    void SetUp() override
    {
        start(pool);
        source->setHost(sourceHost);
        for (int i = 0; i < CameraBufferPool::reserve + 2; ++i) ids.push_back(pool->add(CameraBufferPool::allocate(layout.size), layout));
        for (auto id : ids) pool->returnedByNode(id);
    }
    // The pool buffer whose first pixels are `number`'s pattern.
    std::optional<std::uint32_t> bufferHolding(int number)
    {
        for (auto id : ids) {
            auto memory = pool->memory(id);
            if (!memory) continue;
            auto view = PixelBuffer::wrap(1280, 720, PixelFormat::bgra,
                                          std::array{PixelBuffer::Plane{memory->base, layout.stride[0], 1280, 720}}.data(), [] {});
            if (hasPattern(view, number)) return id;
        }
        return std::nullopt;
    }
    void draw(VelmoraCameraSinkClient& client, int number)
    {
        auto image = client.makePixelBuffer(1280, 720, PixelFormat::bgra);
        ASSERT_TRUE(image);
        paint(image, number);
        ASSERT_TRUE(client.enqueue(SampleBuffer::makeImage(image, SampleTiming{MediaTime(1, 30), MediaTime(number, 30), {}})));
    }
};

TEST_P(CameraSinkServerPoolTest, AFrameDrawnInALentBufferReachesTheNodeInThatBuffer)
{
    auto client = connect();
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->setActiveFormatIndex(2)); // 1280 x 720 BGRA
    ASSERT_TRUE(client->start());
    ASSERT_TRUE(test::waitUntil([&] { return client->lentBuffers() == 2; }));

    draw(*client, 1);
    ASSERT_TRUE(test::waitUntil([&] { return sourceHost->sentFrames().size() == 1; }));
    const auto first = bufferHolding(1);
    ASSERT_TRUE(first) << "the producer's picture is not in the node's memory";
    auto delivered = sourceHost->sentFrames()[0].buffer->imageBuffer();
    EXPECT_EQ(delivered->plane(0).data, pool->memory(*first)->base) << "the service copied the picture";
    EXPECT_EQ(pool->takeFrameForNode(*delivered), first);
    delivered.reset();
    sourceHost->sent.clear();

    // The node holds that buffer: the producer draws the next frames elsewhere until the
    // node's clients give it back.
    draw(*client, 2);
    ASSERT_TRUE(test::waitUntil([&] { return sourceHost->sentFrames().size() == 1; }));
    const auto second = bufferHolding(2);
    ASSERT_TRUE(second);
    EXPECT_NE(second, first);
    ASSERT_EQ(pool->takeFrameForNode(*sourceHost->sentFrames()[0].buffer->imageBuffer()), second);
    sourceHost->sent.clear();
    EXPECT_EQ(client->lentBuffers(), 0);
    draw(*client, 3);
    ASSERT_TRUE(test::waitUntil([&] { return sourceHost->sentFrames().size() == 1; }));
    EXPECT_FALSE(bufferHolding(3)) << "drawn into a buffer the node's clients may be reading";
    EXPECT_FALSE(pool->takeFrameForNode(*sourceHost->sentFrames()[0].buffer->imageBuffer()));
    sourceHost->sent.clear();

    pool->returnedByNode(*first);
    ASSERT_TRUE(test::waitUntil([&] { return client->lentBuffers() == 1; }));
    draw(*client, 4);
    ASSERT_TRUE(test::waitUntil([&] { return sourceHost->sentFrames().size() == 1; }));
    EXPECT_EQ(bufferHolding(4), first);
}

// While the node's clients read NV12 its buffers are NV12 (beside BGRA ones for a producer that
// draws only BGRA): a producer is lent them once it says it draws NV12, and what it draws there
// reaches the node in that memory.
TEST_P(CameraSinkServerPoolTest, AProducerThatDrawsNV12IsLentTheNodesNV12Buffers)
{
    auto client = connect();
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->setActiveFormatIndex(2)); // 1280 x 720 BGRA
    ASSERT_TRUE(client->start());
    ASSERT_TRUE(test::waitUntil([&] { return client->lentBuffers() == 2; }));
    const auto nv12 = CameraBufferPool::packedLayout(PixelFormat::nv12VideoRange, 1280, 720);
    std::vector<std::uint32_t> nv12IDs;
    for (int i = 0; i < CameraBufferPool::reserve + 2; ++i) nv12IDs.push_back(pool->add(CameraBufferPool::allocate(nv12.size), nv12));
    for (auto id : nv12IDs) pool->returnedByNode(id);
    EXPECT_EQ(client->lentPixelFormat(), PixelFormat::bgra);

    EXPECT_FALSE(client->drawsAlso(PixelFormat::p010VideoRange)); // no buffers in that layout
    ASSERT_TRUE(client->drawsAlso(PixelFormat::nv12VideoRange));
    ASSERT_TRUE(test::waitUntil([&] { return client->lentBuffers() == 4; }));
    EXPECT_EQ(client->lentPixelFormat(), PixelFormat::nv12VideoRange);

    auto image = client->makePixelBuffer(1280, 720, PixelFormat::nv12VideoRange);
    ASSERT_TRUE(image);
    ASSERT_TRUE(client->enqueue(SampleBuffer::makeImage(image, SampleTiming{MediaTime(1, 30), MediaTime(1, 30), {}})));
    ASSERT_TRUE(test::waitUntil([&] { return sourceHost->sentFrames().size() == 1; }));
    const auto taken = pool->takeFrameForNode(*sourceHost->sentFrames()[0].buffer->imageBuffer());
    ASSERT_TRUE(taken) << "the service copied the picture";
    EXPECT_NE(std::find(nv12IDs.begin(), nv12IDs.end(), *taken), nv12IDs.end());
}

TEST_P(CameraSinkServerPoolTest, AWithdrawnBufferIsForgottenAndAProducerLeavingFreesWhatItHeld)
{
    auto client = connect();
    ASSERT_TRUE(client);
    ASSERT_TRUE(test::waitUntil([&] { return client->lentBuffers() == 2; }));
    for (auto id : ids) pool->remove(id);
    ASSERT_TRUE(test::waitUntil([&] { return client->lentBuffers() == 0; }));
    // Pictures still come, in the producer's own memory.
    EXPECT_TRUE(client->makePixelBuffer(1280, 720, PixelFormat::bgra));

    ids.clear();
    for (int i = 0; i < CameraBufferPool::reserve + 1; ++i) ids.push_back(pool->add(CameraBufferPool::allocate(layout.size), layout));
    for (auto id : ids) pool->returnedByNode(id);
    ASSERT_TRUE(test::waitUntil([&] { return client->lentBuffers() == 1; }));
    client.reset();
    ASSERT_TRUE(test::waitUntil([&] { return server->streamingClients().empty(); }));
    EXPECT_EQ(pool->counts().lent, 0);
    EXPECT_EQ(pool->counts().spare, CameraBufferPool::reserve + 1);
}

// Whether every page of `size` bytes from `base` (page-aligned) is in memory.
bool pagedIn(const void* base, std::size_t size)
{
    const std::size_t page = std::size_t(::sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> pages((size + page - 1) / page);
    if (::mincore(const_cast<void*>(base), size, pages.data()) != 0) return false;
    for (auto flags : pages) {
        if (!(flags & 1)) return false;
    }
    return true;
}

// The producer's first frames in fresh buffers came late (the first write into each page of a
// 2160p picture cost some 70 ms on its drawing thread), and the sink's pacing held every later
// frame back by as much. The client now pages in each buffer the node lends, and one of its
// own in the sink's format once the format is set, before the producer draws in them.
TEST_P(CameraSinkServerPoolTest, BuffersArePagedInBeforeTheProducerDrawsInThem)
{
    auto client = connect();
    ASSERT_TRUE(client);
    ASSERT_TRUE(test::waitUntil([&] { return client->lentBuffers() == 2; }));
    // The first two stay with the node as its reserve; the others are lent.
    for (std::size_t i = CameraBufferPool::reserve; i < ids.size(); ++i) {
        auto memory = pool->memory(ids[i]);
        ASSERT_TRUE(memory);
        EXPECT_TRUE(test::waitUntil([&] { return pagedIn(memory->base, memory->size); })) << "pool buffer " << ids[i];
    }

    ASSERT_TRUE(client->setActiveFormatIndex(0)); // 1920 x 1080 BGRA: the node lends none of that size
    auto own = client->makePixelBuffer(1920, 1080, PixelFormat::bgra);
    ASSERT_TRUE(own);
    const auto bytes = own->plane(0).stride * std::size_t(own->plane(0).height);
    EXPECT_TRUE(test::waitUntil([&] { return pagedIn(own->plane(0).data, bytes); }));
}

// The sink used to poll an empty queue every 2 ms: a request now waits for the next frame
// (taken as it arrives), is answered with none after a bound, and hears when the producer leaves.
TEST_P(CameraSinkServerTest, AConsumeRequestWaitsForTheNextFrame)
{
    auto client = connect();
    ASSERT_TRUE(client);
    ASSERT_TRUE(test::waitUntil([&] { return !server->streamingClients().empty(); }));
    const auto producer = server->streamingClients().front();
    std::mutex mutex;
    std::vector<ConsumedBuffer> answers;
    auto request = [&] {
        server->consumeSampleBuffer(producer, [&](ConsumedBuffer consumed) {
            std::lock_guard lock(mutex);
            answers.push_back(std::move(consumed));
        });
    };
    auto answered = [&](std::size_t count) {
        std::lock_guard lock(mutex);
        return answers.size() >= count;
    };

    // A request made before the frame is answered with it. On a busy machine the bound may
    // pass before the frame arrives: that request then hears "nothing yet", and we try again.
    bool tookWaitingFrame = false;
    for (int attempt = 0; attempt < 5 && !tookWaitingFrame; ++attempt) {
        {
            std::lock_guard lock(mutex);
            answers.clear();
        }
        auto image = client->makePixelBuffer(1280, 720, PixelFormat::bgra);
        ASSERT_TRUE(image);
        paint(image, 4);
        // Painted first: only the hand-over falls within the request's wait.
        request();
        ASSERT_TRUE(client->enqueue(SampleBuffer::makeImage(image, SampleTiming{MediaTime(1, 30), MediaTime(4, 30), {}})));
        ASSERT_TRUE(test::waitUntil([&] { return answered(1); }));
        bool timedOut;
        {
            std::lock_guard lock(mutex);
            timedOut = !answers[0].buffer;
            if (!timedOut) {
                EXPECT_TRUE(hasPattern(answers[0].buffer->imageBuffer(), 4));
            }
            answers.clear(); // frees the buffer
        }
        if (timedOut) {
            // The frame waits in the queue: the next request takes it at once.
            request();
            ASSERT_TRUE(test::waitUntil([&] { return answered(1); }));
            std::lock_guard lock(mutex);
            answers.clear();
            continue;
        }
        tookWaitingFrame = true;
    }
    ASSERT_TRUE(tookWaitingFrame);
    EXPECT_TRUE(client->waitUntilQueueBelow(1, 5s)); // the producer heard that its frame was taken

    {
        std::lock_guard lock(mutex);
        answers.clear();
    }
    request(); // nothing comes: answered with nothing after the bound
    ASSERT_TRUE(test::waitUntil([&] { return answered(1); }));
    {
        std::lock_guard lock(mutex);
        EXPECT_FALSE(answers[0].buffer);
        EXPECT_FALSE(answers[0].error);
    }

    request(); // the producer leaves meanwhile
    client.reset();
    ASSERT_TRUE(test::waitUntil([&] { return answered(2); }));
    std::lock_guard lock(mutex);
    EXPECT_TRUE(answers[1].producerGone);
}

// While a producer draws, its own calls read the service's replies (its reader thread sleeps);
// the end of the service reaches it all the same, and a request still gets its answer.
TEST_P(CameraSinkServerTest, AProducerThatDrawsHearsAnswersAndTheServicesEnd)
{
    auto client = connect();
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->setActiveFormatIndex(2));
    ASSERT_TRUE(client->start());
    feed(*client, 0, 4);
    EXPECT_TRUE(client->properties()) << "a request made while drawing";
    ASSERT_TRUE(test::waitUntil([&] { return sourceHost->sentFrames().size() == 4; }));
    server->stop();
    ASSERT_TRUE(test::waitUntil([&] { return !client->isConnected(); }));
    auto image = client->makePixelBuffer(1280, 720, PixelFormat::bgra);
    if (image) {
        auto sent = client->enqueue(SampleBuffer::makeImage(image, SampleTiming{MediaTime(1, 30), MediaTime(9, 30), {}}));
        ASSERT_FALSE(sent);
        EXPECT_EQ(sent.error().code, camerasink::notConnected);
    }
}

// Any client could feed or take over the camera.
TEST_P(CameraSinkServerTest, ASecondProducerIsRefusedUntilTheFirstLeaves)
{
    auto first = connect();
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->start());
    auto second = VelmoraCameraSinkClient::connect(socketPath);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().code, camerasink::refusedAnotherProducer);
    EXPECT_NE(second.error().message.find("Velmora Camera is in use by another program (pid " +
                                          std::to_string(::getpid()) + ")"),
              std::string::npos)
        << second.error().message;
    EXPECT_TRUE(sink->isConsuming()); // the first producer goes on undisturbed

    first.reset();
    ASSERT_TRUE(test::waitUntil([&] { return !sink->isConsuming(); })); // its leaving stops the sink
    std::shared_ptr<VelmoraCameraSinkClient> third;
    ASSERT_TRUE(test::waitUntil([&] {
        auto attempt = VelmoraCameraSinkClient::connect(socketPath);
        if (attempt) third = *attempt;
        return third != nullptr;
    }));
    EXPECT_TRUE(third->start());
}

TEST_P(CameraSinkServerTest, AProgramOfAnotherUserIsRefused)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    // Open the doors the private folder would keep shut, so only the credential check remains.
    ::chmod(folder.path().c_str(), 0755);
    ::chmod(socketPath.c_str(), 0666);
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeFds[0]);
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(2);
        auto client = VelmoraCameraSinkClient::connect(socketPath);
        const std::string answer = client ? std::string("served") : std::to_string(client.error().code) + " " + client.error().message;
        [[maybe_unused]] auto written = ::write(pipeFds[1], answer.data(), answer.size());
        _exit(0);
    }
    ::close(pipeFds[1]);
    char answer[512] = {};
    ASSERT_GE(::read(pipeFds[0], answer, sizeof(answer) - 1), 0);
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(std::string(answer), std::to_string(camerasink::refusedAnotherUser) +
                                       " Velmora Camera only takes pictures from its own user's programs.");
}

// A producer that never reads its replies filled the socket and blocked the server in
// sendmsg: no other producer was answered and stop() never returned.
TEST_P(CameraSinkServerTest, AProducerThatNeverReadsIsDroppedAndTheOthersAreAnswered)
{
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socketPath.c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // Closed on every way out: a server stuck on this reader is freed before TearDown stops it.
    std::unique_ptr<int, void (*)(int*)> closer(new int(fd), [](int* p) {
        ::close(*p);
        delete p;
    });
    ASSERT_TRUE(test::waitUntil([&] { return !server->streamingClients().empty(); }));
    // Requests, each answered, until the server lets this producer go (its sends then fail).
    camerasink::Request request;
    bool dropped = false;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!dropped && std::chrono::steady_clock::now() < deadline) {
        ++request.requestID;
        if (::send(fd, &request, sizeof(request), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
            if (errno != EAGAIN) dropped = true; // EPIPE or ECONNRESET: the server shut the connection
            else ::poll(nullptr, 0, 1);
        }
        if (server->streamingClients().empty()) dropped = true;
    }
    ASSERT_TRUE(dropped) << "the producer that does not read was never let go";
    ASSERT_TRUE(test::waitUntil([&] { return server->streamingClients().empty(); }));

    // Another producer is welcomed and answered, and the server stops at once.
    auto second = connect();
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->properties());
    const auto stopping = std::chrono::steady_clock::now();
    server->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 10s);
}

// Producer after producer floods the server without reading (refused frames, two replies
// each, and requests), then asks once more and waits: each hears its answer or the end of
// its connection, never silence (a fuzzer found a server idle with such a producer unanswered).
TEST_P(CameraSinkServerTest, EveryFloodingProducerIsAnsweredOrLetGo)
{
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        int fd = -1;
        const auto welcomeBy = std::chrono::steady_clock::now() + 20s;
        while (fd < 0 && std::chrono::steady_clock::now() < welcomeBy) {
            fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strcpy(address.sun_path, socketPath.c_str());
            ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
            pollfd p{fd, POLLIN, 0};
            char buffer[4096];
            int passed = -1;
            camerasink::MessageType type{};
            if (::poll(&p, 1, 5000) > 0 && camerasink::receiveMessage(fd, buffer, sizeof(buffer), &passed) >= 4) {
                std::memcpy(&type, buffer, sizeof(type));
            }
            if (passed >= 0) ::close(passed);
            if (type != camerasink::MessageType::welcome) {
                ::close(fd); // refused: the last producer is still being let go
                fd = -1;
            }
        }
        ASSERT_GE(fd, 0) << "no producer taken";
        camerasink::Request start;
        start.kind = camerasink::RequestKind::start;
        bool connected = ::send(fd, &start, sizeof(start), MSG_NOSIGNAL) == sizeof(start);
        camerasink::Frame frame;
        frame.bufferID = 1;
        frame.width = 64;
        frame.height = 64;
        frame.pixelFormat = std::uint32_t(PixelFormat::bgra);
        frame.planeCount = 1;
        for (int i = 0; connected && i < 150 + round * 5; ++i) {
            frame.sequenceNumber = std::uint64_t(i);
            connected = ::send(fd, &frame, sizeof(frame), MSG_NOSIGNAL) == sizeof(frame); // an unknown buffer
        }
        camerasink::Request last;
        last.requestID = 0xFFFF'FFFF;
        if (connected && ::send(fd, &last, sizeof(last), MSG_NOSIGNAL) == sizeof(last)) {
            for (;;) {
                pollfd p{fd, POLLIN, 0};
                ASSERT_GT(::poll(&p, 1, 20000), 0) << "neither the answer nor the end of the connection";
                char buffer[4096];
                int passed = -1;
                const auto n = camerasink::receiveMessage(fd, buffer, sizeof(buffer), &passed);
                if (passed >= 0) ::close(passed);
                if (n <= 0) break; // let go
                camerasink::Reply reply;
                if (std::size_t(n) < sizeof(reply)) continue;
                std::memcpy(&reply, buffer, sizeof(reply));
                if (reply.type == camerasink::MessageType::reply && reply.requestID == last.requestID) break;
            }
        }
        ::close(fd);
    }
}

// Frames from a peer that does not follow the rules are refused, and the sink goes on.
TEST_P(CameraSinkServerTest, MalformedFramesAreRefusedAndCounted)
{
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socketPath.c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_TRUE(test::waitUntil([&] { return !server->streamingClients().empty(); }));

    auto frameOf = [](std::uint32_t id, std::uint64_t size, std::uint64_t stride) {
        camerasink::Frame frame;
        frame.bufferID = id;
        frame.width = 1280;
        frame.height = 720;
        frame.pixelFormat = std::uint32_t(PixelFormat::bgra);
        frame.planeCount = 1;
        frame.bufferSize = size;
        frame.planeStride[0] = stride;
        return frame;
    };
    // An unsealed memfd could shrink under the service's mapping.
    const int unsealed = ::memfd_create("test", MFD_CLOEXEC);
    ASSERT_EQ(::ftruncate(unsealed, 1280 * 720 * 4), 0);
    auto frame = frameOf(1, 1280 * 720 * 4, 1280 * 4);
    ASSERT_TRUE(camerasink::sendMessage(fd, &frame, sizeof(frame), unsealed));
    // A sealed one too small for the picture it claims.
    const int small = ::memfd_create("test", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    ASSERT_EQ(::ftruncate(small, 4096), 0);
    ASSERT_EQ(::fcntl(small, F_ADD_SEALS, F_SEAL_SHRINK), 0);
    frame = frameOf(2, 1280 * 720 * 4, 1280 * 4);
    ASSERT_TRUE(camerasink::sendMessage(fd, &frame, sizeof(frame), small));
    // A buffer id never sent.
    frame = frameOf(3, 1280 * 720 * 4, 1280 * 4);
    ASSERT_TRUE(camerasink::sendMessage(fd, &frame, sizeof(frame)));
    ASSERT_TRUE(test::waitUntil([&] { return server->refusedFrames() == 3; }));
    ::close(unsealed);
    ::close(small);
    ::close(fd);
    ASSERT_TRUE(test::waitUntil([&] { return server->streamingClients().empty(); }));
    EXPECT_TRUE(connect()); // the socket still serves
}

// A producer speaking the sink's protocol itself: what crosses the socket, message by message.
class RawProducer {
public:
    explicit RawProducer(const std::filesystem::path& socketPath)
    {
        fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, socketPath.c_str());
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~RawProducer()
    {
        if (page) ::munmap(page, camerasink::statusPageSize);
        if (fd_ >= 0) ::close(fd_);
    }
    struct Message {
        camerasink::MessageType type{};
        std::uint32_t bufferID = 0; // of a BufferReleased
        int fd = -1;
    };
    // The next message within `wait`, none when nothing came.
    std::optional<Message> next(std::chrono::milliseconds wait)
    {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, int(wait.count())) <= 0) return std::nullopt;
        char buffer[camerasink::maxMessageSize];
        Message message;
        const auto n = camerasink::receiveMessage(fd_, buffer, sizeof(buffer), &message.fd);
        if (n < ssize_t(sizeof(message.type))) return std::nullopt;
        std::memcpy(&message.type, buffer, sizeof(message.type));
        if (message.type == camerasink::MessageType::bufferReleased && n >= ssize_t(sizeof(camerasink::BufferReleased))) {
            camerasink::BufferReleased released;
            std::memcpy(&released, buffer, sizeof(released));
            message.bufferID = released.bufferID;
        }
        return message;
    }
    bool ask(camerasink::RequestKind kind, std::uint32_t id)
    {
        camerasink::Request request;
        request.kind = kind;
        request.requestID = id;
        return camerasink::sendMessage(fd_, &request, sizeof(request));
    }
    // A frame in a buffer the service never saw: refused, so it is "consumed" and "released" at once.
    bool sendRefusedFrame(std::uint32_t bufferID, std::uint64_t sequence)
    {
        camerasink::Frame frame;
        frame.bufferID = bufferID;
        frame.sequenceNumber = sequence;
        frame.width = 64;
        frame.height = 64;
        frame.pixelFormat = std::uint32_t(PixelFormat::bgra);
        frame.planeCount = 1;
        return camerasink::sendMessage(fd_, &frame, sizeof(frame));
    }
    bool send(const camerasink::Frame& frame, int fd) { return camerasink::sendMessage(fd_, &frame, sizeof(frame), fd); }
    // Reads every reply already waiting.
    void drain()
    {
        while (auto message = next(std::chrono::milliseconds(0)))
            if (message->fd >= 0) ::close(message->fd);
    }
    bool valid() const { return fd_ >= 0; }

    camerasink::StatusPage* page = nullptr;

private:
    int fd_ = -1;
};

// The fault: every buffer a producer ever sent stayed mapped until it left, so one that sent a
// fresh memfd with each frame pinned them all (5,000 frames: 5,000 mappings; some 65,000: the
// kernel's limit, after which every frame failed). The mappings a producer holds are bounded,
// and its frames keep being taken.
TEST_P(CameraSinkServerTest, AProducerSendingAFreshBufferEachFrameHoldsABoundedNumberOfMappings)
{
    auto producer = std::make_unique<RawProducer>(socketPath);
    ASSERT_TRUE(producer->valid());
    ASSERT_TRUE(test::waitUntil([&] { return !server->streamingClients().empty(); }));
    constexpr int frames = 300;
    constexpr std::size_t bytes = 64 * 64 * 4;
    for (int i = 0; i < frames; ++i) {
        const int memfd = ::memfd_create("test", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        ASSERT_EQ(::ftruncate(memfd, bytes), 0);
        ASSERT_EQ(::fcntl(memfd, F_ADD_SEALS, F_SEAL_SHRINK), 0);
        camerasink::Frame frame;
        frame.bufferID = std::uint32_t(100 + i);
        frame.sequenceNumber = std::uint64_t(i + 1);
        frame.width = 64;
        frame.height = 64;
        frame.pixelFormat = std::uint32_t(PixelFormat::bgra);
        frame.planeCount = 1;
        frame.bufferSize = bytes;
        frame.planeStride[0] = 64 * 4;
        ASSERT_TRUE(producer->send(frame, memfd));
        ::close(memfd);
        // In step with the service, reading the replies: past the queue's depth (nothing
        // consumes here) each frame is refused and answered at once.
        const auto refusedBefore = std::uint64_t(std::max(0, i + 1 - CameraSinkStream::bufferQueueSize));
        ASSERT_TRUE(test::waitUntil([&] {
            producer->drain();
            return server->refusedFrames() >= refusedBefore;
        }));
        EXPECT_LE(server->bufferMappings(), CameraSinkServer::maxMappings) << "after frame " << i;
    }
    // Every frame was taken in, the mappings kept at the bound.
    EXPECT_EQ(server->bufferMappings(), CameraSinkServer::maxMappings);
    producer.reset();
    ASSERT_TRUE(test::waitUntil([&] { return server->bufferMappings() == 0; })) << "the producer left";
}

// The fault: a producer that connected and then sent nothing held the camera for good, and
// every other producer was refused. Silent past the bound, it gives the camera up to the next
// producer that connects; one that keeps talking keeps it.
TEST_P(CameraSinkServerTest, AProducerSilentPastTheBoundGivesTheCameraUp)
{
    using camerasink::MessageType;
    server->setIdleBound(std::chrono::milliseconds(300));
    RawProducer silent(socketPath);
    ASSERT_TRUE(silent.valid());
    ASSERT_TRUE(silent.next(5s).value_or(RawProducer::Message{}).type == MessageType::welcome);
    // Welcomed once the silent one has been quiet past the bound (refused before it).
    std::unique_ptr<RawProducer> next;
    ASSERT_TRUE(test::waitUntil(
        [&] {
            next = std::make_unique<RawProducer>(socketPath);
            return next->valid() && next->next(5s).value_or(RawProducer::Message{}).type == MessageType::welcome;
        },
        30s))
        << "the silent producer kept the camera";
    // The new one talks (a refused frame every round) while another tries: it keeps the camera
    // until it too falls silent.
    server->setIdleBound(std::chrono::hours(1));
    ASSERT_TRUE(next->sendRefusedFrame(7, 1));
    RawProducer third(socketPath);
    ASSERT_TRUE(third.valid());
    EXPECT_EQ(third.next(5s).value_or(RawProducer::Message{}).type, MessageType::refused);
}

// Once a producer has its status page, "consumed" and "released" reach it there: no message
// crosses for a frame (each cost both sides a system call per frame). A producer thread asleep
// on the socket (its flag up) is woken by one StatusChanged; a release the ring has no room
// for still comes as a message; a producer that never asked keeps hearing messages.
TEST_P(CameraSinkServerTest, TheStatusPageStandsInForEachFramesMessages)
{
    using camerasink::MessageType;
    {
        SCOPED_TRACE("a producer without the page");
        RawProducer old(socketPath);
        ASSERT_TRUE(old.valid());
        ASSERT_TRUE(old.next(5s).value_or(RawProducer::Message{}).type == MessageType::welcome);
        ASSERT_TRUE(old.sendRefusedFrame(7, 1));
        auto consumed = old.next(5s), released = old.next(5s);
        ASSERT_TRUE(consumed && released);
        EXPECT_EQ(consumed->type, MessageType::frameConsumed);
        EXPECT_EQ(released->type, MessageType::bufferReleased);
        EXPECT_EQ(released->bufferID, 7u);
    }
    ASSERT_TRUE(test::waitUntil([&] { return server->streamingClients().empty(); }));

    RawProducer producer(socketPath);
    ASSERT_TRUE(producer.valid());
    ASSERT_TRUE(test::waitUntil([&] { return !server->streamingClients().empty(); }));
    ASSERT_TRUE(producer.next(5s).value_or(RawProducer::Message{}).type == MessageType::welcome);
    ASSERT_TRUE(producer.ask(camerasink::RequestKind::statusPage, 1));
    auto given = producer.next(5s);
    ASSERT_TRUE(given && given->type == MessageType::statusPageGiven && given->fd >= 0);
    EXPECT_TRUE(::fcntl(given->fd, F_GET_SEALS) & F_SEAL_SHRINK);
    void* base = ::mmap(nullptr, camerasink::statusPageSize, PROT_READ | PROT_WRITE, MAP_SHARED, given->fd, 0);
    ::close(given->fd);
    ASSERT_NE(base, MAP_FAILED);
    producer.page = static_cast<camerasink::StatusPage*>(base);
    auto& page = *producer.page;
    auto reply = producer.next(5s);
    ASSERT_TRUE(reply && reply->type == MessageType::reply);
    EXPECT_EQ(page.messagesSent.load(), 1u) << "the reply after the page is counted";
    ASSERT_TRUE(producer.ask(camerasink::RequestKind::statusPage, 2));
    ASSERT_TRUE(producer.next(5s).value_or(RawProducer::Message{}).type == MessageType::reply); // refused: one page

    // Drawing: frames go, nothing comes back on the socket; the page says it all.
    for (std::uint32_t i = 0; i < 5; ++i) ASSERT_TRUE(producer.sendRefusedFrame(10 + i, 2 + i));
    ASSERT_TRUE(test::waitUntil([&] { return page.framesConsumed.load() == 5; }));
    ASSERT_TRUE(test::waitUntil([&] { return page.releasedWritten.load() == 5; }));
    for (std::uint32_t i = 0; i < 5; ++i) EXPECT_EQ(page.released[i].load(), 10 + i);
    EXPECT_FALSE(producer.next(200ms)) << "a message crossed for a frame";
    EXPECT_EQ(page.messagesSent.load(), 2u);
    page.releasedRead.store(5);

    // Asleep on the socket: woken by StatusChanged, at most once for each change (on the node's
    // loop the frame's two changes go out as one).
    page.producerWaiting.store(1);
    ASSERT_TRUE(producer.sendRefusedFrame(20, 7));
    auto wake = producer.next(5s);
    ASSERT_TRUE(wake);
    EXPECT_EQ(wake->type, MessageType::statusChanged);
    ASSERT_TRUE(test::waitUntil([&] { return page.releasedWritten.load() == 6; }));
    EXPECT_EQ(page.framesConsumed.load(), 6u);
    EXPECT_EQ(page.released[5].load(), 20u);
    page.releasedRead.store(6);
    int wakes = 1;
    while (auto more = producer.next(200ms)) {
        EXPECT_EQ(more->type, MessageType::statusChanged);
        ++wakes;
    }
    EXPECT_LE(wakes, GetParam() ? 1 : 2);
    page.producerWaiting.store(0);

    // No room in the ring (a count it does not believe reads as full): the release is a message.
    page.releasedRead.store(page.releasedWritten.load() + 1);
    const auto sentBefore = page.messagesSent.load();
    ASSERT_TRUE(producer.sendRefusedFrame(30, 8));
    auto released = producer.next(5s);
    ASSERT_TRUE(released);
    EXPECT_EQ(released->type, MessageType::bufferReleased);
    EXPECT_EQ(released->bufferID, 30u);
    EXPECT_EQ(page.messagesSent.load(), sentBefore + 1);
    EXPECT_EQ(page.framesConsumed.load(), 7u);
}

INSTANTIATE_TEST_SUITE_P(OnItsOwnThread, CameraSinkServerTest, ::testing::Values(false));
INSTANTIATE_TEST_SUITE_P(OnTheNodesLoop, CameraSinkServerTest, ::testing::Values(true));
INSTANTIATE_TEST_SUITE_P(OnItsOwnThread, CameraSinkServerPoolTest, ::testing::Values(false));
INSTANTIATE_TEST_SUITE_P(OnTheNodesLoop, CameraSinkServerPoolTest, ::testing::Values(true));

} // namespace
} // namespace velmora
