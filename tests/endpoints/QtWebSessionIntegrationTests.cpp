// The app's HTTP session against a loopback server: a reply larger than the request's bound
// (by default 16 MiB) ends with an error instead of being read whole into memory, whatever a
// server sends; a reply within it arrives whole.
#include "Velmora/endpoints/QtWebSession.h"
#include "tests/support/https/HTTPServer.h"
#include "tests/support/qt/QtTestLoop.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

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

} // namespace
} // namespace velmora
