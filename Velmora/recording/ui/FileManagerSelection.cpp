#include "Velmora/recording/ui/FileManagerSelection.h"

#include "Velmora/platform/filemanager/FileManagerClient.h"
#include "base/DispatchQueue.h"
#include "base/Log.h"
#include "base/MainQueue.h"

#include <QDesktopServices>
#include <QString>
#include <QUrl>

#include <cerrno>
#include <cstdint>
#include <sys/eventfd.h>
#include <unistd.h>

namespace velmora {

FileManagerSelection::FileManagerSelection(std::chrono::milliseconds callTimeout)
    : callTimeout_(callTimeout), stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), asks_(std::make_unique<DispatchQueue>("io.velmora.file-manager"))
{
    if (stop_ < 0) log::line("[record] no stop signal for file-manager calls: " + std::to_string(errno));
}

FileManagerSelection::~FileManagerSelection()
{
    if (stop_ >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(stop_, &one, sizeof one);
    }
    asks_.reset(); // what it still holds returns at once now
    if (stop_ >= 0) ::close(stop_);
}

void FileManagerSelection::show(const std::vector<std::filesystem::path>& files)
{
    if (files.empty()) return;
    // The bus may take its whole timeout to answer (a file manager starting, a bus that hangs):
    // asked on a queue of its own, never the GUI thread; the fallback opens on the main thread.
    asks_->async([files, timeout = callTimeout_, stop = stop_] {
        auto shown = FileManagerClient::showItems(files, timeout, stop);
        if (shown) return;
        if (shown.error().code == -ECANCELED) return; // the app is ending
        log::line("[record] no file manager answered (" + shown.error().message + "); opening the folder");
        MainQueue::post([folder = files.front().parent_path()] {
            QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(folder.string())));
        });
    });
}

} // namespace velmora
