#include "Velmora/platform/ably/WireCodec.h"

#include "Velmora/platform/ably/MsgpackJson.h"

#include <QByteArray>

#include <cmath>
#include <limits>

namespace velmora::ably {
namespace {

using json = nlohmann::json;

// Gives no value for a missing key, a non-number, a fraction or a number outside int64, so callers
// choose the fallback. For example 5 and 5.0 both give 5, while 5.5 and "5" give none.
std::optional<std::int64_t> intField(const json& object, const char* key)
{
    auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    // is_number_integer() is also true for unsigned values, so those are set aside for the range
    // check below.
    if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
    if (it->is_number_unsigned()) {
        const auto u = it->get<std::uint64_t>();
        // 9223372036854775808 is one past the int64 maximum and would turn negative in the cast.
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (it->is_number_float()) {
        // Some peers send large integers (timestamps) as doubles.
        const double d = it->get<double>();
        // The bound lies just under 2^63 (about 9.223e18), because casting a double outside the
        // int64 range is undefined. 1700000000000.0 passes; NaN, infinity and 1.5 do not.
        if (!std::isfinite(d) || d != std::floor(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
        return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

// Missing and wrongly typed both read as empty, which is also what the writers leave out.
std::string stringField(const json& object, const char* key)
{
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

json errorDocument(const ErrorInfo& e)
{
    json j = {{"code", e.code}, {"message", e.message}};
    if (e.statusCode != 0) j["statusCode"] = e.statusCode;
    return j;
}

// An "error" that is not an object counts as no error; an object with missing or unreadable fields
// still yields one, with zeros and empty text.
std::optional<ErrorInfo> errorFrom(const json& object)
{
    auto it = object.find("error");
    if (it == object.end() || !it->is_object()) return std::nullopt;
    ErrorInfo e;
    e.code = static_cast<long>(intField(*it, "code").value_or(0));
    // Clamped while still 64 bits wide, so the cast to int cannot overflow: 1000 becomes 999 and
    // -1 becomes 0.
    e.statusCode = static_cast<int>(std::clamp<std::int64_t>(intField(*it, "statusCode").value_or(0), 0, 999));
    e.message = stringField(*it, "message");
    return e;
}

// Fields shared by messages and presence messages.
template <class M>
void writeCommon(json& j, const M& m)
{
    if (!m.id.empty()) j["id"] = m.id;
    if (!m.clientId.empty()) j["clientId"] = m.clientId;
    if (!m.connectionId.empty()) j["connectionId"] = m.connectionId;
    if (m.timestamp != 0) j["timestamp"] = m.timestamp;
    // Null data is left out, whereas an empty string or an empty object is still written.
    if (!m.data.is_null()) j["data"] = m.data;
    if (!m.encoding.empty()) j["encoding"] = m.encoding;
}

template <class M>
void readCommon(const json& j, M& m)
{
    m.id = stringField(j, "id");
    m.clientId = stringField(j, "clientId");
    m.connectionId = stringField(j, "connectionId");
    m.timestamp = intField(j, "timestamp").value_or(0);
    // Copied whatever its type; without the key, m.data keeps the value it was constructed with.
    if (auto it = j.find("data"); it != j.end()) m.data = *it;
    m.encoding = stringField(j, "encoding");
}

// The JSON format has no binary type: binary data travel as base64 text, and the encoding
// says so, which is how the service and the official clients do it.
void base64Binaries(json& document)
{
    // Works in place on the document encode() has just built, where both lists, if present, are
    // arrays of objects.
    for (const char* list : {"messages", "presence"}) {
        auto it = document.find(list);
        if (it == document.end()) continue;
        for (auto& m : *it) {
            auto data = m.find("data");
            if (data == m.end() || !data->is_binary()) continue;
            const auto& bytes = data->get_binary();
            // A copy of the bytes: assigning to *data below destroys the binary value that `bytes`
            // refers to.
            const QByteArray raw(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
            *data = raw.toBase64().toStdString();
            const std::string encoding = m.value("encoding", std::string());
            // The newest step goes last: data marked "utf-8" becomes "utf-8/base64", and unmarked
            // data just "base64".
            m["encoding"] = encoding.empty() ? std::string("base64") : encoding + "/base64";
        }
    }
}

} // namespace

// Only the action is written unconditionally. Strings are skipped when empty, flags and timestamps
// when 0, and lists when they have no entries.
json WireCodec::toDocument(const ProtocolMessage& m)
{
    json j = {{"action", static_cast<int>(m.action)}};
    if (m.flags != 0) j["flags"] = m.flags;
    // Optional fields are tested for presence, not value, so a count or serial of 0 is still sent.
    if (m.count) j["count"] = *m.count;
    if (m.msgSerial) j["msgSerial"] = *m.msgSerial;
    if (!m.id.empty()) j["id"] = m.id;
    if (!m.channel.empty()) j["channel"] = m.channel;
    if (!m.channelSerial.empty()) j["channelSerial"] = m.channelSerial;
    if (!m.connectionId.empty()) j["connectionId"] = m.connectionId;
    if (m.timestamp != 0) j["timestamp"] = m.timestamp;
    if (m.error) j["error"] = errorDocument(*m.error);
    if (m.connectionDetails) j["connectionDetails"] = *m.connectionDetails;
    if (!m.messages.empty()) {
        json list = json::array();
        for (const auto& msg : m.messages) {
            json e = json::object();
            if (!msg.name.empty()) e["name"] = msg.name;
            writeCommon(e, msg);
            list.push_back(std::move(e));
        }
        j["messages"] = std::move(list);
    }
    if (!m.presence.empty()) {
        json list = json::array();
        for (const auto& p : m.presence) {
            // Written even when it is 0, since fromDocument() refuses a presence entry without an
            // action.
            json e = {{"action", static_cast<int>(p.action)}};
            writeCommon(e, p);
            list.push_back(std::move(e));
        }
        j["presence"] = std::move(list);
    }
    return j;
}

// Strict where a wrong guess would change the meaning (the action, the list entries) and lenient
// elsewhere: other fields of the wrong type read as absent.
std::optional<ProtocolMessage> WireCodec::fromDocument(const json& j)
{
    if (!j.is_object()) return std::nullopt;
    const auto action = intField(j, "action");
    // Checked before the cast, so the enum never holds a number above maxAction or below 0.
    if (!action || *action < 0 || *action > ProtocolMessage::maxAction) return std::nullopt;
    ProtocolMessage m;
    m.action = static_cast<ProtocolMessage::Action>(*action);
    m.flags = intField(j, "flags").value_or(0);
    m.count = intField(j, "count");
    m.msgSerial = intField(j, "msgSerial");
    m.id = stringField(j, "id");
    m.channel = stringField(j, "channel");
    m.channelSerial = stringField(j, "channelSerial");
    m.connectionId = stringField(j, "connectionId");
    m.timestamp = intField(j, "timestamp").value_or(0);
    m.error = errorFrom(j);
    if (auto it = j.find("connectionDetails"); it != j.end() && it->is_object()) m.connectionDetails = *it;
    if (auto it = j.find("messages"); it != j.end() && it->is_array()) {
        for (const auto& e : *it) {
            // One malformed entry rejects the whole frame rather than delivering part of it. A
            // "messages" value that is not an array is merely ignored.
            if (!e.is_object()) return std::nullopt;
            Message msg;
            msg.name = stringField(e, "name");
            readCommon(e, msg);
            m.messages.push_back(std::move(msg));
        }
    }
    if (auto it = j.find("presence"); it != j.end() && it->is_array()) {
        for (const auto& e : *it) {
            if (!e.is_object()) return std::nullopt;
            // A missing action becomes -1, which actionFromNumber() refuses, so it cannot pass for
            // action 0.
            const auto presenceAction = PresenceMessage::actionFromNumber(intField(e, "action").value_or(-1));
            if (!presenceAction) return std::nullopt;
            PresenceMessage p;
            p.action = *presenceAction;
            readCommon(e, p);
            m.presence.push_back(std::move(p));
        }
    }
    return m;
}

std::string WireCodec::encode(const ProtocolMessage& message, Format format)
{
    json document = toDocument(message);
    if (format == Format::msgpack) return msgpackjson::pack(document);
    // Changes only this local document; the caller's message keeps its binary data.
    base64Binaries(document);
    // Invalid UTF-8 in a string is replaced rather than thrown: a frame always goes out.
    return document.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<ProtocolMessage> WireCodec::decode(std::string_view frame, Format format)
{
    std::optional<json> document =
        format == Format::msgpack ? msgpackjson::unpack(frame, maxNesting) : parseJson(frame);
    if (!document) return std::nullopt;
    return fromDocument(*document);
}

// Two passes: a scan that counts open brackets without recursion, then the real parse. The scan
// does not judge validity, it only stops at the 65th open level.
std::optional<json> WireCodec::parseJson(std::string_view text)
{
    // Bound the nesting before parsing: deep documents cost stack in every later walk.
    std::size_t depth = 0;
    // Brackets inside strings must not count: {"a":"[["} has depth 1. Tracking escapes keeps the
    // quote in "\"[" from ending the string early.
    bool inString = false;
    bool escaped = false;
    for (char c : text) {
        if (inString) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') inString = false;
            continue;
        }
        if (c == '"') inString = true;
        else if (c == '[' || c == '{') {
            // Arrays and objects share one counter. The closing branch stops at 0, as a stray
            // bracket would otherwise wrap the unsigned depth and refuse the next opening one.
            if (++depth > maxNesting) return std::nullopt;
        } else if ((c == ']' || c == '}') && depth > 0) --depth;
    }
    // With exceptions turned off, invalid text comes back as a discarded value, not a throw.
    json document = json::parse(text.begin(), text.end(), nullptr, false);
    if (document.is_discarded()) return std::nullopt;
    return document;
}

const char* WireCodec::formatName(Format format) { return format == Format::msgpack ? "msgpack" : "json"; }

// Matches exactly, including case, so "JSON" gives none.
std::optional<WireCodec::Format> WireCodec::formatFromName(std::string_view name)
{
    if (name == "json") return Format::json;
    if (name == "msgpack") return Format::msgpack;
    return std::nullopt;
}

// Accepts 0 to 4 and compares in 64 bits before narrowing, so a huge number cannot wrap into a
// valid action.
std::optional<PresenceMessage::Action> PresenceMessage::actionFromNumber(std::int64_t n)
{
    if (n < 0 || n > 4) return std::nullopt;
    return static_cast<Action>(n);
}

// The table is indexed by the action's number, so its order is fixed: 4 gives CONNECTED and 17
// gives AUTH. A negative value becomes a huge index and falls to UNKNOWN, as 18 does.
const char* actionName(ProtocolMessage::Action action)
{
    static const char* const names[] = {"HEARTBEAT", "ACK",      "NACK",     "CONNECT",  "CONNECTED", "DISCONNECT",
                                        "DISCONNECTED", "CLOSE", "CLOSED",   "ERROR",    "ATTACH",    "ATTACHED",
                                        "DETACH",   "DETACHED",  "PRESENCE", "MESSAGE",  "SYNC",      "AUTH"};
    const auto i = static_cast<std::size_t>(action);
    return i < std::size(names) ? names[i] : "UNKNOWN";
}

} // namespace velmora::ably
