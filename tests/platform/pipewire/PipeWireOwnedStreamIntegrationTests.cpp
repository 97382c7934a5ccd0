// Streams on the owner's loop against a private daemon, closed while work libpipewire handed to
// that loop for them is still queued: the close must let it run before the stream goes, and
// none of it may reach the user once close() has returned.
#include "Velmora/platform/pipewire/PipeWireOwnedStream.h"
#include "Velmora/platform/pipewire/PipeWireOwner.h"

#include "tests/support/pipewire/ConnectedOwnerTest.h"

#include <gtest/gtest.h>
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <malloc.h>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer keeps freed memory as it was, and libpipewire is not instrumented: a call run on
// a destroyed stream would read the old contents unnoticed. Freed memory is filled instead, as
// M_PERTURB does without the sanitizer (see the fixture).
extern "C" const char* __asan_default_options() { return "max_free_fill_size=65536:free_fill_byte=90"; }
#endif

namespace velmora {
namespace {

using namespace std::chrono_literals;

constexpr const char* driverName = "velmora-closing-driver";

// What a stream's user saw; written on the owner's loop thread.
struct Calls {
    std::atomic<int> process{0};
    std::atomic<bool> closed{false};
    std::atomic<int> afterClose{0};
};

void onProcess(void* data)
{
    auto* calls = static_cast<Calls*>(data);
    if (calls->closed) ++calls->afterClose;
    ++calls->process;
}

const pw_stream_events events = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.process = onProcess;
    return e;
}();

const spa_pod* videoOffer(std::uint8_t* storage, std::uint32_t bytes)
{
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, bytes);
    spa_video_info_raw info{};
    info.format = SPA_VIDEO_FORMAT_BGRx;
    info.size = SPA_RECTANGLE(64, 48);
    info.framerate = SPA_FRACTION(30, 1);
    return spa_format_video_raw_build(&builder, SPA_PARAM_EnumFormat, &info);
}

class PipeWireOwnedStreamTest : public test::ConnectedOwnerTest {
protected:
    void SetUp() override
    {
        test::ConnectedOwnerTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // Freed memory is overwritten at once, so that a call run on a destroyed stream fails
        // at once instead of reading what the stream held.
        mallopt(M_PERTURB, 0x5a);
    }
    void TearDown() override { mallopt(M_PERTURB, 0); }

    // Runs `work` on the owner's loop thread and waits for its answer.
    template <class Work>
    auto onLoop(Work work)
    {
        auto answer = std::make_shared<std::promise<decltype(work())>>();
        auto future = answer->get_future();
        owner->post([answer, work] { answer->set_value(work()); });
        if (future.wait_for(60s) != std::future_status::ready) {
            ADD_FAILURE() << "the loop never ran the work";
            std::abort(); // the work still refers to the test's state
        }
        return future.get();
    }
};

// A driving stream whose user starts each cycle (pw_stream_trigger_process, as a virtual
// device's producer does): after each cycle it ran, the data thread queues "trigger done" on
// the owner's loop, holding the stream. Its node is suspended once its consumer has left
// (the session manager's idle timeout); destroying a suspended stream does not run the loop's
// queue by itself. The close comes while a cycle's end is queued, the loop runs on after it
// (a round trip to the daemon through it): on a stream destroyed before its queued calls ran,
// the call reads freed memory, overwritten here, and the test process crashes.
TEST_F(PipeWireOwnedStreamTest, ADrivingStreamClosedWithACycleEndQueuedGoesAfterIt)
{
    Calls calls, consumerCalls;
    PipeWireOwnedStream driver, consumer;
    std::uint8_t offer[512];
    ASSERT_EQ(driver.open(owner, driverName,
                          pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_NODE_NAME, driverName, nullptr),
                          events, &calls, PW_DIRECTION_OUTPUT,
                          pw_stream_flags(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS),
                          videoOffer(offer, sizeof(offer))),
              0);
    ASSERT_TRUE(owner->settle(10s));

    std::atomic<bool> consumed{false};
    ASSERT_EQ(consumer.open(owner, "velmora-closing-consumer",
                            pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                              PW_KEY_TARGET_OBJECT, driverName, nullptr),
                            events, &consumerCalls, PW_DIRECTION_INPUT,
                            pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
                            videoOffer(offer, sizeof(offer)),
                            [&](const std::optional<std::string>& failure) { consumed = !failure; }),
              0);
    for (int i = 0; i < 3000 && !consumed; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(consumed) << "the consumer never streamed from the driver";
    const auto node = onLoop([&] { return pw_stream_get_node_id(driver.get()); });
    consumer.close();
    ASSERT_TRUE(pw.waitUntil({"pw-cli", "info", std::to_string(node)}, "state: \"suspended\"", 60))
        << "the driver's node was not suspended after its consumer left";

    const bool driving = onLoop([&] {
        pw_stream* stream = driver.get();
        const bool drives = pw_stream_is_driving(stream);
        pw_stream_trigger_process(stream);
        // The cycle runs on the data thread; once it has answered this, the cycle's end is queued
        // on this loop, which runs nothing queued before this work returns.
        pw_data_loop_invoke(
            pw_context_get_data_loop(pw_core_get_context(pw_stream_get_core(stream))),
            [](spa_loop*, bool, std::uint32_t, const void*, std::size_t, void*) { return 0; }, 0, nullptr, 0, true,
            nullptr);
        driver.close(); // on the loop thread: the stream goes at once
        calls.closed = true;
        return drives;
    });
    EXPECT_TRUE(driving) << "the driver did not drive: no cycle's end was queued";
    ASSERT_TRUE(owner->settle(10s));
    EXPECT_EQ(calls.afterClose, 0) << "a call reached the user after close() returned";
}

} // namespace
} // namespace velmora
