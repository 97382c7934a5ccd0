/*
 * Builds a Qt file dialog from the request and opens it without blocking. The answer comes later
 * through the dialog's finished signal, which covers both accepting and cancelling. The dialog
 * owns itself from then on and is deleted when closed.
 */
#include "Velmora/recording/ui/QtSavePanel.h"

#include "Velmora/ui/midnight/MidnightPlainText.h"

#include <QApplication>
#include <QFileDialog>

#include <memory>

namespace velmora {

void QtSavePanel::present(const Request& request, Answer answer)
{
    QWidget* window = QApplication::activeWindow();
    auto* dialog = new QFileDialog(window, QString::fromStdString(request.title));
    dialog->setObjectName("velmora.savePanel");
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->setToolTip(plainToolTip(QString::fromStdString(request.message))); // the dialog has no message line of its own
    dialog->setAccessibleDescription(QString::fromStdString(request.message));
    if (request.allowedContentType == "mp4") dialog->setNameFilter(QStringLiteral("MPEG-4 movie (*.mp4)"));
    // In Qt's dialog the read-only option is what takes away creating folders.
    dialog->setOption(QFileDialog::ReadOnly, !request.canCreateDirectories);
    if (request.directory) dialog->setDirectory(QString::fromStdString(request.directory->string()));
    dialog->selectFile(QString::fromStdString(request.nameFieldValue));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // Without an active window there is nothing to be modal to, so the whole application is
    // blocked instead.
    dialog->setWindowModality(window ? Qt::WindowModal : Qt::ApplicationModal);
    // Shared, because the connected lambda is const and still has to empty the callback.
    auto pending = std::make_shared<Answer>(std::move(answer));
    QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, pending](int result) {
        if (!*pending) return;
        std::optional<std::filesystem::path> chosen;
        const auto files = dialog->selectedFiles();
        if (result == QDialog::Accepted && !files.isEmpty() && !files.front().isEmpty())
            chosen = std::filesystem::path(files.front().toStdString());
        // Taken out before the call, so a second finished signal, even one raised from inside the
        // answer, finds nothing to call.
        auto once = std::move(*pending);
        *pending = nullptr;
        once(chosen);
    });
    dialog->open();
}

} // namespace velmora
