#include "Velmora/ui/viewer/views/WatchScreen.h"

#include "Velmora/avfeed/VelmoraAVSend.h"
#include "Velmora/calls/TalkbackController.h"
#include "Velmora/calls/TwoWayCamera.h"
#include "Velmora/endpoints/AblyConfiguration.h"
#include "Velmora/endpoints/QtWebSession.h"
#include "Velmora/endpoints/WebServiceConfiguration.h"
#include "Velmora/media/SRTPlayer.h"
#include "Velmora/recording/StreamRecorder.h"
#include "Velmora/sessions/DeviceSession.h"
#include "Velmora/ui/midnight/MidnightFonts.h"
#include "Velmora/ui/midnight/MidnightMotion.h"
#include "Velmora/ui/midnight/MidnightPainting.h"
#include "Velmora/ui/viewer/WatchAVSender.h"
#include "Velmora/ui/viewer/WatchChatController.h"
#include "Velmora/ui/viewer/WatchCodeWatch.h"
#include "Velmora/ui/viewer/WatchOpenVoice.h"
#include "Velmora/ui/viewer/WatchRecorder.h"
#include "Velmora/ui/viewer/views/FeedFinderPage.h"
#include "Velmora/ui/viewer/views/ViewerDiscard.h"
#include "Velmora/ui/viewer/views/SessionOverlay.h"
#include "Velmora/ui/viewer/views/ViewerChatEntry.h"
#include "Velmora/ui/viewer/views/ViewerLook.h"
#include "Velmora/ui/viewer/views/ViewerMotion.h"
#include "Velmora/ui/viewer/views/WatchPlayerArea.h"
#include "Velmora/ui/viewer/views/WatchPrompt.h"
#include "base/Log.h"

#include <QApplication>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QFileDialog>
#include <QLineEdit>
#include <QProcess>
#include <QScrollArea>
#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace velmora {

namespace {

// Puts the layers (those made yet) over the rest of the screen, in this order. A raise draws the
// layer again even where it already is, over the whole screen: a refresh that finds them in
// order (a letter typed into a prompt) leaves them alone.
void stackOnTop(std::initializer_list<QWidget*> layers)
{
    std::vector<QWidget*> wanted;
    for (QWidget* layer : layers)
        if (layer) wanted.push_back(layer);
    if (wanted.empty()) return;
    std::vector<QWidget*> top; // the topmost sibling widgets, lowest first
    for (QObject* child : wanted.front()->parentWidget()->children()) {
        auto* widget = qobject_cast<QWidget*>(child);
        if (widget && !widget->isWindow()) top.push_back(widget);
    }
    if (top.size() >= wanted.size() && std::equal(wanted.begin(), wanted.end(), top.end() - wanted.size())) return;
    for (QWidget* layer : wanted) layer->raise();
}

// The event that asks for the chrome stage's next turn.
QEvent::Type chromeTurnEvent()
{
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

} // namespace

void WatchScreen::startProgram(const std::vector<std::string>& command)
{
    if (command.empty()) return;
    QStringList arguments;
    for (std::size_t i = 1; i < command.size(); ++i) arguments << QString::fromStdString(command[i]);
    if (!QProcess::startDetached(QString::fromStdString(command.front()), arguments)) {
        log::line("[WatchScreen] could not start " + command.front());
    }
}

void WatchScreen::warmUp(std::chrono::milliseconds delay, std::chrono::milliseconds interval)
{
    // The sample holds the letters, digits and marks the screen's labels use.
    std::vector<std::function<QFont()>> faces;
    for (QFont& font : viewerlook::fonts()) faces.push_back([font = std::move(font)] { return font; });
    warmFontsAhead(std::move(faces),
                   {QString::fromUtf8("ABCDEFGHIJKLMNOPQRSTUVWXYZ abcdefghijklmnopqrstuvwxyz "
                                      "0123456789 .,:;!?'\"()/-+&@#%\xE2\x80\xA6\xC2\xB7")},
                   delay, interval);
    // The recorder's queues start, and it reads the user's videos folder, while the app idles
    // too: not in the turn that resolves a code and builds the first viewer, nor in the first
    // turns, which the window's first paints and the faces' first steps take.
    QTimer::singleShot(delay + std::chrono::seconds(1), [] { (void)StreamRecorder::shared(); });
}

WatchScreenModel::Environment WatchScreen::standardEnvironment(DeviceSession& session)
{
    WatchScreenModel::Environment env;
    // The chat makes the viewer's open-voice line (the calls' controller) itself.
    env.chat = std::make_shared<WatchChatController>(TalkbackController::create(TalkbackController::Role::viewer),
                                                     nullptr, WatchChatController::Environment{});
    env.conversation = TwoWayCamera::create();
    env.codeWatch = WatchCodeWatch::standard();
    // Folders and files open in the desktop's handler; programs are started, never "opened".
    auto openPath = [](const std::string& path) {
        QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(path)));
    };
    env.avSend = WatchAVSender::of(VelmoraAVSend::shared(), &WatchScreen::startProgram);
    env.recorder = WatchRecorder::of(StreamRecorder::shared());
    std::weak_ptr<bool> lifetime = session.lifetime();
    DeviceSession* sessionPtr = &session;
    env.takeResumedPlayer = [sessionPtr, lifetime]() -> std::shared_ptr<SRTPlayer> {
        if (lifetime.expired()) return nullptr;
        return std::dynamic_pointer_cast<SRTPlayer>(std::exchange(sessionPtr->resumedViewerPlayer, nullptr));
    };
    env.fetchFeeds = [](std::function<void(FeedDiscovery::FeedsResult)> done) {
        FeedDiscovery::fetchFeeds(QtWebSession::shared(), WebServiceConfiguration::mediaPathsListURL(), std::move(done));
    };
    env.checkShareStatus = [](const std::string& code,
                              std::function<void(ShareResult<CameraShareClient::Resolution>)> done) {
        CameraShareClient::standard().resolve(code, true, std::move(done));
    };
    // Opened, not exec'd: a nested event loop would run the screen's changes (a paused
    // camera rebuilds its keys) under the caller's feet.
    env.chooseFolder = [](const std::string& start, std::function<void(std::optional<std::string>)> done) {
        auto* dialog = new QFileDialog(nullptr, QString(), QString::fromStdString(start));
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->setFileMode(QFileDialog::Directory);
        dialog->setOption(QFileDialog::ShowDirsOnly);
        dialog->setLabelText(QFileDialog::Accept, "Record Here");
        auto answer = std::make_shared<std::function<void(std::optional<std::string>)>>(std::move(done));
        QObject::connect(dialog, &QDialog::finished, dialog, [dialog, answer](int result) {
            const QStringList chosen = dialog->selectedFiles();
            auto reply = std::exchange(*answer, nullptr);
            if (!reply) return;
            if (result == QDialog::Accepted && !chosen.isEmpty()) reply(chosen.front().toStdString());
            else reply(std::nullopt);
        });
        dialog->setModal(true);
        dialog->open();
    };
    env.openPath = openPath;
    env.ingestHost = AblyConfiguration::ingestHost();
    return env;
}

