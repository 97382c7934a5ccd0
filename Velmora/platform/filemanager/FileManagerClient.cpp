/*
 * Builds file URIs from paths and sends them as one string array in a ShowItems call, on a bus
 * connection opened for that call and closed after it. A negative status marks failure throughout:
 * once one appears, the remaining building steps are skipped, so the first error is the one
 * reported. After the connection opens, each return goes through finish, which releases the error,
 * message and bus.
 */
#include "Velmora/platform/filemanager/FileManagerClient.h"

#include "Velmora/platform/dbus/BoundedBusCall.h"

#include <cerrno>
#include <cstdio>

namespace velmora {

// A relative path is resolved against the current directory, and "." and ".." are folded by text
// alone, without following symlinks.
std::string FileManagerClient::fileURI(const std::filesystem::path& path)
{
    std::string uri = "file://";
    for (const char ch : std::filesystem::absolute(path).lexically_normal().string()) {
        // Where char is signed, a byte such as 0xC3 would widen to a negative int and print as
        // FFFFFFC3; unsigned, "é" in UTF-8 becomes "%C3%A9".
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~' || c == '/') {
            uri.push_back(ch);
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", c);
            uri += escaped;
        }
    }
    return uri;
}

Result<void> FileManagerClient::showItems(const std::vector<std::filesystem::path>& files,
                                          std::chrono::milliseconds timeout, int cancel)
{
    auto fail = [](int code, const std::string& text) { return Error{"FileManager1", code, text}; };
    sd_bus* bus = nullptr;
    int status = sd_bus_open_user(&bus);
    if (status < 0) return fail(status, "no session bus");
    sd_bus_message* call = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    // Closed without a flush: a flush waits for a bus that never took the connection.
    auto finish = [&](Result<void> result) {
        sd_bus_error_free(&error);
        sd_bus_message_unref(call);
        sd_bus_close_unref(bus);
        return result;
    };
    status = sd_bus_message_new_method_call(bus, &call, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                            "org.freedesktop.FileManager1", "ShowItems");
    // An empty `files` still gives a valid message, with an empty array.
    if (status >= 0) status = sd_bus_message_open_container(call, 'a', "s");
    for (const auto& file : files) {
        if (status < 0) break;
        status = sd_bus_message_append_basic(call, 's', fileURI(file).c_str());
    }
    if (status >= 0) status = sd_bus_message_close_container(call);
    if (status >= 0) status = sd_bus_message_append(call, "s", "");
    if (status < 0) return finish(fail(status, "cannot build the call"));
    // Bounded as a whole, the bus's greeting included; a quit must not wait at all.
    status = boundedBusCall(bus, call, timeout, cancel, &error, nullptr);
    if (status == -ETIMEDOUT) return finish(fail(status, "the file manager did not answer"));
    if (status == -ECANCELED) return finish(fail(status, "cancelled"));
    // The text becomes a std::string before finish runs, because sd_bus_error_free releases the
    // strings that error points to.
    if (status < 0 && sd_bus_error_is_set(&error))
        return finish(fail(-EIO, error.message ? error.message : (error.name ? error.name : "the file manager refused")));
    if (status < 0) return finish(fail(status, "the session bus failed"));
    return finish({});
}

} // namespace velmora
