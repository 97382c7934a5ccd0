#include "Velmora/ui/viewer/views/WatchPlayerArea.h"

#include "Velmora/calls/TwoWayCamera.h"
#include "Velmora/calls/views/CallAudioWaveView.h"
#include "Velmora/media/SRTPlayer.h"
#include "Velmora/media/display/TransportPlayerView.h"
#include "Velmora/ui/midnight/MidnightBusyIndicator.h"
#include "Velmora/ui/midnight/MidnightGlassPanel.h"
#include "Velmora/ui/midnight/MidnightKeyButton.h"
#include "Velmora/ui/midnight/MidnightPainting.h"
#include "Velmora/ui/midnight/MidnightPointerWatch.h"
#include "Velmora/ui/viewer/WatchChatController.h"
#include "Velmora/ui/viewer/WatchOpenVoice.h"
#include "Velmora/ui/viewer/WatchScreenModel.h"
#include "Velmora/ui/viewer/views/ViewerCallKeys.h"
#include "Velmora/ui/viewer/views/ViewerChatColumn.h"
#include "Velmora/ui/viewer/views/ViewerChatEntry.h"
#include "Velmora/ui/viewer/views/ViewerControlCluster.h"
#include "Velmora/ui/viewer/views/ViewerLiveBadge.h"
#include "Velmora/ui/viewer/views/ViewerLiveWave.h"
#include "Velmora/ui/viewer/views/ViewerLook.h"
#include "base/Log.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QMouseEvent>
#include <QPushButton>
#include <QTimer>
#include <QVariantAnimation>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <vector>

