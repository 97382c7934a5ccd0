// libFuzzer target: the files a take's staging folder keeps for recovery after a crash, read
// back in a later run: the uploader's journal ("upload-journal.json", which staged files the
// server confirmed) and the recovery record ("recovery.json", which take they belong to).
// Both are files on disk another program (or a half-written crash) may have left in any shape.
// The input is the file's text; it is read as either, and as a journal on disk.
//
// Checked: no fault on any text; a journal that reads holds plain names only (a name that
// could leave the staging folder is dropped), and both write back to text that reads the same.
#include "VelmoraRecording/CMAFRecoveryItem.h"
#include "VelmoraRecording/CMAFStagingLayout.h"
#include "VelmoraRecording/FragmentUploader.h"
#include "tests/fuzz/FuzzSteps.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

using Entry = velmora::FragmentUploader::Entry;

bool same(const Entry& a, const Entry& b)
{
    return a.name == b.name && a.isInit == b.isInit && a.index == b.index && a.confirmed == b.confirmed &&
           a.attempts == b.attempts && a.firstSeen == b.firstSeen && a.byteSize == b.byteSize;
}

const std::filesystem::path& stagingFolder()
{
    static const std::filesystem::path folder = velmora::fuzz::privateFolder("fuzz-staging");
    return folder;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    velmora::fuzz::silenceLogs();
    const std::string text(reinterpret_cast<const char*>(data), size);

    if (const auto entries = velmora::FragmentUploader::decodeJournal(text)) {
        for (const auto& e : *entries)
            if (!velmora::cmaf::isPlainName(e.name)) std::abort();
        const auto back = velmora::FragmentUploader::decodeJournal(velmora::FragmentUploader::encodeJournal(*entries));
        if (!back || back->size() != entries->size()) std::abort();
        for (std::size_t i = 0; i < back->size(); ++i)
            if (!same((*back)[i], (*entries)[i])) std::abort();
    }
    if (const auto item = velmora::CMAFRecoveryItem::decode(text)) {
        if (velmora::CMAFRecoveryItem::decode(item->encode()) != item) std::abort();
    }
    {
        std::ofstream out(stagingFolder() / std::string(velmora::cmaf::journalName), std::ios::binary | std::ios::trunc);
        out << text;
    }
    (void)velmora::CMAFRecoveryItem::uploadCompleted(stagingFolder());
    return 0;
}
