// How the app reaches the realtime messaging service and the media servers: keys, channel
// names, name slugs, retry timeouts, the live media and playback hosts, the six-digit code
// check and the verbose-log switch.
//
// Never instantiated; every member is static and may be called from any thread. The built-in
// messaging key and the two hosts are settings (environment first, then the user's settings);
// the repository holds no key. The media server's port is a setting too.
#pragma once

#include "Velmora/platform/ably/ClientOptions.h"
#include "base/Clock.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

class AblyConfiguration {
public:
    AblyConfiguration() = delete;

    /// The messaging key of the camera session, the viewer's chat and the watch-code resolver
    /// ("appId.keyId:secret"): $VELMORA_ABLY_KEY, else the setting "velmora.ablyKey", else
    /// empty. Read once per process.
    static const std::string& builtInKey();
    /// The messaging key of the transport presence: $ABLY_PROD_API_KEY, else the setting
    /// "ABLY_PROD_API_KEY"; empty when absent, not a string, or the placeholder
    /// "YOUR_ABLY_PROD_KEY_HERE". Read once per process, never trimmed.
    static const std::string& apiKey();

    static constexpr const char* sessionChannelPrefix = "velmora:session:";
    static constexpr const char* cameraChannelPrefix = "kivo:camera:";
    static constexpr const char* studioChannelPrefix = "kivo:studio:";
    static constexpr const char* watchChannelPrefix = "kivo:watch:";
    static constexpr const char* transportChannelPrefix = "kivo-transport/";
    static constexpr const char* platform = "macos";
    /// The media server's port when none is set.
    static constexpr int defaultIngestPort = 8890;
    static constexpr std::int64_t defaultLatencyMicros = 200000;
    static constexpr double disconnectedRetryTimeout = 5.0;
    static constexpr double suspendedRetryTimeout = 15.0;

    /// The live media server (SRT ingest and read): $VELMORA_INGEST_HOST, else the setting
    /// "velmora.ingestHost", else the default host. Read once per process.
    static const std::string& ingestHost();
    /// The live media server's SRT port: $VELMORA_INGEST_PORT, else the setting
    /// "velmora.ingestPort" (a number or a string of digits), else 8890. A value that is not a
    /// port (1-65535) is refused with a log line and the next source is read. Read once per
    /// process.
    static int ingestPort();
    /// The port a value of the setting names: whole decimal digits (surrounding spaces
    /// allowed) or a whole number, 1-65535; none otherwise.
    static std::optional<int> parsePort(const std::string& text);
    /// The playback (WHEP) server: $VELMORA_PLAYBACK_HOST, else the setting
    /// "velmora.playbackHost", else the default host. Read once per process.
    static const std::string& playbackHost();

    /// The stored channel name ("velmora_channel_name"), or hostSlug() when none or empty.
    static std::string channelName();
    static void setChannelName(const std::string& name);

    /// The machine's display name (systemd-hostnamed's pretty host name), else its network
    /// host name (gethostname). hostnamed is asked on a thread of its own and its answer kept:
    /// one older than 30 s is still answered while a new ask runs. Only a call before the first
    /// answer waits for it (bounded); the app asks at start (prefetchHostName()).
    static std::string hostName();
    /// Starts asking hostnamed in the background, unless an answer is known.
    static void prefetchHostName();
    /// Waits for the asks of hostnamed still running (each bounded by its timeout) and joins
    /// their threads; the app calls it as it ends, before its statics go.
    static void endHostNameAsks();
    static std::string hostSlug();
    /// A channel-safe slug of a human name: characters outside [A-Za-z0-9._~-] become "-",
    /// runs of "-" collapse, "-" is trimmed, the result is lower case; "source" when empty.
    static std::string slug(std::string_view name);

    static std::string sessionChannel(const std::string& code);
    /// The code of a session channel name; none when `channel` is not one.
    static std::optional<std::string> code(const std::string& sessionChannelName);
    /// A new random UUID, upper case.
    static std::string randomIdentifier();
    /// "kivo-camera-" + hostSlug() + "-" + whole seconds since 1970.
    static std::string cameraClientId(Clock::WallTime now);

    /// name-slug/host-slug/child-slug, or name-slug/host-slug/ when the child is empty; an
    /// empty name takes the channel name.
    static std::string streamPath(const std::string& name, const std::string& child);
    static std::string srtPublishURL(const std::string& name, const std::string& child,
                                     std::optional<std::int64_t> latencyMicros = std::nullopt);

    /// Exactly six ASCII digits once spaces and tabs are trimmed from both ends.
    static bool isValidWatchCode(std::string_view text);
    /// The verbose-log switch (see velmora::log::verboseEnabled()); read afresh at every call.
    static bool verboseLogsEnabled();

    /// Options of a messaging client of this app: the key, the client id and the two retry
    /// timeouts; the service's endpoint, or $VELMORA_ABLY_ENDPOINT ("ws://127.0.0.1:PORT" or
    /// "wss://host[:port]") for a stand-in service.
    static ably::ClientOptions clientOptions(const std::string& key, const std::string& clientId);

    /// Tests only: replaces the machine's name (none restores it) and forgets hostnamed's last
    /// answer (kept for 30 s otherwise).
    static void setHostNameForTesting(std::optional<std::string> name);
    /// Tests only: the clock the answer's age is read on (none: the system's).
    static void setHostNameClockForTesting(const Clock* clock);
};

} // namespace velmora
