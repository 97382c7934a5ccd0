// libFuzzer target: the reading of a server's answer to a fragment's PUT (status line,
// headers, the body skipped by its length), which any host the recording is sent to, or a
// proxy on the way, chooses. One loopback server runs for the whole session; for each input a
// real PUT of a small staged file is sent to it, the server reads the request whole, answers
// with the input's bytes (in two writes, split where the first byte says) and closes.
//
// Checked: no fault or leak on any answer; the request always ends (a hang is a finding), with
// an HTTP status in 100..999 or 0 for an answer that is not HTTP, or the transport's error.
#include "VelmoraRecording/HTTPFilePut.h"
#include "tests/fuzz/FuzzAllocator.h"
#include "tests/fuzz/FuzzLogs.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QHostAddress>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

constexpr qint64 bodyBytes = 16;

struct Harness {
    int argc = 1;
    char name[8] = "fuzz";
    char* argv[2] = {name, nullptr};
    QCoreApplication app{argc, argv};
    QTcpServer server;
    QByteArray answer;
    std::size_t split = 0;
    std::filesystem::path file;
    velmora::HTTPFilePut::Connections connections;

    Harness()
    {
        file = velmora::fuzz::privateFolder("fuzz-put") / "video_00001_2000.m4s";
        std::ofstream(file, std::ios::binary) << std::string(bodyBytes, 'x');
        if (!server.listen(QHostAddress::LocalHost, 0)) std::abort();
        QObject::connect(&server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* socket = server.nextPendingConnection()) {
                auto request = std::make_shared<QByteArray>();
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, request] {
                    *request += socket->readAll();
                    const auto end = request->indexOf("\r\n\r\n");
                    if (end < 0 || request->size() < end + 4 + bodyBytes) return;
                    request->clear();
                    const auto cut = qsizetype(std::min<std::size_t>(split, std::size_t(answer.size())));
                    socket->write(answer.left(cut));
                    socket->flush();
                    socket->write(answer.mid(cut));
                    socket->disconnectFromHost();
                });
            }
        });
    }
};

Harness& harness()
{
    static Harness instance;
    return instance;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto& h = harness();
    h.split = size ? data[0] * size / 256 : 0;
    h.answer = QByteArray(reinterpret_cast<const char*>(data), qsizetype(size));

    velmora::FragmentTransport::Request request;
    request.url = "http://127.0.0.1:" + std::to_string(h.server.serverPort()) + "/recording/s/cmaf/p/video_00001_2000.m4s";
    request.file = h.file;
    request.timeout = std::chrono::seconds(10);
    QEventLoop loop;
    bool finished = false;
    velmora::FragmentTransport::Outcome outcome;
    auto* put = velmora::HTTPFilePut::start(
        request,
        [&](velmora::FragmentTransport::Outcome o) {
            finished = true;
            outcome = std::move(o);
            loop.quit();
        },
        QSslConfiguration::defaultConfiguration(), h.connections, nullptr);
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, [] { std::abort(); }); // the request never ended
    watchdog.start(std::chrono::seconds(30));
    if (!finished) loop.exec();
    delete put;
    if (outcome.status && *outcome.status != 0 && (*outcome.status < 100 || *outcome.status > 999)) std::abort();
    if (!outcome.status && outcome.error.empty()) std::abort();
    // Kept connections are closed by the server: let the next input start from a clean state.
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return 0;
}
