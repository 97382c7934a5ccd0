#include "Velmora/recording/ui/FileManagerSelection.h"

#include "Velmora/platform/filemanager/FileManagerClient.h"
#include "base/DispatchQueue.h"
#include "base/Log.h"
#include "base/MainQueue.h"

#include <QDesktopServices>
#include <QString>
#include <QUrl>

namespace velmora {

void showInFileManager(const std::vector<std::filesystem::path>& files)
{
    if (files.empty()) return;
    // The bus may take its whole timeout to answer (a file manager starting, a bus that hangs):
    // asked on a queue of its own, never the GUI thread; the fallback opens on the main thread.
    static DispatchQueue asks("io.velmora.file-manager");
    asks.async([files] {
        auto shown = FileManagerClient::showItems(files);
        if (shown) return;
        log::line("[record] no file manager answered (" + shown.error().message + "); opening the folder");
        MainQueue::post([folder = files.front().parent_path()] {
            QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(folder.string())));
        });
    });
}

} // namespace velmora
