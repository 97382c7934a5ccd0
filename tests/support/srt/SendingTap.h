// The real caller bridge, keeping a copy of every message the library took for sending: what a
// sender put on the wire, for a test to compare with what a reader received. Header-only.
//
// Threads: the sender's queue sends; the test's thread saves.
#pragma once

#include "Velmora/media/srt/SRTCallerBridge.h"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

namespace velmora::test {

class SendingTap final : public SRTCallerBridge {
public:
    int connect(const std::string& host, int port, int latency, const std::optional<std::string>& streamID,
                bool isSender, std::function<bool()> cancelled) override
    {
        return real_->connect(host, port, latency, streamID, isSender, std::move(cancelled));
    }
    int send(int socket, const std::uint8_t* bytes, int length) override
    {
        const int sent = real_->send(socket, bytes, length);
        if (sent > 0) {
            std::lock_guard lock(mutex_);
            bytes_.insert(bytes_.end(), bytes, bytes + sent);
        }
        return sent;
    }
    int recv(int socket, std::uint8_t* buffer, int capacity) override { return real_->recv(socket, buffer, capacity); }
    void close(int socket) override { real_->close(socket); }
    std::optional<Backlog> backlog(int socket) override { return real_->backlog(socket); }
    std::optional<srt_wrapper_stats> stats(int socket) override { return real_->stats(socket); }
    int lastError() override { return real_->lastError(); }
    std::string lastErrorText() override { return real_->lastErrorText(); }

    void save(const std::filesystem::path& file)
    {
        std::lock_guard lock(mutex_);
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes_.data()), static_cast<std::streamsize>(bytes_.size()));
    }

private:
    std::shared_ptr<SRTCallerBridge> real_ = SRTCallerBridge::libsrt();
    std::mutex mutex_; // guards bytes_
    std::vector<std::uint8_t> bytes_;
};

} // namespace velmora::test
