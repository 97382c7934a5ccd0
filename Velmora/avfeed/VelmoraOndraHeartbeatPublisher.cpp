/*
 * Keeps a one-line state file current by counting the connected outputs of each destination. The
 * entry points post blocks to one queue, and the counts, states and timer are touched only there,
 * without a lock. The first connect starts a repeating timer that rewrites the file even when
 * nothing changed; the last disconnect drops the timer and deletes the file.
 */
#include "Velmora/avfeed/VelmoraOndraHeartbeatPublisher.h"

#include "base/PrivateRuntimeFolder.h"
#include "base/ProcessEnd.h"
#include "base/WriteAll.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace velmora {

VelmoraOndraHeartbeatPublisher& VelmoraOndraHeartbeatPublisher::shared()
{
    // Kept until the process ends, like the timer it may run; its queue's worker ends with the
    // process's (the timer's posts are dropped from then on).
    static auto* publisher = [] {
        auto* made = new std::shared_ptr<VelmoraOndraHeartbeatPublisher>(make(std::nullopt));
        processEnd::add((*made)->queue_);
        return made;
    }();
    return **publisher;
}

std::shared_ptr<VelmoraOndraHeartbeatPublisher> VelmoraOndraHeartbeatPublisher::make(
    std::optional<std::filesystem::path> directory, Clock& clock)
{
    // The constructor is private, so std::make_shared could not call it. A shared_ptr has to own
    // the object because the entry points use shared_from_this.
    return std::shared_ptr<VelmoraOndraHeartbeatPublisher>(new VelmoraOndraHeartbeatPublisher(std::move(directory), clock));
}

VelmoraOndraHeartbeatPublisher::VelmoraOndraHeartbeatPublisher(std::optional<std::filesystem::path> directory,
                                                               Clock& clock)
    : clock_(clock), directory_(std::move(directory))
{
}

std::optional<std::filesystem::path> VelmoraOndraHeartbeatPublisher::filePath() const
{
    if (directory_) return *directory_ / fileName;
    // Looked up again at each call. Without a runtime folder there is no path, and write and
    // disconnect then leave the disk alone.
    auto folder = velmoraAVRuntimeFolder();
    if (!folder) return std::nullopt;
    return *folder / fileName;
}

void VelmoraOndraHeartbeatPublisher::connect(VelmoraCameraDestination destination)
{
    if (destination == VelmoraCameraDestination::compatibility) return;
    queue_.async([self = shared_from_this(), destination] {
        ++self->connectionCounts_[destination];
        self->activeStates_[destination] = false;
        self->ensureTimer();
        self->write();
    });
}

void VelmoraOndraHeartbeatPublisher::disconnect(VelmoraCameraDestination destination)
{
    if (destination == VelmoraCameraDestination::compatibility) return;
    queue_.async([self = shared_from_this(), destination] {
        auto it = self->connectionCounts_.find(destination);
        // Two outputs leave 1 and the entry stays; one leaves 0 and the entry goes. A destination
        // that is not connected gives -1, and erasing its missing keys changes nothing, so a
        // stored count is at least 1.
        const int remaining = (it == self->connectionCounts_.end() ? 0 : it->second) - 1;
        if (remaining < 1) {
            self->connectionCounts_.erase(destination);
            self->activeStates_.erase(destination);
        } else {
            it->second = remaining;
        }
        if (self->connectionCounts_.empty()) {
            self->timer_.reset();
            if (auto path = self->filePath()) ::unlink(path->c_str());
        } else {
            self->write();
        }
    });
}

void VelmoraOndraHeartbeatPublisher::setActive(bool active, VelmoraCameraDestination destination)
{
    if (destination == VelmoraCameraDestination::compatibility) return;
    queue_.async([self = shared_from_this(), active, destination] {
        auto it = self->connectionCounts_.find(destination);
        // Checked on the queue, after the connects and disconnects posted earlier: a state that
        // arrives after the last disconnect is dropped instead of leaving an entry without an
        // output.
        if (it == self->connectionCounts_.end() || it->second < 1) return;
        self->activeStates_[destination] = active;
        self->write();
    });
}

void VelmoraOndraHeartbeatPublisher::flush()
{
    queue_.sync([] {});
}

void VelmoraOndraHeartbeatPublisher::ensureTimer()
{
    if (timer_) return;
    // The publisher owns the timer, so a strong reference in the timer's block would keep both
    // alive for as long as the timer exists.
    std::weak_ptr<VelmoraOndraHeartbeatPublisher> weak = weak_from_this();
    timer_ = Timer::onQueue(queue_, seconds(publishInterval), true, [weak] {
        if (auto self = weak.lock()) self->write();
    }, clock_);
}

void VelmoraOndraHeartbeatPublisher::write()
{
    // Keeps a tick that runs after the last disconnect from bringing the deleted file back.
    if (connectionCounts_.empty()) return;
    auto state = [this](VelmoraCameraDestination destination) {
        auto it = activeStates_.find(destination);
        // A missing state counts as idle: with program active and preview not connected the line
        // is "1|active|idle".
        return it != activeStates_.end() && it->second ? "active" : "idle";
    };
    std::string line = "1|";
    line += state(VelmoraCameraDestination::program);
    line += "|";
    line += state(VelmoraCameraDestination::preview);
    line += "\n";

    // Atomically: a reader sees the old line or the new one, never half of it.
    auto path = filePath();
    if (!path) return;
    // In the same folder as the target, because rename cannot replace a file across file systems.
    const std::string temporary = path->string() + ".tmp";
    // O_TRUNC clears what an interrupted write left behind; O_NOFOLLOW makes open fail if the
    // temporary name is a symbolic link.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const bool written = writeAll(fd, line);
    ::close(fd);
    // If the write or the rename fails, the previous state file stays as it was and only the
    // temporary one is removed.
    if (!written || ::rename(temporary.c_str(), path->c_str()) != 0) ::unlink(temporary.c_str());
}

} // namespace velmora
