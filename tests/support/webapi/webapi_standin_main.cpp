// velmora-webapi-standin: the web-API stand-in as a program, for trying the app by hand or
// from scripts. Prints "port N" once listening, then "received OPERATION BODY" for every
// request (what a test of the running app reads); stops when its standard input closes.
//   velmora-webapi-standin --cert PEM --key PEM [--room-url URL] [--always OPERATION STATUS BODY]...
// Without a certificate it serves plain HTTP. VELMORA_WEBAPI_STUDIO_DELAY_MS in its
// environment holds every studio upload's reply back that long (a slow studio, for a test of
// the running app whose uploads must still be going on when it quits). With
// VELMORA_WEBAPI_STUDIO_REFUSE_FILE, the takes whose participant ids that file lists (one a
// line, read at each upload) are refused with 503 until the file no longer names them.
#include "tests/support/webapi/WebAPIStandIn.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

int main(int argc, char** argv)
{
    std::string certificate;
    std::string key;
    struct Always {
        std::string operation;
        int status;
        std::string body;
    };
    std::vector<Always> always;
    std::string roomURL; // where open voice's room listens (the room stand-in)
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--cert") == 0 && i + 1 < argc) {
            certificate = argv[++i];
        } else if (std::strcmp(argv[i], "--key") == 0 && i + 1 < argc) {
            key = argv[++i];
        } else if (std::strcmp(argv[i], "--room-url") == 0 && i + 1 < argc) {
            roomURL = argv[++i];
        } else if (std::strcmp(argv[i], "--always") == 0 && i + 3 < argc) {
            always.push_back({argv[i + 1], std::atoi(argv[i + 2]), argv[i + 3]});
            i += 3;
        } else {
            std::fprintf(stderr, "usage: velmora-webapi-standin --cert PEM --key PEM [--room-url URL] "
                                 "[--always OPERATION STATUS BODY]...\n");
            return 2;
        }
    }
    std::optional<velmora::test::HTTPServer::TLS> tls;
    if (!certificate.empty()) tls = velmora::test::HTTPServer::TLS{certificate, key};
    velmora::test::WebAPIStandIn standIn(tls);
    if (standIn.port() == 0) {
        std::fprintf(stderr, "velmora-webapi-standin: cannot listen (or the certificate does not load)\n");
        return 1;
    }
    for (const auto& a : always) standIn.scriptAlways(a.operation, {a.status, a.body});
    if (!roomURL.empty()) standIn.returnToken().setRoomURL(roomURL);
    if (const char* delay = std::getenv("VELMORA_WEBAPI_STUDIO_DELAY_MS"); delay && std::atoi(delay) > 0)
        standIn.studio().setDelay(std::chrono::milliseconds(std::atoi(delay)));
    if (const char* file = std::getenv("VELMORA_WEBAPI_STUDIO_REFUSE_FILE"); file && *file) {
        standIn.studio().refuseWhen([path = std::string(file)](const std::string& participantId) {
            std::ifstream in(path);
            for (std::string line; std::getline(in, line);)
                if (line == participantId) return true;
            return false;
        });
    }
    standIn.onReceived = [](const velmora::test::WebAPIStandIn::Received& r) {
        std::string body = r.body;
        std::replace(body.begin(), body.end(), '\n', ' ');
        std::printf("received %s %s\n", r.operation.c_str(), body.c_str());
        std::fflush(stdout);
    };
    std::printf("port %u\n", standIn.port());
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    standIn.stop();
    return 0;
}
