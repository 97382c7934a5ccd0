// The small dialog that stands in for the platform's content-sharing picker: displays and
// windows, each with its title and a thumbnail; "Share" (or a double click) takes the chosen
// one, "Cancel" or closing takes none.
#pragma once

#include "Velmora/platform/ScreenCaptureContent.h"
#include "mediatypes/PixelBuffer.h"

#include <QDialog>

#include <optional>
#include <vector>

class QListWidget;
class QPushButton;

namespace velmora {

class ScreenPickerDialog : public QDialog {
public:
    struct Item {
        ScreenContent content;
        PixelBufferRef thumbnail; // BGRA, may be null
    };

    explicit ScreenPickerDialog(std::vector<Item> items, QWidget* parent = nullptr);

    /// The chosen content once the dialog was accepted.
    std::optional<ScreenContent> selection() const;

    /// The list (for tests and accessibility tools).
    QListWidget* list() const { return list_; }
    QPushButton* shareButton() const { return share_; }

    static constexpr int thumbnailWidth = 240;
    static constexpr int thumbnailHeight = 135;

private:
    std::vector<Item> items_;
    QListWidget* list_;
    QPushButton* share_;
};

} // namespace velmora
