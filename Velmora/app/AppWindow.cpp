#include "Velmora/app/AppWindow.h"

#include "Velmora/app/ScreenSwapVeil.h"
#include "Velmora/app/SessionExitFade.h"
#include "Velmora/app/SessionExitFadeOverlay.h"
#include "Velmora/platform/x11/DisplayFence.h"
#include "Velmora/ui/midnight/MidnightFonts.h"
#include "Velmora/ui/midnight/MidnightKeyButton.h"
#include "Velmora/ui/midnight/MidnightPainting.h"
#include "Velmora/ui/midnight/MidnightPieceCache.h"
#include "Velmora/ui/midnight/MidnightPlainText.h"
#include "Velmora/ui/shell/ShellSheet.h"
#include "Velmora/ui/shell/ShellText.h"
#include "base/Log.h"

#include <QBackingStore>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QEvent>
#include <QLabel>
#include <QTimer>
#include <QVariantAnimation>
#include <QHBoxLayout>
#include <QPointer>
#include <QVBoxLayout>

#include <algorithm>
#include <cstring>
#include <utility>

namespace velmora {
namespace {

// The near-black of the cover while the camera starts.
const QColor coverInk = QColor::fromRgbF(0.031f, 0.039f, 0.055f);

QWidget* makeCover(QWidget* parent)
{
    auto* cover = new QWidget(parent);
    cover->setObjectName("cameraCover");
    cover->setAutoFillBackground(true);
    QPalette palette = cover->palette();
    palette.setColor(QPalette::Window, coverInk);
    cover->setPalette(palette);
    return cover;
}

// The screens that enter and leave with an opacity transition.
bool fades(AppScreenKind kind) { return kind == AppScreenKind::viewer || kind == AppScreenKind::entry; }

} // namespace

AppWindow::AppWindow(CameraApp& app, ScreenFactory factory, Clock& clock, QWidget* parent)
    : QWidget(parent), app_(app), factory_(std::move(factory))
{
    setObjectName("kivoCameraWindow");
    setMinimumSize(minimumContentSize);
    resize(defaultSize);
    // The screens and sheets lie on the window-sized backdrop: made ahead on a worker, the
    // first screen that shows one finds it made.
    MidnightBackgroundPicture::prepare(size());
    warmMidnightFonts(); // the faces' first loads, off the first paints
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, coverInk);
    setPalette(palette);
    setAutoFillBackground(true);
    // Plain Qt widgets inside the screens take the Midnight look, never the light default.
    setStyleSheet(midnightWidgetStyleSheet());
    fade_ = std::make_unique<SessionExitFade>(
        SessionExitFade::Binding{[this] { return app_.returningFromViewer(); },
                                 [this](bool value) { app_.setReturningFromViewer(value); }},
        [this] {
            // Behind the black layer the screen changes at once, transitions or not.
            switchingUnderFade_ = true;
            app_.switchToMainScreen();
            sync();
            switchingUnderFade_ = false;
        },
        clock);
    // The leaving pictures' memory is made ready off this thread for the window's size, and
    // made again if the window, once drawn, holds pictures of another size or format. Its making
    // starts here, beside the window's showing and first paint: started by the first look after
    // the window showed, it came after the first swap on a busy machine, and that swap wrote
    // fresh memory on this thread (a page fault a page: 40 ms at load).
    preparing_ = new QTimer(this);
    preparing_->setInterval(5);
    connect(preparing_, &QTimer::timeout, this, [this] {
        // Until the window is drawn it looks again, a second at most.
        if (prepareLeavingMemory() || ++preparingWaits_ > 200) preparing_->stop();
    });
    prepareLeavingMemory();
    preparing_->start();
    fenceWatch_ = new QTimer(this);
    fenceWatch_->setTimerType(Qt::PreciseTimer);
    fenceWatch_->setInterval(1);
    connect(fenceWatch_, &QTimer::timeout, this, [this] {
        // A display that never answers (gone) does not hold the window for more than a second or so.
        if (displayFence_ && (displayFence_->passed() || ++fenceWaits_ > 1000)) displayAnswered(true);
    });
    veil_ = new ScreenSwapVeil(coverInk, this);
    overlay_ = new SessionExitFadeOverlay(*fade_, this);
    fade_->onChange = [this] { overlay_->sync(); };
    app_.onChange = [this] { sync(); };
    sync();
}

