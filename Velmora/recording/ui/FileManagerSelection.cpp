#include "Velmora/recording/ui/FileManagerSelection.h"

#include "Velmora/platform/filemanager/FileManagerClient.h"
#include "base/Log.h"

#include <QDesktopServices>
#include <QString>
#include <QUrl>

namespace velmora {

void showInFileManager(const std::vector<std::filesystem::path>& files)
{
    if (files.empty()) return;
    if (auto shown = FileManagerClient::showItems(files); shown) return;
    else log::line("[record] no file manager answered (" + shown.error().message + "); opening the folder");
    QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(files.front().parent_path().string())));
}

} // namespace velmora
