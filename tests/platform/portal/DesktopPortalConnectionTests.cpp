#include "Velmora/platform/portal/DesktopPortalConnection.h"
#include "Velmora/platform/portal/PortalCaptureAuthorization.h"
#include "tests/support/dbus/HungBus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <string>

namespace velmora {
namespace {

TEST(DesktopPortalConnection, RequestPathFollowsTheSenderAndToken)
{
    struct Case {
        const char* uniqueName;
        const char* token;
        const char* path;
    };
    const Case cases[] = {
        {":1.42", "velmora1", "/org/freedesktop/portal/desktop/request/1_42/velmora1"},
        {":1.7", "t", "/org/freedesktop/portal/desktop/request/1_7/t"},
        {":12.345.6", "velmora99", "/org/freedesktop/portal/desktop/request/12_345_6/velmora99"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DesktopPortalConnection::requestPath(c.uniqueName, c.token), c.path) << c.uniqueName;
    }
}

/// Points the session bus at a socket nobody listens on for the life of the object.
class NoSessionBus {
public:
    NoSessionBus()
    {
        if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) saved_ = old;
        setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velmora-no-bus", 1);
    }
    ~NoSessionBus()
    {
        if (saved_.empty()) unsetenv("DBUS_SESSION_BUS_ADDRESS");
        else setenv("DBUS_SESSION_BUS_ADDRESS", saved_.c_str(), 1);
    }

private:
    std::string saved_;
};

TEST(DesktopPortalConnection, WithoutASessionBusRequestsFailAndNothingIsPresent)
{
    NoSessionBus noBus;
    DesktopPortalConnection connection;
    EXPECT_FALSE(connection.interfaceVersion("org.freedesktop.portal.Camera").has_value());

    std::promise<Result<DesktopPortalConnection::Response>> answer;
    connection.request("org.freedesktop.portal.Camera", "AccessCamera",
                       [&](Result<DesktopPortalConnection::Response> r) { answer.set_value(r); });
    auto future = answer.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const auto result = future.get();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().domain, DesktopPortalConnection::errorDomain);

    // The screencast's calls fail the same way, at once; a watched session never reports.
    const auto fd = connection.openFileDescriptor("org.freedesktop.portal.ScreenCast", "OpenPipeWireRemote",
                                                  {PortalObjectPath{"/org/freedesktop/portal/desktop/session/1_1/t"}}, {});
    ASSERT_FALSE(fd.ok());
    EXPECT_EQ(fd.error().domain, DesktopPortalConnection::errorDomain);
    std::atomic<int> closed = 0;
    const auto watch = connection.watchSession("/org/freedesktop/portal/desktop/session/1_1/t",
                                               [&](const std::string&) { ++closed; });
    connection.closeSession("/org/freedesktop/portal/desktop/session/1_1/t");
    connection.unwatchSession(watch);
    EXPECT_EQ(closed, 0);
}

TEST(PortalCaptureAuthorization, WithoutAPortalTheCameraIsGrantedWithoutAsking)
{
    NoSessionBus noBus;
    PortalCaptureAuthorization authorization;
    // Nothing is asked on the caller's thread: the camera is known once the desktop was read.
    auto refreshed = std::make_shared<std::promise<void>>();
    authorization.refresh([refreshed] { refreshed->set_value(); });
    ASSERT_EQ(refreshed->get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    for (auto type : {CaptureMediaType::video, CaptureMediaType::audio}) {
        EXPECT_EQ(authorization.status(type), CaptureAuthorization::Status::authorized);
        auto answers = std::make_shared<std::atomic<int>>(0);
        auto granted = std::make_shared<std::promise<bool>>();
        authorization.requestAccess(type, [answers, granted](bool g) {
            if (answers->fetch_add(1) == 0) granted->set_value(g);
        });
        auto answer = granted->get_future();
        ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_TRUE(answer.get());
        EXPECT_EQ(answers->load(), 1);
    }
}

// A session bus that takes the connection and never answers: the connection's thread waited
// out sd-bus's own 90 s greeting in its first call (the watch of the portal's owner), and the
// destructor, which the app's end runs, joined it. Asks give up at their own timeout, and the
// end comes at once.
TEST(DesktopPortalConnection, AHungSessionBusHoldsNeitherTheAskNorTheEnd)
{
    test::HungBus bus;
    ASSERT_TRUE(bus.listening());
    auto connection = std::make_unique<DesktopPortalConnection>();
    ASSERT_TRUE(bus.waitForClient());
    auto asked = std::async(std::launch::async, [&] {
        return connection->interfaceVersion("org.freedesktop.portal.Inhibit", std::chrono::milliseconds(100));
    });
    // Far inside sd-bus's 90 s, far beyond the timeouts asked for.
    ASSERT_EQ(asked.wait_for(std::chrono::seconds(45)), std::future_status::ready) << "the ask waited out the bus";
    EXPECT_FALSE(asked.get().has_value());
    auto ended = std::async(std::launch::async, [&] { connection.reset(); });
    EXPECT_EQ(ended.wait_for(std::chrono::seconds(45)), std::future_status::ready) << "the end waited for the bus";
    EXPECT_TRUE(bus.release()) << "the connection was kept";
}

} // namespace
} // namespace velmora
