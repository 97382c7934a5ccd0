/*
 * Talks to the camera-share web API: it creates a share, looks one up by its code, and ends one.
 * Create and resolve go through post(), which turns transport errors and HTTP replies into share
 * errors, and then decode and check the body. Ending a share takes its own path, an EndCall object
 * that retries with growing waits and can be cancelled at any point. Results come back through
 * callbacks, and the replies are handled without needing the client object that sent the request.
 */
#include "Velmora/sessions/CameraShareClient.h"

#include "Velmora/endpoints/AblyConfiguration.h"
#include "Velmora/endpoints/QtWebSession.h"
#include "Velmora/endpoints/WebServiceConfiguration.h"
#include "Velmora/sessions/DeviceIdentity.h"
#include "Velmora/sessions/JsonFields.h"
#include "Velmora/sessions/SessionRecordCoding.h"
#include "Velmora/sessions/SessionURLs.h"
#include "base/Format.h"
#include "base/Log.h"
#include "base/MainQueue.h"
#include "base/Timer.h"
#include "base/UserDefaults.h"

namespace velmora {

using nlohmann::json;
using namespace sessions_json;

namespace {

constexpr auto requestTimeout = std::chrono::seconds(60);

WebRequest jsonPost(const std::string& url, const std::string& body)
{
    return WebRequest{"POST", url, {{"Content-Type", "application/json"}}, body, requestTimeout};
}

// The service's error code of an error reply; none when the body is not the API's JSON error
// object.
std::optional<std::string> failureCode(const std::string& body)
{
    // Parsing with exceptions off gives a discarded value for bad JSON, which is not an object and
    // so falls out at the next check.
    const auto parsed = json::parse(body, nullptr, false);
    if (!parsed.is_object()) return std::nullopt;
    const auto it = parsed.find("error");
    if (it == parsed.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// True when the body is the API's own error object ({"error": "<code>"}), which tells the
// service's answer from a proxy's or another host's page.
bool isAPIErrorBody(const std::string& body) { return failureCode(body).has_value(); }

ShareCallError redeem(RedeemError e) { return ShareCallError::of(std::move(e)); }
ShareCallError malformed() { return redeem(RedeemError::of(RedeemError::Kind::malformedResponse)); }

// The sharing half of a create reply; the device half is decoded from the same body separately.
struct SourceGrant {
    CameraSessionMode mode;
    CameraSessionRole role;
    std::string code;
    std::string shareURL;
};

Result<SourceGrant> decodeGrant(const std::string& body)
{
    return decode<SourceGrant>(body, [](const json& o) {
        object(o, "grant");
        const auto mode = cameraSessionModeFromRawValue(requiredString(o, "mode"));
        const auto role = cameraSessionRoleFromRawValue(requiredString(o, "role"));
        // A mode or role this build does not know rejects the whole grant instead of falling back
        // to a default.
        if (!mode || !role) throw FieldError("unknown mode or role");
        std::string url = requiredString(o, "shareURL");
        if (url.empty()) throw FieldError("shareURL is not a URL");
        return SourceGrant{*mode, *role, requiredString(o, "code"), std::move(url)};
    });
}

Result<CameraShareClient::Resolution> decodeResolution(const std::string& body)
{
    return decode<CameraShareClient::Resolution>(body, [](const json& o) {
        object(o, "resolution");
        const auto mode = cameraSessionModeFromRawValue(requiredString(o, "mode"));
        const auto role = cameraSessionRoleFromRawValue(requiredString(o, "role"));
        if (!mode || !role) throw FieldError("unknown mode or role");
        // The code, stream path and chat room may be missing, but `ok`, mode and role are
        // required.
        return CameraShareClient::Resolution{requiredBool(o, "ok"), *mode, *role, optionalString(o, "code"),
                                             optionalString(o, "streamPath"), optionalString(o, "chatRoom")};
    });
}

// The service's confirmation of an end call; classify() compares its state and code before it
// counts as success.
struct Ended {
    bool ok;
    std::string state;
    std::string code;
};

Result<Ended> decodeEnded(const std::string& body)
{
    return decode<Ended>(body, [](const json& o) {
        object(o, "end reply");
        return Ended{requiredBool(o, "ok"), requiredString(o, "state"), requiredString(o, "code")};
    });
}

// One end call: its attempts, waits and cancellation, kept alive by its own callbacks.
struct EndCall : std::enable_shared_from_this<EndCall> {
    WebSession* session;
    Clock* clock;
    std::string url;
    std::string body;
    std::string code;
    std::function<void(std::optional<ShareCallError>)> done;
    std::shared_ptr<ShareCancellation> cancellation;
    // Set only while a request is under way; during a pause between attempts `wait` is set
    // instead.
    std::shared_ptr<WebTask> task;
    std::unique_ptr<Timer> wait;
    // Latched by the first outcome. A cancel, a reply and a timer can each arrive after another
    // has settled the call, and they look here first.
    bool finished = false;

    // Reports the outcome once and lets go of everything. Replacing the cancel hook with an empty
    // one matters because that hook holds this object, which in turn holds the cancellation; left
    // in place, the two would keep each other alive.
    void finish(std::optional<ShareCallError> error)
    {
        if (finished) return;
        finished = true;
        wait.reset();
        task.reset();
        if (cancellation) cancellation->onCancel({});
        // Moved out first, so the call no longer holds what the callback captured once it has run.
        auto callback = std::move(done);
        callback(std::move(error));
    }

    bool cancelled() const { return cancellation && cancellation->isCancelled(); }

    // Each stage installs its own hook over the last: during a request it also cancels the task,
    // during a wait it only finishes.
    void hookCancellation(std::function<void()> onCancel)
    {
        if (cancellation) cancellation->onCancel(std::move(onCancel));
    }

    void attempt(int number)
    {
        if (cancelled()) return finish(ShareCallError::cancelled());
        auto self = shared_from_this();
        // Cancelling the task may also bring a cancelled result to the reply handler. Whichever
        // comes first settles the call, and the caller hears of the cancel once.
        hookCancellation([self] {
            if (self->task) self->task->cancel();
            self->finish(ShareCallError::cancelled());
        });
        task = session->send(jsonPost(url, body), [self, number](WebResult result) {
            if (self->finished) return;
            self->task.reset();
            self->classify(number, std::move(result));
        });
    }

    // Sorts one reply into done, failed or worth another attempt. A transport error is judged by
    // its kind; an HTTP reply by its status, and for success or "already closed" by its body too.
    void classify(int number, WebResult result)
    {
        if (auto* error = std::get_if<WebTransportError>(&result)) {
            const auto failure = ShareCallError::transportError(*error);
            if (error->kind == WebTransportError::Kind::cancelled) return finish(ShareCallError::cancelled());
            if (!CameraShareClient::isRetryable(failure)) return finish(failure);
            return retry(number, failure);
        }
        const auto& reply = std::get<WebResponse>(result);
        const auto serverCode = failureCode(reply.body);
        if (reply.status >= 200 && reply.status <= 299) {
            auto ended = decodeEnded(reply.body);
            if (!ended.ok()) return finish(ShareCallError::decoding(ended.error().message));
            // A 2xx status is not enough: the body must say that this very share has ended, or a
            // reply about another code would pass as success.
            if (!ended->ok || ended->state != "ended" || ended->code != code) return finish(malformed());
            return finish(std::nullopt);
        }
        // Ending a share that is already gone counts as success, but only on the API's word. A 404
        // with {"error": "..."} finishes without an error, while a 404 with an HTML page goes on
        // to be reported as a failure.
        if ((reply.status == 404 || reply.status == 410) && isAPIErrorBody(reply.body)) {
            log::system(strprintf("[ShareEnd] already closed (%d %s)", reply.status, serverCode.value_or("-").c_str()));
            return finish(std::nullopt);
        }
        const auto failure = redeem(RedeemError::server(reply.status, serverCode));
        // Conflicts, rate limits and server errors may pass with time, so 503 is tried again while
        // 400 ends the call at once.
        if (reply.status == 409 || reply.status == 429 || (reply.status >= 500 && reply.status <= 599))
            return retry(number, failure);
        finish(failure);
    }

    // Waits before the next step, one endRetryStep after attempt 1, two after attempt 2 and so on.
    // Once endAttempts is reached, the last failure is what the caller gets.
    void retry(int number, const ShareCallError& failure)
    {
        if (cancelled()) return finish(ShareCallError::cancelled());
        log::system(strprintf("[ShareEnd] attempt %d failed: %s", number, failure.description().c_str()));
        auto self = shared_from_this();
        // Replaces the hook of the finished request; a cancel now drops the timer through finish()
        // without waiting for it to fire.
        hookCancellation([self] { self->finish(ShareCallError::cancelled()); });
        wait = std::make_unique<Timer>(
            *clock, [](std::function<void()> work) { MainQueue::post(std::move(work)); },
            seconds(CameraShareClient::endRetryStep * number), false, [self, number, failure] {
                if (self->finished) return;
                if (number >= CameraShareClient::endAttempts) return self->finish(failure);
                self->attempt(number + 1);
            });
    }
};

} // namespace

// Keeps plain pointers to the session, defaults and clock, so these must outlive the client, its
// copies and any call still running.
CameraShareClient::CameraShareClient(WebSession& session, std::string panelBase, UserDefaults& defaults, Clock& clock)
    : session_(&session), panelBase_(std::move(panelBase)), defaults_(&defaults), clock_(&clock)
{
}

CameraShareClient CameraShareClient::standard()
{
    return CameraShareClient(QtWebSession::shared(), WebServiceConfiguration::panelBase(), UserDefaults::standard());
}

// Tells whether the same request may work later. Transport kinds that mean the network or host
// could not be reached qualify, as do rate limits and server statuses 409, 429 and 500 to 599. A
// cancelled call or an undecodable reply does not.
bool CameraShareClient::isRetryable(const ShareCallError& error)
{
    using K = WebTransportError::Kind;
    if (error.kind == ShareCallError::Kind::transport) {
        switch (error.transport.kind) {
        case K::timedOut:
        case K::connectionLost:
        case K::cannotConnectToHost:
        case K::cannotFindHost:
        case K::notConnectedToInternet: return true;
        default: return false;
        }
    }
    if (error.kind != ShareCallError::Kind::redeem) return false;
    if (error.redeem->kind() == RedeemError::Kind::rateLimited) return true;
    // Only the server kind is judged by its status, so this check comes before the status is read.
    if (error.redeem->kind() != RedeemError::Kind::server) return false;
    const auto status = error.redeem->status();
    return status == 409 || status == 429 || (status >= 500 && status <= 599);
}

// Sends one operation and gives back the raw body of a 2xx reply. For the rest the order of the
// checks matters: named error codes come first, then the statuses that mean something special for
// one operation, and last the general mapping.
void CameraShareClient::post(const std::string& operation, const std::string& body,
                             std::function<void(ShareResult<std::string>)> done) const
{
    session_->send(jsonPost(panelBase_ + "/api/camera-share/" + operation, body),
                   [operation, done = std::move(done)](WebResult result) {
                       if (auto* error = std::get_if<WebTransportError>(&result))
                           return done(error->kind == WebTransportError::Kind::cancelled
                                           ? ShareCallError::cancelled()
                                           : ShareCallError::transportError(*error));
                       auto& reply = std::get<WebResponse>(result);
                       // A status of 0 is no HTTP answer at all, so the body is not looked at.
                       if (reply.status == 0) return done(malformed());
                       if (reply.status >= 200 && reply.status <= 299) return done(std::move(reply.body));
                       const auto code = failureCode(reply.body);
                       const int status = reply.status;
                       // Needs both the status and the code; a 410 with another code carries on to
                       // the checks below.
                       if (status == 410 && code == "session_ended")
                           return done(redeem(RedeemError::of(RedeemError::Kind::sessionEnded)));
                       if (code == "camera_full") return done(redeem(RedeemError::of(RedeemError::Kind::cameraFull)));
                       if (code == "request_pending")
                           return done(redeem(RedeemError::network(
                               "Your camera share is being prepared. Please try again in 30 seconds.")));
                       // Separates a wrong code from an endpoint that is not there: 404 with
                       // "unknown_code" is about the share and goes to the general mapping, while
                       // 404 with any other body, or 401, means the lookup is unavailable.
                       if (operation == "resolve" && (status == 401 || (status == 404 && code != "unknown_code")))
                           return done(ShareCallError::endpointUnavailable());
                       if (operation == "create" && (status == 401 || status == 404))
                           return done(redeem(
                               RedeemError::network("Camera sharing is currently unavailable. Please try again later.")));
                       done(redeem(RedeemError::fromReply(status, code, std::nullopt)));
                   });
}

void CameraShareClient::createShare(const std::string& requestID,
                                    std::function<void(ShareResult<RedeemedDeviceRecord>)> done) const
{
    // The install id may have to wait for the settings file's lock (another program writing
    // it): it comes from the store's queue, and the request goes out once it is here.
    deviceInstallID(*defaults_, [client = *this, requestID, done = std::move(done)](std::string installID) mutable {
        client.sendCreate(requestID, installID, std::move(done));
    });
}

void CameraShareClient::sendCreate(const std::string& requestID, const std::string& installID,
                                   std::function<void(ShareResult<RedeemedDeviceRecord>)> done) const
{
    const std::string label = deviceHostLabel();
    const json device = {{"deviceId", installID},
                         {"label", label},
                         {"platform", AblyConfiguration::platform},
                         {"appVersion", appShortVersion()}};
    const std::string body = json{{"requestID", requestID}, {"device", device}}.dump();
    // Copied along with the clock pointer, so the reply can be handled without this client.
    const std::string base = panelBase_;
    Clock* clock = clock_;
    post("create", body, [label, base, clock, done = std::move(done)](ShareResult<std::string> result) {
        if (auto* error = std::get_if<ShareCallError>(&result)) return done(*error);
        const std::string& text = std::get<std::string>(result);
        // The body is decoded twice, once for the sharing fields and once for the device record;
        // either failing gives a decoding error and no record.
        auto grant = decodeGrant(text);
        if (!grant.ok()) return done(ShareCallError::decoding(grant.error().message));
        auto reply = decodeRedeemSuccessResponse(text);
        if (!reply.ok()) return done(ShareCallError::decoding(reply.error().message));
        const auto& g = grant.value();
        const auto& r = reply.value();
        // The reply must be what was asked for: an open share with SRT, this device as its source,
        // a six-digit code, and a share link over HTTPS on the same host as the panel. Anything
        // else is refused before a record exists.
        if (!r.ok || !r.capabilities.srt || g.mode != CameraSessionMode::openShare || g.role != CameraSessionRole::source ||
            !isSixASCIIDigits(g.code) || !hasSameHTTPSHost(g.shareURL, base))
            return done(malformed());
        // An empty id counts as missing, and the one inside the SRT URL is then used. This value
        // serves the checks only; the record keeps the transport's own field as it came.
        const auto streamId = r.transport.streamId && !r.transport.streamId->empty()
                                  ? r.transport.streamId
                                  : streamIDFromSRTURL(r.transport.srtUrl);
        if (!streamId) return done(malformed());
        // The stream id goes into SRT stream ids and URLs as it is.
        if (!isSafeStreamPath(*streamId)) {
            log::line("[CameraShare] refused a share whose stream id holds characters a stream path cannot");
            return done(malformed());
        }
        RedeemedDeviceRecord record;
        record.deviceToken = r.deviceToken;
        record.tenant = r.tenant;
        // SRT can be set to true outright, because a reply without it was turned away above.
        record.capabilities = {true, r.capabilities.record, r.capabilities.atem};
        record.endpoints = {r.transport.srtUrl, r.transport.streamId, r.transport.recordUrl, r.controlUrl,
                            r.cleanFeedUrl, r.maxDevices, r.devicesUsed};
        // The same label that was sent with the request, so the record and the service agree on
        // it.
        record.label = label;
        // The wall clock's nanoseconds since its epoch are converted to the reference-date seconds
        // the record stores.
        record.redeemedAt = secondsSinceReferenceDate(
            std::chrono::duration_cast<std::chrono::nanoseconds>(clock->wallNow().time_since_epoch()).count());
        record.code = g.code;
        record.sharing = CameraShareIdentity{CameraSessionMode::openShare, CameraSessionRole::source, g.code, g.shareURL};
        done(std::move(record));
    });
}

// Looks a share up by its code. With statusOnly the body asks for "status" instead of "resolve";
// both go to the same endpoint and are decoded alike.
void CameraShareClient::resolve(const std::string& code, bool statusOnly,
                                std::function<void(ShareResult<Resolution>)> done) const
{
    const std::string body = json{{"code", code}, {"operation", statusOnly ? "status" : "resolve"}}.dump();
    post("resolve", body, [done = std::move(done)](ShareResult<std::string> result) {
        if (auto* error = std::get_if<ShareCallError>(&result)) return done(*error);
        auto resolution = decodeResolution(std::get<std::string>(result));
        if (!resolution.ok()) return done(ShareCallError::decoding(resolution.error().message));
        // A reply that decodes but says it is not ok is treated as malformed, so a caller that
        // gets a Resolution can rely on `ok` being true.
        if (!resolution->ok) return done(malformed());
        done(resolution.value());
    });
}

// Ends a share this device opened. Any other record is answered with an error at once, before a
// request is made; this check also comes before record.sharing is read.
void CameraShareClient::endShare(const RedeemedDeviceRecord& record, std::function<void(std::optional<ShareCallError>)> done,
                                 std::shared_ptr<ShareCancellation> cancellation) const
{
    if (!record.isOpenShareSource()) return done(malformed());
    auto call = std::make_shared<EndCall>();
    call->session = session_;
    call->clock = clock_;
    // Ending uses the create endpoint too; the "operation" field in the body tells the two apart.
    call->url = panelBase_ + "/api/camera-share/create";
    // Kept beside the body so that the reply can be checked against the share that was meant.
    call->code = record.sharing->code;
    call->body = json{{"operation", "end"}, {"code", record.sharing->code}, {"deviceToken", record.deviceToken}}.dump();
    call->done = std::move(done);
    call->cancellation = std::move(cancellation);
    // This function's own reference ends here; from now on the reply handler, the timer and the
    // cancel hook keep the call alive.
    call->attempt(1);
}

} // namespace velmora
