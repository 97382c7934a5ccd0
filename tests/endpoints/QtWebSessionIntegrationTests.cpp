// The app's HTTP session against a loopback server: a reply larger than the request's bound
// (by default 16 MiB) ends with an error instead of being read whole into memory, whatever a
// server sends; a reply within it arrives whole. The extra CA file is read off the thread that
// makes the session, and what it holds is trusted.
#include "Velmora/endpoints/QtWebSession.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/WaitUntil.h"
#include "tests/support/https/HTTPServer.h"
#include "tests/support/https/TestCertificate.h"
#include "tests/support/qt/QtTestLoop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmora {
namespace {

using testing::QtTestLoop;

TEST(QtWebSession, RepliesBeyondTheBoundEndWithAnError)
{
    QtTestLoop::install();
    struct Case {
        const char* name;
        std::size_t bodyBytes;
        std::optional<std::size_t> bound; // none: the default
        bool arrives;
    };
    const Case cases[] = {
        {"within the bound", 1000, 1000, true},
        {"one byte over", 1001, 1000, false},
        {"far over the default", 40 * 1024 * 1024, std::nullopt, false},
        {"an ordinary reply under the default", 64 * 1024, std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::HTTPServer server(0, [&](const test::HTTPServer::Request&) {
            return test::HTTPServer::Response{200, std::string(c.bodyBytes, 'x')};
        });
        ASSERT_NE(server.port(), 0);
        QtWebSession session;
        WebRequest request;
        request.url = server.baseURL() + "/big";
        if (c.bound) request.maxReplyBytes = *c.bound;
        std::optional<WebResult> result;
        session.send(request, [&](WebResult r) { result = std::move(r); });
        ASSERT_TRUE(QtTestLoop::runUntil([&] { return result.has_value(); }, std::chrono::seconds(60)));
        if (c.arrives) {
            ASSERT_TRUE(std::holds_alternative<WebResponse>(*result));
            EXPECT_EQ(std::get<WebResponse>(*result).body.size(), c.bodyBytes);
        } else {
            ASSERT_TRUE(std::holds_alternative<WebTransportError>(*result));
            EXPECT_EQ(std::get<WebTransportError>(*result).kind, WebTransportError::Kind::other);
            EXPECT_NE(std::get<WebTransportError>(*result).text.find("larger than"), std::string::npos);
        }
        server.stop();
    }
}

// The extra CA file comes through a pipe whose writer holds the contents back until the session
// is made: read in the constructor (on the GUI thread, as the app makes it), the constructor
// waits on the pipe and the session is not made before the writer gives up waiting.
TEST(QtWebSession, TheExtraCAFileIsReadOffTheCallersThreadAndTrusted)
{
    QtTestLoop::install();
    auto certificate = test::TestCertificate::make();
    if (!certificate) GTEST_SKIP() << "openssl cannot make a certificate";
    std::ifstream pemFile(certificate->certificateFile());
    const std::string pem((std::istreambuf_iterator<char>(pemFile)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(pem.empty());
    test::TemporaryDirectory dir;
    const std::string pipe = (dir.path() / "extra-ca.pem").string();
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);

    std::atomic<bool> made{false};
    std::atomic<int> madeWhenWritten{-1}; // -1: no reader came
    std::thread writer([&] {
        int fd = -1;
        // Opening for writing succeeds once a reader has the pipe open.
        test::waitUntil([&] { return (fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; },
                        std::chrono::seconds(60));
        if (fd < 0) return;
        madeWhenWritten = test::waitUntil([&] { return made.load(); }, std::chrono::seconds(60)) ? 1 : 0;
        ::fcntl(fd, F_SETFL, 0);
        for (std::size_t at = 0; at < pem.size();) {
            const ssize_t n = ::write(fd, pem.data() + at, pem.size() - at);
            if (n <= 0) break;
            at += std::size_t(n);
        }
        ::close(fd);
    });
    std::optional<WebResult> result;
    {
        QtWebSession session(pipe);
        made = true;
        test::HTTPServer server(0, [](const test::HTTPServer::Request&) { return test::HTTPServer::Response{200, "trusted"}; },
                                test::HTTPServer::TLS{certificate->certificateFile(), certificate->keyFile()});
        ASSERT_NE(server.port(), 0);
        WebRequest request;
        request.url = "https://127.0.0.1:" + std::to_string(server.port()) + "/ca";
        session.send(request, [&](WebResult r) { result = std::move(r); });
        EXPECT_TRUE(QtTestLoop::runUntil([&] { return result.has_value(); }, std::chrono::seconds(60)));
        server.stop();
    }
    writer.join();
    EXPECT_EQ(madeWhenWritten.load(), 1) << "the constructor waited on the file";
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(std::holds_alternative<WebResponse>(*result))
        << "the server's certificate, signed by the extra CA, was refused: "
        << std::get<WebTransportError>(*result).text;
    EXPECT_EQ(std::get<WebResponse>(*result).body, "trusted");
}

} // namespace
} // namespace velmora
