#include "VelmoraRecording/CMAFLocalAssembler.h"

#include "base/PrivateFiles.h"

#include "Velmora/platform/FragmentedMovieExport.h"
#include "VelmoraRecording/CMAFFragmentCheck.h"
#include "VelmoraRecording/CMAFStagingLayout.h"
#include "VelmoraRecording/FragmentUploader.h"
#include "VelmoraRecording/RecordingDiskSpace.h"

#include <algorithm>
#include <sstream>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <unistd.h>
#include <regex>

namespace velmora {
namespace {

constexpr const char* domain = "CMAFLocalAssembler";

std::optional<std::string> readWhole(const std::filesystem::path& file)
{
    // Only regular files: reading a folder (or a device) in its place is "unreadable", never an
    // exception on the assembler's queue.
    std::error_code error;
    if (!std::filesystem::is_regular_file(file, error)) return std::nullopt;
    const auto size = std::filesystem::file_size(file, error);
    if (error) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes(size, '\0');
    in.read(bytes.data(), std::streamsize(size));
    if (in.gcount() != std::streamsize(size)) return std::nullopt;
    return bytes;
}

struct Joined {
    std::int64_t announced = 0;
    std::int64_t whole = 0;
    std::vector<std::string> damaged; // fragments with samples left out
};

// Joins an initialization segment and the whole samples of its fragments into `work`.
// Nothing staged is touched.
Result<Joined> join(const std::filesystem::path& stagingDir, const std::string& initName,
                    const std::vector<std::string>& fragments, const std::filesystem::path& work)
{
    Joined joined;
    auto init = readWhole(stagingDir / initName);
    if (!init) return CMAFLocalAssembler::unreadableError("missing " + initName);
    // The user's pictures and sound: created owner-only, never through a planted link.
    const int fd = createPrivateFile(work);
    if (fd < 0) return CMAFLocalAssembler::unreadableError("cannot open " + work.filename().string() + " for append");
    ::close(fd);
    std::ofstream out(work, std::ios::binary | std::ios::trunc);
    if (!out) return CMAFLocalAssembler::unreadableError("cannot open " + work.filename().string() + " for append");
    out.write(init->data(), std::streamsize(init->size()));
    for (const auto& name : fragments) {
        auto bytes = readWhole(stagingDir / name);
        if (!bytes) return CMAFLocalAssembler::unreadableError("missing staged fragment " + name);
        const auto check = cmaf::checkFragment(*bytes);
        joined.announced += check.announced;
        joined.whole += check.whole;
        if (!check.isWhole()) joined.damaged.push_back(name);
        out.write(check.usable.data(), std::streamsize(check.usable.size()));
    }
    out.close();
    if (!out) return Error{domain, CMAFLocalAssembler::exportFailed, "Couldn't write the local MP4: cannot write " + work.filename().string()};
    return joined;
}

// "video: 1 of 75 samples left out (video_00002_500.m4s is cut)".
std::string droppedText(const std::string& kind, const Joined& joined)
{
    if (joined.damaged.empty()) return {};
    std::string names;
    for (const auto& name : joined.damaged) names += (names.empty() ? "" : ", ") + name;
    const bool unreadable = joined.announced == joined.whole;
    return kind + ": " +
           (unreadable ? std::string("unreadable fragments left out")
                       : std::to_string(joined.announced - joined.whole) + " of " + std::to_string(joined.announced) +
                             " samples left out") +
           " (" + names + (joined.damaged.size() == 1 ? " is" : " are") + " damaged)";
}

Result<void> require(std::int64_t bytes, const std::filesystem::path& where)
{
    const auto available = RecordingDiskSpace::availableCapacity(where);
    if (available && *available < bytes)
        return CMAFLocalAssembler::insufficientSpaceError(bytes, *available, RecordingDiskSpace::volumeName(where));
    return {};
}

} // namespace

Error CMAFLocalAssembler::unreadableError(const std::string& detail)
{
    return Error{domain, unreadable, "Couldn't read the staged recording: " + detail};
}

Error CMAFLocalAssembler::exportFailedError(const std::string& detail)
{
    return Error{domain, exportFailed, "Couldn't write the local MP4: " + detail};
}

Error CMAFLocalAssembler::insufficientSpaceError(std::int64_t needed, std::int64_t available, const std::string& volume)
{
    return Error{domain, insufficientSpace,
                 "Not enough disk space on " + volume + ": needs about " + RecordingDiskSpace::formatBytes(needed) + ", " +
                     RecordingDiskSpace::formatBytes(available) + " free."};
}

Error CMAFLocalAssembler::noVideoFragmentsError()
{
    return Error{domain, noVideoFragments, "No staged video fragments to assemble."};
}

std::vector<std::string> CMAFLocalAssembler::selectFragments(const std::vector<std::string>& names, const std::string& kind)
{
    static const std::regex video("^video_(\\d{5,})_(\\d+)\\.m4s$");
    static const std::regex audio("^audio_(\\d{5,})_(\\d+)\\.m4s$");
    const std::regex& pattern = kind == "video" ? video : audio;
    std::vector<std::pair<std::int64_t, std::string>> kept;
    for (const auto& name : names) {
        std::smatch match;
        if (!std::regex_match(name, match, pattern)) continue;
        const std::string digits = match[1].str();
        std::int64_t number = 0;
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
        if (error != std::errc{} || end != digits.data() + digits.size()) continue;
        kept.emplace_back(number, name);
    }
    std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> out;
    for (auto& [number, name] : kept) out.push_back(std::move(name));
    return out;
}

Result<CMAFLocalAssembler::LocalCopy> CMAFLocalAssembler::assemble(const std::filesystem::path& stagingDir,
                                                           const std::filesystem::path& outputDirectory,
                                                           const std::string& baseName,
                                                           const std::string& knownDropped, Upload upload)
{
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(stagingDir, error))
        names.push_back(entry.path().filename().string());
    const auto exists = [&](std::string_view name) {
        std::error_code e;
        return std::filesystem::is_regular_file(stagingDir / std::string(name), e);
    };
    const auto videoFragments = selectFragments(names, "video");
    if (videoFragments.empty() || !exists(cmaf::videoInitName)) return noVideoFragmentsError();
    const auto audioFragments = selectFragments(names, "audio");
    const bool withAudio = !audioFragments.empty() && exists(cmaf::audioInitName);

