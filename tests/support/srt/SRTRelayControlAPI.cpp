#include "tests/support/srt/SRTRelayControlAPI.h"

#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velmora::test {
namespace {

constexpr std::size_t maxRequestBytes = 8192;
constexpr int requestTimeoutMs = 2000;

void writeAll(int fd, const std::string& text)
{
    std::size_t off = 0;
    while (off < text.size()) {
        const ssize_t n = send(fd, text.data() + off, text.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<std::size_t>(n);
    }
}

std::string response(int status, const char* reason, const std::string& body)
{
    return "HTTP/1.1 " + std::to_string(status) + " " + reason +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

} // namespace

SRTRelayControlAPI::SRTRelayControlAPI(std::uint16_t port, std::function<std::string()> pathsList)
    : pathsList_(std::move(pathsList))
{
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) return;
    const int yes = 1;
    setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    socklen_t length = sizeof address;
    if (bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listenFd_, 16) != 0 ||
        getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 || pipe2(wakeFds_, O_CLOEXEC) != 0) {
        close(listenFd_);
        listenFd_ = -1;
        return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
}

SRTRelayControlAPI::~SRTRelayControlAPI() { stop(); }

void SRTRelayControlAPI::stop()
{
    if (thread_.joinable()) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t n = write(wakeFds_[1], &byte, 1);
        thread_.join();
    }
    for (int* fd : {&listenFd_, &wakeFds_[0], &wakeFds_[1]}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
}

void SRTRelayControlAPI::serve()
{
    for (;;) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents != 0) return;
        const int client = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        answer(client);
        close(client);
    }
}

void SRTRelayControlAPI::answer(int client)
{
    std::string request;
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < maxRequestBytes) {
        pollfd p{client, POLLIN, 0};
        if (poll(&p, 1, requestTimeoutMs) <= 0) return;
        char chunk[1024];
        const ssize_t n = recv(client, chunk, sizeof chunk, 0);
        if (n <= 0) return;
        request.append(chunk, static_cast<std::size_t>(n));
    }
    const auto lineEnd = request.find("\r\n");
    const std::string line = request.substr(0, lineEnd);
    const auto firstSpace = line.find(' ');
    const auto secondSpace = line.find(' ', firstSpace + 1);
    if (firstSpace == std::string::npos || secondSpace == std::string::npos) {
        writeAll(client, response(400, "Bad Request", R"({"error":"bad request"})"));
        return;
    }
    const std::string method = line.substr(0, firstSpace);
    std::string target = line.substr(firstSpace + 1, secondSpace - firstSpace - 1);
    target = target.substr(0, target.find('?'));
    if (target != "/v3/paths/list") {
        writeAll(client, response(404, "Not Found", R"({"error":"not found"})"));
    } else if (method != "GET") {
        writeAll(client, response(405, "Method Not Allowed", R"({"error":"method not allowed"})"));
    } else {
        writeAll(client, response(200, "OK", pathsList_()));
    }
}

} // namespace velmora::test
