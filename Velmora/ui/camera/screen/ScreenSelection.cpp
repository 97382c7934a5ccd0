/*
 * Builds a centred column of labels and buttons once, then only rewrites two of its texts. The key
 * hands the capture the quality fixed at construction. The capture's observer leads back to
 * refresh, which reads the error and the stored HDR mode anew each time, so the widget keeps no
 * copy of either.
 */
#include "Velmora/ui/camera/screen/ScreenSelection.h"

#include "Velmora/capture/ScreenCapture.h"
#include "Velmora/capture/ScreenHDR.h"
#include "Velmora/ui/midnight/MidnightFonts.h"
#include "Velmora/ui/midnight/MidnightKeyButton.h"
#include "Velmora/ui/midnight/MidnightPainting.h"
#include "Velmora/ui/midnight/MidnightPlainText.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace velmora {

namespace {

// White at the given opacity is set through the palette, so 0.5 gives half-transparent text. The
// label starts empty and wraps, which lets a long error grow downwards.
QLabel* makeLabel(QWidget* parent, const QFont& font, double whiteOpacity)
{
    auto* label = plainTextLabel(QString(), parent);
    label->setFont(font);
    label->setAlignment(Qt::AlignHCenter);
    label->setWordWrap(true);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, QColor::fromRgbF(1, 1, 1, static_cast<float>(whiteOpacity)));
    label->setPalette(palette);
    return label;
}

} // namespace

ScreenSelection::ScreenSelection(std::shared_ptr<ScreenCapture> capture, StreamingQualityPreset quality,
                                       std::function<void()> onCancel, UserDefaults& defaults, QWidget* parent)
    : QWidget(parent), capture_(std::move(capture)), quality_(quality), defaults_(defaults)
{
    // 480 of content plus the 20 margin on each side, 520 in all.
    setMaximumWidth(480 + 40);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 0, 20, 0);
    column->setSpacing(20);
    // Pairs with the stretch added last: the two share the spare height and keep the column
    // vertically centred.
    column->addStretch();

    registerMidnightFonts();
    QFont titleFont(midnightBrandFont);
    titleFont.setPixelSize(42);
    titleFont.setBold(true);
    titleFont.setLetterSpacing(QFont::AbsoluteSpacing, -0.8);
    auto* title = makeLabel(this, titleFont, 1.0);
    title->setText("Share your screen.");
    column->addWidget(title);

    message_ = makeLabel(this, midnightTextFont(14), 0.5);
    column->addWidget(message_);

    chooseKey_ = new MidnightKeyButton("Choose screen or window", "", {false, true, MidnightTone::selection, false}, this);
    chooseKey_->setFillsWidth(true);
    connect(chooseKey_, &QAbstractButton::clicked, this, [this] { capture_->presentPicker(quality_); });
    column->addWidget(chooseKey_);

    note_ = makeLabel(this, midnightTextFont(12), 0.4);
    column->addWidget(note_);

    // With an empty function cancel_ stays null, so callers of cancelButton() must check it.
    if (onCancel) {
        cancel_ = new QPushButton("Cancel", this);
        cancel_->setFlat(true);
        cancel_->setFont(midnightTextFont(13));
        cancel_->setStyleSheet("QPushButton { color: rgba(255, 255, 255, 153); border: none; background: transparent; }");
        connect(cancel_, &QPushButton::clicked, this, [onCancel] { onCancel(); });
        column->addWidget(cancel_, 0, Qt::AlignHCenter);
    }
    column->addStretch();

    // Registered only once message_ and note_ exist, because refresh writes to both. The direct
    // call then fills them for the first time.
    observer_ = capture_->addObserver([this] { refresh(); });
    refresh();
}

// The capture is shared and can outlive this widget, while the observer captures `this`, so it has
// to be removed here.
ScreenSelection::~ScreenSelection() { capture_->removeObserver(observer_); }

QString ScreenSelection::note(UserDefaults& defaults)
{
    // The desktop captures report HDR where the mode is on; there is no system version to gate.
    const ScreenHDR mode = ScreenHDR::load(defaults);
    if (mode == ScreenHDR::off)
        return "Includes screen audio \u00B7 SDR";
    return QString("Includes screen audio \u00B7 HDR %1 where supported").arg(QString::fromStdString(mode.displayName()));
}

QString ScreenSelection::messageText() const { return message_->text(); }
QString ScreenSelection::noteText() const { return note_->text(); }

void ScreenSelection::refresh()
{
    const std::optional<std::string>& error = capture_->error();
    message_->setText(error ? QString::fromStdString(*error)
                            : QString("Choose a display or window. Nothing is sent until you press Start."));
    note_->setText(note(defaults_));
}

} // namespace velmora
