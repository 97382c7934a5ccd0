// libFuzzer target: the settings file, which any program of the user (or the user, by hand)
// may have written. The input is the file's content.
//
// Every typed read of every key must answer without fault; a write must keep the other keys
// as they were and read back what it stored.
#include "base/UserDefaults.h"
#include "tests/fuzz/FuzzLogs.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// A private folder for the file, made for one input and removed after it (libFuzzer may end
// without running exit handlers); in memory where the machine has /dev/shm, since every write
// syncs the file.
class Folder {
public:
    Folder()
    {
        std::error_code ec;
        const auto parent = std::filesystem::is_directory("/dev/shm", ec) ? std::filesystem::path("/dev/shm")
                                                                          : std::filesystem::temp_directory_path();
        std::string pattern = (parent / "velmora-fuzz-defaults-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        path_ = pattern;
    }
    ~Folder()
    {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// nlohmann::json compares NaN unequal and cannot write infinity; compare as the file holds it.
std::string text(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    velmora::fuzz::silenceLogs();
    const Folder folder;
    const auto file = folder.path() / "defaults.json";
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    const auto parsed = nlohmann::json::parse(data, data + size, nullptr, false);
    std::vector<std::string> keys = {"velmora_channel_name", ""};
    if (parsed.is_object())
        for (auto it = parsed.begin(); it != parsed.end() && keys.size() < 10; ++it) keys.push_back(it.key());

    velmora::UserDefaults defaults(file);
    for (const auto& key : keys) {
        (void)defaults.object(key);
        (void)defaults.boolForKey(key);
        (void)defaults.stringForKey(key);
        (void)defaults.integerForKey(key);
        (void)defaults.doubleForKey(key);
    }
    if (!parsed.is_object() || parsed.empty()) return 0;

    // Store the first entry's value under a new key; the file's entries stay as they were.
    const auto first = parsed.begin();
    const std::string key = first.key() + "#copy";
    if (!defaults.set(key, first.value())) std::abort();
    velmora::UserDefaults reader(file);
    const auto stored = reader.object(key);
    if (!stored || text(*stored) != text(first.value())) std::abort();
    for (auto it = parsed.begin(); it != parsed.end(); ++it) {
        if (it.key() == key) continue;
        const auto kept = reader.object(it.key());
        if (!kept || text(*kept) != text(it.value())) std::abort();
    }
    return 0;
}
