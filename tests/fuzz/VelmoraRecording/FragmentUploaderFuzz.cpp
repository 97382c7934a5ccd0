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
#include "tests/fuzz/FuzzAllocator.h"
#include "tests/fuzz/FuzzSteps.h"

#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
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

// Puts the input's text in the staging folder's journal. The file is opened once and written
// over in place, then cut to the text's length: a file emptied (O_TRUNC) and written again is
// one ext4 flushes to the disk when it is closed (its guard for programs that replace a file
// that way), a write to the disk and the journal for every input where the folder is on the
// disk (205 inputs a second against 1,840 in memory). The reader opens the file by its name
// and sees the same text either way.
void writeJournal(const std::string& text)
{
    static const int fd = [] {
        const auto path = stagingFolder() / std::string(velmora::cmaf::journalName);
        const int opened = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (opened < 0) std::abort();
        return opened;
    }();
    std::size_t written = 0;
    while (written < text.size()) {
        const auto n = ::pwrite(fd, text.data() + written, text.size() - written, off_t(written));
        if (n <= 0) std::abort();
        written += std::size_t(n);
    }
    if (::ftruncate(fd, off_t(text.size())) != 0) std::abort();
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
    writeJournal(text);
    (void)velmora::CMAFRecoveryItem::uploadCompleted(stagingFolder());
    return 0;
}
