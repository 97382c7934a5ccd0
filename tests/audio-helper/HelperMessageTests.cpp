// The helper protocol's wire form: values round-trip, and short or oversized input is caught.
#include "audio-helper/HelperMessage.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

namespace velmora {
namespace {

TEST(HelperMessageTest, ValuesRoundTripInOrderAndTruncationIsCaught) {
    const std::byte packet[] = {std::byte{1}, std::byte{2}, std::byte{3}};
    HelperMessage::Writer writer;
    writer.u32(7).i64(-1).f64(48000.0).boolean(true).bytes(packet).string("Velmora").u64(~0ull);
    const auto& body = writer.body();

    HelperMessage::Reader reader(body);
    EXPECT_EQ(reader.u32(), 7u);
    EXPECT_EQ(reader.i64(), -1);
    EXPECT_EQ(reader.f64(), 48000.0);
    EXPECT_TRUE(reader.boolean());
    // The reader is not told a length, so bytes and strings carry their own in the body. Fields
    // have no names either: they must be read in the order they were written.
    EXPECT_EQ(reader.bytes().size(), 3u);
    EXPECT_EQ(reader.string(), "Velmora");
    EXPECT_EQ(reader.u64(), ~0ull);
    EXPECT_TRUE(reader.complete());

    // Every shorter body fails somewhere, never reading past its end.
    for (std::size_t size = 0; size < body.size(); ++size) {
        // The reads go on after one has failed, and complete() reports it at the end. A caller can
        // therefore read all fields first and check once, but must not use the values before that
        // check.
        HelperMessage::Reader cut(std::span<const std::byte>(body).first(size));
        cut.u32();
        cut.i64();
        cut.f64();
        cut.boolean();
        cut.bytes();
        cut.string();
        cut.u64();
        EXPECT_FALSE(cut.complete()) << size;
    }
    HelperMessage::Reader extra(body);
    extra.u32();
    EXPECT_FALSE(extra.complete()) << "bytes left over are not a complete read";
}

TEST(HelperMessageTest, FramesTravelOverASocketAndOversizedOnesAreRefused) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    HelperMessage::Writer writer;
    writer.string("hello");
    // Sending and receiving on one thread works because the socket buffers this small frame.
    ASSERT_TRUE(HelperMessage::send(pair[0], writer.body()));
    auto got = HelperMessage::receive(pair[1], 1024);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, writer.body());

    ASSERT_TRUE(HelperMessage::send(pair[0], writer.body()));
    // "hello" alone takes 5 bytes, so the body exceeds a limit of 4 however its length is stored.
    EXPECT_FALSE(HelperMessage::receive(pair[1], 4)) << "a body above the limit";
    ::close(pair[0]);
    ::close(pair[1]);
}

} // namespace
} // namespace velmora
