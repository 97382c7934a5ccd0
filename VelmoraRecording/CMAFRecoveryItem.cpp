/*
 * Turns a take's recovery record into JSON and back, and judges from the files in a staging folder
 * what is still owed for that take. The folder checks write nothing and keep no state, so each
 * call answers from the disk as it is then. A journal or record that does not parse gives false or
 * none instead of an exception.
 */
#include "VelmoraRecording/CMAFRecoveryItem.h"

#include "VelmoraRecording/CMAFStagingLayout.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <regex>
#include <sstream>

namespace velmora {

using nlohmann::json;

std::string CMAFRecoveryItem::encode() const
{
    json doc{{"slug", slug}, {"participantId", participantId}, {"apiBase", apiBase}};
    // Members at their default are left out: a program record without a local copy has just the
    // three strings, and decode() gives the absent ones the same defaults back.
    if (staging == Staging::camera) doc["staging"] = folderName(staging);
    if (keepLocalCopy) doc["localCopy"] = true;
    return doc.dump();
}

std::optional<CMAFRecoveryItem> CMAFRecoveryItem::decode(const std::string& text)
{
    // With exceptions off, broken text becomes a discarded value, which is not an object and fails
    // the next test.
    const json doc = json::parse(text, nullptr, false);
    if (!doc.is_object()) return std::nullopt;
    for (const char* key : {"slug", "participantId", "apiBase"})
        if (!doc.contains(key) || !doc[key].is_string()) return std::nullopt;
    CMAFRecoveryItem item{doc["slug"].get<std::string>(), doc["participantId"].get<std::string>(),
                          doc["apiBase"].get<std::string>()};
    // An unknown or non-string value does not refuse the record; it leaves `program` in place.
    if (auto it = doc.find("staging"); it != doc.end() && it->is_string() &&
                                       it->get<std::string>() == cmaf::cameraStagingFolder)
        item.staging = Staging::camera;
    if (auto it = doc.find("localCopy"); it != doc.end() && it->is_boolean()) item.keepLocalCopy = it->get<bool>();
    return item;
}

std::string CMAFRecoveryItem::folderName(Staging staging)
{
    return std::string(staging == Staging::camera ? cmaf::cameraStagingFolder : cmaf::programStagingFolder);
}

bool CMAFRecoveryItem::uploadCompleted(const std::filesystem::path& stagingDir)
{
    std::ifstream in(stagingDir / std::string(cmaf::journalName), std::ios::binary);
    if (!in) return false;
    std::stringstream text;
    text << in.rdbuf();
    const json doc = json::parse(text.str(), nullptr, false);
    if (!doc.is_array()) return false;
    // Both keys are checked before they are read, since indexing a const object by a missing key
    // is undefined. Other confirmed files prove nothing about the end marker.
    for (const auto& item : doc)
        if (item.is_object() && item.contains("name") && item["name"] == cmaf::endMarkerName &&
            item.contains("confirmed") && item["confirmed"] == true)
            return true;
    return false;
}

bool CMAFRecoveryItem::endedBeforeItsFirstPicture(const std::filesystem::path& stagingDir)
{
    // A recorder hands nothing to its uploader before its first picture fragment, and the
    // uploader journals a file before it sends it: no journal, nothing sent. A fragment a
    // recovery set aside as cut (".damaged") was a picture all the same.
    std::error_code error;
    if (!std::filesystem::is_directory(stagingDir, error)) return false;
    // A journal whose presence cannot be determined must not pass for an absent one, so an error
    // also answers false.
    if (std::filesystem::exists(stagingDir / std::string(cmaf::journalName), error) || error) return false;
    // "video_3_2000.m4s" and "video_3_2000.m4s.damaged" match; "audio_3_2000.m4s" does not, so a
    // folder with sound alone still counts as having no picture.
    static const std::regex picture(R"(^video_[0-9]+_[0-9]+\.m4s(\.damaged)?$)");
    for (const auto& entry : std::filesystem::directory_iterator(stagingDir, error))
        if (std::regex_match(entry.path().filename().string(), picture)) return false;
    // A folder that cannot be opened gives an empty loop, just like one without pictures; the
    // error tells them apart.
    return !error;
}

// Decides by the record and two files, the video initialization segment and the written mark. The
// journal is not consulted; a caller that depends on the upload's state asks uploadCompleted() as
// well.
bool CMAFRecoveryItem::awaitsLocalCopy(const std::filesystem::path& stagingDir) const
{
    if (staging != Staging::camera || !keepLocalCopy) return false;
    std::error_code error;
    return std::filesystem::is_regular_file(stagingDir / std::string(cmaf::videoInitName), error) &&
           !std::filesystem::exists(stagingDir / std::string(cmaf::localCopyWrittenName), error);
}

bool CMAFRecoveryItem::owesLocalCopy(const std::filesystem::path& stagingDir)
{
    std::ifstream in(stagingDir / std::string(cmaf::recoveryName), std::ios::binary);
    if (!in) return false;
    std::stringstream text;
    text << in.rdbuf();
    const auto item = decode(text.str());
    return item && item->awaitsLocalCopy(stagingDir);
}

} // namespace velmora
