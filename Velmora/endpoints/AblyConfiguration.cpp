#include "Velmora/endpoints/AblyConfiguration.h"

#include "Velmora/platform/hostname/PrettyHostName.h"

#include "base/Log.h"
#include "base/UserDefaults.h"

#include <nlohmann/json.hpp>

#include <QString>
#include <QUrl>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <list>
#include <mutex>
#include <random>
#include <thread>

#include <pthread.h>
#include <unistd.h>

namespace velmora {
namespace {

constexpr const char* defaultIngestHost = "live.velmora.io";
constexpr const char* defaultPlaybackHost = "watch.velmora.io";
constexpr const char* placeholderKey = "YOUR_ABLY_PROD_KEY_HERE";

// The environment variable when set, else the stored string setting.
std::optional<std::string> setting(const char* environment, const char* key)
{
    if (const char* value = std::getenv(environment)) return std::string(value);
    return UserDefaults::standard().stringForKey(key);
}

// The host name's state, shared with the thread that asks hostnamed; never destroyed, so that
// an ask still running at exit finds it.
struct HostNameState {
    std::mutex mutex;
    std::condition_variable answered;
    std::optional<std::string> override; // tests
    // hostnamed's last answer (an absent name included) and when it was asked: the name is
    // read on every state publish on the main thread, which must never wait on D-Bus.
    struct Answer {
        std::optional<std::string> prettyName;
        Clock::TimePoint askedAt;
    };
    std::optional<Answer> answer;
    bool asking = false;
    std::uint64_t generation = 0; // a forgotten answer's ask is dropped when it comes
    const Clock* clock = &Clock::system();
    // The threads that ask, each joined once it has told its end (at the next ask) or by
    // endHostNameAsks() at the app's end: none runs while the process's statics go.
    struct Asker {
        std::thread thread;
        bool done = false;
    };
    std::list<Asker> askers;
};
constexpr auto hostnamedAnswerLifetime = std::chrono::seconds(30);

HostNameState& hostNameState()
{
    static auto* state = new HostNameState();
    return *state;
}

// Asks hostnamed on a thread of its own unless an ask is running. The state's lock is held.
void askHostnamed(HostNameState& state)
{
    if (state.asking) return;
    state.asking = true;
    const auto generation = state.generation;
    const auto askedAt = state.clock->now();
    // An asker that told its end holds no lock any more: joining it here waits for nothing.
    for (auto it = state.askers.begin(); it != state.askers.end();) {
        if (!it->done) {
            ++it;
            continue;
        }
        it->thread.join();
        it = state.askers.erase(it);
    }
    auto& asker = state.askers.emplace_back();
    asker.thread = std::thread([&state, &asker, generation, askedAt] {
        pthread_setname_np(pthread_self(), "hostname.ask");
        auto pretty = PrettyHostName::fromHostnamed();
        std::lock_guard lock(state.mutex);
        asker.done = true;
        if (state.generation != generation) return;
        state.asking = false;
        state.answer = HostNameState::Answer{std::move(pretty), askedAt};
        state.answered.notify_all();
    });
}

bool isSlugCharacter(std::uint32_t c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '~' || c == '-';
}

// The next Unicode scalar of UTF-8 text; an invalid byte counts as one scalar of its own.
std::uint32_t nextScalar(std::string_view text, std::size_t& i)
{
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char b = byte(i);
    int length = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || i + length > text.size()) {
        ++i;
        return 0xFFFD;
    }
    std::uint32_t c = length == 1 ? b : b & (0xFF >> (length + 1));
    for (int k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        c = (c << 6) | (byte(i + k) & 0x3F);
    }
    i += length;
    return c;
}

} // namespace

const std::string& AblyConfiguration::builtInKey()
{
    static const std::string key = setting("VELMORA_ABLY_KEY", "velmora.ablyKey").value_or("");
    return key;
}

const std::string& AblyConfiguration::apiKey()
{
    static const std::string key = [] {
        std::optional<std::string> value;
        if (const char* env = std::getenv("ABLY_PROD_API_KEY")) value = std::string(env);
        else value = UserDefaults::standard().stringForKey("ABLY_PROD_API_KEY"); // none when not a string
        if (!value || *value == placeholderKey) return std::string();
        return *value;
    }();
    return key;
}

