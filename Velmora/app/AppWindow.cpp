#include "Velmora/app/AppWindow.h"

#include "Velmora/app/SessionExitFade.h"
#include "Velmora/app/SessionExitFadeOverlay.h"
#include "Velmora/ui/midnight/MidnightKeyButton.h"
#include "Velmora/ui/shell/ShellSheet.h"
#include "Velmora/ui/shell/ShellText.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QVBoxLayout>

namespace velmora {
namespace {

// The near-black of the cover while the camera starts.
const QColor coverInk = QColor::fromRgbF(0.031f, 0.039f, 0.055f);

QWidget* makeCover()
{
    auto* cover = new QWidget;
    cover->setObjectName("cameraCover");
    cover->setAutoFillBackground(true);
    QPalette palette = cover->palette();
    palette.setColor(QPalette::Window, coverInk);
    cover->setPalette(palette);
    return cover;
}

} // namespace

AppWindow::AppWindow(KIVOCameraApp& app, ScreenFactory factory, Clock& clock, QWidget* parent)
    : QWidget(parent), app_(app), factory_(std::move(factory))
{
    setObjectName("kivoCameraWindow");
    setMinimumSize(minimumContentSize);
    resize(defaultSize);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, coverInk);
    setPalette(palette);
    setAutoFillBackground(true);
    fade_ = std::make_unique<SessionExitFade>(
        SessionExitFade::Binding{[this] { return app_.returningFromViewer(); },
                                 [this](bool value) { app_.setReturningFromViewer(value); }},
        [this] { app_.switchToMainScreen(); }, clock);
    overlay_ = new SessionExitFadeOverlay(*fade_, this);
    fade_->onChange = [this] { overlay_->sync(); };
    app_.onChange = [this] { sync(); };
    sync();
}

AppWindow::~AppWindow()
{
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
        QWidget* next = nullptr;
        switch (choice.kind) {
        case AppScreenKind::permissions:
            next = factory_.permissions([this] { app_.completePermissionsSetup(); });
            break;
        case AppScreenKind::viewer:
            next = factory_.viewer({*choice.viewing, [this] { app_.markReturningFromViewer(); }});
            break;
        case AppScreenKind::camera:
            next = factory_.camera({[this] { app_.markReturningFromViewer(); }});
            break;
        case AppScreenKind::cover: next = makeCover(); break;
        case AppScreenKind::entry: next = factory_.entry(std::nullopt, {}); break;
        }
        // Replaced at once: under the exit fade the switch must not animate.
        QWidget* previous = screen_;
        screen_ = next;
        shown_ = choice;
        if (screen_) {
            screen_->setParent(this);
            screen_->setGeometry(rect());
            screen_->show();
            screen_->lower();
        }
        if (previous) {
            previous->hide();
            previous->deleteLater();
        }
    }
    const bool returning = app_.returningFromViewer();
    if (returning != lastReturning_) {
        lastReturning_ = returning;
        fade_->beginFade(returning);
    }
    syncJoinSheet();
    syncClosureAlert();
    overlay_->setGeometry(rect());
    overlay_->sync();
}

void AppWindow::syncJoinSheet()
{
    const std::optional<std::string> code = app_.joinSheetCode();
    if (code == joinSheetCode_) return;
    joinSheetCode_ = code;
    if (joinSheet_) {
        // A different code gives a fresh entry screen.
        ShellSheet* old = joinSheet_;
        joinSheet_ = nullptr;
        old->onDismiss = nullptr;
        old->dismiss();
    }
    if (!code) return;
    QWidget* entry = factory_.entry(code, [this] {
        if (joinSheet_) joinSheet_->dismiss();
    });
    entry->setFixedSize(520, 600);
    joinSheet_ = new ShellSheet(entry, this);
    joinSheet_->setObjectName("joinCodeSheet");
    joinSheet_->onDismiss = [this] {
        joinSheet_ = nullptr;
        joinSheetCode_.reset();
        app_.dismissJoinSheet();
    };
    overlay_->raise();
}

void AppWindow::syncClosureAlert()
{
    const bool shown = app_.closureAlertShown();
    if (shown == (closureAlert_ != nullptr)) return;
    if (!shown) {
        ShellSheet* old = closureAlert_;
        closureAlert_ = nullptr;
        old->onDismiss = nullptr;
        old->dismiss();
        return;
    }
    auto* box = new QWidget;
    box->setObjectName("closureAlert");
    box->setAutoFillBackground(true);
    QPalette palette = box->palette();
    palette.setColor(QPalette::Window, QColor(18, 22, 30));
    box->setPalette(palette);
    box->setFixedWidth(420);
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(14);
    column->addWidget(ShellText::make("Couldn’t confirm session closure", {}, 15, QFont::Bold, Qt::white));
    column->addWidget(ShellText::make("Your camera and microphone have stopped. Retry to close the session on the server.",
                                      {}, 12, QFont::Normal, ShellText::secondary()));
    auto* keys = new QHBoxLayout;
    auto* retry = new MidnightKeyButton("Retry", "", MidnightKeyStyle{false, true, MidnightTone::selection, true});
    retry->setObjectName("closureRetryKey");
    auto* later = new MidnightKeyButton("Later", "", MidnightKeyStyle{false, false, MidnightTone::selection, true});
    later->setObjectName("closureLaterKey");
    keys->addStretch(1);
    keys->addWidget(later);
    keys->addWidget(retry);
    column->addLayout(keys);
    closureAlert_ = new ShellSheet(box, this);
    closureAlert_->onDismiss = [this] {
        closureAlert_ = nullptr;
        app_.closureAlertDismissed();
    };
    QObject::connect(retry, &QAbstractButton::clicked, this, [this] {
        ShellSheet* alert = closureAlert_;
        closureAlert_ = nullptr;
        if (alert) {
            alert->onDismiss = nullptr;
            alert->dismiss();
        }
        app_.closureAlertRetry();
    });
    QObject::connect(later, &QAbstractButton::clicked, this, [this] {
        if (closureAlert_) closureAlert_->dismiss();
    });
    overlay_->raise();
}

void AppWindow::resizeEvent(QResizeEvent* event)
{
    if (screen_) screen_->setGeometry(rect());
    overlay_->setGeometry(rect());
    QWidget::resizeEvent(event);
}

bool AppWindow::event(QEvent* event)
{
    if (event->type() == QEvent::WindowActivate) app_.scenePhaseChanged(true);
    return QWidget::event(event);
}

} // namespace velmora
