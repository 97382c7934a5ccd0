// libFuzzer target: the JSON readers of the session records (the stored device record and the
// list of shares still to close, both read back from the keyring, and the service's replies).
//
// Checked: no reader crashes or leaks on any text; a device record (or list) that decodes writes
// back to text that decodes to the same record, so what the keyring holds survives a restart.
#include "Velmora/sessions/SessionRecordCoding.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace velmora;
    const std::string_view json(reinterpret_cast<const char*>(data), size);

    if (auto record = decodeDeviceRecord(json); record.ok()) {
        auto back = decodeDeviceRecord(encodeDeviceRecord(record.value()));
        if (!back.ok() || !(back.value() == record.value())) std::abort();
    }
    if (auto list = decodeDeviceRecordList(json); list.ok()) {
        auto back = decodeDeviceRecordList(encodeDeviceRecordList(list.value()));
        if (!back.ok() || back.value() != list.value()) std::abort();
    }
    (void)decodeRedeemSuccessResponse(json);
    (void)decodeTransportEndpoints(json);
    (void)decodeCameraShareIdentity(json);
    (void)decodeCapabilities(json);
    return 0;
}
