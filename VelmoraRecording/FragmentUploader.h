// Delivers the staged CMAF files of one take to the studio web service, one file at a time,
// each with one HTTP PUT (body streamed from the staged file). A journal in the staging
// folder ("upload-journal.json") lists every file it was given and which ones the server
// accepted, so an interrupted upload resumes where it stopped. A failed file is retried
// without limit (back-off 2, 4, 8, 16, then 30 s); the end marker "_ended" goes last, after
// every other file is accepted. After every event it reports a RecordingHealth.
//
// The journal keeps names only: a name is always resolved inside this uploader's staging
// folder, and a name that is not a plain file name (or a file offered from elsewhere) is
// refused, so an edited journal cannot make it send any other file of the user.
//
// The uploader never deletes a staged file; its owner does, on confirmation.
//
// Threads: the uploader owns the serial queue "io.velmora.transport.fragment.upload", which
// owns every mutable field. Construction loads the journal on the calling thread; every other
// call posts to the queue and returns at once. onConfirmed and onHealth run on the queue; set
// them before the first enqueue().
#pragma once

#include "VelmoraRecording/FragmentTransport.h"
#include "VelmoraRecording/RecordingHealth.h"
#include "base/Clock.h"
#include "base/DispatchQueue.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora {

class FragmentUploader : public std::enable_shared_from_this<FragmentUploader> {
public:
    struct Endpoint {
        std::function<std::string(const std::string&)> url;
        std::function<std::vector<std::pair<std::string, std::string>>(const std::string&)> headers;
        /// {apiBase}/recording/{slug}/cmaf/{participantId}/{name}, no extra headers.
        static Endpoint studio(const std::string& apiBase, const std::string& slug, const std::string& participantId);
    };

    /// A journal entry.
    struct Entry {
        std::string name;
        bool isInit = false;
        std::optional<std::int64_t> index;
        bool confirmed = false;
        int attempts = 0;
        double firstSeen = 0; // seconds since 1970
        std::int64_t byteSize = 0;
    };

    /// `transport` none: QtFragmentTransport::shared().
    static std::shared_ptr<FragmentUploader> make(std::string slug, std::string participantId,
                                                  std::filesystem::path stagingDir, Endpoint endpoint,
                                                  bool startSuspended,
                                                  std::shared_ptr<FragmentTransport> transport = nullptr,
                                                  Clock& clock = Clock::system());
    ~FragmentUploader();
    FragmentUploader(const FragmentUploader&) = delete;
    FragmentUploader& operator=(const FragmentUploader&) = delete;

    std::function<void(const std::string&)> onConfirmed;
    std::function<void(const RecordingHealth&)> onHealth;

    /// The owner staged `localFile` and wants it sent as `name`. A known name is ignored; a
    /// name that is not plain, or a file that is not `name` inside the staging folder, is refused.
    void enqueue(std::string name, std::filesystem::path localFile, bool isInit, std::optional<std::int64_t> index);
    /// No more files will come (after the end marker was enqueued).
    void markEmissionComplete();
    /// Leaves the suspended state and starts sending.
    void resume();
    /// The owner lost part of the take (a fragment it could not stage, its end marker):
    /// from now on health is degraded, incomplete and names `text` as the last error.
    void reportOwnerFailure(std::string text);

    const std::filesystem::path& stagingDir() const { return stagingDir_; }
    /// Runs `work` on the uploader's queue after what was posted before.
    void async(std::function<void()> work);
    /// Waits until what was posted before has run (tests and shutdown).
    void drain();

    /// The retry delay after a file's `attempts` failed attempts.
    static std::chrono::seconds backoff(int attempts);
    /// The journal's entries in upload order (initialization segments, then by index, then by
    /// name); entries with names that are not plain are left out. None: not decodable.
    static std::optional<std::vector<Entry>> decodeJournal(const std::string& text);
    static std::string encodeJournal(const std::vector<Entry>& entries);

private:
    FragmentUploader(std::string slug, std::string participantId, std::filesystem::path stagingDir, Endpoint endpoint,
                     bool startSuspended, std::shared_ptr<FragmentTransport> transport, Clock& clock);
    void loadJournal();
    void writeJournal();
    void reportHealth();
    void startNext();
    std::optional<std::string> chooseNext() const;
    void upload(const std::string& name);
    void complete(const std::string& name, const FragmentTransport::Outcome& outcome);
    void recordFailure(const std::string& text);
    void scheduleRetry(const std::string& name, std::optional<std::chrono::seconds> delay);
    double wallSeconds() const;

    const std::string slug_;
    const std::string participantId_;
    const std::filesystem::path stagingDir_;
    const Endpoint endpoint_;
    const std::shared_ptr<FragmentTransport> transport_;
    Clock& clock_;

    // Owned by queue_.
    std::map<std::string, Entry> entries_;
    std::vector<std::string> order_;
    std::optional<std::string> inFlight_;
    bool suspended_;
    bool sealed_ = false;
    std::optional<std::string> lastError_;
    bool ownerFailure_ = false;
    DispatchQueue queue_{"io.velmora.transport.fragment.upload"}; // last: drained first on destruction
};

} // namespace velmora
