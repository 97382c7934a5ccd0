// Reads one path from the relay stand-in ("read:" + path) and keeps every byte, for a test
// to count while the stream runs and to save for ffprobe afterwards. Header-only.
//
// Threads: the receiver's thread appends; the test's thread counts and saves.
#pragma once

#include "Velmora/media/srt/SRTReceiver.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velmora::test {

class RelayPathReader {
public:
    RelayPathReader(std::uint16_t port, const std::string& path)
        : receiver_(SRTReceiver::create("127.0.0.1", port, {"read:" + path}, 120000))
    {
        receiver_->onData = [this](std::vector<std::uint8_t> data) {
            std::lock_guard lock(mutex_);
            bytes_.insert(bytes_.end(), data.begin(), data.end());
        };
        receiver_->start();
    }
    ~RelayPathReader() { receiver_->stop(); }
    RelayPathReader(const RelayPathReader&) = delete;
    RelayPathReader& operator=(const RelayPathReader&) = delete;

    void stop() { receiver_->stop(); }
    std::size_t byteCount()
    {
        std::lock_guard lock(mutex_);
        return bytes_.size();
    }
    void save(const std::filesystem::path& file)
    {
        std::lock_guard lock(mutex_);
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes_.data()), static_cast<std::streamsize>(bytes_.size()));
    }

private:
    std::shared_ptr<SRTReceiver> receiver_;
    std::mutex mutex_; // guards bytes_
    std::vector<std::uint8_t> bytes_;
};

} // namespace velmora::test