const std::string& AblyConfiguration::ingestHost()
{
    static const std::string host = setting("VELMORA_INGEST_HOST", "velmora.ingestHost").value_or(defaultIngestHost);
    return host;
}

std::optional<int> AblyConfiguration::parsePort(const std::string& text)
{
    std::size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) return std::nullopt;
    const std::size_t end = text.find_last_not_of(" \t") + 1;
    if (end - begin > 5) return std::nullopt;
    int port = 0;
    for (std::size_t i = begin; i < end; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        port = port * 10 + (text[i] - '0');
    }
    if (port < 1 || port > 65535) return std::nullopt;
    return port;
}

int AblyConfiguration::ingestPort()
{
    static const int port = [] {
        if (const char* value = std::getenv("VELMORA_INGEST_PORT")) {
            if (auto parsed = parsePort(value)) return *parsed;
            log::line("[Ably] ignoring VELMORA_INGEST_PORT \"" + std::string(value).substr(0, 32) +
                      "\": not a port (1-65535)");
        }
        if (auto stored = UserDefaults::standard().object("velmora.ingestPort")) {
            std::optional<int> parsed;
            if (stored->is_number_integer()) {
                const auto n = stored->get<std::int64_t>();
                if (n >= 1 && n <= 65535) parsed = static_cast<int>(n);
            } else if (stored->is_string()) {
                parsed = parsePort(stored->get<std::string>());
            }
            if (parsed) return *parsed;
            log::line("[Ably] ignoring the setting velmora.ingestPort " + stored->dump().substr(0, 32) +
                      ": not a port (1-65535)");
        }
        return defaultIngestPort;
    }();
    return port;
}

const std::string& AblyConfiguration::playbackHost()
{
    static const std::string host =
        setting("VELMORA_PLAYBACK_HOST", "velmora.playbackHost").value_or(defaultPlaybackHost);
    return host;
}

std::string AblyConfiguration::channelName()
{
    auto stored = UserDefaults::standard().stringForKey("velmora_channel_name");
    if (stored && !stored->empty()) return *stored;
    return hostSlug();
}

void AblyConfiguration::setChannelName(const std::string& name) { UserDefaults::standard().set("velmora_channel_name", name); }

std::string AblyConfiguration::hostName()
{
    auto& state = hostNameState();
    std::optional<std::string> pretty;
    {
        std::unique_lock lock(state.mutex);
        if (state.override) return *state.override;
        if (!state.answer) {
            // Only before hostnamed's first answer (asked at start, prefetchHostName()) does a
            // caller wait for it, bounded by the ask's own timeout.
            askHostnamed(state);
            state.answered.wait_for(lock, std::chrono::seconds(2), [&] { return state.answer.has_value(); });
        } else if (state.clock->now() - state.answer->askedAt >= hostnamedAnswerLifetime) {
            // A name older than its lifetime is still the answer until the new one comes.
            askHostnamed(state);
        }
        if (state.answer) pretty = state.answer->prettyName;
    }
    // The name the user gave the machine where hostnamed answers, else the kernel's.
    if (pretty) return *pretty;
    std::array<char, 256> buffer{};
    if (::gethostname(buffer.data(), buffer.size() - 1) != 0) return {};
    return buffer.data();
}

void AblyConfiguration::prefetchHostName()
{
    auto& state = hostNameState();
    std::lock_guard lock(state.mutex);
    if (!state.answer) askHostnamed(state);
}

void AblyConfiguration::endHostNameAsks()
{
    auto& state = hostNameState();
    std::list<HostNameState::Asker> askers;
    {
        std::lock_guard lock(state.mutex);
        askers.swap(state.askers);
    }
    // Each ask is bounded by its own timeout; the threads take the state's lock to answer, so
    // they are joined outside it.
    for (auto& asker : askers) asker.thread.join();
}

void AblyConfiguration::setHostNameForTesting(std::optional<std::string> name)
{
    auto& state = hostNameState();
    std::lock_guard lock(state.mutex);
    state.override = std::move(name);
    state.answer.reset(); // the next read asks hostnamed afresh
    state.asking = false;
    ++state.generation;
}