namespace velmora {

using namespace viewerlook;

WatchPlayerArea::WatchPlayerArea(WatchScreenModel& model, Form form, QWidget* parent, bool chromeNow)
    : QWidget(parent), model_(model), form_(form),
      fitFill_(new QVariantAnimation(this)), zoomMotion_(new QVariantAnimation(this))
{
    entrance_ = new QTimer(this);
    entrance_->setSingleShot(true);
    entrance_->setInterval(viewermotion::screenEntrance().milliseconds);
    connect(entrance_, &QTimer::timeout, this, [this] { refresh(); });
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet("WatchPlayerArea { background: black; }");
    setAccessibleName("Live video");
    setAccessibleDescription("Double-click to show or hide viewer controls");

    pictureHost_ = new QWidget(this);
    pictureHost_->setAttribute(Qt::WA_TransparentForMouseEvents);
    cover_ = new ViewerCover(this);

    pill_ = new MidnightGlassPanel(this);
    pill_->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* pillLayout = new QHBoxLayout(pill_);
    pillLayout->setContentsMargins(16, 16, 16, 16);
    pillLayout->setSpacing(8);
    pillBusy_ = new MidnightBusyIndicator(Qt::white, pill_);
    pillLayout->addWidget(pillBusy_);
    pillText_ = label("", rounded(13, QFont::Medium), Qt::white, pill_);
    pillLayout->addWidget(pillText_);

    connecting_ = new QWidget(this);
    connecting_->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* connectingLayout = new QVBoxLayout(connecting_);
    connectingLayout->setSpacing(8);
    connectingBusy_ = new MidnightBusyIndicator(qColor(color(MidnightTone::selection)), connecting_);
    connectingLayout->addWidget(connectingBusy_, 0, Qt::AlignHCenter);
    connectingLayout->addWidget(label(QString::fromUtf8("CONNECTING\xE2\x80\xA6"), mono(9, QFont::Bold, 2), muted, connecting_));

    back_ = new MidnightKeyButton("", "chevron.left", {false, false, MidnightTone::selection, true}, this);
    connect(back_, &QAbstractButton::clicked, this, [this] { model_.closeViewer(); });
    badge_ = new ViewerLiveBadge(*model_.chat().voice(), model_.watchWave(), model_.chat().microphoneMuted(), false, this);

    for (QVariantAnimation* motion : {fitFill_, zoomMotion_}) {
        motion->setStartValue(0.0);
        motion->setEndValue(1.0);
        motion->setDuration(viewermotion::pictureScale().milliseconds);
        motion->setEasingCurve(viewermotion::pictureScale().easing);
        connect(motion, &QVariantAnimation::valueChanged, this, [this] { placePicture(); });
    }
    // The switch ends in the gravity asked for, the picture filling the area again.
    connect(fitFill_, &QVariantAnimation::finished, this, [this] {
        if (view_) view_->update(model_.state().viewerFill ? VideoGravity::resizeAspectFill : VideoGravity::resizeAspect, {});
        placePicture();
    });

    // The top row's back key and badge are chrome of both forms, made with the area: the way
    // back is at hand from the first picture on.
    for (QWidget* piece : std::initializer_list<QWidget*>{back_, badge_}) watchChromeClicks(piece);
    pointer_ = new MidnightPointerWatch(this, [this](QWidget* under) { pointerMoved(under); });
    if (chromeNow) makeChrome();
    else refresh();
}

void WatchPlayerArea::watchChromeClicks(QWidget* piece)
{
    // Every click that ends on the chrome restarts the hide timer; the keys still work.
    if (!piece) return;
    piece->installEventFilter(this);
    for (QWidget* child : piece->findChildren<QWidget*>()) child->installEventFilter(this);
}

void WatchPlayerArea::makeChrome()
{
    if (chromeMade_) return;
    while (!makeChromePiece()) {
    }
    stackAsMadeTogether();
    refresh();
}

bool WatchPlayerArea::makeChromePart()
{
    if (chromeMade_) return true;
    makeChromePiece();
    stackAsMadeTogether();
    refresh();
    return chromeMade_;
}

bool WatchPlayerArea::makeChromePiece()
{
    // A piece a call, each a few keys at most: the keys and labels made in one turn are laid
    // out and drawn for the first time in the next, and the whole chrome at once took more than
    // a frame. What the window shows comes first, and a piece comes after those it is placed
    // against (the chat column lies beside or above the control cluster).
    QWidget* made = nullptr;
    if (form_ == Form::docked) {
        if (!(landscape() ? column_ : row_)) {
            made = makeCluster(landscape());
        } else if (!chat_) {
            made = chat_ = new ViewerChatColumn(model_, true, this);
        } else if (!join_) {
            join_ = new MidnightKeyButton("Join", "person.2.fill", {false, false, MidnightTone::selection, true}, this);
            connect(join_, &QAbstractButton::clicked, this, [this] { model_.setChoosingJoin(true); });
            joinNote_ = label("", rounded(12, QFont::Medium), pale, this);
            joinNote_->setObjectName("joinNote");
            joinNote_->setAttribute(Qt::WA_StyledBackground);
            joinNote_->setStyleSheet("#joinNote { background: rgba(0,0,0,148); border-radius: 10px; padding: 6px 10px; }");
            joinNote_->setAttribute(Qt::WA_TransparentForMouseEvents);
            watchChromeClicks(join_);
            made = callKeys_ = new ViewerCallKeys(model_, this);
        } else {
            made = makeCluster(!landscape()); // the other window shape's
        }
        chromeMade_ = chat_ && join_ && row_ && column_;
    } else if (!media_) {
        media_ = new ViewerControlCluster(model_, ViewerControlCluster::Form::mediaOnly, this);
        watchChromeClicks(media_);
        made = modePill_ = new QWidget(this);
        modePill_->setObjectName("modePill");
        modePill_->setAttribute(Qt::WA_StyledBackground);
        modePill_->setStyleSheet("#modePill { background: rgba(0,0,0,115); border-radius: 15px; }");
        auto* pill = new QHBoxLayout(modePill_);
        pill->setContentsMargins(16, 7, 16, 7);
        pill->setSpacing(36);
        stream_ = new QPushButton("STREAM", modePill_);
        stream_->setFont(mono(11, QFont::Bold, 2.5));
        stream_->setStyleSheet(QString("QPushButton { color: %1; background: transparent; border: 0; }").arg(muted.name()));
        connect(stream_, &QPushButton::clicked, this, [this] {
            if (model_.parameters().onSwitchToSend) model_.parameters().onSwitchToSend();
        });
        pill->addWidget(stream_);
        pill->addWidget(label("WATCH", mono(11, QFont::Bold, 2.5), ready, modePill_));
        // The media keys follow no fade: made after the area showed, they are shown here.
        media_->show();
    } else {
        chat_ = new ViewerChatColumn(model_, false, this);
        chat_->setAttribute(Qt::WA_TransparentForMouseEvents); // toasts never take taps
        watchChromeClicks(chat_);
        made = fullEntry_ = new ViewerChatEntry(model_, this);
        chromeMade_ = true;
    }
    watchChromeClicks(made);
    return chromeMade_;
}

void WatchPlayerArea::stackAsMadeTogether()
{
    // Each piece lies under those made after it when the chrome came in one turn.
    const std::vector<QWidget*> order = form_ == Form::docked
                                            ? std::vector<QWidget*>{join_, joinNote_, callKeys_, chat_, row_, column_}
                                            : std::vector<QWidget*>{chat_, fullEntry_, media_, modePill_};
    // From the top down, each piece goes right under the one above it when it lies higher.
    QWidget* above = nullptr;
    for (auto piece = order.rbegin(); piece != order.rend(); ++piece) {
        if (!*piece) continue;
        if (above && children().indexOf(*piece) > children().indexOf(above)) (*piece)->stackUnder(above);
        above = *piece;
    }
}

ViewerControlCluster* WatchPlayerArea::makeCluster(bool column)
{
    ViewerControlCluster*& cluster = column ? column_ : row_;
    cluster = new ViewerControlCluster(model_, column ? ViewerControlCluster::Form::column : ViewerControlCluster::Form::row,
                                       this);
    return cluster;
}

bool WatchPlayerArea::reduceMotion() const { return model_.parameters().reduceMotion; }

bool WatchPlayerArea::entering() const { return entrance_->isActive() && !reduceMotion(); }

void WatchPlayerArea::showEvent(QShowEvent*)
{
    // The first show is the screen's entrance; under reduce motion the window swaps at once.
    if (entered_) return;
    entered_ = true;
    if (!reduceMotion()) entrance_->start();
    refresh();
}

QVariantAnimation* WatchPlayerArea::pictureMotion() const
{
    for (QVariantAnimation* motion : {fitFill_, zoomMotion_})
        if (motion->state() != QAbstractAnimation::Stopped) return motion;
    return nullptr;
}

bool WatchPlayerArea::isChrome(const QWidget* widget) const
{
    for (const QWidget* piece : std::initializer_list<const QWidget*>{back_, join_, joinNote_, callKeys_, badge_, chat_, row_,
                                                                      column_, fullEntry_, media_, modePill_})
        if (piece && piece->isVisible() && (piece == widget || piece->isAncestorOf(widget))) return true;
    return false;
}

void WatchPlayerArea::pointerMoved(QWidget* under)
{
    // The toasts of the full player take no clicks: resting on them is resting on the picture.
    if (!under) model_.notePointerLeft();
    else model_.notePointer(isChrome(under) && !(form_ == Form::full && chat_ && chat_->isAncestorOf(under)));
}

std::optional<ViewerCurve> WatchPlayerArea::controlsCurve() const
{
    if (reduceMotion()) return std::nullopt;
    switch (model_.state().controlsMotion) {
    case WatchScreenState::ControlsMotion::hideTimer: return viewermotion::controlsHide();
    case WatchScreenState::ControlsMotion::dockedTap: return viewermotion::controlsToggle();
    case WatchScreenState::ControlsMotion::fullTap: return viewermotion::fullPlayerToggle();
    case WatchScreenState::ControlsMotion::resize: return viewermotion::resizeReveal();
    case WatchScreenState::ControlsMotion::atOnce: break;
    }
    return std::nullopt;
}

QRectF WatchPlayerArea::fitRect() const
{
    const QRectF area(rect());
    PixelBufferRef picture = view_ ? view_->displayView()->displayLayer().image() : nullptr;
    if (!picture || picture->width() <= 0 || picture->height() <= 0) return area;
    QSizeF size(picture->width(), picture->height());
    size.scale(area.size(), Qt::KeepAspectRatio);
    return QRectF(area.center() - QPointF(size.width() / 2, size.height() / 2), size);
}

void WatchPlayerArea::switchGravity(bool fill)
{
    const QRectF fit = fitRect();
    if (reduceMotion() || fit == QRectF(rect()) || !isVisible()) {
        fitFill_->stop();
        view_->update(fill ? VideoGravity::resizeAspectFill : VideoGravity::resizeAspect, {});
        return;
    }
    // Drawn filling all along: a fitted picture is the filled one in the picture's own shape.
    const QRectF now = fitFill_->state() == QAbstractAnimation::Running || fitFill_->state() == QAbstractAnimation::Paused
                           ? view_->geometry()
                           : (view_->videoGravity() == VideoGravity::resizeAspectFill ? QRectF(rect()) : fit);
    fitFill_->stop();
    view_->update(VideoGravity::resizeAspectFill, {});
    fitFrom_ = now;
    fitTo_ = fill ? QRectF(rect()) : fit;
    fitFill_->start();
    placePicture();
}

WatchPlayerArea::~WatchPlayerArea() = default;

ViewerChatEntry* WatchPlayerArea::chatEntry() const
{
    if (fullEntry_) return fullEntry_;
    return chat_ ? chat_->entry() : nullptr;
}

bool WatchPlayerArea::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::MouseButtonRelease && form_ == Form::docked) model_.noteChromeInteraction();
    return QWidget::eventFilter(watched, event);
}

