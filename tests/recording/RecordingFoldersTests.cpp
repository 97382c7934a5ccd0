// The recording folder as the screens ask for it on every redraw: read from the disk once, on
// a worker ahead of the first ask, and never again.
#include "Velmora/recording/RecordingFolders.h"

#include "base/DispatchQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace velmora {
namespace {

TEST(FolderLookedUpOnce, IsReadOnceOnTheWorkerAheadOrByTheFirstAskAndThenKept)
{
    struct Row {
        const char* name;
        bool aheadFirst; // the worker reads it before anyone asks
    };
    for (const Row& row : {Row{"read ahead", true}, Row{"asked before the worker ran", false}}) {
        SCOPED_TRACE(row.name);
        DispatchQueue worker("io.velmora.test.folder");
        const std::thread::id workerThread = worker.sync([] { return std::this_thread::get_id(); });
        std::atomic<int> reads{0};
        std::thread::id readOn;
        // Each read finds another folder: only the first may be what every ask gets.
        FolderLookedUpOnce folder([&] {
            readOn = std::this_thread::get_id();
            return std::filesystem::path(reads++ == 0 ? "/home/ana/Videos/Velmora" : "/elsewhere");
        });
        if (row.aheadFirst) worker.sync([&] { folder.lookUpAhead(); });
        EXPECT_EQ(folder.get(), "/home/ana/Videos/Velmora");
        EXPECT_EQ(readOn == workerThread, row.aheadFirst) << "read on the worker only when it came first";
        worker.sync([&] { folder.lookUpAhead(); });
        for (int ask = 0; ask < 3; ++ask) EXPECT_EQ(folder.get(), "/home/ana/Videos/Velmora");
        EXPECT_EQ(reads.load(), 1) << "the disk is read once";
    }
}

} // namespace
} // namespace velmora
