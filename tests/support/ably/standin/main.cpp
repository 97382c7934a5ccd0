// The messaging stand-in as a program, for tests that are not C++: it prints "port N" once it
// listens on 127.0.0.1 and serves until its standard input closes.
#include "tests/support/ably/AblyStandIn.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <cstdio>
#include <unistd.h>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    velmora::testing::AblyStandIn server;
    if (!server.start()) {
        std::fprintf(stderr, "ably-standin: cannot listen on 127.0.0.1\n");
        return 1;
    }
    std::printf("port %d\n", server.port());
    std::fflush(stdout);
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char buffer[256];
        if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) app.quit();
    });
    const int rc = app.exec();
    server.stop();
    return rc;
}