void WatchPlayerArea::refresh()
{
    const WatchScreenState& s = model_.state();
    const bool live = s.connected && s.hasReceivedFirstFrame;
    const VideoGravity gravity = form_ == Form::full ? VideoGravity::resizeAspect
                                 : s.viewerFill     ? VideoGravity::resizeAspectFill
                                                    : VideoGravity::resizeAspect;
    if (s.player != shownPlayer_) {
        delete view_;
        view_ = nullptr;
        shownPlayer_ = s.player;
        if (s.player) {
            std::weak_ptr<SRTPlayer> weak = s.player;
            // Only the docked picture reports its first picture; the full player shows its
            // connecting indicator from the connection alone.
            std::function<void()> firstFrame;
            if (form_ == Form::docked)
                firstFrame = [this, weak] {
                    if (auto p = weak.lock()) model_.handleFirstFrame(p.get());
                };
            view_ = new TransportPlayerView(s.player, gravity, std::move(firstFrame), pictureHost_);
            view_->setAttribute(Qt::WA_TransparentForMouseEvents);
            view_->show();
        }
    } else if (view_ && form_ == Form::docked && fitFill_->state() == QAbstractAnimation::Stopped &&
               view_->videoGravity() != gravity) {
        switchGravity(s.viewerFill);
    } else if (view_ && form_ == Form::docked && fitFill_->state() != QAbstractAnimation::Stopped &&
               (fitTo_ == QRectF(rect())) != s.viewerFill) {
        switchGravity(s.viewerFill); // switched back before the last switch ended
    }

    const bool docked = form_ == Form::docked;
    // The first picture lifts the cover; a new player puts it back at once.
    const bool coverShown = docked && !s.hasReceivedFirstFrame;
    ViewerFade::of(cover_)->setSelfDrawn();
    ViewerFade::show(cover_, coverShown,
                     coverShown || reduceMotion() ? std::nullopt : std::optional(viewermotion::firstPictureCover()));
    const bool cameraOff = docked && !model_.chat().cameraEnabled();
    if (cameraOff && !wave_) {
        wave_ = new CallAudioWaveView(model_.watchWave(), model_.chat().microphoneMuted(), s.waveLabelReveal, this);
        wave_->setAttribute(Qt::WA_TransparentForMouseEvents);
        wave_->stackUnder(pill_);
        wave_->show();
    } else if (!cameraOff && wave_) {
        delete wave_;
        wave_ = nullptr;
    }
    if (wave_) {
        wave_->setMuted(model_.chat().microphoneMuted());
        wave_->setRevealToken(s.waveLabelReveal);
    }
    // The pill waits for the area's first show and the entrance after it.
    const bool waiting = docked && !live && entered_ && !entering();
    pill_->setVisible(waiting);
    pillBusy_->setBusy(waiting);
    pillText_->setText(s.hasReceivedFirstFrame ? QString::fromUtf8("Reconnecting\xE2\x80\xA6")
                                               : QString::fromUtf8("Waiting for the camera to start\xE2\x80\xA6"));
    connecting_->setVisible(!docked && !s.connected);
    connectingBusy_->setBusy(!docked && !s.connected);

    badge_->setMuted(model_.chat().microphoneMuted());
    badge_->badge()->setReduceMotion(reduceMotion());
    if (wave_) wave_->setReduceMotion(reduceMotion());

    if (chat_) {
        chat_->setVoiceKeyShown(docked && landscape());
        chat_->refresh();
    }
    if (fullEntry_) fullEntry_->refresh();
    for (ViewerControlCluster* c : {row_, column_, media_})
        if (c) c->refresh();
    if (callKeys_) callKeys_->refresh();
    setChromeShown(s.controlsVisible);
    shownControls_ = s.controlsVisible;
    shownLive_ = live;
    placePicture();
    placeChrome();
}

