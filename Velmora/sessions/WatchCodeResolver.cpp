/*
 * Turns a numeric code into a playable stream path by watching presence on one messaging channel.
 * start() ends the earlier watch, opens a client and channel, then takes members from two routes,
 * the event subscription and a one-time query. Both end in resolveWith(), where the first member
 * accepted by resolutionFor() wins; its leaving puts the watch back to waiting. generation_ ties
 * callbacks to the start() that made them, and stop() drops it before closing anything.
 */
#include "Velmora/sessions/WatchCodeResolver.h"

#include "Velmora/endpoints/AblyConfiguration.h"
#include "Velmora/platform/ably/Realtime.h"
#include "Velmora/sessions/SessionURLs.h"
#include "base/Log.h"
#include "base/MainQueue.h"

#include <QChar>
#include <QList>
#include <QString>
#include <QTextBoundaryFinder>

#include <chrono>

namespace velmora {
namespace {

using nlohmann::json;

// A missing key, a value that is not a string and a string of white space all give none, so
// callers test one case. "  Desk " gives "Desk".
std::optional<std::string> trimmedString(const json& data, const char* key)
{
    const auto it = data.find(key);
    if (it == data.end() || !it->is_string()) return std::nullopt;
    const QString text = QString::fromStdString(it->get<std::string>()).trimmed();
    if (text.isEmpty()) return std::nullopt;
    return text.toStdString();
}

// Whether the member counts as a streaming camera: "streaming" true (or non-zero), or no
// usable "streaming" and a room.
bool isStreamingCamera(const json& data)
{
    if (!data.is_object()) return false;
    const auto it = data.find("streaming");
    // An explicit false or 0 decides the matter even when a room is present; a string here is
    // neither type and falls through to the room.
    if (it != data.end() && it->is_boolean()) return it->get<bool>();
    if (it != data.end() && it->is_number()) return it->get<double>() != 0.0;
    return trimmedString(data, "room").has_value();
}

} // namespace

WatchCodeResolver::WatchCodeResolver(std::function<ably::ClientOptions(const std::string&)> makeOptions)
    : makeOptions_(std::move(makeOptions))
{
    // Calling an empty std::function throws, so start() relies on one being set here.
    if (!makeOptions_) {
        makeOptions_ = [](const std::string& clientId) {
            return AblyConfiguration::clientOptions(AblyConfiguration::builtInKey(), clientId);
        };
    }
}

WatchCodeResolver::~WatchCodeResolver()
{
    // stop() ends in setFlags(), which would otherwise call out to an owner that may be partly
    // destroyed.
    onChange = nullptr;
    stop();
}

bool WatchCodeResolver::isWatchCode(std::string_view text)
{
    const QString trimmed = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).trimmed();
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, trimmed);
    int count = 0;
    while (graphemes.toNextBoundary() != -1) ++count;
    if (count != 6) return false;
    const auto scalars = trimmed.toUcs4();
    if (scalars.size() != 6) return false; // a digit with a combining mark is not a digit
    // Besides decimal digits of any script, letter-like numbers such as a Roman numeral sign and
    // others such as ½ pass.
    for (const auto c : scalars)
        if (!QChar::isDigit(c) && QChar::category(c) != QChar::Number_Letter && QChar::category(c) != QChar::Number_Other)
            return false;
    return true;
}

std::optional<WatchCodeResolver::Resolution> WatchCodeResolver::resolutionFor(const std::string& code, const json& data)
{
    if (!isStreamingCamera(data)) return std::nullopt;
    const auto room = trimmedString(data, "room");
    // A member with "streaming" true but no room gets this far and is turned away here.
    if (!room) return std::nullopt;
    Resolution r{code, *room, {}, trimmedString(data, "deviceLabel"), trimmedString(data, "orientation")};
    // The path the camera says it publishes wins; older cameras do not say, and publish
    // under their room. Either goes into an SRT stream id as it is, so it must be a path.
    if (auto announced = trimmedString(data, "streamPath"); announced && isSafeStreamPath(*announced)) {
        r.playPath = *announced;
    } else if (isSafeStreamPath(*room)) {
        r.playPath = "kivo-camera/" + *room + "/live";
    } else {
        log::line("[Ably] watch code camera with an unusable room ignored");
        return std::nullopt;
    }
    return r;
}

