// The camera options' words in the camera's state snapshot.
#include "Velmora/capture/CameraOptions.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(CameraOptionsTest, SnapshotWords)
{
    EXPECT_STREQ(snapshotWord(CameraFlashMode::off), "off");
    EXPECT_STREQ(snapshotWord(CameraFlashMode::on), "on");
    EXPECT_STREQ(snapshotWord(CameraFlashMode::autoMode), "auto");
    EXPECT_STREQ(snapshotWord(CameraLightMode::off), "off");
    EXPECT_STREQ(snapshotWord(CameraLightMode::on), "on");
    EXPECT_STREQ(snapshotWord(CameraOutputType::photo), "photo");
    EXPECT_STREQ(snapshotWord(CameraOutputType::video), "video");
    // A screen that never heard from an operator starts at video, off, off.
    EXPECT_STREQ(snapshotWord(CameraOutputType{CameraOutputType::video}), "video");
    EXPECT_STREQ(snapshotWord(CameraFlashMode{}), "off");
    EXPECT_STREQ(snapshotWord(CameraLightMode{}), "off");
}

} // namespace
} // namespace velmora
