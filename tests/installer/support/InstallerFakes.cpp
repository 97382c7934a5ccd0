/*
 * These helpers let a test choose when an installer's background steps run, and build and list the
 * file tree it works on. HeldWork's executor queues steps in waiting_, and the run methods take
 * them out and drain MainQueue, so that results posted to the main thread arrive before the test
 * looks.
 */
#include "tests/installer/support/InstallerFakes.h"

#include "base/MainQueue.h"

#include <algorithm>
#include <fstream>

namespace velmora::test {

void HeldWork::runOne()
{
    if (waiting_.empty()) return;
    // The step leaves the queue before it runs, because it may hand further steps to the executor,
    // which appends to the same deque.
    auto work = std::move(waiting_.front());
    waiting_.pop_front();
    work();
    MainQueue::drain();
}

void HeldWork::runNewest()
{
    if (waiting_.empty()) return;
    auto work = std::move(waiting_.back());
    waiting_.pop_back();
    work();
    MainQueue::drain();
}

void HeldWork::runAll()
{
    // Main-thread work already posted may itself queue a step, which the loop would miss if
    // waiting_ were still empty.
    MainQueue::drain();
    while (!waiting_.empty()) runOne();
}

void writeFile(const std::filesystem::path& path, const std::string& text)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

void layOutApp(const InstallerLocations& l, const std::string& cameraVersion)
{
    writeFile(l.appPath, "the installer");
    writeFile(l.shippedUnitFolder / InstallerLocations::cameraUnit,
              "[Unit]\nDescription=Velmora Camera\nX-Velmora-Version=" + cameraVersion +
                  "\n\n[Service]\nExecStart=/bin/true\n\n[Install]\nWantedBy=default.target\n");
    writeFile(l.shippedUnitFolder / InstallerLocations::helperServiceUnit, "[Service]\nExecStart=/bin/true\n");
    writeFile(l.shippedUnitFolder / InstallerLocations::helperSocketUnit,
              "[Socket]\nListenStream=%t/velmora-av/audio-helper.socket\n\n[Install]\nWantedBy=sockets.target\n");
    writeFile(l.shippedPluginFolder / InstallerLocations::pluginModule, "the module");
}

std::vector<std::string> listTree(const std::filesystem::path& root)
{
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        // The trailing slash tells an empty folder from a file of the same name.
        out.push_back(entry.path().lexically_relative(root).string() + (entry.is_directory() ? "/" : ""));
    }
    // Directory iteration has no specified order, so sorting makes lists comparable.
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace velmora::test
