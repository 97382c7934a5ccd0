// The fragment transport against real servers on loopback: the web-API stand-in's studio
// endpoints (plain and HTTPS, with its scripted faults) and a keep-alive PUT sink. Each upload
// must arrive byte for byte, every failure must come back as a status or a reason (never
// hang), kept connections must be reused, and one the server dropped must be replaced.
#include "VelmoraRecording/QtFragmentTransport.h"
#include "tests/support/LoopbackAcceptor.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/ThreadsAtExit.h"
#include "tests/support/WaitUntil.h"
#include "tests/support/https/PutSink.h"
#include "tests/support/https/TestCertificate.h"
#include "tests/support/qt/QtTestLoop.h"
#include "tests/support/webapi/WebAPIStandIn.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <unistd.h>

using namespace velmora;

namespace {

class Transport : public ::testing::Test {
protected:
    void SetUp() override
    {
        velmora::testing::QtTestLoop::install();
        ::unsetenv("VELMORA_EXTRA_CA_FILE");
        // Larger than any socket buffer, and not a multiple of the read size.
        std::string bytes(5 * 1024 * 1024 + 333, '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = char((i * 2654435761u) >> 24);
        fragment = write("video_00001_2000.m4s", bytes);
        fragmentBytes = bytes;
        endMarker = write("_ended", "");
    }
    void TearDown() override { ::unsetenv("VELMORA_EXTRA_CA_FILE"); }

    std::filesystem::path write(const std::string& name, const std::string& bytes)
    {
        std::ofstream(dir / name, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
        return dir / name;
    }

    static FragmentTransport::Request request(const std::string& url, const std::filesystem::path& file,
                                              std::chrono::seconds timeout = std::chrono::seconds(30))
    {
        FragmentTransport::Request r;
        r.url = url;
        r.headers = {{"Content-Type", "video/mp4"}};
        r.file = file;
        r.timeout = timeout;
        return r;
    }

    // Sends one request and waits for its outcome (a generous bound: a hang fails the test).
    static std::optional<FragmentTransport::Outcome> put(FragmentTransport& transport, FragmentTransport::Request r)
    {
        auto promise = std::make_shared<std::promise<FragmentTransport::Outcome>>();
        auto outcome = promise->get_future();
        transport.put(std::move(r), [promise](FragmentTransport::Outcome o) { promise->set_value(std::move(o)); });
        if (outcome.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return std::nullopt;
        return outcome.get();
    }

    test::TemporaryDirectory dir;
    std::filesystem::path fragment, endMarker;
    std::string fragmentBytes;
};

std::string studioURL(const test::WebAPIStandIn& standIn, const std::string& name)
{
    return standIn.baseURL() + "/api/recording/s/cmaf/cam-1/" + name;
}

} // namespace

// What the uploader sees for each kind of answer or its absence; a stored file is the staged
// file byte for byte.
TEST_F(Transport, ReportsTheServersStatusOrWhyThereIsNone)
{
    test::WebAPIStandIn standIn{std::nullopt};
    QtFragmentTransport transport;
    struct Row {
        const char* name;
        std::function<void()> script;
        bool emptyFile;
        std::optional<int> status; // none: an error text instead
        std::chrono::seconds timeout;
    };
    const std::vector<Row> rows = {
        {"stored", [] {}, false, 200, std::chrono::seconds(30)},
        {"the empty end marker is stored", [] {}, true, 200, std::chrono::seconds(30)},
        {"a server error's status", [&] { standIn.studio().scriptPut({503, R"({"error":"busy"})"}); }, false, 503,
         std::chrono::seconds(30)},
        {"a hang-up without an answer", [&] {
             test::HTTPServer::Response r;
             r.hangUp = true;
             standIn.studio().scriptPut(r);
         },
         false, std::nullopt, std::chrono::seconds(30)},
        {"a stalled server is given up after the time-out", [&] { standIn.studio().setDelay(std::chrono::seconds(20)); },
         false, std::nullopt, std::chrono::seconds(1)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        standIn.studio().setDelay(std::chrono::milliseconds(0));
        row.script();
        const std::string name = row.emptyFile ? "_ended" : "video_00001_2000.m4s";
        const auto before = standIn.studio().acceptedPuts(name);
        const auto outcome = put(transport, request(studioURL(standIn, name), row.emptyFile ? endMarker : fragment, row.timeout));
        ASSERT_TRUE(outcome) << "no outcome";
        EXPECT_EQ(outcome->status, row.status) << outcome->error;
        EXPECT_EQ(outcome->error.empty(), row.status.has_value()) << outcome->error;
        if (row.status == 200) {
            EXPECT_EQ(standIn.studio().acceptedPuts(name), before + 1);
            EXPECT_EQ(standIn.studio().files("s", "cam-1").at(name), row.emptyFile ? std::string() : fragmentBytes);
        }
    }
    standIn.studio().setDelay(std::chrono::milliseconds(0));

    // Nobody listening, a file that is not there, a URL it cannot send to.
    test::PutSink closed;
    closed.stop();
    for (const auto& r : {request("http://127.0.0.1:" + std::to_string(closed.port()) + "/x", fragment),
                          request(studioURL(standIn, "gone.m4s"), dir / "gone.m4s"),
                          request("ftp://127.0.0.1/x", fragment)}) {
        SCOPED_TRACE(r.url);
        const auto outcome = put(transport, r);
        ASSERT_TRUE(outcome);
        EXPECT_FALSE(outcome->status);
        EXPECT_FALSE(outcome->error.empty());
    }
}

// A symbolic link in the staging folder was followed: the file it named (any file the user
// can read) went to the server as a fragment.
TEST_F(Transport, ALinkInTheStagingFolderIsNeverSent)
{
    test::WebAPIStandIn standIn{std::nullopt};
    QtFragmentTransport transport;
    const auto secret = write("secret.txt", "the user's private words");
    const auto link = dir / "video_00002_2000.m4s";
    std::filesystem::create_symlink(secret, link);
    const auto outcome = put(transport, request(studioURL(standIn, "video_00002_2000.m4s"), link));
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(outcome->status);
    EXPECT_EQ(outcome->error, "cannot read video_00002_2000.m4s: it is a symbolic link");
    EXPECT_EQ(standIn.studio().acceptedPuts("video_00002_2000.m4s"), 0);
}

// An answer whose status is not three digits is not HTTP (status 0), never a status the
// uploader would read as a code of its own.
TEST_F(Transport, AStatusThatIsNotThreeDigitsIsNoStatus)
{
    QtFragmentTransport transport;
    const std::vector<std::pair<std::string, int>> answers = {
        {"HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n", 201},
        {std::string("HTTP/1.1 10\0 Continue\r\n\r\n", 25), 0},
        {"HTTP/1.1 -12 Odd\r\nContent-Length: 0\r\n\r\n", 0},
        {"HTTP/1.1  12 Odd\r\nContent-Length: 0\r\n\r\n", 0},
        {"HTTP/1.1 099 Odd\r\nContent-Length: 0\r\n\r\n", 0},
        {"HTTP/1.1 +20 Odd\r\nContent-Length: 0\r\n\r\n", 0},
    };
    for (const auto& [answer, status] : answers) {
        SCOPED_TRACE(answer);
        test::LoopbackAcceptor server;
        // A named copy: clang 14 cannot capture a structured binding.
        const std::string& reply = answer;
        ASSERT_TRUE(server.start(0, [&reply](int client) {
            // Reads the request's head and body (a small file), then answers.
            std::string request;
            char buffer[4096];
            while (request.find("\r\n\r\n") == std::string::npos || request.size() < request.find("\r\n\r\n") + 4 + 5) {
                const auto n = ::read(client, buffer, sizeof buffer);
                if (n <= 0) return;
                request.append(buffer, std::size_t(n));
            }
            (void)!::write(client, reply.data(), reply.size());
        }));
        const auto file = write("small.m4s", "12345");
        const auto outcome = put(transport, request("http://127.0.0.1:" + std::to_string(server.port()) + "/x", file));
        ASSERT_TRUE(outcome) << "no outcome";
        EXPECT_EQ(outcome->status, status) << outcome->error;
        server.stop();
    }
}

// Over HTTPS the certificate is checked: trusted through the extra-CA setting the upload goes
// through, otherwise nothing reaches the server.
TEST_F(Transport, HTTPSChecksTheCertificate)
{
    auto certificate = test::TestCertificate::make();
    if (!certificate) GTEST_SKIP() << "openssl cannot make a certificate here";
    test::WebAPIStandIn standIn{test::HTTPServer::TLS{certificate->certificateFile(), certificate->keyFile()}};
    {
        QtFragmentTransport untrusting;
        const auto outcome = put(untrusting, request(studioURL(standIn, "video_00001_2000.m4s"), fragment));
        ASSERT_TRUE(outcome);
        EXPECT_FALSE(outcome->status);
        EXPECT_EQ(standIn.studio().acceptedPuts("video_00001_2000.m4s"), 0);
    }
    ::setenv("VELMORA_EXTRA_CA_FILE", certificate->certificateFile().c_str(), 1);
    QtFragmentTransport trusting;
    for (int i = 0; i < 2; ++i) {
        const auto outcome = put(trusting, request(studioURL(standIn, "video_00001_2000.m4s"), fragment));
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->status, 200) << outcome->error;
    }
    EXPECT_EQ(standIn.studio().files("s", "cam-1").at("video_00001_2000.m4s"), fragmentBytes);
}

// A server that keeps connections serves every request on one; one that drops a connection
// after each answer still gets every request, each on a new connection.
TEST_F(Transport, KeptConnectionsAreReusedAndDroppedOnesReplaced)
{
    struct Row {
        const char* name;
        int requestsPerConnection;
        int connections;
    };
    for (const Row& row : {Row{"keeps connections", 0, 1}, Row{"one request per connection", 1, 4}}) {
        SCOPED_TRACE(row.name);
        test::PutSink sink(row.requestsPerConnection);
        QtFragmentTransport transport;
        for (int i = 0; i < 4; ++i) {
            const auto outcome =
                put(transport, request(sink.baseURL() + "/take/" + std::to_string(i), i == 3 ? endMarker : fragment));
            ASSERT_TRUE(outcome);
            EXPECT_EQ(outcome->status, 200) << outcome->error;
        }
        const auto received = sink.received();
        ASSERT_EQ(received.size(), 4u);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(received[std::size_t(i)].target, "/take/" + std::to_string(i));
            EXPECT_EQ(received[std::size_t(i)].checksum, test::PutSink::checksum(i == 3 ? std::string() : fragmentBytes));
        }
        EXPECT_EQ(sink.connections(), row.connections);
    }
}

// Plain uploads on either of Qt's event dispatchers: GLib's, which the app runs on, and Qt's own
// (QT_NO_GLIB), which keeps one notifier per descriptor and kind. The request's own notifier
// for "the socket can take more" sat on the socket's descriptor beside the socket's, and Qt's
// dispatcher kept only one of the two (with a warning each time); a fuzz run on it saw an
// upload stall until its time-out. Each body is larger than the socket's buffers, so
// it waits for the socket at least once; the first request connects, the others reuse the
// connection.
TEST_F(Transport, PlainUploadsWatchTheirSocketOnEitherEventDispatcher)
{
    static std::atomic<int> doubledNotifiers{0};
    const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& text) {
        if (text.contains("Multiple socket notifiers")) ++doubledNotifiers;
    });
    struct Row {
        const char* name;
        const char* noGlib; // QT_NO_GLIB, read when the transport's thread starts
    };
    for (const Row& row : {Row{"GLib's", nullptr}, Row{"Qt's own", "1"}}) {
        SCOPED_TRACE(row.name);
        doubledNotifiers = 0;
        if (row.noGlib) ::setenv("QT_NO_GLIB", row.noGlib, 1);
        test::PutSink sink;
        QtFragmentTransport transport;
        for (int i = 0; i < 3; ++i) {
            const auto outcome =
                put(transport, request(sink.baseURL() + "/take/" + std::to_string(i), fragment, std::chrono::seconds(10)));
            // The thread has read it once it ran a request.
            ::unsetenv("QT_NO_GLIB");
            ASSERT_TRUE(outcome);
            EXPECT_EQ(outcome->status, 200) << outcome->error;
        }
        const auto received = sink.received();
        ASSERT_EQ(received.size(), 3u);
        for (const auto& r : received) EXPECT_EQ(r.checksum, test::PutSink::checksum(fragmentBytes));
        EXPECT_EQ(sink.connections(), 1);
        EXPECT_EQ(doubledNotifiers, 0);
    }
    qInstallMessageHandler(previous);
}

