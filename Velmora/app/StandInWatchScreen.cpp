/*
 * Plays one stream under a status line and a close key. The player reports connection changes
 * through a callback, which posts them to the main queue, where connectedChanged() turns them into
 * the status text. That text depends on whether a connection was ever made, so waiting and ended
 * read differently. Teardown detaches the callback and removes the view before it stops the
 * player.
 */
#include "Velmora/app/StandInWatchScreen.h"

#include "Velmora/media/SRTPlayer.h"
#include "Velmora/media/display/TransportPlayerView.h"
#include "Velmora/ui/midnight/MidnightBrand.h"
#include "Velmora/ui/midnight/MidnightKeyButton.h"
#include "Velmora/ui/shell/ShellText.h"
#include "base/Log.h"
#include "base/MainQueue.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace velmora {

StandInWatchScreen::StandInWatchScreen(const CameraViewingSession& viewing, std::string host, int port,
                                       std::function<void()> onClose, QWidget* parent)
    : QWidget(parent)
{
    setObjectName("watchScreen");
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, Qt::black);
    setPalette(palette);

    player_ = SRTPlayer::create(std::move(host), port, SRTPlayer::readStreamIDs(viewing.streamPath), 200000);
    // Posted work can still be queued when the screen is destroyed. The weak pointer expires with
    // the alive_ member, so such work returns without touching this.
    std::weak_ptr<bool> alive = alive_;
    player_->setOnConnectedChange([this, alive](bool connected) {
        MainQueue::post([this, alive, connected] {
            if (!alive.expired()) connectedChanged(connected);
        });
    });
    view_ = new TransportPlayerView(player_, VideoGravity::resizeAspect, [] { log::line("[Watch] first picture"); }, this);
    view_->setObjectName("watchPicture");

    chrome_ = new QWidget(this);
    chrome_->setAttribute(Qt::WA_TranslucentBackground);
    auto* column = new QVBoxLayout(chrome_);
    column->setContentsMargins(24, 18, 24, 24);
    auto* top = new QHBoxLayout;
    top->addWidget(new MidnightBrand);
    top->addStretch(1);
    top->addWidget(ShellText::make("WATCHING " + QString::fromStdString(viewing.code), {}, 14, QFont::Bold, Qt::white));
    auto* close = new MidnightKeyButton("", "xmark", MidnightKeyStyle{false, false, MidnightTone::selection, true});
    close->setObjectName("closeWatchKey");
    close->setAccessibleName("Close");
    top->addWidget(close);
    column->addLayout(top);
    column->addStretch(1);
    status_ = ShellText::make("Connecting…", {}, 14, QFont::Medium, Qt::white);
    status_->setObjectName("watchStatus");
    status_->setAlignment(Qt::AlignHCenter);
    column->addWidget(status_);
    QObject::connect(close, &QAbstractButton::clicked, this, [onClose = std::move(onClose)] {
        if (onClose) onClose();
    });
}

StandInWatchScreen::~StandInWatchScreen()
{
    *alive_ = false;
    // Detached first, so that stopping the player does not report to a screen being torn down. The
    // view is deleted here because Qt would delete it as a child only after player_ is released.
    player_->setOnConnectedChange({});
    delete view_;
    player_->stop();
}

void StandInWatchScreen::connectedChanged(bool connected)
{
    // Never reset, so false, true, false gives "Connecting…", a hidden label, then "The stream has
    // ended."; a later true hides the label again.
    if (connected) everConnected_ = true;
    const QString text = connected ? QString() : everConnected_ ? "The stream has ended." : "Connecting…";
    status_->setText(text);
    status_->setVisible(!text.isEmpty());
    log::line(connected ? "[Watch] connected" : everConnected_ ? "[Watch] stream ended" : "[Watch] waiting");
}

void StandInWatchScreen::resizeEvent(QResizeEvent* event)
{
    // Picture and controls overlap at full size, outside any common layout.
    view_->setGeometry(rect());
    chrome_->setGeometry(rect());
    QWidget::resizeEvent(event);
}

} // namespace velmora
