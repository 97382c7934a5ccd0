#include "VelmoraRecording/CMAFUploadRecovery.h"

#include "VelmoraRecording/CMAFFragmentCheck.h"
#include "VelmoraRecording/CMAFStagingLayout.h"
#include "VelmoraRecording/CMAFLocalAssembler.h"
#include "VelmoraRecording/FragmentUploader.h"
#include "VelmoraRecording/RecordingCMAFConfig.h"
#include "VelmoraRecording/RecordingStorage.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <regex>
#include <sstream>

namespace velmora {
namespace {

std::optional<std::string> readText(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

CMAFUploadRecovery::CMAFUploadRecovery(std::shared_ptr<FragmentTransport> transport, Clock& clock)
    : transport_(std::move(transport)), clock_(clock)
{
}

CMAFUploadRecovery::~CMAFUploadRecovery() = default;

std::string CMAFUploadRecovery::statusText(const RecordingHealth& health)
{
    if (!health.allConfirmed) return "Resuming upload…";
    if (!health.emissionComplete) return "Available chunks uploaded · interrupted take remains incomplete";
    return "Upload complete";
}

std::vector<CMAFRecoveryItem> CMAFUploadRecovery::pendingItems() const
{
    std::vector<CMAFRecoveryItem> items;
    const auto root = RecordingStorage::root();
    std::error_code error;
    std::filesystem::recursive_directory_iterator it(root, std::filesystem::directory_options::none, error);
    if (error) return items;
    for (; it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (error) break;
        const auto& entry = *it;
        const auto name = entry.path().filename().string();
        std::error_code e;
        if (entry.is_symlink(e)) {
            it.disable_recursion_pending();
            continue;
        }
        if (!name.empty() && name.front() == '.') {
            it.disable_recursion_pending();
            continue;
        }
        if (name != cmaf::recoveryName) continue;
        auto text = readText(entry.path());
        if (!text) continue;
        auto item = CMAFRecoveryItem::decode(*text);
        if (!item) continue;
        // Program deliveries belong to "creator-" participants; camera takes name their own.
        if (item->staging == CMAFRecoveryItem::Staging::program && item->participantId.rfind("creator-", 0) != 0) continue;
        if (!cmaf::isPlainName(item->slug) || !cmaf::isPlainName(item->participantId)) continue;
        const auto expected = root / item->slug / item->participantId / CMAFRecoveryItem::folderName(item->staging);
        if (entry.path().parent_path().lexically_normal() != expected.lexically_normal()) continue;
        if (CMAFRecoveryItem::uploadCompleted(expected) && !item->awaitsLocalCopy(expected)) continue;
        // Sealing it would make the studio list an empty take and its copy fail: it is left
        // for the sweep instead.
        if (item->staging == CMAFRecoveryItem::Staging::camera && CMAFRecoveryItem::endedBeforeItsFirstPicture(expected))
            continue;
        items.push_back(std::move(*item));
    }
    std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.id() < b.id(); });
    return items;
}

Result<CMAFUploadRecovery::CheckedTake> CMAFUploadRecovery::check(const CMAFRecoveryItem& item,
                                                                  const CheckProgress& progress)
{
    const auto folder = RecordingStorage::directory(item.slug, item.participantId);
    if (!folder) return Error{"CreatorRecovery", 2, "The take's name is not a plain name."};
    CheckedTake take;
    take.item = item;
    take.staging = *folder / CMAFRecoveryItem::folderName(item.staging);
    const auto& staging = take.staging;
    const bool keepCopy = item.staging == CMAFRecoveryItem::Staging::camera && item.keepLocalCopy;
    if (keepCopy && CMAFRecoveryItem::uploadCompleted(staging)) {
        // The server has the whole take already: only its copy is left to make.
        take.onlyLocalCopy = true;
        std::ifstream journal(staging / std::string(cmaf::journalName), std::ios::binary);
        std::stringstream text;
        text << journal.rdbuf();
        if (auto entries = FragmentUploader::decodeJournal(text.str())) take.confirmed = int(entries->size());
        take.awaitsLocalCopy = true;
        return take;
    }

    std::vector<std::filesystem::directory_entry> entries;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(staging, error)) entries.push_back(entry);
    if (error) return Error{"FileSystem", error.value(), error.message()};
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path().filename().string() < b.path().filename().string(); });
    static const std::regex fragment("^(video|audio)_[0-9]+_[0-9]+\\.m4s$");
    const auto total = std::size_t(std::count_if(entries.begin(), entries.end(), [](const auto& entry) {
        return std::regex_match(entry.path().filename().string(), fragment);
    }));
    std::size_t checked = 0;
    if (progress && !progress(checked, total)) return Error{"CreatorRecovery", 3, "The check was stopped."};
    for (const auto& entry : entries) {
        std::error_code e;
        const bool regular = entry.is_regular_file(e);
        if (e) return Error{"FileSystem", e.value(), e.message()};
        const bool link = entry.is_symlink(e);
        if (e) return Error{"FileSystem", e.value(), e.message()};
        if (!regular || link) continue;
        const auto name = entry.path().filename().string();
        const bool isInit = name == cmaf::videoInitName || name == cmaf::audioInitName;
        std::optional<std::int64_t> index;
        if (std::regex_match(name, fragment)) {
            const auto first = name.find('_');
            const auto second = name.find('_', first + 1);
            try {
                index = std::stoll(name.substr(first + 1, second - first - 1));
            } catch (...) {
                index.reset();
            }
        } else if (!isInit && name != cmaf::endMarkerName) {
            continue;
        }
        if (index) {
            // Only whole samples are sent: a cut fragment is kept aside as "<name>.damaged"
            // (bytes that are no fragment at all are not ours to judge and go as they are)
            // and its whole part staged under its own name (none when nothing is whole).
            auto bytes = readText(entry.path());
            if (!bytes) return Error{"FileSystem", EIO, "cannot read " + name};
            auto fragmentCheck = cmaf::checkFragment(*bytes);
            bool staged = true;
            if (fragmentCheck.isFragment && !fragmentCheck.isWhole()) {
                take.damaged += (take.damaged.empty() ? "" : ", ") + name;
                std::filesystem::rename(entry.path(), staging / (name + ".damaged"), e);
                if (e) return Error{"FileSystem", e.value(), e.message()};
                staged = !fragmentCheck.usable.empty();
                if (staged)
                    if (auto failure = cmaf::writeAtomically(staging, name, fragmentCheck.usable))
                        return Error{"FileSystem", EIO, *failure};
            }
            ++checked;
            if (progress && !progress(checked, total)) return Error{"CreatorRecovery", 3, "The check was stopped."};
            if (!staged) continue;
        }
        take.files.push_back({name, entry.path(), isInit, index});
        if (name == cmaf::endMarkerName) take.sealed = true;
    }
    // A camera take's recording ended with its process: what is staged is the whole take, so
    // it is sealed now (unless the journal shows the marker already on its way).
    if (!take.sealed && item.staging == CMAFRecoveryItem::Staging::camera) {
        if (!cmaf::writeAtomically(staging, cmaf::endMarkerName, {})) {
            take.files.push_back({std::string(cmaf::endMarkerName), staging / std::string(cmaf::endMarkerName), false,
                                  std::nullopt});
            take.sealed = true;
        }
    }
    // The staging is whole (sealed, damaged fragments set aside): the user's copy is made from
    // it now, not once the studio confirmed its own.
    take.awaitsLocalCopy = keepCopy && item.awaitsLocalCopy(staging);
    return take;
}

