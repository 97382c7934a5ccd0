/*
 * Checks what the camera provider publishes and how its device answers property requests. The
 * provider test walks from the provider to its single device and on to that device's source and
 * sink streams; the device test builds a device directly and queries it.
 */
#include "camera-extension/service/CameraProviderSource.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(CameraProviderSource, PublishesOneCameraWithItsTwoStreams)
{
    CameraProviderSource provider(Clock::system(), std::filesystem::path("/nonexistent"));
    // Fatal on failure, because the next line indexes the first element.
    ASSERT_EQ(provider.deviceSources().size(), 1u);
    const auto& device = *provider.deviceSources()[0];
    EXPECT_EQ(device.descriptor().localizedName, "Velmora Camera");
    EXPECT_STREQ(CameraProviderSource::manufacturer, "Velmora");
    ASSERT_TRUE(device.sourceStream());
    ASSERT_TRUE(device.sinkStream());
    // Both streams share one list and both start at index 0.
    EXPECT_EQ(&device.sourceStream()->formats(), &device.sinkStream()->formats());
    EXPECT_EQ(device.sourceStream()->activeFormatIndex(), 0);
    EXPECT_EQ(device.sinkStream()->activeFormatIndex(), 0);
    EXPECT_TRUE(provider.connectClient(CameraClient{1, "a"}));
    EXPECT_TRUE(provider.connectClient(CameraClient{2, "b"}));
}

TEST(CameraDeviceSource, AnswersOnlyWhatIsAskedAndIgnoresSets)
{
    CameraDeviceSource device(VelmoraCameraDeviceDescriptor::compatibility(), Clock::system(),
                                          std::filesystem::path("/nonexistent"));
    // Asking for one property must return a map with that entry alone.
    const auto modelOnly = device.deviceProperties({DeviceProperty::model});
    ASSERT_EQ(modelOnly.size(), 1u);
    EXPECT_EQ(modelOnly.at(DeviceProperty::model), "io.velmora.av.camera.model");

    const auto all = device.deviceProperties(CameraDeviceSource::availableProperties());
    // Numbers are returned as decimal text, here 1986622068.
    EXPECT_EQ(all.at(DeviceProperty::transportType), std::to_string(0x76697274)); // 'virt'
    EXPECT_EQ(all.at(DeviceProperty::linkedAudioDeviceUID), "io.velmora.av.audio.input");

    // The set reports success although the value stays as it was, so a true result does not mean
    // that anything changed.
    EXPECT_TRUE(device.setDeviceProperties({{DeviceProperty::model, "other"}}));
    EXPECT_EQ(device.deviceProperties({DeviceProperty::model}).at(DeviceProperty::model), "io.velmora.av.camera.model");
}

} // namespace
} // namespace velmora
