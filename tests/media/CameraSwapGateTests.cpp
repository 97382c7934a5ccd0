// The camera-swap gate: open, waiting for the new camera's picture, waiting for the sound to
// catch up with that picture.
#include "Velmora/media/CameraSwapGate.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

MediaTime ms(std::int64_t v) { return {v, 1000}; }

TEST(CameraSwapGateTest, SoundStopsAtTheSwapAndResumesFromTheNewCamerasFirstPicture)
{
    CameraSwapGate gate;
    EXPECT_TRUE(gate.admitsAudio(ms(0))) << "open at first";
    EXPECT_FALSE(gate.notePicture(ms(10)).has_value()) << "an open gate ignores pictures";

    gate.close();
    EXPECT_FALSE(gate.admitsAudio(ms(100))) << "waiting for the picture";
    EXPECT_FALSE(gate.admitsAudio(ms(5000)));
    EXPECT_EQ(gate.notePicture(ms(200)), ms(200));
    EXPECT_FALSE(gate.notePicture(ms(233)).has_value()) << "only the first picture counts";
    EXPECT_EQ(gate.postSwapVideoPTS(), ms(200));
    EXPECT_FALSE(gate.admitsAudio(ms(150))) << "old camera's sound, timed before the picture";
    EXPECT_FALSE(gate.admitsAudio(ms(199)));
    EXPECT_TRUE(gate.admitsAudio(ms(200))) << "at the picture's time the gate opens";
    EXPECT_FALSE(gate.postSwapVideoPTS().has_value());
    EXPECT_TRUE(gate.admitsAudio(ms(190))) << "once open, nothing is dropped";
}

TEST(CameraSwapGateTest, OpenAndASecondSwapResetTheGate)
{
    CameraSwapGate gate;
    gate.close();
    gate.open();
    EXPECT_FALSE(gate.awaitingFirstPostSwapVideo());
    EXPECT_TRUE(gate.admitsAudio(ms(0)));

    gate.close();
    gate.notePicture(ms(500));
    gate.close(); // a second swap before the sound caught up
    EXPECT_TRUE(gate.awaitingFirstPostSwapVideo());
    EXPECT_FALSE(gate.postSwapVideoPTS().has_value());
    EXPECT_FALSE(gate.admitsAudio(ms(600)));
}

} // namespace
} // namespace velmora