    // A private folder of the user's own (0700), never shared /tmp: it holds the take's video and sound.
    auto madeWork = makePrivateWorkFolder("cmaf-local-");
    if (!madeWork) return Error{domain, exportFailed, "Couldn't write the local MP4: " + madeWork.error().message};
    const auto work = *madeWork;
    const auto cleanUp = [&] {
        std::error_code ignored;
        std::filesystem::remove_all(work, ignored);
    };
    std::filesystem::create_directories(outputDirectory, error);
    if (error) {
        cleanUp();
        return Error{domain, exportFailed, "Couldn't write the local MP4: " + error.message()};
    }

    const std::int64_t staged = RecordingDiskSpace::directorySize(stagingDir);
    if (staged >= 1) {
        const auto estimate = std::int64_t(double(staged) * 1.15);
        Result<void> room = RecordingDiskSpace::isSameVolume(work, outputDirectory) ? require(2 * estimate, outputDirectory)
                                                                                      : require(estimate, work);
        if (room && !RecordingDiskSpace::isSameVolume(work, outputDirectory)) room = require(estimate, outputDirectory);
        if (!room) {
            cleanUp();
            return room.error();
        }
    }

    auto videoJoined = join(stagingDir, std::string(cmaf::videoInitName), videoFragments, work / "video.mp4");
    if (!videoJoined) {
        cleanUp();
        return videoJoined.error();
    }
    Joined audioJoined;
    if (withAudio) {
        auto joined = join(stagingDir, std::string(cmaf::audioInitName), audioFragments, work / "audio.mp4");
        if (!joined) {
            cleanUp();
            return joined.error();
        }
        audioJoined = std::move(*joined);
    }

    auto result = outputDirectory / (baseName + ".mp4");
    for (int n = 2; std::filesystem::exists(result, error); ++n)
        result = outputDirectory / (baseName + "-" + std::to_string(n) + ".mp4");