void WatchPlayerArea::setChromeShown(bool shown)
{
    const WatchScreenState& s = model_.state();
    // The pieces fade on the curve of what changed the controls; anything else (a key offered,
    // the window turned) is drawn at once.
    const std::optional<ViewerCurve> curve = shown != shownControls_ ? controlsCurve() : std::nullopt;
    if (shown != shownControls_)
        log::verbose(std::string("[KIVO Watch] controls ") + (shown ? "show" : "hide") +
                     (curve ? " over " + std::to_string(curve->milliseconds) + " ms" : " at once"));
    // The chrome comes a piece a turn (see makeChromePart()): a piece not made yet waits.
    auto fade = [&curve](QWidget* piece, bool visible) {
        if (piece) ViewerFade::show(piece, visible, curve);
    };
    if (form_ == Form::docked) {
        // While the picture has not come, the way back stays at hand; the rest of the chrome
        // waits for a click or the pointer. When the picture comes, it goes with the cover.
        const bool live = s.connected && s.hasReceivedFirstFrame;
        ViewerFade::show(back_, shown || !live,
                         shown != shownControls_ ? curve
                         : live != shownLive_ && !reduceMotion() ? std::optional(viewermotion::firstPictureCover())
                                                                : std::nullopt);
        fade(badge_, shown && s.connected);
        fade(chat_, shown);
        fade(join_, shown && model_.canOfferJoin());
        if (joinNote_) {
            const std::optional<std::string> note = model_.joinNote();
            joinNote_->setText(qs(note.value_or("")));
            fade(joinNote_, shown && note.has_value());
        }
        fade(callKeys_, shown && callKeys_ && callKeys_->active());
        fade(row_, shown && !landscape());
        fade(column_, shown && landscape());
        return;
    }
    // Full player: the top bar follows the controls in a portrait window only; the chat entry
    // stays while the chat is open.
    const bool topBar = landscape() || shown;
    fade(back_, topBar);
    fade(badge_, topBar && s.connected);
    fade(modePill_, topBar);
    fade(fullEntry_, shown || s.chatExpanded);
    if (chat_) chat_->setVisible(!s.viewerToasts.empty() || chat_->hasLeavingToasts());
}