AppWindow::~AppWindow()
{
    finishSwap();
    app_.onChange = nullptr;
    fade_->onChange = nullptr;
    fade_->cancelReveal();
}

void AppWindow::comeForward()
{
    show();
    raise();
    activateWindow();
}

void AppWindow::sync()
{
    const AppScreenChoice choice = app_.currentScreen();
    if (!shown_ || !shown_->sameIdentity(choice)) {
        const bool motion = shown_ && isVisible() && !switchingUnderFade_ &&
                            !(factory_.reduceMotion && factory_.reduceMotion());
        bool fadeOut = motion && screen_ && fades(shown_->kind);
        const bool fadeIn = motion && fades(choice.kind);
        finishSwap(); // a swap under way ends at once
        QWidget* previous = screen_;
        // The screen leaving fades out as it was last drawn; one the window has not drawn yet
        // was never seen and goes at once.
        QImage leaving = fadeOut ? lastDrawn(*previous) : QImage();
        fadeOut = !leaving.isNull();
        screen_ = make(choice);
        shown_ = choice;
        if (screen_) {
            if (screen_->parentWidget() != this) screen_->setParent(this);
            screen_->setGeometry(rect());
            screen_->show();
            screen_->lower();
        }
        const bool swapping = fadeOut || (fadeIn && screen_);
        if (previous) {
            previous->hide();
            // Under a swap the veil shows what it drew: its teardown (the entry screen's is
            // many widgets) waits for the swap's end, out of the turns that build the new one.
            if (swapping) leaving_ = previous;
            else previous->deleteLater();
        }
        if (swapping) startSwap(std::move(leaving), fadeIn && screen_);
    }
    const bool returning = app_.returningFromViewer();
    if (returning != lastReturning_) {
        lastReturning_ = returning;
        fade_->beginFade(returning);
    }
    syncJoinSheet();
    syncClosureAlert();
    syncLinkQuestion();
    syncStorageNotice();
    overlay_->setGeometry(rect());
    overlay_->sync();
}

std::optional<AppWindow::LeavingShape> AppWindow::leavingShape() const
{
    // Once the window is drawn at its size its backing store says the size and format; before,
    // they are foreseen: the window's size in pixels, 32 bits a pixel (what the display's and
    // the off-screen backing stores hold for an opaque window).
    QBackingStore* store = backingStore();
    QPaintDevice* device = store ? store->paintDevice() : nullptr;
    if (device && device->devType() == QInternal::Image && store->size() == size()) {
        const QImage& shown = *static_cast<QImage*>(device);
        if (!shown.isNull() && shown.depth() >= 8)
            return LeavingShape{shown.size(), shown.format(), shown.devicePixelRatio(), true};
    }
    if (size().isEmpty()) return std::nullopt;
    const qreal ratio = devicePixelRatioF();
    return LeavingShape{size() * ratio, QImage::Format_RGB32, ratio, false};
}

bool AppWindow::prepareLeavingMemory()
{
    const std::optional<LeavingShape> shape = leavingShape();
    if (!shape) return false;
    const ReadyImageMemory::Shape wanted{shape->pixels, shape->format, shape->ratio};
    const bool inUse = !leavingPicture_.isNull() && leavingPicture_.size() == shape->pixels &&
                       leavingPicture_.depth() == QImage::toPixelFormat(shape->format).bitsPerPixel();
    if (leavingReady_ && inUse) return shape->drawn;
    if (readyMemory_.fits(wanted)) {
        // A swap's veil may still hold the last memory: it keeps its own until it lets go.
        leavingWriter_ = readyMemory_.writer();
        leavingPicture_ = readyMemory_.take(wanted);
        leavingReady_ = true;
        return shape->drawn;
    }
    readyMemory_.prepare(wanted);
    return false;
}