Result<void> CMAFUploadRecovery::resume(const CheckedTake& take, const std::string& apiBase, const std::string& slug,
                                        std::function<void(const std::string&)> onStatus)
{
    const CMAFRecoveryItem& item = take.item;
    if (item.slug != slug || item.apiBase != apiBase)
        return Error{"CreatorRecovery", 1, "Connect to the original studio to resume this upload."};
    const auto& staging = take.staging;
    const bool keepCopy = item.staging == CMAFRecoveryItem::Staging::camera && item.keepLocalCopy;
    // Known before the uploader starts; read on its queue afterwards.
    auto damaged = std::make_shared<const std::string>(take.damaged);
    // Assembled as a finished take's copy, on this recovery's queue (while it lives).
    std::weak_ptr<DispatchQueue> copyQueue = localCopy_;
    // A take whose upload had completed only lacks its copy; any other is handed to a new
    // uploader below, which may journal its files only after the copy is written.
    const auto upload = take.onlyLocalCopy ? CMAFLocalAssembler::Upload::completed : CMAFLocalAssembler::Upload::pending;
    auto makeCopy = [copyQueue, damaged, staging, upload, base = item.participantId,
                     output = localCopyDirectory.value_or(RecordingCMAFConfig::localCopyDirectory()),
                     ready = onLocalCopyReady, failed = onLocalCopyFailed] {
        auto queue = copyQueue.lock();
        if (!queue) return;
        queue->async([damaged, staging, upload, base, output, ready, failed] {
            const std::string dropped =
                damaged->empty() ? std::string()
                                 : "samples left out of " + *damaged + " (cut before the take ended; kept as .damaged)";
            CMAFLocalAssembler::makeLocalCopy(staging, output, base, dropped, upload, ready, failed);
        });
    };
    if (take.onlyLocalCopy) {
        RecordingHealth health;
        health.status = RecordingHealth::Status::delivering;
        health.emissionComplete = true;
        health.confirmed = take.confirmed;
        if (onHealth) onHealth(health);
        if (onStatus) onStatus(statusText(health));
        makeCopy();
        return {};
    }
    auto uploader = FragmentUploader::make(slug, item.participantId, staging,
                                           FragmentUploader::Endpoint::studio(apiBase, slug, item.participantId), true,
                                           transport_, clock_);
    uploader_ = uploader;
    uploader->onConfirmed = [staging, keepCopy, damaged](const std::string& name) {
        // A take keeping a local copy keeps its files until its copy (made below) is written
        // whole; a copy that lacks damaged parts keeps them all.
        std::error_code e;
        if (keepCopy && (!damaged->empty() || !std::filesystem::exists(staging / std::string(cmaf::localCopyWrittenName), e)))
            return;
        if (auto file = cmaf::stagedFile(staging, name)) {
            std::error_code ignored;
            std::filesystem::remove(*file, ignored);
        }
    };
    uploader->onHealth = [onStatus, report = onHealth, damaged](const RecordingHealth& health) {
        // A take with damaged fragments is never called whole, however its upload went.
        if (report) {
            RecordingHealth told = health;
            told.incomplete = told.incomplete || !damaged->empty();
            report(told);
        }
        if (!onStatus) return;
        onStatus(damaged->empty() ? statusText(health)
                                  : statusText(health) + " · damaged samples left out of " + *damaged);
    };
    for (const CheckedTake::File& file : take.files) {
        uploader->enqueue(file.name, file.path, file.isInit, file.index);
        if (file.name == cmaf::endMarkerName) uploader->markEmissionComplete();
    }
    uploader->resume();
    if (take.awaitsLocalCopy) makeCopy();
    return {};
}

} // namespace velmora
