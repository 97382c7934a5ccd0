// Reads one path from the relay stand-in ("read:" + path) and keeps every byte, for a test to
// count (bytes, and the units begun on each PID) while the stream runs and to save for
// ffprobe afterwards. Header-only.
//
// Threads: the receiver's thread appends; the test's thread counts and saves.
#pragma once

#include "Velmora/media/srt/SRTReceiver.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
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
        receiver_->onConnectedChange = [this](bool connected) {
            std::lock_guard lock(mutex_);
            if (!connected) ++disconnections_;
        };
        receiver_->onData = [this](std::vector<std::uint8_t> data) {
            std::lock_guard lock(mutex_);
            // Each message carries whole 188-byte transport packets.
            for (std::size_t at = 0; at + 188 <= data.size(); at += 188) {
                const std::uint8_t* packet = data.data() + at;
                const bool startsUnit = packet[0] == 0x47 && (packet[1] & 0x40) != 0;
                if (startsUnit) ++unitStarts_[std::uint16_t((packet[1] & 0x1F) << 8 | packet[2])];
            }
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
    /// How often the relay closed the connection (the publisher left).
    int disconnections()
    {
        std::lock_guard lock(mutex_);
        return disconnections_;
    }
    /// The units (PES packets: pictures, sound frames) that began on transport PID `pid` so far.
    std::size_t unitCount(std::uint16_t pid)
    {
        std::lock_guard lock(mutex_);
        const auto it = unitStarts_.find(pid);
        return it == unitStarts_.end() ? 0 : it->second;
    }
    void save(const std::filesystem::path& file)
    {
        std::lock_guard lock(mutex_);
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes_.data()), static_cast<std::streamsize>(bytes_.size()));
    }

private:
    std::shared_ptr<SRTReceiver> receiver_;
    std::mutex mutex_; // guards everything below
    std::vector<std::uint8_t> bytes_;
    std::map<std::uint16_t, std::size_t> unitStarts_;
    int disconnections_ = 0;
};

} // namespace velmora::test