QImage AppWindow::lastDrawn(QWidget& piece)
{
    // The window's backing store holds what the display shows: copying the piece's part of it
    // costs a copy, where grabbing the piece would draw it and every child once more on the
    // way to the next frame. The lines are copied into the memory made ready for them, or the
    // one the last swap's picture used (the veil has let it go by now): fresh window-sized
    // memory is slow to touch first. A window not drawn yet at its size has nothing there to copy.
    QBackingStore* store = piece.window()->backingStore();
    QPaintDevice* device = store ? store->paintDevice() : nullptr;
    // Nothing drawn yet (the window's first paint waits for the display to expose it): the
    // piece was never shown, and drawing it now, only to fade it out, would hold up the swap by
    // a whole screen's first paint.
    if (!device || store->size().isEmpty()) return QImage();
    if (device->devType() == QInternal::Image) {
        const QImage& shown = *static_cast<QImage*>(device);
        const qreal ratio = shown.devicePixelRatio();
        const QRect area(piece.mapTo(piece.window(), QPoint(0, 0)), piece.size());
        if (!shown.isNull() && shown.depth() >= 8 &&
            QRect(QPoint(0, 0), shown.deviceIndependentSize().toSize()).contains(area) &&
            store->size() == piece.window()->size()) {
            const QRect pixels = QRect(area.topLeft() * ratio, area.size() * ratio) & shown.rect();
            if (leavingPicture_.size() != pixels.size() || leavingPicture_.depth() != shown.depth()) {
                const ReadyImageMemory::Shape wanted{pixels.size(), shown.format(), ratio};
                if (readyMemory_.fits(wanted)) {
                    leavingWriter_ = readyMemory_.writer();
                    leavingPicture_ = readyMemory_.take(wanted);
                } else {
                    leavingPicture_ = QImage(pixels.size(), shown.format()); // written below, here
                    leavingWriter_ = std::this_thread::get_id();
                }
            } else if (leavingPicture_.format() != shown.format()) {
                leavingPicture_.reinterpretAsFormat(shown.format()); // the same bytes a pixel: no copy
            }
            leavingReady_ = true;
            leavingPicture_.setDevicePixelRatio(ratio);
            const int pixelBytes = shown.depth() / 8;
            for (int y = 0; y < pixels.height(); ++y)
                std::memcpy(leavingPicture_.scanLine(y), shown.constScanLine(pixels.y() + y) + pixels.x() * pixelBytes,
                            static_cast<std::size_t>(pixels.width()) * pixelBytes);
            return leavingPicture_;
        }
    }
    return piece.grab().toImage();
}

QWidget* AppWindow::make(const AppScreenChoice& choice)
{
    switch (choice.kind) {
    // Made inside the window, where it stays: styled once, as it is built.
    case AppScreenKind::permissions: return factory_.permissions([this] { app_.completePermissionsSetup(); }, this);
    case AppScreenKind::viewer: return factory_.viewer({*choice.viewing, [this] { app_.markReturningFromViewer(); }}, this);
    case AppScreenKind::camera: return factory_.camera({[this] { app_.markReturningFromViewer(); }}, this);
    case AppScreenKind::cover: return makeCover(this);
    case AppScreenKind::entry: return factory_.entry(std::nullopt, {}, this);
    }
    return nullptr;
}

void AppWindow::startSwap(QImage leaving, bool fadeIn)
{
    veil_->setGeometry(rect());
    veil_->begin(std::move(leaving), fadeIn);
    // Above the screens, below the sheets and the exit fade.
    for (QWidget* above : {static_cast<QWidget*>(joinSheet_), static_cast<QWidget*>(closureAlert_),
                           static_cast<QWidget*>(linkQuestion_), static_cast<QWidget*>(storageNotice_)})
        if (above) above->raise();
    overlay_->raise();
    swap_ = new QVariantAnimation(this);
    swap_->setDuration(swapMilliseconds);
    swap_->setEasingCurve(QEasingCurve::InOutQuad);
    swap_->setStartValue(0.0);
    swap_->setEndValue(1.0);
    QObject::connect(swap_, &QVariantAnimation::valueChanged, this,
                     [this](const QVariant& value) { veil_->setProgress(value.toDouble()); });
    QObject::connect(swap_, &QVariantAnimation::finished, this, [this] { finishSwap(); });
    swap_->start();
}

void AppWindow::finishSwap()
{
    if (swap_) {
        QVariantAnimation* done = swap_;
        swap_ = nullptr;
        done->disconnect(this);
        done->stop();
        done->deleteLater();
    }
    if (QWidget* gone = leaving_.data()) gone->deleteLater();
    leaving_ = nullptr;
    for (const QPointer<QWidget>& sheet : std::exchange(leavingSheets_, {}))
        if (sheet) sheet->deleteLater();
    veil_->end();
}