    // Both tracks were cut on the take's one timeline: their own decode times line them up.
    std::optional<FragmentedMovieExport::Track> audioTrack;
    if (withAudio) audioTrack = FragmentedMovieExport::Track{work / "audio.mp4", 0};
    auto exported = FragmentedMovieExport::exportMovie({work / "video.mp4", 0}, audioTrack, result);
    if (!exported) {
        std::error_code ignored;
        std::filesystem::remove(result, ignored);
        cleanUp();
        if (exported.error().code == FragmentedMovieExport::noVideoTrack)
            return unreadableError("no video track in the staged fragments");
        return exportFailedError(exported.error().message);
    }
    cleanUp();
    LocalCopy copy{result, knownDropped};
    for (const auto& text : {droppedText("video", *videoJoined), droppedText("audio", audioJoined)})
        if (!text.empty()) copy.dropped += (copy.dropped.empty() ? "" : "; ") + text;
    // The staged fragments are let go only when the take was whole and the copy reads back
    // with every sample; otherwise they stay, the only full record of what was captured.
    const auto readBack = FragmentedMovieExport::readBack(result);
    if (!readBack) {
        std::filesystem::remove(result, error);
        return exportFailedError(readBack.error().message);
    }
    if (readBack->video != videoJoined->whole || (withAudio && readBack->audio != audioJoined.whole)) {
        std::filesystem::remove(result, error);
        return exportFailedError("the written file holds " + std::to_string(readBack->video) + " video and " +
                                 std::to_string(readBack->audio) + " audio samples of " +
                                 std::to_string(videoJoined->whole) + " and " + std::to_string(audioJoined.whole));
    }
    if (!copy.whole()) return copy;
    // The copy is made as soon as the staging is whole: while the studio still waits for the
    // take, its files stay for the upload (which removes each as it is confirmed, now that the
    // copy is written). Said by the caller, not read from the journal: at the seal the uploader
    // may not have journaled the files it was just handed.
    if (upload == Upload::pending) return copy;
    for (const auto& name : videoFragments) std::filesystem::remove(stagingDir / name, error);
    for (const auto& name : audioFragments) std::filesystem::remove(stagingDir / name, error);
    std::filesystem::remove(stagingDir / std::string(cmaf::videoInitName), error);
    if (withAudio) std::filesystem::remove(stagingDir / std::string(cmaf::audioInitName), error);
    return copy;
}

void CMAFLocalAssembler::makeLocalCopy(const std::filesystem::path& stagingDir,
                                       const std::filesystem::path& outputDirectory, const std::string& baseName,
                                       const std::string& knownDropped, Upload upload,
                                       const std::function<void(const std::filesystem::path&)>& ready,
                                       const std::function<void(const std::string&)>& failed)
{
    auto result = assemble(stagingDir, outputDirectory, baseName, knownDropped, upload);
    if (result) cmaf::writeAtomically(stagingDir, cmaf::localCopyWrittenName, result->file.filename().string());
    if (result && result->whole()) {
        // Files the studio confirmed while the copy was made are no longer needed by either;
        // those it confirms from now on go as they are confirmed (the mark is written).
        std::ifstream in(stagingDir / std::string(cmaf::journalName), std::ios::binary);
        std::stringstream journal;
        journal << in.rdbuf();
        if (auto entries = FragmentUploader::decodeJournal(journal.str()))
            for (const auto& entry : *entries)
                if (auto file = entry.confirmed ? cmaf::stagedFile(stagingDir, entry.name) : std::nullopt) {
                    std::error_code ignored;
                    std::filesystem::remove(*file, ignored);
                }
        if (ready) ready(result->file);
    } else if (result) {
        // A copy without the damaged samples is written, but the take is not whole: said as
        // a failure, the staged fragments kept.
        if (failed)
            failed("The local copy " + result->file.filename().string() + " lacks damaged parts of the take: " +
                   result->dropped + ". The staged fragments are kept.");
    } else if (failed) {
        failed(result.error().message);
    }
}

} // namespace velmora