WatchScreen::WatchScreen(WatchScreenModel::Parameters parameters, WatchScreenModel::Environment environment,
                         QWidget* parent)
    : QWidget(parent), model_(std::make_unique<WatchScreenModel>(std::move(parameters), std::move(environment)))
{
    setAttribute(Qt::WA_StyledBackground);
    setObjectName("watchScreen");
    // The kit's look for the plain Qt widgets inside (the overlay's button, scroll bars, check
    // boxes), as the app's window gives it, so the screen looks the same wherever it is hosted.
    setStyleSheet(midnightWidgetStyleSheet() + QString("#watchScreen { background: %1; }").arg(viewerlook::ink.name()));

    // A joined session's screen never shows the finder: it is not made there.
    if (!model_->parameters().initialStreamPath) makeFinder();
    // Under the entrance fade the screen comes in stages (see showEvent); with no entrance,
    // whole at once.
    stage_ = model_->parameters().reduceMotion ? Stage::whole : Stage::shell;
    // Every key of the screen reads the wish from here.
    setMidnightReduceMotion(*this, model_->parameters().reduceMotion);
    model_->onChange = [this] { refresh(); };
    refresh();
}

WatchScreen::~WatchScreen()
{
    model_->onChange = nullptr;
    if (appeared_) model_->handleDisappear();
    // Every layer goes before the model it reads and calls (the player view before the player).
    delete area_;
    area_ = nullptr;
    for (const QPointer<QWidget>& gone : discarded_) delete gone.data();
    delete namePrompt_;
    delete joinPrompt_;
    delete notice_;
    delete overlay_;
    delete finderHost_;
}

