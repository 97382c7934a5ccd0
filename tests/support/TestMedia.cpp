/*
 * Makes and reads media for transport tests, and offers small probes of the network and of this
 * process. ffmpeg writes a stream to disk, which is then read whole and cut into packets. The
 * network helpers speak only to loopback, and the counts come from listing /proc/self.
 */
#include "tests/support/TestMedia.h"

#include "tests/support/ChildProcess.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velmora::test {

bool writeTestStream(const std::string& path, int seconds)
{
    ChildProcess ffmpeg({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                         "testsrc=size=320x240:rate=25", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
                         "-t", std::to_string(seconds), "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-b:v",
                         "1M", "-c:a", "aac", "-f", "mpegts", path});
    // No status within the 60 s counts as failure, like a signal or a nonzero exit code.
    const auto status = ffmpeg.wait(std::chrono::seconds(60));
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

std::vector<std::uint8_t> readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::vector<TSPacketBytes> readTransportPackets(const std::string& path)
{
    const auto bytes = readFile(path);
    // Integer division drops the tail: 400 bytes give 2 packets, and the last 24 bytes are
    // ignored.
    std::vector<TSPacketBytes> packets(bytes.size() / 188);
    for (std::size_t i = 0; i < packets.size(); ++i)
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(i * 188), 188, packets[i].begin());
    return packets;
}

std::uint16_t freeUDPPort()
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port is still 0 here, which lets the kernel choose a free one; getsockname() then reads
    // it back. Closing the socket frees the port for the peer to bind, but nothing reserves it
    // until then.
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

std::optional<std::pair<int, std::string>> httpGet(std::uint16_t port, const std::string& target)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return std::nullopt;
    }
    // "Connection: close" asks the server to hang up after its answer. The loop below relies on
    // that, as it does not look at Content-Length.
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string response;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // The 5 s limit each silence, not the whole transfer. What arrived before a timeout is
        // still parsed.
        if (poll(&p, 1, 5000) <= 0) break;
        char chunk[4096];
        const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        response.append(chunk, static_cast<std::size_t>(n));
    }
    close(fd);
    const auto headerEnd = response.find("\r\n\r\n");
    // In "HTTP/1.1 200 OK" the status is the 3 characters from offset 9. The body starts 4 past
    // the blank line's position and is returned as received, so a chunked one keeps its chunk
    // sizes.
    if (response.rfind("HTTP/1.1 ", 0) != 0 || headerEnd == std::string::npos) return std::nullopt;
    return std::make_pair(std::stoi(response.substr(9, 3)), response.substr(headerEnd + 4));
}

namespace {

// A listing of /proc/self/task can leave out a live thread when another thread of the process
// ends during the listing (the kernel resumes the walk by position). A left-out thread only
// ever lowers a count, so the highest of a few listings is the count.
template <typename Count> int highestOfListings(Count count)
{
    int highest = 0;
    for (int listing = 0; listing < 3; ++listing) highest = std::max(highest, count());
    return highest;
}

} // namespace

int threadsNamed(const std::string& name)
{
    return highestOfListings([&] {
        int count = 0;
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            // The kernel keeps only 15 bytes of a thread's name, so a longer `name` matches
            // nothing.
            std::ifstream comm(task.path() / "comm");
            std::string line;
            std::getline(comm, line);
            count += line == name ? 1 : 0;
        }
        return count;
    });
}

int threadCount()
{
    return highestOfListings([] {
        int count = 0;
        for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++count;
        return count;
    });
}

int openFileCount()
{
    int count = 0;
    // The descriptor that the listing itself has open is counted too, so compare two counts rather
    // than expect an absolute number.
    for ([[maybe_unused]] const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

} // namespace velmora::test
