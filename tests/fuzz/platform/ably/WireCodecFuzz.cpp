// libFuzzer target: frames of the realtime protocol, as the service (or anyone on the path)
// may send them. The first byte picks the wire format (bit 0: MessagePack, else JSON).
//
// Whatever decodes must encode again in both formats: MessagePack decodes to the same message;
// JSON (which turns binary data into base64 text and NaN into null) decodes, and a second trip
// through JSON changes nothing more. The data of each message and presence entry are decoded
// as a caller receives them, then encoded again as the client would send them back.
#include "Velmora/platform/ably/DataEncoding.h"
#include "Velmora/platform/ably/WireCodec.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

using velmora::ably::DataEncoding;
using velmora::ably::ProtocolMessage;
using velmora::ably::WireCodec;

// Compared as text: NaN is not equal to itself, and both sides print it the same.
std::string text(const ProtocolMessage& m)
{
    return WireCodec::toDocument(m).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void checkMsgpackTrip(const ProtocolMessage& message)
{
    const auto again = WireCodec::decode(WireCodec::encode(message, WireCodec::Format::msgpack),
                                         WireCodec::Format::msgpack);
    if (!again || text(*again) != text(message)) std::abort();
}

void checkJsonTrip(const ProtocolMessage& message)
{
    const auto first = WireCodec::decode(WireCodec::encode(message, WireCodec::Format::json), WireCodec::Format::json);
    if (!first) std::abort(); // a frame we write must read back
    const std::string once = WireCodec::encode(*first, WireCodec::Format::json);
    const auto second = WireCodec::decode(once, WireCodec::Format::json);
    if (!second || WireCodec::encode(*second, WireCodec::Format::json) != once) std::abort();
}

// Received data as callers see it, then sent back the way the client publishes.
void receiveAndSendBack(const ProtocolMessage& frame)
{
    ProtocolMessage reply = ProtocolMessage::of(frame.action, frame.channel);
    for (std::size_t i = 0; i < frame.messages.size(); ++i) {
        auto m = DataEncoding::received(frame, i, frame.messages[i]);
        if (m.encoding.empty()) {
            auto wire = DataEncoding::encode(m.data);
            m.data = std::move(wire.data);
            m.encoding = std::move(wire.encoding);
        }
        reply.messages.push_back(std::move(m));
    }
    for (std::size_t i = 0; i < frame.presence.size(); ++i)
        reply.presence.push_back(DataEncoding::received(frame, i, frame.presence[i]));
    (void)WireCodec::encode(reply, WireCodec::Format::json);
    (void)WireCodec::encode(reply, WireCodec::Format::msgpack);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    const auto format = (data[0] & 1) ? WireCodec::Format::msgpack : WireCodec::Format::json;
    const std::string_view frame(reinterpret_cast<const char*>(data + 1), size - 1);
    const auto message = WireCodec::decode(frame, format);
    if (!message) return 0;
    checkMsgpackTrip(*message);
    checkJsonTrip(*message);
    receiveAndSendBack(*message);
    return 0;
}
