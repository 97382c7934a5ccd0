/*
 * Sends the list and delete requests of the recording API one at a time and turns each reply into
 * a body or an Error. Both public calls build a WebRequest and hand it to perform(), which queues
 * it; startNext() sends the front one, and its reply handler reports the outcome and starts the
 * next. busy_ marks the request under way, and alive_ lets a reply that outlasts the client be
 * recognised.
 */
#include "VelmoraRecording/StudioRecordingAPIClient.h"

#include "VelmoraRecording/RecordingCMAFConfig.h"

#include <QString>

namespace velmora {
namespace {

constexpr const char* apiErrorDomain = "StudioRecordingAPIClient";

bool isUTF8(const std::string& text)
{
    const QByteArray bytes = QByteArray::fromStdString(text);
    // Decoding replaces invalid sequences with U+FFFD, so bytes that were not UTF-8 come back
    // different.
    return QString::fromUtf8(bytes).toUtf8() == bytes;
}

} // namespace

Error StudioRecordingAPIClient::badStatusError(int status, const std::string& body)
{
    // A body that is not UTF-8 is left out and the status stands alone; a 404 with the body "gone"
    // reads "Studio API HTTP 404: gone".
    return Error{apiErrorDomain, badStatus, "Studio API HTTP " + std::to_string(status) + ": " + (isUTF8(body) ? body : "")};
}

Error StudioRecordingAPIClient::badResponseError() { return Error{apiErrorDomain, badResponse, "Studio API returned an unexpected response."}; }

StudioRecordingAPIClient::StudioRecordingAPIClient(std::string baseURL, WebSession& session)
    : baseURL_(std::move(baseURL)), session_(session)
{
}

void StudioRecordingAPIClient::fragmentList(const std::string& slug, std::function<void(Result<std::string>)> done)
{
    WebRequest request;
    request.method = "GET";
    request.url = RecordingCMAFConfig::appendPath(baseURL_, {"api", "recording", slug, "cmaf-list"});
    request.timeout = std::chrono::seconds(30);
    perform(std::move(request), std::move(done));
}

void StudioRecordingAPIClient::deleteRecording(const std::string& slug, const std::string& participantId,
                                               std::function<void(Result<void>)> done)
{
    WebRequest request;
    request.method = "DELETE";
    request.url = RecordingCMAFConfig::appendPath(baseURL_, {"api", "recording", slug, participantId});
    request.timeout = std::chrono::seconds(30);
    perform(std::move(request), [done = std::move(done)](Result<std::string> result) {
        // The empty callback has to be caught here: startNext() sees only this wrapper, which is
        // never empty.
        if (!done) return;
        if (result) done(Result<void>{});
        else done(result.error());
    });
}

void StudioRecordingAPIClient::perform(WebRequest request, std::function<void(Result<std::string>)> done)
{
    queue_.push_back({std::move(request), std::move(done)});
    startNext();
}

void StudioRecordingAPIClient::startNext()
{
    // Called after each enqueue and after each reply; it does nothing while a request is out,
    // which keeps the requests in order.
    if (busy_ || queue_.empty()) return;
    busy_ = true;
    Pending next = std::move(queue_.front());
    queue_.pop_front();
    std::weak_ptr<bool> alive = alive_;
    session_.send(std::move(next.request), [this, alive, done = std::move(next.done)](WebResult result) {
        // The weak pointer is the handler's own copy, so it can be tested without touching a
        // client that may be gone.
        if (alive.expired()) return;
        Result<std::string> outcome = badResponseError();
        if (auto* error = std::get_if<WebTransportError>(&result)) {
            // A failure below HTTP keeps its kind as the error code, apart from the API's own
            // domain.
            outcome = Error{"NSURLErrorDomain", int(error->kind), error->text};
        } else {
            const auto& response = std::get<WebResponse>(result);
            if (response.status == 0) outcome = badResponseError();
            else if (response.status >= 200 && response.status <= 299) outcome = response.body;
            else outcome = badStatusError(response.status, response.body);
        }
        // Cleared before the callback, so a request made inside it can start the queue at once;
        // the startNext() below then finds busy_ set and returns.
        busy_ = false;
        if (done) done(std::move(outcome));
        // The callback may have destroyed the client, so the token is tested again before any
        // member is used.
        if (!alive.expired()) startNext();
    });
}

} // namespace velmora
