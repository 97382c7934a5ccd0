// velmora-srt-relay: the SRT relay stand-in as a program, for tests and benchmarks that run
// it as a process. Prints "srt=PORT api=PORT" once listening; stops on SIGTERM or SIGINT.
//   velmora-srt-relay [--srt-port N] [--api-port N] [--api-cert PEM --api-key PEM]
// (ports 0 or absent: a free port; with a certificate and key the control API is HTTPS)
#include "tests/support/srt/SRTRelay.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <pthread.h>

int main(int argc, char** argv)
{
    velmora::test::SRTRelay::Options options;
    std::string certificate;
    std::string key;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--api-cert") == 0) {
            certificate = argv[i + 1];
            continue;
        }
        if (std::strcmp(argv[i], "--api-key") == 0) {
            key = argv[i + 1];
            continue;
        }
        const long value = std::strtol(argv[i + 1], nullptr, 10);
        if (value < 0 || value > 65535) {
            std::fprintf(stderr, "velmora-srt-relay: bad port %s\n", argv[i + 1]);
            return 2;
        }
        if (std::strcmp(argv[i], "--srt-port") == 0) {
            options.srtPort = static_cast<std::uint16_t>(value);
        } else if (std::strcmp(argv[i], "--api-port") == 0) {
            options.apiPort = static_cast<std::uint16_t>(value);
        } else {
            std::fprintf(stderr,
                         "usage: velmora-srt-relay [--srt-port N] [--api-port N] [--api-cert PEM --api-key PEM]\n");
            return 2;
        }
    }
    if (!certificate.empty() || !key.empty()) options.apiTLS = velmora::test::HTTPServer::TLS{certificate, key};
    // Block the stop signals before any thread starts, so that only sigwait() sees them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    auto relay = velmora::test::SRTRelay::start(options);
    if (!relay.ok()) {
        std::fprintf(stderr, "velmora-srt-relay: %s\n", relay.error().message.c_str());
        return 1;
    }
    std::printf("srt=%u api=%u\n", relay.value()->srtPort(), relay.value()->apiPort());
    std::fflush(stdout);
    int received = 0;
    sigwait(&signals, &received);
    relay.value()->stop();
    return 0;
}
