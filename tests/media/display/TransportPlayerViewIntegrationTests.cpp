// End to end: ffmpeg publishes colour bars with an Opus tone into the relay stand-in, an
// SRTPlayer finds the stream through its read candidates, and the player view shows the bars.
#include "tests/media/PatternPublisher.h"
#include "tests/media/display/OffscreenApplication.h"
#include "tests/media/display/PlayBarsAndTone.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

using namespace test;

TEST(TransportPlayerViewIntegration, ShowsTheBarsAndHearsTheTone)
{
    if (!ChildProcess::available("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed (scripts/install-deps)";
    ensureApplication();
    auto started = SRTRelay::start({});
    ASSERT_TRUE(started.ok()) << started.error().message;
    auto relay = std::move(started.value());
    auto publisher = publishPattern(*relay, "kivo-camera/studio-7/live");
    ASSERT_TRUE(publisher) << "ffmpeg did not publish into the relay";
    playBarsAndTone(relay->srtPort(), "/studio-7/");
}

} // namespace
} // namespace velmora
