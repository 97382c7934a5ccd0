/*
 * Keeps one lazily built set of recording settings behind a single mutex and builds the URLs that
 * depend on them. Getters hand out copies taken under the lock, so a caller keeps the value it
 * read even if a setter runs later. Each setting is locked on its own: two reads in a row may
 * straddle a change. URL building works on its arguments alone and takes the lock just to fetch
 * the API base.
 */
#include "VelmoraRecording/RecordingCMAFConfig.h"

#include "VelmoraRecording/RecordingStorage.h"

#include <mutex>
#include <optional>

namespace velmora {
namespace {

struct Values {
    std::mutex mutex; // guards every field
    std::optional<std::string> apiBase;
    double segmentDuration = 2.0;
    std::int64_t audioBitrate = 128000;
    RecordingCMAFConfig::VideoSize videoSize;
    std::optional<std::filesystem::path> localCopyDirectory;
};

Values& values()
{
    // Built on the first call, which C++ makes thread-safe, so even another static's initializer
    // may use the settings.
    static Values v;
    return v;
}

std::string percentEncoded(std::string_view piece)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : piece) {
        // Bytes from 0x80 up can be negative as plain char, and the shift below would then index
        // outside the hex table.
        const auto c = static_cast<unsigned char>(ch);
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '_' || c == '~';
        if (plain) out.push_back(ch);
        else {
            out.push_back('%');
            // High half first: a space (0x20) becomes "%20", and a two-byte "é" (0xC3 0xA9)
            // becomes "%C3%A9".
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xF]);
        }
    }
    // "." and ".." as a whole segment would be taken as a step in the path.
    if (out == ".") return "%2E";
    if (out == "..") return "%2E%2E";
    return out;
}

} // namespace

std::string RecordingCMAFConfig::apiBase()
{
    std::lock_guard lock(values().mutex);
    return values().apiBase.value_or("https://studio.invalid/api");
}

void RecordingCMAFConfig::setAPIBase(std::string url)
{
    while (!url.empty() && url.back() == '/') url.pop_back();
    std::lock_guard lock(values().mutex);
    // An empty string still counts as set, so the placeholder no longer applies after it.
    values().apiBase = std::move(url);
}

double RecordingCMAFConfig::segmentDuration()
{
    std::lock_guard lock(values().mutex);
    return values().segmentDuration;
}

void RecordingCMAFConfig::setSegmentDuration(double seconds)
{
    std::lock_guard lock(values().mutex);
    values().segmentDuration = seconds;
}

std::int64_t RecordingCMAFConfig::audioBitrate()
{
    std::lock_guard lock(values().mutex);
    return values().audioBitrate;
}

void RecordingCMAFConfig::setAudioBitrate(std::int64_t bitsPerSecond)
{
    std::lock_guard lock(values().mutex);
    values().audioBitrate = bitsPerSecond;
}

RecordingCMAFConfig::VideoSize RecordingCMAFConfig::videoSize()
{
    std::lock_guard lock(values().mutex);
    return values().videoSize;
}

void RecordingCMAFConfig::setVideoSize(VideoSize size)
{
    std::lock_guard lock(values().mutex);
    values().videoSize = size;
}

std::filesystem::path RecordingCMAFConfig::localCopyDirectory()
{
    // The default is looked up on the first read and then kept. The lookup runs under this
    // non-recursive mutex, so it must not call back into these settings.
    std::lock_guard lock(values().mutex);
    // Beside the takes' own folders: one recordings folder for everything a take leaves.
    if (!values().localCopyDirectory) values().localCopyDirectory = RecordingStorage::root();
    return *values().localCopyDirectory;
}

void RecordingCMAFConfig::setLocalCopyDirectory(std::filesystem::path folder)
{
    std::lock_guard lock(values().mutex);
    values().localCopyDirectory = std::move(folder);
}

std::string RecordingCMAFConfig::appendPath(std::string_view base, std::initializer_list<std::string_view> pieces)
{
    std::string url(base);
    while (!url.empty() && url.back() == '/') url.pop_back();
    for (const auto piece : pieces) url += "/" + percentEncoded(piece);
    return url;
}

std::string RecordingCMAFConfig::downloadURL(std::string_view slug, std::string_view participantId)
{
    return appendPath(apiBase(), {"recording", slug, "cmaf", participantId, "download.mp4"});
}

} // namespace velmora
