/*
 * Checks a heartbeat publisher by the file it leaves on disk: its text, its permissions and its
 * location. The fixture gives the publisher a temporary folder and a clock moved by hand, and the
 * tests call connect, setActive and disconnect, then read the file back. Its last two fields are
 * the program and preview states, in that order, and the file exists only while one of those
 * outputs is connected. The last test leaves the folder out and checks the default location
 * instead.
 */
#include "Velmora/avfeed/VelmoraOndraHeartbeatPublisher.h"
#include "tests/support/clock/TestClock.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

namespace velmora {
namespace {

using D = VelmoraCameraDestination;

class HeartbeatTest : public ::testing::Test {
protected:
    std::string content()
    {
        // Flushed first so that the file reflects the calls made so far. A missing file reads as
        // "(none)", which lets the tables treat absence like any other content.
        publisher->flush();
        std::ifstream in(folder / VelmoraOndraHeartbeatPublisher::fileName);
        if (!in) return "(none)";
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    test::TemporaryDirectory folder;
    TestClock clock;
    // Declared last because it is built from the folder and the clock, and it is destroyed before
    // them.
    std::shared_ptr<VelmoraOndraHeartbeatPublisher> publisher = VelmoraOndraHeartbeatPublisher::make(folder.path(), clock);
};

TEST_F(HeartbeatTest, CallSequences)
{
    enum class Op { connect, disconnect, active, idle };
    struct Step {
        Op op;
        D destination;
        std::string expected;
    };
    // One publisher runs through all the steps, so each line depends on those above it. Program
    // outputs are counted: after two connects, the first disconnect keeps "1|active|idle" and the
    // second removes the file. The compatibility destination never changes the content.
    const std::vector<Step> steps = {
        {Op::connect, D::compatibility, "(none)"},
        {Op::active, D::compatibility, "(none)"},
        {Op::active, D::program, "(none)"}, // not connected
        {Op::connect, D::program, "1|idle|idle\n"},
        {Op::active, D::preview, "1|idle|idle\n"}, // preview not connected
        {Op::active, D::program, "1|active|idle\n"},
        {Op::connect, D::program, "1|idle|idle\n"}, // a second program output starts idle again
        {Op::active, D::program, "1|active|idle\n"},
        {Op::connect, D::preview, "1|active|idle\n"},
        {Op::active, D::preview, "1|active|active\n"},
        {Op::disconnect, D::preview, "1|active|idle\n"},
        {Op::disconnect, D::program, "1|active|idle\n"}, // one program output remains
        {Op::disconnect, D::program, "(none)"},
        {Op::disconnect, D::program, "(none)"}, // unbalanced: tolerated
        {Op::connect, D::program, "1|idle|idle\n"},
        {Op::disconnect, D::compatibility, "1|idle|idle\n"},
        {Op::disconnect, D::program, "(none)"},
    };
    int n = 0;
    for (const auto& s : steps) {
        switch (s.op) {
        case Op::connect: publisher->connect(s.destination); break;
        case Op::disconnect: publisher->disconnect(s.destination); break;
        case Op::active: publisher->setActive(true, s.destination); break;
        case Op::idle: publisher->setActive(false, s.destination); break;
        }
        // An EXPECT, so later steps still run after a mismatch. Steps are numbered from 0.
        EXPECT_EQ(content(), s.expected) << "step " << n;
        ++n;
    }
}

TEST_F(HeartbeatTest, RewrittenPeriodicallyAndPrivateToTheUser)
{
    publisher->connect(D::preview);
    ASSERT_EQ(content(), "1|idle|idle\n");
    const auto file = folder / VelmoraOndraHeartbeatPublisher::fileName;
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // The mask drops the file type bits that stat also returns in st_mode.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    std::filesystem::remove(file);
    // No connect or setActive call follows the removal, so the rewrite has to come from elapsed
    // time, and 250 ms must cover at least one period.
    clock.advance(std::chrono::milliseconds(250));
    EXPECT_EQ(content(), "1|idle|idle\n") << "the timer writes it again";
    publisher->disconnect(D::preview);
    EXPECT_EQ(content(), "(none)");
    // Four times the interval that brought the file back above.
    clock.advance(std::chrono::seconds(1));
    EXPECT_EQ(content(), "(none)") << "no timer after the last disconnect";
}

TEST(HeartbeatLocation, TheDefaultFileLivesInThePrivateRuntimeFolder)
{
    test::TemporaryDirectory runtime;
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    const std::string saved = old ? old : "";
    ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    // With no folder given, the location comes from XDG_RUNTIME_DIR, so the variable has to be set
    // before this call.
    auto publisher = VelmoraOndraHeartbeatPublisher::make(std::nullopt);
    auto path = publisher->filePath();
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, runtime / "velmora-av" / VelmoraOndraHeartbeatPublisher::fileName);
    struct stat info {};
    ASSERT_EQ(::stat((runtime / "velmora-av").c_str(), &info), 0);
    // The runtime folder starts out without "velmora-av", so this is the mode the publisher gave
    // it.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    if (old) ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
    else ::unsetenv("XDG_RUNTIME_DIR");
}

} // namespace
} // namespace velmora
