// libFuzzer target: the audio helper's side of its socket, which every program of the user may
// connect to. The input is what a client writes on one connection: length-prefixed requests
// (HelperMessage's wire form). It is read off a socket pair by the service's own receive, each
// request handled as the connection's thread handles it, for one of two writing processes
// (the first input byte picks which), against a real ring file in a private folder; the
// writer's connection then ends.
//
// Checked: no fault and no leak on any byte stream; a request the service answers gets a
// reply only when its method has one; a malformed request ends the connection.
#include "audio-helper/HelperMessage.h"
#include "audio-helper/VelmoraAVAudioHelperProtocol.h"
#include "audio-helper/service/AudioHelperService.h"
#include "tests/fuzz/FuzzLogs.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

velmora::AudioHelperService& service()
{
    static const std::filesystem::path folder = velmora::fuzz::privateFolder("fuzz-audio-helper");
    static velmora::AudioHelperService instance{
        {folder / "ring.bin"},
        velmora::AudioPluginInstaller::Locations::underPrefix(folder / "prefix", folder / "missing.so")};
    return instance;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // What fits a socket's buffer at once; longer streams add nothing a shorter one lacks.
    if (size < 1 || size > 100'000) return 0;
    const velmora::AudioHelperService::Caller caller = 1 + data[0] % 2;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    if (::write(fds[1], data + 1, size - 1) != static_cast<ssize_t>(size - 1)) std::abort();
    ::shutdown(fds[1], SHUT_WR);
    while (auto request = velmora::HelperMessage::receive(fds[0], velmora::VelmoraAVAudioHelperProtocol::maxMessageBytes)) {
        bool oneWay = false;
        const auto reply = service().handle(*request, oneWay, caller);
        if (!reply) break;
        if (oneWay && !reply->empty()) std::abort();
        if (!oneWay && reply->empty()) std::abort();
    }
    service().callerLeft(caller);
    ::close(fds[0]);
    ::close(fds[1]);
    return 0;
}
