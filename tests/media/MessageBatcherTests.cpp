// Packets gathered seven to a message, and the stream's last, shorter message.
#include "Velmora/media/MessageBatcher.h"

#include <gtest/gtest.h>

#include <vector>

namespace velmora {
namespace {

TransportPacket numbered(int n)
{
    TransportPacket p;
    p.data.fill(static_cast<std::uint8_t>(n));
    p.data[0] = 0x47;
    return p;
}

// Every packet added reaches the messages once, in order, whole, at most seven to a message:
// a message that fills goes out as it fills, and flush() sends the rest, once.
TEST(MessageBatcher, FlushSendsTheLastPartialMessage)
{
    const struct Case {
        const char* name;
        int packets;
        std::vector<int> sentBeforeFlush; // packets in each message
        std::vector<int> sentByFlush;
    } cases[] = {
        {"empty", 0, {}, {}},
        {"partial", 3, {}, {3}},
        {"whole message", 7, {7}, {}},
        {"whole and partial", 16, {7, 7}, {2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::vector<std::uint8_t>> messages;
        MessageBatcher batcher([&](const std::uint8_t* bytes, int length) { messages.emplace_back(bytes, bytes + length); });
        for (int n = 1; n <= c.packets; ++n) batcher.add(numbered(n));
        const auto counts = [&] {
            std::vector<int> out;
            for (const auto& m : messages) {
                EXPECT_EQ(m.size() % TransportPacket::size, 0u);
                out.push_back(static_cast<int>(m.size() / TransportPacket::size));
            }
            return out;
        };
        EXPECT_EQ(counts(), c.sentBeforeFlush);
        batcher.flush();
        batcher.flush();
        std::vector<int> all = c.sentBeforeFlush;
        all.insert(all.end(), c.sentByFlush.begin(), c.sentByFlush.end());
        EXPECT_EQ(counts(), all) << "a second flush sends nothing";

        std::vector<int> order;
        for (const auto& m : messages)
            for (std::size_t at = 0; at < m.size(); at += TransportPacket::size) {
                EXPECT_EQ(m[at], 0x47);
                EXPECT_EQ(m[at + TransportPacket::size - 1], m[at + 1]) << "a packet whole";
                order.push_back(m[at + 1]);
            }
        std::vector<int> expected;
        for (int n = 1; n <= c.packets; ++n) expected.push_back(n);
        EXPECT_EQ(order, expected);

        // After a flush the next message starts afresh.
        for (int n = 1; n <= 7; ++n) batcher.add(numbered(100 + n));
        ASSERT_EQ(messages.size(), all.size() + 1);
        EXPECT_EQ(messages.back().size(), 7 * TransportPacket::size);
        EXPECT_EQ(messages.back()[1], 101);
    }
}

} // namespace
} // namespace velmora