void WatchPlayerArea::placePicture()
{
    pictureHost_->setGeometry(rect());
    cover_->setGeometry(rect());
    if (wave_) wave_->setGeometry(rect());
    if (!view_) return;
    if (form_ == Form::docked) {
        if (fitFill_->state() == QAbstractAnimation::Stopped) {
            view_->setGeometry(pictureHost_->rect());
            return;
        }
        const double t = fitFill_->currentValue().toDouble();
        const QRectF r(fitFrom_.topLeft() + (fitTo_.topLeft() - fitFrom_.topLeft()) * t,
                       fitFrom_.size() + (fitTo_.size() - fitFrom_.size()) * t);
        view_->setGeometry(r.toAlignedRect());
        return;
    }
    const WatchScreenState& s = model_.state();
    double z = model_.effectiveZoom();
    const bool zoomed = model_.zoomed();
    double dx = zoomed ? s.pan.width + s.drag.width : 0;
    double dy = zoomed ? s.pan.height + s.drag.height : 0;
    if (zoomMotion_->state() != QAbstractAnimation::Stopped) {
        const double t = zoomMotion_->currentValue().toDouble();
        z = zoomFrom_ + (z - zoomFrom_) * t;
        dx = offsetFrom_.x() + (dx - offsetFrom_.x()) * t;
        dy = offsetFrom_.y() + (dy - offsetFrom_.y()) * t;
    }
    const double w = width() * z, h = height() * z;
    view_->setGeometry(QRect(int(std::lround((width() - w) / 2 + dx)), int(std::lround((height() - h) / 2 + dy)),
                             int(std::lround(w)), int(std::lround(h))));
}