void AppWindow::syncJoinSheet()
{
    const std::optional<std::string> code = app_.joinSheetCode();
    if (code == joinSheetCode_) return;
    joinSheetCode_ = code;
    if (joinSheet_) {
        // A different code gives a fresh entry screen. Under a swap (the join led to the
        // viewer) the sheet's teardown, a whole entry screen, waits for the swap's end with
        // the screen that left, out of the turns that draw the swap and build the viewer.
        ShellSheet* old = joinSheet_;
        joinSheet_ = nullptr;
        old->onDismiss = nullptr;
        if (swap_) {
            old->dismissWithoutDeleting();
            leavingSheets_.emplace_back(old);
        } else {
            old->dismiss();
        }
    }
    if (!code) return;
    // The sheet holds a whole entry screen: it is made on a main-loop turn of its own and shown
    // (laid out, the rest of it styled) on the next (all in the link's turn, they held the
    // window for a late frame), and shown only once whole, so the user never sees it half
    // made. Until then the sheet is hidden, with nothing in it.
    joinSheet_ = new ShellSheet(this);
    joinSheet_->setObjectName("joinCodeSheet");
    joinSheet_->onDismiss = [this] {
        joinSheet_ = nullptr;
        joinSheetCode_.reset();
        app_.dismissJoinSheet();
    };
    const QPointer<ShellSheet> sheet = joinSheet_;
    // A later turn of a sheet that was dismissed or replaced meanwhile does nothing.
    const auto current = [this, sheet] { return sheet && sheet == joinSheet_; };
    QTimer::singleShot(0, this, [this, sheet, current, code] {
        if (!current()) return;
        // The entry screen is made inside the sheet, where the window's style sheet reaches it
        // as it is built: made alone and moved in, all of it would be styled a second time.
        const QPointer<QWidget> entry = factory_.entry(code, [this] {
            if (joinSheet_) joinSheet_->dismiss();
        }, sheet->contentParent());
        entry->setFixedSize(520, 600);
        QTimer::singleShot(0, this, [this, sheet, current, entry] {
            if (!current() || !entry) return;
            sheet->setContent(entry);
            overlay_->raise();
        });
    });
}

void AppWindow::ask(const Question& q, ShellSheet*& slot, std::function<void()> onAccept, std::function<void()> onDecline,
                    std::function<void()> onDeclineKey)
{
    // The box is made inside its sheet, styled once where it stays.
    slot = new ShellSheet(this);
    auto* box = new QWidget(slot->contentParent());
    box->setObjectName(q.name);
    box->setAutoFillBackground(true);
    QPalette palette = box->palette();
    palette.setColor(QPalette::Window, QColor(18, 22, 30));
    box->setPalette(palette);
    box->setFixedWidth(420);
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(14);
    column->addWidget(ShellText::make(q.title, {}, 15, QFont::Bold, Qt::white));
    column->addWidget(ShellText::make(q.text, {}, 12, QFont::Normal, ShellText::secondary()));
    auto* keys = new QHBoxLayout;
    auto* accept = new MidnightKeyButton(q.accept, "", MidnightKeyStyle{false, true, MidnightTone::selection, true});
    accept->setObjectName(q.acceptName);
    auto* decline = new MidnightKeyButton(q.decline, "", MidnightKeyStyle{false, false, MidnightTone::selection, true});
    decline->setObjectName(q.declineName);
    keys->addStretch(1);
    keys->addWidget(decline);
    keys->addWidget(accept);
    column->addLayout(keys);
    slot->setContent(box);
    slot->onDismiss = [&slot, onDecline = std::move(onDecline)] {
        slot = nullptr;
        onDecline();
    };
    QObject::connect(accept, &QAbstractButton::clicked, this, [&slot, onAccept = std::move(onAccept)] {
        withdraw(slot);
        onAccept();
    });
    QObject::connect(decline, &QAbstractButton::clicked, this, [&slot, onDeclineKey = std::move(onDeclineKey)] {
        if (!onDeclineKey) {
            if (slot) slot->dismiss();
            return;
        }
        withdraw(slot);
        onDeclineKey();
    });
    overlay_->raise();
}

