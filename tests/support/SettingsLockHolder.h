// Holds a settings store's file lock ("<file>.lock"), as another program in the middle of a
// write does, until let go or for at most 20 s: a call that waits for the lock then returns,
// late, and gaveUp() tells the test so instead of hanging it.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace velmora::test {

class SettingsLockHolder {
public:
    explicit SettingsLockHolder(const std::filesystem::path& file)
        : fd_(::open((file.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600))
    {
        locked_ = fd_ >= 0 && ::flock(fd_, LOCK_EX) == 0;
        watchdog_ = std::thread([this, until = letGo_.get_future()] {
            if (until.wait_for(std::chrono::seconds(20)) == std::future_status::timeout) gaveUp_ = true;
            if (fd_ >= 0) ::close(fd_); // closing releases the lock
        });
    }
    ~SettingsLockHolder() { release(); }
    SettingsLockHolder(const SettingsLockHolder&) = delete;
    SettingsLockHolder& operator=(const SettingsLockHolder&) = delete;

    void release()
    {
        if (!watchdog_.joinable()) return;
        letGo_.set_value();
        watchdog_.join();
    }
    /// Whether the lock was taken at all.
    bool locked() const { return locked_; }
    /// Whether the 20 s ran out before release().
    bool gaveUp() const { return gaveUp_; }

private:
    int fd_;
    bool locked_ = false;
    std::promise<void> letGo_;
    std::atomic<bool> gaveUp_{false};
    std::thread watchdog_;
};

} // namespace velmora::test