void WatchPlayerArea::fitBackKey(int room)
{
    // "Close" for a joined session, else the path that plays: one line, a long path
    // shortened in the middle so that both its ends stay readable.
    const QString full =
        model_.parameters().initialStreamPath ? QString("Close") : qs(FeedDiscovery::shownName(model_.state().activePath));
    if (full == backFull_ && room == backRoom_) return;
    backFull_ = full;
    backRoom_ = room;
    back_->setAccessibleName(full);
    auto shortened = [&full](int keep) {
        return keep >= full.size() ? full : full.left((keep + 1) / 2) + QChar(0x2026) + full.right(keep / 2);
    };
    back_->setText(full);
    if (back_->sizeHint().width() <= room) return;
    int fits = 1, tooLong = int(full.size()); // characters kept around the ellipsis
    while (tooLong - fits > 1) {
        const int keep = (fits + tooLong) / 2;
        back_->setText(shortened(keep));
        (back_->sizeHint().width() <= room ? fits : tooLong) = keep;
    }
    back_->setText(shortened(fits));
}

void WatchPlayerArea::sizeChatColumn()
{
    // The column's toasts may have changed while it was hidden: size it from its layout now.
    chat_->layout()->invalidate();
    chat_->resize(chat_->layout()->sizeHint());
}

