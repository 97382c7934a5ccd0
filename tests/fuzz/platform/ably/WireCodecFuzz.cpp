// libFuzzer target: frames of the realtime protocol, as the service (or anyone on the path)
// may send them. The first byte picks the wire format; whatever decodes must encode again
// and decode to the same message, and its message data must decode without fault.
#include "Velmora/platform/ably/DataEncoding.h"
#include "Velmora/platform/ably/WireCodec.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using velmora::ably::DataEncoding;
    using velmora::ably::WireCodec;
    if (size == 0) return 0;
    const auto format = (data[0] & 1) ? WireCodec::Format::msgpack : WireCodec::Format::json;
    const std::string_view frame(reinterpret_cast<const char*>(data + 1), size - 1);
    auto message = WireCodec::decode(frame, format);
    if (!message) return 0;
    for (std::size_t i = 0; i < message->messages.size(); ++i)
        DataEncoding::received(*message, i, message->messages[i]);
    for (std::size_t i = 0; i < message->presence.size(); ++i)
        DataEncoding::received(*message, i, message->presence[i]);
    // msgpack round trips exactly; JSON turns binary into base64 text, so compare msgpack only.
    const auto again = WireCodec::decode(WireCodec::encode(*message, WireCodec::Format::msgpack), WireCodec::Format::msgpack);
    // Compared as text: NaN is not equal to itself, and both sides print it the same.
    auto text = [](const velmora::ably::ProtocolMessage& m) {
        return WireCodec::toDocument(m).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    };
    if (!again || text(*again) != text(*message)) std::abort();
    return 0;
}
