/*
 * Shows the shareable items as a grid of thumbnails and hands back the one the user accepted. Each
 * list entry carries its index in items_, and selection() follows that index back to the content,
 * so items_ must keep its order while the dialog lives. Accepting by button or by double click
 * ends in the same accept().
 */
#include "Velmora/capture/picker/ScreenPickerDialog.h"

#include "Velmora/ui/midnight/MidnightPlainText.h"

#include <QDialogButtonBox>
#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

namespace velmora {
namespace {

// A missing picture or one that is not BGRA gives a plain black pixmap of the full thumbnail size,
// so its entry still has an icon.
QPixmap pixmapOf(const PixelBufferRef& picture)
{
    QPixmap pixmap(ScreenPickerDialog::thumbnailWidth, ScreenPickerDialog::thumbnailHeight);
    pixmap.fill(Qt::black);
    if (!picture || picture->format() != PixelFormat::bgra) return pixmap;
    // Rows may be padded, so the plane's own stride is passed rather than one worked out from the
    // width.
    const auto& plane = picture->plane(0);
    // BGRA bytes are QImage::Format_RGB32 on little-endian machines; copy() detaches from the buffer.
    const QImage image = QImage(plane.data, picture->width(), picture->height(), qsizetype(plane.stride),
                                QImage::Format_RGB32)
                             .copy();
    // Fits the picture inside the thumbnail size: one with twice the box's width-to-height ratio
    // comes out at full width and about half the height.
    return QPixmap::fromImage(image.scaled(pixmap.size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

} // namespace

ScreenPickerDialog::ScreenPickerDialog(std::vector<Item> items, QWidget* parent)
    : QDialog(parent), items_(std::move(items)), list_(new QListWidget(this)), share_(nullptr)
{
    setWindowTitle(tr("Choose what to share"));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(plainTextLabel(tr("Choose a display or a window."), this));
    list_->setViewMode(QListView::IconMode);
    list_->setIconSize(QSize(thumbnailWidth, thumbnailHeight));
    list_->setResizeMode(QListView::Adjust);
    list_->setMovement(QListView::Static);
    list_->setWordWrap(true);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    // Space for three thumbnails across and two down, with 24 extra pixels per column and 48 per
    // row.
    list_->setMinimumSize(3 * (thumbnailWidth + 24), 2 * (thumbnailHeight + 48));
    for (std::size_t i = 0; i < items_.size(); ++i) {
        const auto& content = items_[i].content;
        const QString kind = content.kind == ScreenContent::Kind::display ? tr("Display") : tr("Window");
        auto* entry = new QListWidgetItem(QIcon(pixmapOf(items_[i].thumbnail)),
                                          QString::fromStdString(content.title), list_);
        // Window titles are other programs' text (a browser's holds the page's title).
        entry->setToolTip(plainToolTip(kind + QStringLiteral(": ") + QString::fromStdString(content.title) +
                                       QStringLiteral(" (%1 × %2)").arg(content.width).arg(content.height)));
        entry->setData(Qt::UserRole, int(i));
    }
    layout->addWidget(list_);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Cancel, this);
    share_ = buttons->addButton(tr("Share"), QDialogButtonBox::AcceptRole);
    // Nothing is selected at first; the itemSelectionChanged handler below enables the button with
    // a selection and disables it again when the selection is cleared.
    share_->setEnabled(false);
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(list_, &QListWidget::itemSelectionChanged, this,
            [this] { share_->setEnabled(!list_->selectedItems().isEmpty()); });
    connect(list_, &QListWidget::itemDoubleClicked, this, [this](QListWidgetItem*) { accept(); });
}

std::optional<ScreenContent> ScreenPickerDialog::selection() const
{
    // The result stays Rejected until accept() runs, so an entry merely highlighted in an open or
    // cancelled dialog is not returned.
    if (result() != QDialog::Accepted) return std::nullopt;
    const auto selected = list_->selectedItems();
    if (selected.isEmpty()) return std::nullopt;
    const int index = selected.first()->data(Qt::UserRole).toInt();
    if (index < 0 || std::size_t(index) >= items_.size()) return std::nullopt;
    return items_[std::size_t(index)].content;
}

} // namespace velmora