void WatchPlayerArea::placeChrome()
{
    const int w = width(), h = height();
    badge_->adjustSize();
    // The top row: the back key, at least 8 points, and the live badge while connected.
    fitBackKey(w - 2 * (form_ == Form::docked ? 16 : 14) - 8 - (model_.state().connected ? badge_->width() : 0));
    back_->adjustSize();
    // The status pill and the connecting indicator are sized (their text laid out) only while
    // they show: the area is made hidden under the screen's entrance, and most never show.
    for (QWidget* centred : std::initializer_list<QWidget*>{pill_, connecting_}) {
        if (centred->isHidden()) continue;
        centred->adjustSize();
        centred->move((w - centred->width()) / 2, (h - centred->height()) / 2);
    }

    if (form_ == Form::docked) {
        const int left = 16, right = w - 16, top = 12 + 4, bottom = h - 12;
        back_->move(left, top);
        badge_->move(right - badge_->width(), top + (back_->height() - badge_->height()) / 2);
        // The chrome comes a piece a turn (see makeChromePart()): each piece made is placed.
        // Sized below, beside or above the keys, from its layout (its toasts may have changed
        // while it was hidden); not to its own size first: sized twice, it would be drawn whole
        // with the picture under it at every letter typed in its field.
        if (chat_) chat_->layout()->invalidate();
        if (join_) {
            join_->adjustSize();
            join_->move(badge_->x() - 10 - join_->width(), top);
        }
        // The call's keys where the join key would be; on a line of their own under the top
        // row when the window is too narrow for them beside the back key.
        int below = top + back_->height() + 8;
        if (callKeys_) {
            callKeys_->adjustSize();
            if (badge_->x() - 10 - callKeys_->width() >= back_->x() + back_->width() + 10) {
                callKeys_->move(badge_->x() - 10 - callKeys_->width(), top + (back_->height() - callKeys_->height()) / 2);
            } else {
                callKeys_->move(right - callKeys_->width(), below);
                if (callKeys_->isVisible()) below += callKeys_->height() + 8;
            }
        }
        if (joinNote_) {
            joinNote_->adjustSize();
            joinNote_->move(right - joinNote_->width(), below);
        }
        // The chat lies against the cluster; until that is made (the window turned while the
        // chrome came), against the edge.
        if (landscape()) {
            int keysRoom = 0;
            if (column_) {
                column_->adjustSize();
                column_->move(right - column_->width(), bottom - column_->height());
                keysRoom = column_->width() + 14;
            }
            if (chat_) {
                const int chatWidth = std::max(0, right - keysRoom - left);
                chat_->resize(chatWidth, chat_->heightForWidth(chatWidth) > 0 ? chat_->heightForWidth(chatWidth)
                                                                              : chat_->sizeHint().height());
                chat_->move(left, bottom - chat_->height());
            }
        } else {
            int chatBottom = bottom;
            if (row_) {
                row_->fitWidth(right - left);
                row_->resize(right - left, row_->sizeHint().height());
                row_->move(left, bottom - row_->height());
                chatBottom = row_->y() - 16;
            }
            if (chat_) {
                chat_->resize(right - left, chat_->sizeHint().height());
                chat_->move(left, chatBottom - chat_->height());
            }
        }
        return;
    }
    const bool wide = landscape();
    const int top = wide ? 10 : 48 + 10;
    back_->move(14, top);
    badge_->move(w - 14 - badge_->width(), top + (back_->height() - badge_->height()) / 2);
    // The media keys and the mode pill come first, then the toasts and the chat entry.
    if (!media_) return;
    modePill_->adjustSize();
    const int pillBottom = wide ? 10 + 18 : 8;
    modePill_->move((w - modePill_->width()) / 2, h - pillBottom - modePill_->height());
    media_->adjustSize();
    media_->move(14, h - (wide ? 12 : 76) - media_->height());
    if (chat_) {
        sizeChatColumn();
        // Toasts under the top row (which, in a portrait window, reaches below their usual 62).
        chat_->move(14, std::max(62, back_->isVisible() ? back_->geometry().bottom() + 8 : 62));
    }
    if (fullEntry_) {
        fullEntry_->adjustSize();
        int entryY = h - 56 - fullEntry_->height();
        const int entryX = w - 14 - fullEntry_->width();
        // In a narrow window the entry goes above the media keys rather than over them.
        if (entryX < media_->geometry().right() + 10) entryY = std::min(entryY, media_->y() - 10 - fullEntry_->height());
        fullEntry_->move(entryX, entryY);
    }
    // Where the centred pill would lie under the media keys (a narrow landscape window, the
    // record key widened by its running timecode), it goes above them, and above the chat
    // entry when that is then in the way.
    if (modePill_->geometry().intersects(media_->geometry().adjusted(0, 0, 10, 0))) {
        modePill_->move(modePill_->x(), media_->y() - 10 - modePill_->height());
        if (fullEntry_ && modePill_->geometry().intersects(fullEntry_->geometry()))
            modePill_->move(modePill_->x(), fullEntry_->y() - 10 - modePill_->height());
    }
}