// Destroying the transport ends what is in flight: its callback still runs, with an error.
TEST_F(Transport, DestructionEndsRequestsInFlight)
{
    test::WebAPIStandIn standIn{std::nullopt};
    standIn.studio().setDelay(std::chrono::seconds(30));
    auto promise = std::make_shared<std::promise<FragmentTransport::Outcome>>();
    auto outcome = promise->get_future();
    {
        QtFragmentTransport transport;
        transport.put(request(studioURL(standIn, "video_00001_2000.m4s"), fragment),
                      [promise](FragmentTransport::Outcome o) { promise->set_value(std::move(o)); });
        // Wait until the request reached the server and is held there.
        ASSERT_TRUE(test::waitUntil([&] { return standIn.studio().putCount() == 1; }));
    }
    ASSERT_EQ(outcome.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    const auto o = outcome.get();
    EXPECT_FALSE(o.status);
    EXPECT_FALSE(o.error.empty());
    standIn.studio().setDelay(std::chrono::milliseconds(0));
}

// The transport every uploader shares ends with the application, as the app's ends before
// exit: a request still in flight ends with an error, the thread is gone (left to exit, it ran
// Qt's loop while exit destroyed Qt's statics and crashed a program whose tests had passed),
// and a later request is answered at once, its fragment left staged for the next start.
TEST_F(Transport, TheSharedTransportEndsWithTheApplication)
{
    test::WebAPIStandIn standIn{std::nullopt};
    standIn.studio().setDelay(std::chrono::seconds(30));
    auto shared = QtFragmentTransport::shared();
    auto promise = std::make_shared<std::promise<FragmentTransport::Outcome>>();
    auto outcome = promise->get_future();
    shared->put(request(studioURL(standIn, "video_00001_2000.m4s"), fragment),
                [promise](FragmentTransport::Outcome o) { promise->set_value(std::move(o)); });
    ASSERT_TRUE(test::waitUntil([&] { return standIn.studio().putCount() == 1; }));
    const auto transportThreads = [] {
        const auto names = test::otherThreads();
        // The kernel keeps 15 characters of a thread's name.
        return std::count(names.begin(), names.end(), std::string("io.velmora.fragment.transport").substr(0, 15));
    };
    EXPECT_EQ(transportThreads(), 1);

    delete QCoreApplication::instance();
    ASSERT_EQ(outcome.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "the upload outlived the app";
    const auto cut = outcome.get();
    EXPECT_FALSE(cut.status);
    EXPECT_FALSE(cut.error.empty());
    EXPECT_TRUE(test::threadGone("io.velmora.fragment.transport")) << "the transport's thread runs on towards exit";
    const auto later = put(*shared, request(studioURL(standIn, "video_00002_2000.m4s"), fragment));
    ASSERT_TRUE(later);
    EXPECT_FALSE(later->status);
    EXPECT_EQ(standIn.studio().putCount(), 1) << "a request went out after the application ended";

    velmora::testing::QtTestLoop::install(); // the application of the tests after this one
    standIn.studio().setDelay(std::chrono::milliseconds(0));
}
