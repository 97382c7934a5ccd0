// The file-manager client against a stand-in FileManager1 service on a private session bus.
#include "Velmora/platform/filemanager/FileManagerClient.h"

#include "tests/support/Processes.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/UnixSocket.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <systemd/sd-bus.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace velmora {
namespace {

// A private session bus (dbus-daemon on a socket of a temporary folder) for this test only.
class PrivateSessionBus {
public:
    PrivateSessionBus()
    {
        address_ = "unix:path=" + (folder_ / "bus").string();
        pid_ = test::startProcess({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address_});
        previous_ = std::getenv("DBUS_SESSION_BUS_ADDRESS") ? std::getenv("DBUS_SESSION_BUS_ADDRESS") : "";
        setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
        ready_ = test::waitUntil([this] { return test::unixSocketListens(folder_ / "bus"); }, std::chrono::seconds(10));
    }
    ~PrivateSessionBus()
    {
        if (pid_ > 0) test::stopProcess(pid_);
        setenv("DBUS_SESSION_BUS_ADDRESS", previous_.c_str(), 1);
    }
    bool ready() const { return pid_ > 0 && ready_; }

private:
    test::TemporaryDirectory folder_;
    std::string address_, previous_;
    int pid_ = -1;
    bool ready_ = false;
};

// Serves ShowItems on the bus from a thread of its own and keeps what it was asked.
class StandInFileManager {
public:
    StandInFileManager()
    {
        if (sd_bus_open_user(&bus_) < 0) return;
        static const sd_bus_vtable vtable[] = {
            SD_BUS_VTABLE_START(0),
            SD_BUS_METHOD("ShowItems", "ass", "", &StandInFileManager::showItems, SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_VTABLE_END};
        if (sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
                                     vtable, this) < 0 ||
            sd_bus_request_name(bus_, "org.freedesktop.FileManager1", 0) < 0)
            return;
        serving_ = true;
        thread_ = std::thread([this] {
            while (!stop_) {
                if (sd_bus_process(bus_, nullptr) > 0) continue;
                sd_bus_wait(bus_, 100000);
            }
        });
    }
    ~StandInFileManager()
    {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        sd_bus_flush_close_unref(bus_);
    }
    bool serving() const { return serving_; }
    std::vector<std::string> uris()
    {
        std::lock_guard lock(mutex_);
        return uris_;
    }

private:
    static int showItems(sd_bus_message* m, void* self, sd_bus_error*)
    {
        auto* me = static_cast<StandInFileManager*>(self);
        char** list = nullptr;
        const char* startup = nullptr;
        if (sd_bus_message_read_strv(m, &list) < 0 || sd_bus_message_read(m, "s", &startup) < 0) return -EINVAL;
        {
            std::lock_guard lock(me->mutex_);
            for (char** p = list; p && *p; ++p) me->uris_.emplace_back(*p);
        }
        for (char** p = list; p && *p; ++p) free(*p);
        free(list);
        return sd_bus_reply_method_return(m, "");
    }

    sd_bus* bus_ = nullptr;
    bool serving_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> uris_;
};

// With a file manager on the bus the parts are shown selected, their names encoded as file
// URIs; without one the client says so (and the caller opens the folder instead).
TEST(FileManagerClient, ShowsItemsWhereAFileManagerAnswers)
{
    if (!test::haveProgram("dbus-daemon")) GTEST_SKIP() << "dbus-daemon missing";
    PrivateSessionBus bus;
    ASSERT_TRUE(bus.ready());
    const std::vector<std::filesystem::path> parts = {"/rec/Velmora show 2026-01-05 14.10.40.mov",
                                                      "/rec/Velmora 50%#?.mov"};
    EXPECT_FALSE(FileManagerClient::showItems(parts).ok()) << "nobody answers yet";

    StandInFileManager manager;
    ASSERT_TRUE(manager.serving());
    ASSERT_TRUE(FileManagerClient::showItems(parts).ok());
    EXPECT_EQ(manager.uris(), (std::vector<std::string>{"file:///rec/Velmora%20show%202026-01-05%2014.10.40.mov",
                                                        "file:///rec/Velmora%2050%25%23%3F.mov"}));
}

} // namespace
} // namespace velmora