void WatchPlayerArea::resizeEvent(QResizeEvent*)
{
    if (form_ == Form::full && lastSize_.isValid() && size() != lastSize_) model_.revealControls();
    lastSize_ = size();
    refresh();
}

void WatchPlayerArea::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) return;
    pressed_ = true;
    dragging_ = false;
    dragStart_ = event->position().toPoint();
    if (form_ == Form::docked) {
        model_.handlePlayerTap();
        return;
    }
    doubleClickSincePress_ = false;
    const quint64 interval = quint64(QApplication::doubleClickInterval());
    if (lastPressTime_ == 0 || event->timestamp() - lastPressTime_ > interval)
        pairStartVisible_ = model_.state().controlsVisible;
    lastPressTime_ = event->timestamp();
}

void WatchPlayerArea::mouseMoveEvent(QMouseEvent* event)
{
    if (form_ != Form::full || !pressed_) return;
    const QPoint delta = event->position().toPoint() - dragStart_;
    if (!dragging_ && std::hypot(delta.x(), delta.y()) >= 10) dragging_ = true;
    if (dragging_) model_.setDrag({double(delta.x()), double(delta.y())}, model_.zoomed());
}

void WatchPlayerArea::mouseReleaseEvent(QMouseEvent* event)
{
    if (form_ != Form::full || !pressed_) return;
    pressed_ = false;
    if (dragging_) {
        const QPoint delta = event->position().toPoint() - dragStart_;
        model_.commitDrag({double(delta.x()), double(delta.y())}, model_.zoomed());
        dragging_ = false;
        return;
    }
    if (doubleClickSincePress_) return;
    model_.toggleControlsVisible();
}

void WatchPlayerArea::mouseDoubleClickEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton || form_ != Form::full) {
        if (form_ == Form::docked) model_.handlePlayerTap();
        return;
    }
    // The pair only zooms: the controls go back to how they were before its first click.
    doubleClickSincePress_ = true;
    if (!reduceMotion()) {
        // The picture goes from where it is shown now (part-way through an earlier zoom, too).
        const WatchScreenState& s = model_.state();
        double z = model_.effectiveZoom();
        double dx = model_.zoomed() ? s.pan.width : 0, dy = model_.zoomed() ? s.pan.height : 0;
        if (zoomMotion_->state() != QAbstractAnimation::Stopped) {
            const double t = zoomMotion_->currentValue().toDouble();
            z = zoomFrom_ + (z - zoomFrom_) * t;
            dx = offsetFrom_.x() + (dx - offsetFrom_.x()) * t;
            dy = offsetFrom_.y() + (dy - offsetFrom_.y()) * t;
        }
        zoomFrom_ = z;
        offsetFrom_ = {dx, dy};
        zoomMotion_->stop();
        zoomMotion_->start();
    }
    model_.toggleDoubleTapZoom(model_.zoomed());
    const bool pairedWithPress = lastPressTime_ != 0 && event->timestamp() >= lastPressTime_ &&
                                 event->timestamp() - lastPressTime_ <= quint64(QApplication::doubleClickInterval());
    if (pairedWithPress && model_.state().controlsVisible != pairStartVisible_) model_.toggleControlsVisible();
}

void WatchPlayerArea::wheelEvent(QWheelEvent* event)
{
    if (form_ != Form::full) return;
    const double steps = event->angleDelta().y() / 120.0;
    if (steps != 0) model_.commitPinch(std::pow(1.25, steps));
}

} // namespace velmora
