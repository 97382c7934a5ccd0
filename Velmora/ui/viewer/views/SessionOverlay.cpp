/*
 * Two covers for the picture, both leading back through the model's backToMain(). The session
 * overlay takes its symbol and words from the sharing state at each refresh(), and shows a chat
 * bar only while that state is paused. The bar is in no layout, so it is placed by hand after each
 * refresh and each resize. The notice of a full camera has fixed words and nothing to refresh.
 */
#include "Velmora/ui/viewer/views/SessionOverlay.h"

#include "Velmora/ui/midnight/MidnightBackground.h"
#include "Velmora/ui/midnight/MidnightFonts.h"
#include "Velmora/ui/midnight/MidnightKeyButton.h"
#include "Velmora/ui/midnight/MidnightSymbols.h"
#include "Velmora/ui/viewer/WatchScreenModel.h"
#include "Velmora/ui/viewer/WatchTexts.h"
#include "Velmora/ui/viewer/views/ViewerChatColumn.h"
#include "Velmora/ui/viewer/views/ViewerLook.h"

#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace velmora {

using namespace viewerlook;

namespace {
// The fonts are registered first, so that the family name below can be found.
QFont brandFont(int pixelSize)
{
    registerMidnightFonts();
    QFont font(midnightBrandFont);
    font.setPixelSize(pixelSize);
    return font;
}
} // namespace

SessionOverlay::SessionOverlay(WatchScreenModel& model, QWidget* parent) : QWidget(parent), model_(model)
{
    setAttribute(Qt::WA_StyledBackground);
    setObjectName("sessionOverlay");
    setStyleSheet("#sessionOverlay { background: black; }");
    auto* column = new QVBoxLayout(this);
    column->setSpacing(16);
    // This stretch and the one after the button share the spare height, which centres the words.
    column->addStretch(1);
    symbol_ = label("", midnightSymbolFont(32), Qt::white, this);
    symbol_->setAlignment(Qt::AlignHCenter);
    column->addWidget(symbol_);
    title_ = label("", brandFont(28), Qt::white, this);
    title_->setAlignment(Qt::AlignHCenter);
    column->addWidget(title_);
    subtitle_ = label("", rounded(15, QFont::Normal), QColor(255, 255, 255, 150), this);
    subtitle_->setAlignment(Qt::AlignHCenter);
    column->addWidget(subtitle_);
    // The kit's bordered button (the screen's style sheet): no look of its own to outweigh it.
    back_ = new QPushButton("Back to main screen", this);
    connect(back_, &QPushButton::clicked, this, [this] { model_.backToMain(); });
    column->addSpacing(8);
    column->addWidget(back_, 0, Qt::AlignHCenter);
    column->addStretch(1);

    // The bar lies over the overlay at its foot: it does not move the centred words.
    pausedBar_ = new QWidget(this);
    auto* bar = new QVBoxLayout(pausedBar_);
    bar->setContentsMargins(0, 0, 0, 0);
    // Made after the labels and the button, so the bar is stacked above them where they overlap.
    pausedChat_ = new ViewerChatColumn(model_, true, pausedBar_, ViewerChatColumn::VoiceKeyPlace::above);
    pausedChat_->setVoiceKeyShown(true);
    bar->addWidget(pausedChat_);
    refresh();
}

void SessionOverlay::refresh()
{
    const auto state = model_.state().viewerSharingState;
    symbol_->setText(qs(materialIconName(watchtexts::overlaySymbol(state))));
    title_->setText(qs(watchtexts::overlayTitle(state)));
    subtitle_->setText(qs(watchtexts::overlaySubtitle(state)));
    // An empty state equals no value, so without a state the bar is hidden.
    pausedBar_->setVisible(state == CameraSharingState::paused);
    pausedChat_->refresh();
    // Comes after the chat's refresh, since lines coming or going there change the height the bar
    // needs.
    placePausedBar();
}

void SessionOverlay::placePausedBar()
{
    // At most 520 wide, 20 from the sides and 16 from the foot.
    const int width = std::max(0, std::min(520, this->width() - 2 * 20));
    // heightForWidth() is -1 when nothing in the bar depends on its width; the size hint's height
    // is used then.
    const int height = pausedBar_->heightForWidth(width) > 0 ? pausedBar_->heightForWidth(width)
                                                             : pausedBar_->sizeHint().height();
    // In an overlay 600 high, a bar of 60 starts at y 524.
    pausedBar_->setGeometry((this->width() - width) / 2, this->height() - 16 - height, width, height);
}

void SessionOverlay::resizeEvent(QResizeEvent*) { placePausedBar(); }

// Presses on the labels arrive here as well, while the button keeps its own. A press that does
// nothing is still accepted, so it does not go on to the parent widget.
void SessionOverlay::mousePressEvent(QMouseEvent* event)
{
    // A tap anywhere closes an ended session at once; while paused or ending it does nothing.
    if (event->button() == Qt::LeftButton && model_.state().viewerSharingState == CameraSharingState::ended)
        model_.backToMain();
}

CameraFullNotice::CameraFullNotice(WatchScreenModel& model, QWidget* parent) : QWidget(parent)
{
    auto* backdrop = new MidnightBackground(this);
    auto* fill = new QVBoxLayout(this);
    fill->setContentsMargins(0, 0, 0, 0);
    fill->addWidget(backdrop);
    // The words are laid out inside the backdrop, which fills the notice, so they are drawn over
    // it.
    auto* column = new QVBoxLayout(backdrop);
    column->setSpacing(16);
    column->addStretch(1);
    QLabel* title = label("This camera is full", brandFont(28), Qt::white, backdrop);
    title->setAlignment(Qt::AlignHCenter);
    column->addWidget(title);
    QLabel* text = label("The viewer limit has been reached. Try again shortly.", rounded(14, QFont::Normal),
                         QColor(255, 255, 255, 150), backdrop);
    text->setAlignment(Qt::AlignHCenter);
    column->addWidget(text);
    back_ = new MidnightKeyButton("Back", "", {false, true, MidnightTone::selection, false}, backdrop);
    // The model is held by reference and must outlive the notice; the connection ends with the
    // backdrop.
    QObject::connect(back_, &QAbstractButton::clicked, backdrop, [&model] { model.backToMain(); });
    column->addWidget(back_, 0, Qt::AlignHCenter);
    column->addStretch(1);
}

} // namespace velmora