void WatchScreen::makeFinder()
{
    // The finder keeps its natural height and scrolls in a window shorter than it, rather than
    // squeezing its rows (the waiting row, the feeds) over one another. It takes the width it
    // has up to its greatest, centred, the scroll bar's included.
    auto* scroll = new QScrollArea(this);
    styleMidnightScrollArea(*scroll);
    scroll->setObjectName("finderScroll");
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidgetResizable(true);
    auto* page = new QWidget;
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(0, 9, 0, 9); // the finder pads its sides itself
    auto* centre = new QHBoxLayout;
    finder_ = new FeedFinderPage(*model_, page);
    centre->addStretch(1);
    centre->addWidget(finder_, 1000); // grows to its greatest width before the sides do
    centre->addStretch(1);
    column->addLayout(centre);
    column->addStretch(1);
    scroll->setWidget(page);
    finderHost_ = scroll;
}

void WatchScreen::makeOverlay()
{
    if (overlay_) return;
    overlay_ = new SessionOverlay(*model_, this);
    notice_ = new CameraFullNotice(*model_, this);
    for (QWidget* layer : std::initializer_list<QWidget*>{overlay_, notice_}) {
        layer->hide();
        layer->setGeometry(rect());
    }
}

void WatchScreen::makeLayers()
{
    if (namePrompt_) return;
    makeOverlay();
    makeJoinPrompt();
    namePrompt_ = new WatchPrompt("Set a chat name", "Shown with your messages to the sender and other viewers.",
                                  "Name",
                                  {{"Cancel", [this] { model_->cancelNamePrompt(); }},
                                   {"Save & Send", [this] { model_->saveNameAndSend(); }}},
                                  this);
    connect(namePrompt_->field(), &QLineEdit::textEdited, this,
            [this](const QString& text) { model_->setNameDraft(text.toStdString()); });
    connect(namePrompt_->field(), &QLineEdit::returnPressed, this, [this] { model_->saveNameAndSend(); });
    namePrompt_->setEscapeAction([this] { model_->cancelNamePrompt(); });
    // Hidden until the state asks for it (a refresh under way goes on to show what it asks).
    namePrompt_->hide();
    place();
    if (!refreshing_) refresh();
}

void WatchScreen::makeJoinPrompt()
{
    if (joinPrompt_) return;
    joinPrompt_ = new WatchPrompt("Join the conversation",
                                  "The creator will be asked to accept. Your microphone stays off until then.", {},
                                  {{"Join with audio", [this] { model_->requestJoin(false); }},
                                   {"Join with camera", [this] { model_->requestJoin(true); }},
                                   {"Cancel", [this] { model_->setChoosingJoin(false); }}},
                                  this);
    joinPrompt_->setEscapeAction([this] { model_->setChoosingJoin(false); });
    joinPrompt_->hide(); // until the state asks for it
    joinPrompt_->setGeometry(rect());
}

bool WatchScreen::layersDue() const
{
    // Hidden until the stream ends, the camera is full or a prompt is asked for: a screen that
    // needs one has it at once.
    const WatchScreenState& s = model_->state();
    return stage_ != Stage::whole && !namePrompt_ && !s.streamEnded && !s.cameraFull && !s.choosingJoin && !s.askName;
}

SessionOverlay* WatchScreen::overlay()
{
    makeLayers();
    return overlay_;
}

CameraFullNotice* WatchScreen::fullNotice()
{
    makeLayers();
    return notice_;
}

WatchPrompt* WatchScreen::joinPrompt()
{
    makeLayers();
    return joinPrompt_;
}

WatchPrompt* WatchScreen::namePrompt()
{
    makeLayers();
    return namePrompt_;
}

WatchPlayerArea::Form WatchScreen::areaForm() const
{
    return model_->parameters().initialStreamPath ? WatchPlayerArea::Form::docked : WatchPlayerArea::Form::full;
}

bool WatchScreen::areaDue() const
{
    const WatchScreenState& s = model_->state();
    return stage_ == Stage::shell && s.player && (!area_ || area_->form() != areaForm());
}

void WatchScreen::makeArea()
{
    const WatchScreenState& s = model_->state();
    // The area goes after the click that led here (its back key's) has returned.
    if (s.player && (!area_ || area_->form() != areaForm())) {
        viewerdiscard::later(area_, discarded_);
        // In the area's own turn its chat and keys wait for the next (the screen's entrance
        // hides them meanwhile).
        area_ = new WatchPlayerArea(*model_, areaForm(), this, stage_ != Stage::area);
        area_->setGeometry(rect());
        area_->show();
        area_->setEnabled(!s.streamEnded);
        stackOnTop({overlay_, notice_, joinPrompt_, namePrompt_});
    } else if (!s.player && area_) {
        viewerdiscard::later(area_, discarded_);
    }
}

WatchPlayerArea* WatchScreen::playerArea()
{
    // Asked for before its turn (a test, a script): made now, as the next turn would.
    if (areaDue()) makeArea();
    if (area_) area_->makeChrome();
    return area_;
}