void AppWindow::withdraw(ShellSheet*& slot)
{
    ShellSheet* sheet = std::exchange(slot, nullptr);
    if (!sheet) return;
    sheet->onDismiss = nullptr;
    sheet->dismiss();
}

void AppWindow::syncClosureAlert()
{
    const bool shown = app_.closureAlertShown();
    if (shown == (closureAlert_ != nullptr)) return;
    if (!shown) return withdraw(closureAlert_);
    ask({"closureAlert", "Couldn’t confirm session closure",
         "Your camera and microphone have stopped. Retry to close the session on the server.", "Later", "closureLaterKey",
         "Retry", "closureRetryKey"},
        closureAlert_, [this] { app_.closureAlertRetry(); }, [this] { app_.closureAlertDismissed(); });
}

void AppWindow::syncLinkQuestion()
{
    const std::optional<std::string> code = app_.linkQuestionCode();
    if (code == linkQuestionCode_) return;
    linkQuestionCode_ = code;
    withdraw(linkQuestion_);
    if (!code) return;
    ask({"linkQuestion", "End your share to watch?",
         QString::fromStdString("Watching " + *code + " ends your live share for everyone watching it."), "Keep sharing",
         "linkKeepSharingKey", "End share and watch", "linkWatchKey"},
        linkQuestion_, [this] { app_.answerLinkQuestion(true); }, [this] { app_.answerLinkQuestion(false); });
}

void AppWindow::syncStorageNotice()
{
    const auto& notice = app_.storageNotice();
    if (!notice) {
        delete std::exchange(storageNotice_, nullptr);
        return;
    }
    if (storageNotice_ && storageNotice_->text() == QString::fromStdString(*notice)) return;
    // A line over the top of the screens that takes no clicks: the user reads it while going
    // on, and it leaves by itself.
    if (!storageNotice_) {
        storageNotice_ = plainTextLabel(QString(), this);
        storageNotice_->setObjectName("storageNotice");
        storageNotice_->setAttribute(Qt::WA_TransparentForMouseEvents);
        storageNotice_->setWordWrap(true);
        storageNotice_->setAlignment(Qt::AlignCenter);
        storageNotice_->setStyleSheet("QLabel { background: rgba(18, 22, 30, 230); color: white; border-radius: 10px;"
                                      " padding: 10px 16px; font-size: 13px; }");
        // The live picture beneath repaints the notice with each frame: kept as a picture, it
        // is laid over the frame, not drawn again (its translucent rounded plate is a blend Qt
        // would hand its thread pool and wait for).
        MidnightPieceCache::of(storageNotice_);
    }
    storageNotice_->setText(QString::fromStdString(*notice));
    MidnightPieceCache::of(storageNotice_)->invalidate(); // a new text sends the label no event
    placeStorageNotice();
    storageNotice_->show();
    storageNotice_->raise();
    overlay_->raise();
    QTimer::singleShot(storageNoticeMilliseconds, storageNotice_, [this] { app_.storageNoticeSeen(); });
}

void AppWindow::placeStorageNotice()
{
    if (!storageNotice_) return;
    const int width = std::min(560, this->width() - 40);
    storageNotice_->setFixedWidth(width);
    storageNotice_->adjustSize();
    storageNotice_->move((this->width() - width) / 2, 20);
}

void AppWindow::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    preparingWaits_ = 0;
    preparing_->start();
}

void AppWindow::resizeEvent(QResizeEvent* event)
{
    if (isVisible()) {
        preparingWaits_ = 0;
        preparing_->start();
    }
    MidnightBackgroundPicture::prepare(size()); // for the screens made from now on
    placeStorageNotice();
    if (screen_) screen_->setGeometry(rect());
    veil_->setGeometry(rect());
    overlay_->setGeometry(rect());
    QWidget::resizeEvent(event);
}

