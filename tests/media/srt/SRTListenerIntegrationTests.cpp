// SRTListener over the listener bridge: ports, start and its errors, stop, statistics.
#include "Velmora/media/srt/SRTListener.h"
#include "bridge/srt_wrapper.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

using test::waitUntil;

TEST(SRTListener, PortsStartStopAndStatistics)
{
    SRTListener listener(0, 120000);
    EXPECT_EQ(listener.boundPort(), 0);
    EXPECT_FALSE(listener.stats().has_value());
    EXPECT_EQ(listener.clientCount(), 0);
    ASSERT_TRUE(listener.start().ok());
    const std::uint16_t port = listener.boundPort();
    EXPECT_GT(port, 0);
    ASSERT_TRUE(listener.start().ok()) << "a started listener starts again without a second socket";
    EXPECT_EQ(listener.boundPort(), port);

    const int caller = srt_wrapper_connect_receiver("127.0.0.1", port, 120000, nullptr);
    ASSERT_GE(caller, 0);
    ASSERT_TRUE(waitUntil([&] { return listener.clientCount() == 1; }));
    const auto stats = listener.stats();
    ASSERT_TRUE(stats.has_value());
    EXPECT_EQ(stats->clientCount, 1);

    listener.stop();
    EXPECT_EQ(listener.boundPort(), 0) << "the requested port again";
    EXPECT_EQ(listener.clientCount(), 0);
    EXPECT_FALSE(listener.stats().has_value());
    srt_wrapper_close(caller);
}

TEST(SRTListener, AFailedStartCarriesTheBridgeText)
{
    SRTListener first(0, 0);
    ASSERT_TRUE(first.start().ok());
    SRTListener second(first.boundPort(), 0);
    const auto failed = second.start();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().domain, "io.velmora.transport.lan");
    EXPECT_EQ(failed.error().code, -101);
    EXPECT_EQ(failed.error().message.rfind("SRT listener start failed: listen: ", 0), 0u) << failed.error().message;
    EXPECT_EQ(second.boundPort(), first.boundPort()) << "the requested port, as no handle is kept";
}

TEST(SRTListener, StartStopLoopAndReleaseWhileStarted)
{
    for (int i = 0; i < 20; ++i) {
        SRTListener listener(0, 80000);
        ASSERT_TRUE(listener.start().ok());
        if (i % 2 == 0) listener.stop(); // the other half is released while started
    }
}

} // namespace
} // namespace velmora