void AblyConfiguration::setHostNameClockForTesting(const Clock* clock)
{
    auto& state = hostNameState();
    std::lock_guard lock(state.mutex);
    state.clock = clock ? clock : &Clock::system();
}

std::string AblyConfiguration::hostSlug() { return slug(hostName()); }

std::string AblyConfiguration::slug(std::string_view name)
{
    std::string mapped;
    for (std::size_t i = 0; i < name.size();) {
        const std::uint32_t c = nextScalar(name, i);
        mapped += isSlugCharacter(c) ? static_cast<char>(c) : '-';
    }
    std::string result;
    for (char c : mapped) {
        if (c == '-' && (result.empty() || result.back() == '-')) continue; // trims the front, collapses runs
        result += c;
    }
    if (!result.empty() && result.back() == '-') result.pop_back();
    if (result.empty()) return "source";
    for (char& c : result) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return result;
}

std::string AblyConfiguration::sessionChannel(const std::string& code) { return sessionChannelPrefix + code; }

std::optional<std::string> AblyConfiguration::code(const std::string& sessionChannelName)
{
    const std::string_view prefix = sessionChannelPrefix;
    if (sessionChannelName.rfind(prefix, 0) != 0) return std::nullopt;
    return sessionChannelName.substr(prefix.size());
}

std::string AblyConfiguration::randomIdentifier()
{
    thread_local std::mt19937_64 generator{[] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(), device()};
        return std::mt19937_64(seed);
    }()};
    std::array<unsigned char, 16> bytes{};
    for (std::size_t i = 0; i < bytes.size(); i += 8) {
        const std::uint64_t r = generator();
        for (std::size_t k = 0; k < 8; ++k) bytes[i + k] = static_cast<unsigned char>(r >> (8 * k));
    }
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40); // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80); // RFC 4122 variant
    std::string text;
    char hex[3];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        std::snprintf(hex, sizeof hex, "%02X", bytes[i]);
        text += hex;
    }
    return text;
}

std::string AblyConfiguration::cameraClientId(Clock::WallTime now)
{
    const auto secondsSince1970 = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    return "kivo-camera-" + hostSlug() + "-" + std::to_string(secondsSince1970);
}

std::string AblyConfiguration::streamPath(const std::string& name, const std::string& child)
{
    const std::string base = slug(name.empty() ? channelName() : name);
    const std::string path = base + "/" + hostSlug() + "/";
    return child.empty() ? path : path + slug(child);
}

std::string AblyConfiguration::srtPublishURL(const std::string& name, const std::string& child,
                                             std::optional<std::int64_t> latencyMicros)
{
    return "srt://" + ingestHost() + ":" + std::to_string(ingestPort()) + "?streamid=publish:" + streamPath(name, child) +
           "&latency=" + std::to_string(latencyMicros.value_or(defaultLatencyMicros));
}

bool AblyConfiguration::isValidWatchCode(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    if (text.size() != 6) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false; // codes are "%06d": other scripts' numerals are not codes
    return true;
}

bool AblyConfiguration::verboseLogsEnabled() { return log::verboseEnabled(); }

ably::ClientOptions AblyConfiguration::clientOptions(const std::string& key, const std::string& clientId)
{
    ably::ClientOptions options;
    options.key = key;
    options.clientId = clientId;
    options.disconnectedRetryTimeout = disconnectedRetryTimeout;
    options.suspendedRetryTimeout = suspendedRetryTimeout;
    if (const char* endpoint = std::getenv("VELMORA_ABLY_ENDPOINT"); endpoint && *endpoint) {
        const QUrl url(QString::fromUtf8(endpoint));
        if (url.isValid() && (url.scheme() == "ws" || url.scheme() == "wss") && !url.host().isEmpty()) {
            options.endpoint.tls = url.scheme() == "wss";
            options.endpoint.host = url.host().toStdString();
            options.endpoint.port = url.port(options.endpoint.tls ? 443 : 80);
        } else {
            log::line("[Ably] ignoring VELMORA_ABLY_ENDPOINT: not a ws:// or wss:// address");
        }
    }
    return options;
}

} // namespace velmora