void AppWindow::closeEvent(QCloseEvent* event)
{
    // A second close while the take or the clip ends closes at once.
    if (finishingTake_ || endingClip_) return QWidget::closeEvent(event);
    const bool recording = closeGuard_.takeRunning && closeGuard_.finishTake && closeGuard_.takeRunning();
    const bool clip = closeGuard_.clipRecording && closeGuard_.endClip && closeGuard_.clipRecording();
    if (!recording && !clip) return QWidget::closeEvent(event);
    event->ignore();
    if (!recording) return askAboutClip();
    if (takeQuestion_) return;
    log::line("[App] close asked while a studio take records");
    ask({"finishTakeQuestion", "A studio take is recording",
         "Closing ends it. Finish the take first: what was recorded is kept, and its upload goes on at the next start "
         "if it cannot finish now.",
         "Cancel", "finishTakeCancelKey", "Finish the take", "finishTakeKey"},
        takeQuestion_,
        [this] {
            finishingTake_ = true;
            log::line("[App] finishing the studio take before closing");
            QPointer<AppWindow> window(this);
            // The camera's own clip, recording along with the take, is finished and offered too.
            const bool clipToo = closeGuard_.clipRecording && closeGuard_.endClip && closeGuard_.clipRecording();
            closingWaits_ = clipToo ? 2 : 1;
            const auto oneDone = [window] {
                if (window && --window->closingWaits_ == 0) window->close();
            };
            closeGuard_.finishTake([window, oneDone] {
                if (window) log::line("[App] studio take finished: closing");
                oneDone();
            });
            if (clipToo) {
                endingClip_ = true;
                closeGuard_.endClip(true, oneDone);
            }
        },
        [] { log::line("[App] close cancelled: the studio take goes on"); });
    // The answer most closes want, on Space.
    if (auto* finish = findChild<QWidget*>("finishTakeKey")) finish->setFocus();
}

void AppWindow::askAboutClip()
{
    if (clipQuestion_) return;
    log::line("[App] close asked while the camera records");
    const auto end = [this](bool keep) {
        endingClip_ = true;
        log::line(keep ? "[App] finishing the camera recording before closing" : "[App] discarding the camera recording");
        QPointer<AppWindow> window(this);
        closeGuard_.endClip(keep, [window] {
            if (!window) return;
            log::line("[App] camera recording ended: closing");
            window->close();
        });
    };
    ask({"finishClipQuestion", "The camera is recording",
         "Closing ends the recording. Finish it to save the clip first, or discard what was recorded.", "Discard",
         "discardClipKey", "Finish the recording", "finishClipKey"},
        clipQuestion_, [end] { end(true); }, [] { log::line("[App] close cancelled: the camera recording goes on"); },
        [end] { end(false); });
    // The answer that keeps what was recorded, on Space.
    if (auto* finish = findChild<QWidget*>("finishClipKey")) finish->setFocus();
}

bool AppWindow::event(QEvent* event)
{
    // Posted by Qt for every paint the window's pieces ask for, and sent by repaint().
    if (event->type() == QEvent::UpdateRequest && (holdForDisplay() || pacer_.hold())) return true;
    if (event->type() == QEvent::WindowActivate) app_.scenePhaseChanged(true);
    return QWidget::event(event);
}

bool AppWindow::holdForDisplay()
{
    // The X server's first copy of a window's frame at a size is its slowest: it writes that
    // part of the screen for the first time (on Xvfb, first-touch page faults: 11 ms when the
    // camera session's entry screen first drew). Qt's backing store waits for the server on
    // this thread before painting over a picture the server may still be reading, so the next
    // frame (the swap the entry screen leaves by, shortly after the window showed) waited with
    // it. The window asks the server instead, and paints once it has answered; the display
    // could not have shown that frame any sooner.
    if (displayFence_) {
        if (!displayFence_->passed()) return true;
        displayAnswered(false); // this request paints them
        return false;
    }
    QBackingStore* store = backingStore();
    if (!store || store->size().isEmpty() || store->size() == shownSize_) return false;
    fenceSize_ = store->size();
    displayFence_ = std::make_unique<DisplayFence>();
    if (displayFence_->passed()) {
        displayFence_.reset();
        shownSize_ = fenceSize_;
        return false;
    }
    fenceWaits_ = 0;
    fenceWatch_->start();
    return true;
}

void AppWindow::displayAnswered(bool paintHeld)
{
    displayFence_.reset();
    fenceWatch_->stop();
    shownSize_ = fenceSize_;
    // The paints held meanwhile: Qt asks for none while the request it sent is pending.
    if (paintHeld) QCoreApplication::postEvent(this, new QEvent(QEvent::UpdateRequest), Qt::LowEventPriority);
}

} // namespace velmora
