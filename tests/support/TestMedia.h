// Media fixtures for the transport tests: a short MPEG transport stream made by ffmpeg, its
// packets, a free loopback port, a plain HTTP GET and this process's threads and files.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora::test {

using TSPacketBytes = std::array<std::uint8_t, 188>;

/// Writes `seconds` of H.264 test pattern with AAC tone as MPEG-TS; false when ffmpeg fails.
bool writeTestStream(const std::string& path, int seconds);
/// The file's bytes as 188-byte packets (a trailing partial packet is left out).
std::vector<TSPacketBytes> readTransportPackets(const std::string& path);
std::vector<std::uint8_t> readFile(const std::string& path);
/// A UDP port free on loopback when asked (for peers that cannot report the port they bind).
std::uint16_t freeUDPPort();
/// GET http://127.0.0.1:`port``target`: status and body, or none.
std::optional<std::pair<int, std::string>> httpGet(std::uint16_t port, const std::string& target);
/// Threads of this process whose name is `name`.
int threadsNamed(const std::string& name);
int threadCount();
int openFileCount();

} // namespace velmora::test
