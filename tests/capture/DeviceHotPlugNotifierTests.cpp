// The hot-plug notifier between the device provider's thread and the screens on the main
// thread: each report reaches each subscriber once, on the main thread, and nothing reaches a
// subscription that ended or a notifier that is gone.
#include "Velmora/capture/DeviceHotPlugNotifier.h"

#include "base/MainQueue.h"
#include "tests/support/capture/FakeCaptureDeviceProvider.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace velmora {
namespace {

using testing::FakeCaptureDeviceProvider;
using Reports = std::vector<CaptureMediaType>;

TEST(DeviceHotPlugNotifier, AReportFromTheProvidersThreadReachesEachSubscriberOnceOnTheMainThread)
{
    FakeCaptureDeviceProvider provider;
    auto notifier = DeviceHotPlugNotifier::create(provider);
    Reports first, second;
    bool offMain = false;
    auto a = notifier->subscribe([&](CaptureMediaType t) {
        offMain |= !MainQueue::isMainThread();
        first.push_back(t);
    });
    auto b = notifier->subscribe([&](CaptureMediaType t) { second.push_back(t); });

    std::thread([&] {
        provider.reportDevicesChanged(CaptureMediaType::video);
        provider.reportDevicesChanged(CaptureMediaType::audio);
    }).join();
    EXPECT_TRUE(first.empty()) << "the provider's thread only posts";
    MainQueue::drain();
    EXPECT_EQ(first, (Reports{CaptureMediaType::video, CaptureMediaType::audio}));
    EXPECT_EQ(second, first);
    EXPECT_FALSE(offMain);
    MainQueue::drain();
    EXPECT_EQ(first.size(), 2u) << "each report once";
}

TEST(DeviceHotPlugNotifier, AnEndedSubscriptionHearsNothingEvenWhenEndedDuringAReport)
{
    FakeCaptureDeviceProvider provider;
    auto notifier = DeviceHotPlugNotifier::create(provider);
    Reports heard;
    DeviceHotPlugNotifier::Subscription later;
    auto first = notifier->subscribe([&](CaptureMediaType) { later.reset(); }); // ends the next one
    later = notifier->subscribe([&](CaptureMediaType t) { heard.push_back(t); });
    auto gone = notifier->subscribe([&](CaptureMediaType t) { heard.push_back(t); });
    gone.reset();
    DeviceHotPlugNotifier::Subscription moved = std::move(first);
    notifier->notify(CaptureMediaType::video);
    EXPECT_TRUE(heard.empty());

    auto kept = notifier->subscribe([&](CaptureMediaType t) { heard.push_back(t); });
    moved.reset();
    notifier->notify(CaptureMediaType::audio);
    EXPECT_EQ(heard, Reports{CaptureMediaType::audio}) << "only the live subscription hears";
}

TEST(DeviceHotPlugNotifier, AReportAfterTheNotifierIsGoneIsDropped)
{
    FakeCaptureDeviceProvider provider;
    Reports heard;
    DeviceHotPlugNotifier::Subscription outlives;
    {
        auto notifier = DeviceHotPlugNotifier::create(provider);
        outlives = notifier->subscribe([&](CaptureMediaType t) { heard.push_back(t); });
        provider.reportDevicesChanged(CaptureMediaType::video); // posted while it lives
    }
    provider.reportDevicesChanged(CaptureMediaType::audio);
    MainQueue::drain();
    EXPECT_TRUE(heard.empty());
    outlives.reset(); // ending it after the notifier went is harmless
}

} // namespace
} // namespace velmora