void WatchScreen::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (appeared_) return;
    appeared_ = true;
    // The turn that shows the screen also builds it and starts its player: the screen comes in
    // stages the entrance fade hides, each on a turn of its own. First the screen with its
    // player started, then the player's area (its picture and top row), then the area's chat
    // and keys (a piece a turn), then the layers that wait hidden: the session overlay and the
    // camera-full notice, then the prompts (a turn each). With no entrance (reduce motion) it
    // came whole.
    if (stage_ == Stage::shell)
        QTimer::singleShot(0, this, [this] {
            stage_ = Stage::area;
            refresh();
            nextChromeTurn();
        });
    model_->handleAppear();
}

void WatchScreen::makeChromeTurn()
{
    // The area's chat and keys come a piece a turn; then the overlay and the notice on a turn
    // of their own, then the prompts, a turn each.
    stage_ = Stage::chrome;
    if (area_ && !area_->makeChromePart()) {
        nextChromeTurn();
        return;
    }
    QTimer::singleShot(0, this, [this] {
        stage_ = Stage::overlay;
        makeOverlay();
        QTimer::singleShot(0, this, [this] {
            makeJoinPrompt();
            QTimer::singleShot(0, this, [this] {
                stage_ = Stage::whole;
                refresh();
            });
        });
    });
}

void WatchScreen::nextChromeTurn()
{
    // Behind the window's drawing of this turn's changes (posted with a low priority too), so
    // that a turn draws the piece made in the turn before and makes one more, not both.
    QCoreApplication::postEvent(this, new QEvent(chromeTurnEvent()), Qt::LowEventPriority);
}

bool WatchScreen::event(QEvent* event)
{
    if (event->type() != chromeTurnEvent()) return QWidget::event(event);
    makeChromeTurn();
    return true;
}

void WatchScreen::resizeEvent(QResizeEvent*) { place(); }

void WatchScreen::place()
{
    for (QWidget* layer : std::initializer_list<QWidget*>{finderHost_, area_, overlay_, notice_, joinPrompt_, namePrompt_})
        if (layer) layer->setGeometry(rect());
}

void WatchScreen::setReduceMotion(bool reduce)
{
    model_->setReduceMotion(reduce);
    setMidnightReduceMotion(*this, reduce); // what moves now ends where it was going
}

void WatchScreen::refresh()
{
    if (refreshing_) return; // a redraw that causes a change redraws once
    refreshing_ = true;
    const WatchScreenState& s = model_->state();
    // The player's area of the screen's first turn waits for the next (see areaDue()).
    if (!areaDue()) makeArea();
    if (area_) {
        area_->setEnabled(!s.streamEnded);
        area_->refresh();
    }
    if (finderHost_) {
        finderHost_->setVisible(!s.player && !s.streamEnded);
        finder_->refresh();
    }
    // The overlay fades over the picture as the stream ends or pauses and away as it resumes;
    // the camera-full notice goes with the same change on its shorter curve.
    if (!layersDue()) makeLayers();
    if (!namePrompt_) {
        place();
        refreshing_ = false;
        return;
    }
    const bool motion = !model_->parameters().reduceMotion && isVisible();
    const bool endedChanged = s.streamEnded != shownEnded_;
    shownEnded_ = s.streamEnded;
    ViewerFade::show(overlay_, s.streamEnded,
                     motion && endedChanged ? std::optional(viewermotion::sessionOverlay()) : std::nullopt);
    overlay_->refresh();
    ViewerFade::show(notice_, s.cameraFull && !s.connected && !s.streamEnded,
                     motion && endedChanged ? std::optional(viewermotion::sessionChange()) : std::nullopt);
    // The join prompt takes the keys while it asks, as the name prompt does.
    const bool choosing = joinPrompt_->isVisible();
    joinPrompt_->setVisible(s.choosingJoin);
    if (s.choosingJoin && !choosing) joinPrompt_->takeFocus();
    const bool asking = namePrompt_->isVisible();
    if (s.askName && !asking) namePrompt_->field()->setText(QString::fromStdString(s.nameDraft));
    namePrompt_->setVisible(s.askName);
    // The prompt takes the keys while it asks (the name must not go into the message), and
    // gives them back to an open chat bar when it is done.
    if (s.askName && !asking) namePrompt_->takeFocus();
    if (!s.askName && asking && s.chatExpanded && area_ && area_->chatEntry() && area_->chatEntry()->isVisible())
        area_->chatEntry()->field()->setFocus(Qt::OtherFocusReason);
    stackOnTop({overlay_, notice_, joinPrompt_, namePrompt_});
    place();
    refreshing_ = false;
}

} // namespace velmora