void WatchCodeResolver::setFlags(bool waiting, bool connected)
{
    // Both flags are stored before onChange runs, so the callback reads the new pair; an unchanged
    // pair stays silent.
    if (waiting == isWaiting_ && connected == isConnected_) return;
    isWaiting_ = waiting;
    isConnected_ = connected;
    if (onChange) onChange();
}

void WatchCodeResolver::start(const std::string& text)
{
    const std::string trimmed = QString::fromStdString(text).trimmed().toStdString();
    // This check comes before stop(), so a bad text leaves the running watch untouched.
    if (!isWatchCode(trimmed)) return;
    stop();
    code_ = trimmed;
    hasResolved_ = false;
    resolvedMember_.clear();
    setFlags(true, isConnected_);

    const auto wallSeconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    clientId_ = "kivo-watchcode-" + AblyConfiguration::slug(AblyConfiguration::hostName()) + "-" + std::to_string(wallSeconds);
    client_ = std::make_unique<ably::Realtime>(makeOptions_(clientId_));
    // This object holds the only strong reference. Each callback below keeps a weak one and tests
    // it before touching any member, so a late delivery after stop() or a restart does nothing.
    generation_ = std::make_shared<int>(0);
    std::weak_ptr<int> current = generation_;
    client_->connection().on([this, current](const ably::Connection::StateChange& change) {
        if (current.expired()) return;
        setFlags(isWaiting_, change.current == ably::Connection::State::connected);
    });
    channel_ = client_->channel(std::string(AblyConfiguration::watchChannelPrefix) + code_);
    // Subscribing before the query leaves no gap in which a camera could enter unseen. If both
    // report the same camera, hasResolved_ drops the second.
    channel_->presence().subscribe([this, current](const ably::PresenceMessage& message) {
        if (current.expired()) return;
        handle(message);
    });
    channel_->presence().get([this, current](const std::vector<ably::PresenceMessage>& members, const std::optional<Error>& error) {
        if (current.expired() || error) return;
        for (const auto& member : members) {
            // resolveWith() returns nothing, so the test is made here first to know when to end
            // the loop.
            if (resolutionFor(code_, member.data)) {
                resolveWith(member);
                return;
            }
        }
    });
}

void WatchCodeResolver::handle(const ably::PresenceMessage& message)
{
    using A = ably::PresenceMessage::Action;
    switch (message.action) {
    case A::present:
    case A::enter:
    // A camera may enter idle and start streaming later, so updates count too. Once one is
    // resolved, further updates change nothing.
    case A::update:
        resolveWith(message);
        return;
    case A::absent:
    case A::leave:
        // Only the camera that was resolved going away makes it offline; other members
        // (viewers, other cameras) come and go.
        if (!hasResolved_ || message.memberKey() != resolvedMember_) return;
        hasResolved_ = false;
        resolvedMember_.clear();
        setFlags(true, isConnected_);
        if (onOffline) onOffline();
        return;
    }
}

void WatchCodeResolver::resolveWith(const ably::PresenceMessage& member)
{
    if (hasResolved_) return;
    const auto resolution = resolutionFor(code_, member.data);
    if (!resolution) return;
    // State is settled before the callbacks: onChange sees waiting false, then onResolved gets the
    // local result, which does not depend on members that a callback may clear.
    hasResolved_ = true;
    resolvedMember_ = member.memberKey();
    setFlags(false, isConnected_);
    if (onResolved) onResolved(*resolution);
}

void WatchCodeResolver::stop()
{
    // Expiring the token first silences callbacks that detaching or closing may set off.
    generation_.reset();
    if (channel_) {
        channel_->presence().unsubscribeAll();
        channel_->detach();
        channel_.reset();
    }
    if (client_) {
        client_->close();
        client_.reset();
    }
    hasResolved_ = false;
    resolvedMember_.clear();
    code_.clear();
    setFlags(false, false);
}

} // namespace velmora
