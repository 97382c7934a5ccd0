// How a fragment uploader sends one staged file: one HTTP PUT whose body is streamed from the
// file. The real one is QtFragmentTransport (Qt Network on a thread of its own); the
// uploader's tests use a scripted one.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora {

class FragmentTransport {
public:
    struct Request {
        std::string url;
        std::vector<std::pair<std::string, std::string>> headers;
        std::filesystem::path file;
        std::chrono::seconds timeout{60};
    };
    /// A status when the server answered over HTTP (0: an answer that is not HTTP); none
    /// with the transport's own text when it did not.
    struct Outcome {
        std::optional<int> status;
        std::string error;
    };

    virtual ~FragmentTransport() = default;
    /// Sends `request`; `done` runs once, on any thread.
    virtual void put(Request request, std::function<void(Outcome)> done) = 0;
};

} // namespace velmora
