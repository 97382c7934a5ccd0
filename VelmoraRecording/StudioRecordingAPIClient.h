// The app's client of the studio web service's recording API: lists a studio session's CMAF
// fragments and deletes a participant's recording. Requests run one at a time, in the order
// they were made; each slug and participant id is percent-encoded as one path segment.
//
// Threads: main thread; replies arrive there (over WebSession).
#pragma once

#include "Velmora/endpoints/WebSession.h"
#include "base/Error.h"

#include <deque>
#include <functional>
#include <memory>
#include <string>

namespace velmora {

class StudioRecordingAPIClient {
public:
    /// Error domain "StudioRecordingAPIClient".
    enum APIError { badStatus = 1, badResponse = 2 };
    static Error badStatusError(int status, const std::string& body);
    static Error badResponseError();

    /// `baseURL`: the studio web service (the request paths begin with "api/recording/").
    StudioRecordingAPIClient(std::string baseURL, WebSession& session);

    /// GET api/recording/{slug}/cmaf-list: the body of a 2xx reply.
    void fragmentList(const std::string& slug, std::function<void(Result<std::string>)> done);
    /// DELETE api/recording/{slug}/{participantId}.
    void deleteRecording(const std::string& slug, const std::string& participantId,
                         std::function<void(Result<void>)> done);

private:
    void perform(WebRequest request, std::function<void(Result<std::string>)> done);
    void startNext();

    const std::string baseURL_;
    WebSession& session_;
    struct Pending {
        WebRequest request;
        std::function<void(Result<std::string>)> done;
    };
    std::deque<Pending> queue_;
    bool busy_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace velmora
