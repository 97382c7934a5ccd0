/*
 * Converts session records and service replies between JSON text and the value structs. Each
 * public decoder hands one reader to decode(), and the readers nest: a record reads its
 * capabilities, endpoints and share through the same functions that the standalone decoders use.
 * Readers report a bad field by throwing FieldError, so a reader returns either a complete value
 * or nothing. Writing goes through writeRecord() alone, whose keys must stay the same as those
 * readRecord() looks up.
 */
#include "Velmora/sessions/SessionRecordCoding.h"

#include "Velmora/sessions/JsonFields.h"

#include <QUrl>

namespace velmora {

using nlohmann::json;
using namespace sessions_json;

namespace {

// Each flag is type-checked before get<bool>(), which would throw on a non-boolean. A value such
// as 1 or "true" therefore reads as false and leaves the rest of the record usable.
RedeemCapabilities readCapabilities(const json& value)
{
    object(value, "capabilities");
    auto flag = [&](const char* key) {
        const auto it = value.find(key);
        return it != value.end() && it->is_boolean() && it->get<bool>();
    };
    // Filled by position: the order must follow the members of RedeemCapabilities, and since all
    // are bool the compiler would not notice a swap.
    return {flag("srt"), flag("record"), flag("atem")};
}

RedeemTransportEndpoints readEndpoints(const json& value)
{
    object(value, "endpoints");
    RedeemTransportEndpoints e;
    e.srtUrl = requiredString(value, "srtUrl");
    e.streamId = optionalString(value, "streamId");
    e.recordUrl = optionalString(value, "recordUrl");
    e.controlUrl = optionalString(value, "controlUrl");
    e.cleanFeedUrl = optionalString(value, "cleanFeedUrl");
    e.maxDevices = optionalInt64(value, "maxDevices");
    e.devicesUsed = optionalInt64(value, "devicesUsed");
    return e;
}

// An unknown text throws instead of falling back to a default, so a new mode must be added to
// cameraSessionModeFromRawValue() before records carrying it can be read.
CameraSessionMode readMode(const json& o)
{
    const auto mode = cameraSessionModeFromRawValue(requiredString(o, "mode"));
    if (!mode) throw FieldError("unknown mode");
    return *mode;
}

CameraSessionRole readRole(const json& o)
{
    const auto role = cameraSessionRoleFromRawValue(requiredString(o, "role"));
    if (!role) throw FieldError("unknown role");
    return *role;
}

// QUrl serves only as a check; StrictMode rejects malformed text instead of repairing it. The
// original text is returned, so encoding the record again does not alter the link.
std::string readURL(const json& o, const char* key)
{
    std::string text = requiredString(o, key);
    const QUrl url(QString::fromStdString(text), QUrl::StrictMode);
    if (text.empty() || !url.isValid()) throw FieldError(std::string(key) + " is not a URL");
    return text;
}

CameraShareIdentity readIdentity(const json& value)
{
    object(value, "sharing");
    return {readMode(value), readRole(value), requiredString(value, "code"), readURL(value, "shareURL")};
}

RedeemedDeviceRecord readRecord(const json& value)
{
    object(value, "record");
    RedeemedDeviceRecord r;
    r.deviceToken = requiredString(value, "deviceToken");
    r.tenant = requiredString(value, "tenant");
    r.capabilities = readCapabilities(required(value, "capabilities"));
    r.endpoints = readEndpoints(required(value, "endpoints"));
    r.label = requiredString(value, "label");
    r.redeemedAt = asDouble(required(value, "redeemedAt"), "redeemedAt");
    r.code = optionalString(value, "code");
    // A record may lack a share, but a share that is there and malformed throws out of
    // readIdentity() and fails the whole record.
    if (const auto* sharing = present(value, "sharing")) r.sharing = readIdentity(*sharing);
    return r;
}

json writeRecord(const RedeemedDeviceRecord& r)
{
    json endpoints = {{"srtUrl", r.endpoints.srtUrl}};
    // Tests whether the optional holds a value, not the value itself: a maxDevices of 0 or an
    // empty string is still written. An empty optional leaves its key out instead of writing null.
    auto put = [](json& o, const char* key, const auto& value) {
        if (value) o[key] = *value;
    };
    put(endpoints, "streamId", r.endpoints.streamId);
    put(endpoints, "recordUrl", r.endpoints.recordUrl);
    put(endpoints, "controlUrl", r.endpoints.controlUrl);
    put(endpoints, "cleanFeedUrl", r.endpoints.cleanFeedUrl);
    put(endpoints, "maxDevices", r.endpoints.maxDevices);
    put(endpoints, "devicesUsed", r.endpoints.devicesUsed);
    // The endpoints are moved in here, so every optional endpoint must have been put before this
    // point. nlohmann turns a nested list of pairs that start with a string into an object, which
    // is how the capabilities get their form.
    json o = {
        {"deviceToken", r.deviceToken},
        {"tenant", r.tenant},
        {"capabilities", {{"srt", r.capabilities.srt}, {"record", r.capabilities.record}, {"atem", r.capabilities.atem}}},
        {"endpoints", std::move(endpoints)},
        {"label", r.label},
        {"redeemedAt", r.redeemedAt},
    };
    put(o, "code", r.code);
    if (r.sharing) {
        o["sharing"] = {{"mode", rawValue(r.sharing->mode)},
                        {"role", rawValue(r.sharing->role)},
                        {"code", r.sharing->code},
                        {"shareURL", r.sharing->shareURL}};
    }
    return o;
}

} // namespace

// dump() in its default mode throws on text that is not valid UTF-8, so the strings of a record
// must be UTF-8.
std::string encodeDeviceRecord(const RedeemedDeviceRecord& record) { return writeRecord(record).dump(); }

Result<RedeemedDeviceRecord> decodeDeviceRecord(std::string_view text)
{
    return decode<RedeemedDeviceRecord>(text, readRecord);
}

std::string encodeDeviceRecordList(const std::vector<RedeemedDeviceRecord>& records)
{
    // Starts as an explicit array because a default json value is null: an empty list must dump as
    // "[]", since decodeDeviceRecordList() rejects "null".
    json list = json::array();
    for (const auto& r : records) list.push_back(writeRecord(r));
    return list.dump();
}

// All or nothing: one bad item throws out of the loop, and the records read before it are dropped
// with it.
Result<std::vector<RedeemedDeviceRecord>> decodeDeviceRecordList(std::string_view text)
{
    return decode<std::vector<RedeemedDeviceRecord>>(text, [](const json& value) {
        if (!value.is_array()) throw FieldError("not a list");
        std::vector<RedeemedDeviceRecord> records;
        for (const auto& item : value) records.push_back(readRecord(item));
        return records;
    });
}

// The reply is laid out differently from the stored record: srtUrl, streamId and recordUrl sit in
// a nested "transport" object, the other addresses and the device counts at the top level. The
// value of ok is passed on unjudged, so a reply with ok false still decodes when its required
// fields are there.
Result<RedeemSuccessResponse> decodeRedeemSuccessResponse(std::string_view text)
{
    return decode<RedeemSuccessResponse>(text, [](const json& value) {
        object(value, "reply");
        RedeemSuccessResponse r;
        r.ok = requiredBool(value, "ok");
        r.deviceToken = requiredString(value, "deviceToken");
        r.tenant = requiredString(value, "tenant");
        r.capabilities = readCapabilities(required(value, "capabilities"));
        const json& transport = object(required(value, "transport"), "transport");
        r.transport.srtUrl = requiredString(transport, "srtUrl");
        r.transport.streamId = optionalString(transport, "streamId");
        r.transport.recordUrl = optionalString(transport, "recordUrl");
        r.controlUrl = optionalString(value, "controlUrl");
        r.cleanFeedUrl = optionalString(value, "cleanFeedUrl");
        r.maxDevices = optionalInt64(value, "maxDevices");
        r.devicesUsed = optionalInt64(value, "devicesUsed");
        return r;
    });
}

Result<RedeemTransportEndpoints> decodeTransportEndpoints(std::string_view text)
{
    return decode<RedeemTransportEndpoints>(text, readEndpoints);
}

Result<CameraShareIdentity> decodeCameraShareIdentity(std::string_view text)
{
    return decode<CameraShareIdentity>(text, readIdentity);
}

Result<RedeemCapabilities> decodeCapabilities(std::string_view text)
{
    return decode<RedeemCapabilities>(text, readCapabilities);
}

} // namespace velmora
