#include "Velmora/ui/camera/CameraScreenView.h"

#include "Velmora/calls/views/CallAudioWaveView.h"
#include "Velmora/calls/views/OpenVoiceSourceStatus.h"
#include "Velmora/ui/camera/CameraAudioStatus.h"
#include "Velmora/ui/midnight/MidnightPieceCache.h"
#include "Velmora/ui/camera/CameraControlBar.h"
#include "Velmora/ui/camera/CameraMessageSheet.h"
#include "Velmora/ui/camera/CameraNoticeGlide.h"
#include "Velmora/ui/camera/CameraPermissionsSheet.h"
#include "Velmora/ui/camera/CameraPieceMotion.h"
#include "Velmora/ui/camera/CameraScreenAlert.h"
#include "Velmora/ui/camera/CameraScrim.h"
#include "Velmora/ui/camera/CameraToastView.h"
#include "Velmora/ui/camera/model/CameraScreenModel.h"
#include "Velmora/ui/camera/screen/ScreenSelection.h"
#include "Velmora/ui/camera/screen/ScreenSourceView.h"
#include "Velmora/ui/midnight/CameraPalette.h"
#include "Velmora/ui/midnight/MidnightChip.h"
#include "Velmora/ui/midnight/MidnightCodeCard.h"
#include "Velmora/ui/midnight/MidnightMotion.h"
#include "Velmora/ui/midnight/MidnightKeyButton.h"
#include "Velmora/ui/midnight/MidnightLiveCodeCard.h"
#include "Velmora/ui/midnight/MidnightPainting.h"
#include "Velmora/ui/midnight/MidnightPlainText.h"
#include "Velmora/ui/midnight/MidnightPointerWatch.h"
#include "Velmora/ui/midnight/MidnightShareSheet.h"
#include "Velmora/ui/midnight/MidnightSymbols.h"
#include "base/Log.h"
#include "base/UserDefaults.h"

#include <QAbstractButton>
#include <QLabel>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QVariantAnimation>
#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

namespace velmora {

namespace {

// Widgets may be the sender of the click that led to their removal: they go once it returned.
template <typename T>
void discard(T*& widget)
{
    if (!widget) return;
    widget->hide();
    widget->deleteLater();
    widget = nullptr;
}

// The conversation's code card as one plain button (the card inside takes no clicks).
class ConversationCodeButton : public QAbstractButton {
public:
    ConversationCodeButton(const QString& code, QWidget* parent) : QAbstractButton(parent), card_(new MidnightCodeCard(code, "Join using Two-way camera · Test", this))
    {
        card_->setAttribute(Qt::WA_TransparentForMouseEvents);
        setCursor(Qt::PointingHandCursor);
    }
    QSize sizeHint() const override { return card_->sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override {}
    void resizeEvent(QResizeEvent*) override { card_->setGeometry(rect()); }

private:
    MidnightCodeCard* card_;
};

// A status line the user presses (talkback's, which switches talkback off): the line with
// the waveform symbol on a black capsule; a click, Space or Enter carries out its action.
class AudioStatusKey final : public QLabel {
public:
    AudioStatusKey(QWidget* parent, const std::string& text, const std::string& hint, std::function<void()> press)
        : QLabel(parent), press_(std::move(press))
    {
        // The line carries a viewer's name ("<name> · Talkback"): plain before any text is set.
        showPlainText(*this);
        setText(QString::fromStdString(text));
        setObjectName("audioStatusKey");
        setFont(midnightTextFont(12, QFont::DemiBold));
        QPalette colours = palette();
        colours.setColor(QPalette::WindowText, Qt::white);
        setPalette(colours);
        setContentsMargins(12 + symbolSize + 6, 12, 12, 12);
        setFocusPolicy(Qt::StrongFocus);
        setCursor(Qt::PointingHandCursor);
        setAccessibleName(QString::fromStdString(text));
        setAccessibleDescription(QString::fromStdString(hint));
        setToolTip(plainToolTip(QString::fromStdString(hint)));
    }

protected:
    void paintEvent(QPaintEvent* event) override
    {
        {
            QPainter painter(this);
            painter.setRenderHint(QPainter::Antialiasing);
            const QRectF capsule = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
            paintMidnightPlate(painter, capsule, capsule.height() / 2, QColor(0, 0, 0, 217));
            painter.setPen(Qt::white);
            painter.setFont(midnightSymbolFont(symbolSize));
            painter.drawText(QRect(12, 0, symbolSize, height()), Qt::AlignCenter,
                             QString::fromStdString(materialIconName("waveform")));
        }
        QLabel::paintEvent(event);
    }
    void mouseReleaseEvent(QMouseEvent* event) override
    {
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) press_();
    }
    void keyPressEvent(QKeyEvent* event) override
    {
        if (event->key() == Qt::Key_Space || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) press_();
        else QLabel::keyPressEvent(event);
    }

private:
    static constexpr int symbolSize = 14;
    std::function<void()> press_;
};

QLabel* lineLabel(QWidget* parent, QFont font, QColor color)
{
    auto* label = plainTextLabel(QString(), parent);
    label->setFont(font);
    label->setWordWrap(true);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    return label;
}

} // namespace

CameraScreenView::CameraScreenView(CameraScreenModel& model, Parts parts, QWidget* parent)
    : QWidget(parent), model_(model), parts_(std::move(parts)), picture_(parts_.picture), scrim_(nullptr),
      errorCard_(new QWidget(this)), errorCardText_(nullptr),
      shareKey_(new MidnightKeyButton("", "square.and.arrow.up", {false, false, MidnightTone::selection, true}, this)),
      settingsKey_(new MidnightKeyButton("", "gearshape", {false, false, MidnightTone::selection, true}, this)),
      operatorToast_(new CameraToastView(this)), mutedToast_(new CameraToastView(this)),
      errorLine_(lineLabel(this, midnightTextFont(12, QFont::Medium), qColor(color(MidnightTone::program)))),
      revokeKey_(new MidnightKeyButton("Revoke control", "", {false, false, MidnightTone::selection, true}, this)),
      controlBar_(new CameraControlBar([this](ControlBarKey::Role role) { model_.press(role); }, this)),
      chromeFade_(new QVariantAnimation(this)), glide_(new CameraNoticeGlide(this, parts_.reduceMotion))
{
    setMinimumSize(320, 320);
    if (picture_) {
        picture_->setParent(this);
        picture_->lower();
    }
    scrim_ = new CameraScrim(this);
    scrim_->stackUnder(errorCard_);

    // The camera's start-up failure: the camera symbol over the message, centred.
    errorCard_->setAttribute(Qt::WA_TransparentForMouseEvents);
    errorCard_->setObjectName("cameraErrorCard");
    errorCard_->setStyleSheet(QString("#cameraErrorCard { background: rgba(%1,%2,%3,235); border-radius: 14px; }")
                                  .arg(qRound(CameraPalette::surface().red * 255))
                                  .arg(qRound(CameraPalette::surface().green * 255))
                                  .arg(qRound(CameraPalette::surface().blue * 255)));
    auto* errorColumn = new QVBoxLayout(errorCard_);
    errorColumn->setSpacing(10);
    const QColor pale(200, 212, 232);
    auto* symbol = lineLabel(errorCard_, midnightSymbolFont(28), pale);
    symbol->setText(QString::fromStdString(materialIconName("camera.fill")));
    symbol->setAlignment(Qt::AlignCenter);
    errorCardText_ = lineLabel(errorCard_, midnightTextFont(14, QFont::Medium), pale);
    errorCardText_->setAlignment(Qt::AlignCenter);
    errorColumn->addWidget(symbol);
    errorColumn->addWidget(errorCardText_);
    errorCard_->hide();

    shareKey_->setAccessibleName("Share camera");
    settingsKey_->setAccessibleName("Sharing settings");
    connect(shareKey_, &QAbstractButton::clicked, this, [this] { model_.pressShareKey(); });
    connect(settingsKey_, &QAbstractButton::clicked, this, [this] {
        model_.revealLiveChrome();
        model_.setShowSettings(true);
    });
    connect(operatorToast_, &QAbstractButton::clicked, this, [this] { model_.dismissOperatorToast(); });
    mutedToast_->setAccessibleDescription("Click to dismiss");
    connect(mutedToast_, &QAbstractButton::clicked, this, [this] { model_.dismissMutedToast(); });
    errorLine_->setContentsMargins(10, 10, 10, 10);
    connect(revokeKey_, &QAbstractButton::clicked, this, [this] { model_.revokeControl(); });

    // The chrome comes and goes with an ease-in-out fade of 0.25 s; the pieces keep their
    // pictures meanwhile, so the fade draws nothing again.
    chromeFade_->setDuration(250);
    chromeFade_->setEasingCurve(QEasingCurve::InOutQuad);
    connect(chromeFade_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        chromeOpacity_ = value.toDouble();
        applyChromeOpacity();
    });
    connect(chromeFade_, &QVariantAnimation::finished, this, [this] {
        if (!chromeTarget_) refresh(); // faded out: the pieces go
    });
    // The keys inside (bar, panel, sheets, questions, cards) read the wish from here.
    setMidnightReduceMotion(*this, parts_.reduceMotion);
    chromeTarget_ = model_.liveChromeVisible();
    chromeOpacity_ = chromeTarget_ ? 1.0 : 0.0;
    // On a desktop the pointer is the hand on the screen: a move brings hidden chrome back, so
    // that a first click on a key is never spent revealing the bar. While the chrome shows, a
    // move is only noted (a reveal redraws the screen): when the timer would hide the chrome,
    // a pointer that moved meanwhile, or rests on the chrome, starts it again instead. A hide
    // that a held chrome put off (a toast, an error) waits again from such a move.
    new MidnightPointerWatch(this, [this](QWidget* under) {
        pointerOnChrome_ = false;
        for (QWidget* piece : {static_cast<QWidget*>(shareKey_), static_cast<QWidget*>(settingsKey_), static_cast<QWidget*>(revokeKey_),
                               static_cast<QWidget*>(codeCard_), static_cast<QWidget*>(conversationCard_), static_cast<QWidget*>(controlBar_)})
            if (under && piece && (piece == under || piece->isAncestorOf(under))) pointerOnChrome_ = true;
        if (!under) {
            // Gone from the window: the 4 s count from the leave, not from an earlier move.
            pointerMoved_ = false;
            model_.restartChromeHide();
            return;
        }
        pointerMoved_ = true;
        if (!chromeTarget_) {
            pointerMoved_ = false;
            model_.revealLiveChrome();
        } else {
            model_.resumeChromeHide();
        }
    });
    refresh();
}

CameraScreenView::~CameraScreenView() = default;

bool CameraScreenView::chromeShown() const { return chromeTarget_; }

void CameraScreenView::setReduceMotion(bool on)
{
    parts_.reduceMotion = on;
    glide_->setReduceMotion(on);
    if (wave_) wave_->setReduceMotion(on);
    // What moves now (the chrome's fade, a notice's glide, a card or toast coming or going, a
    // key's press or lit change) is at once where it was going.
    setMidnightReduceMotion(*this, on);
}

void CameraScreenView::refresh()
{
    followChromeVisibility();
    refreshPicture();
    refreshTop();
    refreshNotices();
    refreshBottom();
    refreshOverlays();
    relayout();
    // Something changed: the pieces draw their pictures again at the next paint. The view itself
    // draws nothing of its own under a picture, so it asks for no repaint of the window.
    invalidatePieces();
    applyChromeOpacity();
    if (!picture_) update();
}

void CameraScreenView::followChromeVisibility()
{
    const bool target = model_.liveChromeVisible();
    if (target == chromeTarget_) return;
    if (!target && (pointerOnChrome_ || pointerMoved_)) {
        pointerMoved_ = false;
        QMetaObject::invokeMethod(this, [this] { model_.revealLiveChrome(); }, Qt::QueuedConnection);
        return;
    }
    chromeTarget_ = target;
    chromeFade_->stop();
    log::verbose(std::string("[KIVO UI] chrome ") + (target ? "shows" : "hides") +
                 (parts_.reduceMotion ? " at once" : " over " + std::to_string(chromeFade_->duration()) + " ms"));
    if (parts_.reduceMotion) {
        chromeOpacity_ = target ? 1.0 : 0.0;
        return;
    }
    chromeFade_->setStartValue(chromeOpacity_);
    chromeFade_->setEndValue(target ? 1.0 : 0.0);
    chromeFade_->start();
}

void CameraScreenView::applyChromeOpacity()
{
    // The status line stays while the chrome hides, half opaque.
    if (statusChip_) MidnightPieceCache::of(statusChip_)->setOpacity(0.5 + 0.5 * chromeOpacity_);
    for (QWidget* piece : {static_cast<QWidget*>(shareKey_), static_cast<QWidget*>(revokeKey_), static_cast<QWidget*>(codeCard_),
                           static_cast<QWidget*>(conversationCard_), static_cast<QWidget*>(controlBar_)})
        if (piece) MidnightPieceCache::of(piece)->setOpacity(chromeOpacity_);
}

std::vector<QWidget*> CameraScreenView::chromePieces() const
{
    std::vector<QWidget*> pieces{shareKey_, settingsKey_, operatorToast_, mutedToast_, errorLine_, revokeKey_, controlBar_, errorCard_};
    for (QWidget* optional : {static_cast<QWidget*>(statusChip_), static_cast<QWidget*>(pill_), static_cast<QWidget*>(codeCard_),
                              static_cast<QWidget*>(conversationCard_), static_cast<QWidget*>(voiceStatus_)})
        if (optional) pieces.push_back(optional);
    for (QLabel* label : audioStatus_) pieces.push_back(label);
    for (CameraToastView* line : statusLines_) pieces.push_back(line);
    // The panel, sheets and questions lie over the picture too, most of them over all of it.
    for (QWidget* overlay :
         std::initializer_list<QWidget*>{settingsPanel_, shareSheet_, messageSheet_, permissionsSheet_, joinAlert_, controlAlert_})
        if (overlay) pieces.push_back(overlay);
    return pieces;
}

void CameraScreenView::refreshPicture()
{
    const CameraScreenInputs& in = model_.inputs();
    // A screen source shows the screen's own view in place of the camera picture.
    const bool screen = in.isScreenSource && parts_.screenCapture;
    if (screen && !screenPicture_) {
        screenPicture_ = new ScreenSourceView(parts_.screenCapture, {}, this);
        screenPicture_->stackUnder(scrim_);
        screenPicture_->show();
    } else if (!screen) {
        discard(screenPicture_);
    }
    if (picture_) picture_->setVisible(!screen);

    // While the shared camera is off, the call's sound as a wave over the picture.
    if (model_.showsCallAudioWave() && parts_.sharedWave) {
        if (!wave_) {
            wave_ = new CallAudioWaveView(parts_.sharedWave, in.isAudioMuted, model_.waveLabelReveal(), this);
            wave_->setReduceMotion(parts_.reduceMotion);
            wave_->setAttribute(Qt::WA_TransparentForMouseEvents);
            wave_->stackUnder(scrim_);
            wave_->show();
        }
        wave_->setMuted(in.isAudioMuted);
        wave_->setRevealToken(model_.waveLabelReveal());
    } else {
        discard(wave_);
    }

    // The screen chooser, in the bottom chrome's place until a screen or window is picked.
    const std::string chooserKey = model_.showsScreenChooser() && parts_.screenCapture && parts_.defaults
                                       ? std::string(model_.screenChooserCancels() ? "cancel/" : "plain/") + rawValue(in.streamingQuality)
                                       : std::string();
    if (chooserKey != screenChooserKey_) {
        screenChooserKey_ = chooserKey;
        discard(screenChooser_);
        if (!chooserKey.empty()) {
            std::function<void()> cancel;
            if (model_.screenChooserCancels()) cancel = [this] { model_.cancelScreenChoice(); };
            screenChooser_ = new ScreenSelection(parts_.screenCapture, in.streamingQuality, cancel, *parts_.defaults, this);
            screenChooser_->show();
        }
    }
}

bool CameraScreenView::refreshAudioStatus()
{
    // Talkback's and open voice's lines, and open voice's chips, for an open share.
    std::vector<std::string> texts;
    std::vector<const CameraAudioStatus*> shown;
    if (model_.isOpenShareSource())
        for (const CameraAudioStatus* status : {parts_.talkbackStatus, parts_.openVoiceStatus})
            if (status)
                if (auto text = status->statusLine()) {
                    texts.push_back(std::move(*text));
                    shown.push_back(status);
                }
    bool changed = texts != audioTexts_;
    if (changed) {
        audioTexts_ = texts;
        for (QLabel* label : audioStatus_) discard(label);
        audioStatus_.clear();
        for (std::size_t i = 0; i < texts.size(); ++i) {
            QLabel* label = nullptr;
            if (const auto hint = shown[i]->actionHint()) {
                const CameraAudioStatus* status = shown[i];
                label = new AudioStatusKey(this, texts[i], *hint, [status] { status->activate(); });
            } else {
                label = lineLabel(this, midnightTextFont(12, QFont::Medium), Qt::white);
                label->setText(QString::fromStdString(texts[i]));
            }
            label->show();
            audioStatus_.push_back(label);
        }
    }
    const bool voice = model_.isOpenShareSource() && parts_.voice;
    if (voice && !voiceStatus_) {
        voiceStatus_ = new OpenVoiceSourceStatus(parts_.voice, this);
        voiceStatus_->refresh();
        changed = true;
    } else if (!voice && voiceStatus_) {
        discard(voiceStatus_);
        changed = true;
    }
    if (voiceStatus_) {
        const auto now = OpenVoiceSourceStatusModel::make(parts_.voice->voices(), parts_.voice->micNote());
        if (now.chips != voiceStatus_->model().chips || now.note != voiceStatus_->model().note) {
            voiceStatus_->refresh();
            changed = true;
        }
    }
    return changed;
}

void CameraScreenView::refreshVoices()
{
    if (!refreshAudioStatus()) return;
    relayout();
    invalidatePieces();
}

void CameraScreenView::invalidatePieces()
{
    // What moves, hides or is resized in a piece sends it events its picture watches; what
    // the model changes in the pieces told apart, the refresh tells.
    std::vector<QWidget*> toldApart{controlBar_, operatorToast_, mutedToast_, errorLine_, errorCard_};
    toldApart.insert(toldApart.end(), statusLines_.begin(), statusLines_.end());
    if (messageSheet_ && !messageSheetChanged_) toldApart.push_back(messageSheet_);
    for (QWidget* piece : chromePieces())
        if (std::find(toldApart.begin(), toldApart.end(), piece) == toldApart.end() ||
            std::find(changedPieces_.begin(), changedPieces_.end(), piece) != changedPieces_.end())
            MidnightPieceCache::of(piece)->invalidate();
    messageSheetChanged_ = false;
    changedPieces_.clear();
}

void CameraScreenView::refreshTop()
{
    const auto line = velmora::statusLine(model_.inputs());
    const std::string text = line ? line->title + "/" + std::to_string(static_cast<int>(line->tone)) : std::string();
    if (text != statusChipText_) {
        statusChipText_ = text;
        discard(statusChip_);
        if (line) {
            statusChip_ = new MidnightChip(QString::fromStdString(line->title), line->tone, true, this);
            statusChip_->setAttribute(Qt::WA_TransparentForMouseEvents);
            statusChip_->show();
        }
    }
    // While the chrome fades out its pieces stay until the fade ends.
    const bool chrome = chromeTarget_ || chromeOpacity_ > 0;
    // The settings card is see-through: the top keys it covers would show through its header.
    const bool underPanel = model_.showSettings();
    shareKey_->setVisible(chrome && !underPanel && model_.isOpenShareSource() && model_.inputs().record &&
                          model_.inputs().record->sharing);
    settingsKey_->setVisible(!underPanel);
}

void CameraScreenView::refreshNotices()
{
    const CameraScreenInputs& in = model_.inputs();
    refreshAudioStatus();

    const auto toast = model_.operatorToastText();
    if (showToast(operatorToast_, toast, CameraPieceMotion::operatorToastIn(), CameraPieceMotion::operatorToastOut()))
        pieceChanged(operatorToast_);
    if (showToast(mutedToast_, model_.mutedToastVisible() ? std::optional(model_.mutedToastText()) : std::nullopt,
                  CameraPieceMotion::mutedToastIn(), CameraPieceMotion::mutedToastOut()))
        pieceChanged(mutedToast_);
    const auto error = model_.errorLine();
    const QString errorText = QString::fromStdString(error.value_or(""));
    if (errorLine_->text() != errorText) pieceChanged(errorLine_);
    errorLine_->setVisible(error.has_value());
    errorLine_->setText(errorText);

    const auto pill = velmora::statusPill(in);
    if (pill.value_or("") != pillText_) {
        pillText_ = pill.value_or("");
        discard(pill_);
        if (pill) {
            pill_ = new MidnightChip(QString::fromStdString(*pill), MidnightTone::warning, true, this);
            pill_->setAccessibleName(QString::fromStdString(*pill));
            pill_->show();
        }
    }

    // The status lines, oldest first, each drawn by one view for as long as it is listed.
    std::vector<CameraToastView*> views;
    std::vector<std::string> ids;
    for (const StatusToast& line : model_.statusToasts().toasts()) {
        const auto kept = std::find(statusLineIds_.begin(), statusLineIds_.end(), line.id);
        CameraToastView* view = nullptr;
        if (kept != statusLineIds_.end()) {
            const auto index = std::size_t(kept - statusLineIds_.begin());
            view = std::exchange(statusLines_[index], nullptr);
        } else {
            view = new CameraToastView(this);
            view->setAttribute(Qt::WA_TransparentForMouseEvents);
            view->show();
            if (!parts_.reduceMotion) CameraPieceMotion::enter(view, CameraPieceMotion::statusLineIn());
        }
        const QString text = QString::fromStdString(line.text);
        if (view->text() != text) pieceChanged(view);
        view->setText(text);
        views.push_back(view);
        ids.push_back(line.id);
    }
    for (CameraToastView* gone : statusLines_) {
        if (!gone) continue;
        if (parts_.reduceMotion) discard(gone);
        else CameraPieceMotion::leave(gone, CameraPieceMotion::statusLineOut());
    }
    statusLines_ = std::move(views);
    statusLineIds_ = std::move(ids);

    errorCard_->setVisible(in.startupErrorMessage.has_value());
    const QString startupError = QString::fromStdString(in.startupErrorMessage.value_or(""));
    if (errorCardText_->text() != startupError) pieceChanged(errorCard_);
    errorCardText_->setText(startupError);
}

bool CameraScreenView::showToast(CameraToastView* toast, const std::optional<std::string>& text,
                                 const CameraPieceMotion::Curve& in, const CameraPieceMotion::Curve& out)
{
    const QString before = toast->text();
    const bool was = !toast->isHidden() && !before.isEmpty(); // a new toast has never been hidden
    const QString now = QString::fromStdString(text.value_or(""));
    if (was && !text && !parts_.reduceMotion) {
        // The toast is free at once for the next text; a copy of it goes out in its place.
        auto* leaving = new CameraToastView(this);
        leaving->setText(before);
        leaving->setGeometry(toast->geometry());
        leaving->show();
        CameraPieceMotion::leave(leaving, out);
    }
    toast->setVisible(text.has_value());
    toast->setText(now);
    toast->setAccessibleName(now);
    if (text && (!was || before != now) && !parts_.reduceMotion) CameraPieceMotion::enter(toast, in);
    return before != now || was != text.has_value();
}

void CameraScreenView::refreshBottom()
{
    const CameraScreenInputs& in = model_.inputs();
    const bool chrome = (chromeTarget_ || chromeOpacity_ > 0) && !model_.screenSelectionPending();
    revokeKey_->setVisible(chrome && in.controllingRequest.has_value());

    // The live code card, outside a conversation.
    const bool share = in.record && in.record->sharing;
    const bool card = chrome && !in.twoWay && model_.codeCardOpen() && model_.isOpenShareSource() && share;
    // "You're live" once the stream is on air, whether or not anyone watches yet.
    const bool live = in.isStreaming || in.viewerCount > 0;
    const std::string key = card ? in.record->sharing->code + "|" + in.record->sharing->shareURL : std::string();
    if (key == codeCardKey_) {
        // The same card says it is live now: its keys stay (one may be under the pointer).
        if (codeCard_) codeCard_->setLive(live);
    } else {
        // The card comes and goes with a fade and a scale, unless the whole chrome is hidden.
        const bool comes = codeCardKey_.empty(), goes = key.empty();
        const bool animate = !parts_.reduceMotion && chromeOpacity_ > 0;
        codeCardKey_ = key;
        if (codeCard_ && goes && animate) CameraPieceMotion::leave(std::exchange(codeCard_, nullptr), CameraPieceMotion::codeCard());
        else discard(codeCard_);
        if (card) {
            codeCard_ = new MidnightLiveCodeCard(
                QString::fromStdString(in.record->sharing->code), QUrl(QString::fromStdString(in.record->sharing->shareURL)),
                live, [this] { model_.closeCodeCard(); },
                [this](const QUrl& url, const QString&) { return parts_.share ? parts_.share(url.toString()) : QString(); },
                this);
            codeCard_->show();
            if (comes && animate) CameraPieceMotion::enter(codeCard_, CameraPieceMotion::codeCard());
        }
    }
    // Inside a conversation, the conversation's code card instead.
    const std::string conversationCode = chrome ? model_.conversationCodeCard().value_or("") : std::string();
    if (conversationCode != conversationCardCode_) {
        conversationCardCode_ = conversationCode;
        discard(conversationCard_);
        if (!conversationCode.empty()) {
            conversationCard_ = new ConversationCodeButton(QString::fromStdString(conversationCode), this);
            conversationCard_->setAccessibleName(QString::fromStdString("Share camera code " + (in.record && in.record->sharing ? in.record->sharing->code : conversationCode)));
            connect(conversationCard_, &QAbstractButton::clicked, this, [this] { model_.pressConversationCodeCard(); });
            conversationCard_->show();
        }
    }
    if (controlBar_->setBar(model_.controlBar())) pieceChanged(controlBar_);
    controlBar_->setVisible(chrome);
}

void CameraScreenView::refreshOverlays()
{
    const CameraScreenInputs& in = model_.inputs();
    if (model_.showSettings() && !settingsPanel_) {
        settingsPanel_ = new CameraSettingsPanel(model_, parts_.devices, bool(parts_.makePermissionsView), this);
        settingsPanel_->show();
        settingsPanel_->setFocus(); // Escape closes it, as every overlay here
    } else if (!model_.showSettings()) {
        discard(settingsPanel_);
    }
    if (settingsPanel_) settingsPanel_->refresh();

    const bool hasShare = in.record && in.record->sharing;
    if (model_.showMidnightShare() && !shareSheet_ && hasShare) {
        shareSheet_ = new MidnightShareSheet(
            QString::fromStdString(in.record->sharing->code), QUrl(QString::fromStdString(in.record->sharing->shareURL)), false,
            [this] { model_.endShareFromSheet(); },
            [this](const QUrl& url) { return parts_.share ? parts_.share(url.toString()) : QString(); },
            this);
        shareSheet_->setOnClose([this] { model_.closeShareSheet(); });
        shareSheet_->show();
        shareSheet_->setFocus();
    } else if (!model_.showMidnightShare()) {
        discard(shareSheet_);
    }

    if (model_.showConversationChat() && !messageSheet_) {
        messageSheet_ = new CameraMessageSheet(model_, parts_.defaults, this);
        messageSheet_->show();
        messageSheet_->setFocus();
        messageSheetChanged_ = true;
    } else if (!model_.showConversationChat()) {
        discard(messageSheet_);
    }
    if (messageSheet_ && messageSheet_->refresh()) messageSheetChanged_ = true;

    // The permissions sheet, over the settings panel it was opened from.
    if (model_.showPermissionsSheet() && !permissionsSheet_ && parts_.makePermissionsView) {
        auto done = [this] { model_.permissionsDone(); };
        permissionsSheet_ = new CameraPermissionsSheet(parts_.makePermissionsView(done), done, this);
        permissionsSheet_->show();
        permissionsSheet_->setFocus();
    } else if (!model_.showPermissionsSheet()) {
        discard(permissionsSheet_);
    }

    // The two questions follow the controllers' pending requests.
    const std::string controlId = in.pendingControllerAuthRequest ? in.pendingControllerAuthRequest->id + in.pendingControllerAuthRequest->clientId : "";
    if (controlId != controlAlertId_) {
        controlAlertId_ = controlId;
        discard(controlAlert_);
        if (in.pendingControllerAuthRequest) {
            controlAlert_ = new CameraScreenAlert(
                "Remote control request", QString::fromStdString(controlRequestMessage(*in.pendingControllerAuthRequest)), "Allow",
                [this] { model_.allowControl(); }, "Decline", [this] { model_.declineControl(); }, this);
            controlAlert_->show();
            controlAlert_->setFocus();
        }
    }
    const std::string joinId = in.pendingJoin ? in.pendingJoin->id : "";
    if (joinId != joinAlertId_) {
        joinAlertId_ = joinId;
        discard(joinAlert_);
        if (in.pendingJoin) {
            joinAlert_ = new CameraScreenAlert("Join the conversation?", QString::fromStdString(joinRequestMessage(*in.pendingJoin)),
                                               "Accept", [this] { model_.acceptJoinRequest(); }, "Decline",
                                               [this] { model_.declineJoin(); }, this);
            joinAlert_->show();
            if (!controlAlert_) joinAlert_->setFocus();
        }
    }
}

void CameraScreenView::relayout()
{
    const int p = padding();
    for (QWidget* layer : {picture_, screenPicture_, static_cast<QWidget*>(wave_)})
        if (layer) layer->setGeometry(rect());
    scrim_->setGeometry(rect());
    if (!errorCard_->isHidden()) {
        const int w = std::min(360, width() - 2 * p);
        errorCard_->setFixedWidth(w);
        errorCard_->adjustSize();
        errorCard_->move((width() - w) / 2, (height() - errorCard_->height()) / 2);
    }

    // Top row.
    int right = width() - p;
    settingsKey_->setGeometry(right - 44, p, 44, 44);
    right -= 54;
    shareKey_->setGeometry(right - 44, p, 44, 44);
    if (statusChip_) {
        statusChip_->adjustSize();
        statusChip_->move(p, p + (44 - statusChip_->height()) / 2);
    }

    // Notices, top to bottom under the top row; one whose place changed glides there.
    int y = p + 44 + 12;
    const int maxWidth = std::min(480, width() - 2 * p);
    auto place = [&](QWidget* w) {
        if (!w || w->isHidden()) return;
        const QSize hint = w->sizeHint();
        const int widthHere = std::min(maxWidth, std::max(hint.width(), 10));
        const int heightHere = w->hasHeightForWidth() ? w->heightForWidth(widthHere) : hint.height();
        glide_->place(w, QRect(p, y, widthHere, heightHere));
        y += heightHere + 8;
    };
    glide_->begin();
    for (QLabel* label : audioStatus_) place(label);
    place(voiceStatus_);
    place(operatorToast_);
    place(mutedToast_);
    place(errorLine_);
    if (pill_) {
        pill_->adjustSize();
        place(pill_);
    }
    for (CameraToastView* line : statusLines_) place(line);
    glide_->end();

    // Bottom chrome, bottom up.
    int bottom = height() - p;
    controlBar_->adjustSize();
    const QSize bar = controlBar_->sizeHint();
    const int barWidth = std::min(width() - 2 * p, std::max(bar.width(), 0));
    controlBar_->setGeometry((width() - barWidth) / 2, bottom - bar.height(), barWidth, bar.height());
    bottom -= bar.height() + 10;
    for (QWidget* card : {static_cast<QWidget*>(codeCard_), static_cast<QWidget*>(conversationCard_)})
        if (card) {
            const QSize size = card->sizeHint();
            card->setGeometry((width() - size.width()) / 2, bottom - size.height(), size.width(), size.height());
            bottom -= size.height() + 10;
        }
    if (screenChooser_) {
        // In the bottom chrome's place: centred at the bottom.
        const int w = std::min(520, width() - 2 * p);
        const int h = screenChooser_->hasHeightForWidth() ? screenChooser_->heightForWidth(w) : screenChooser_->sizeHint().height();
        screenChooser_->setGeometry((width() - w) / 2, height() - p - h, w, h);
    }
    if (!revokeKey_->isHidden()) {
        const QSize key = revokeKey_->sizeHint();
        revokeKey_->setGeometry((width() - key.width()) / 2, bottom - key.height(), key.width(), key.height());
    }

    for (QWidget* overlay :
         std::initializer_list<QWidget*>{settingsPanel_, shareSheet_, messageSheet_, permissionsSheet_, joinAlert_, controlAlert_})
        if (overlay) {
            overlay->setGeometry(rect());
            overlay->raise();
        }
}

void CameraScreenView::resizeEvent(QResizeEvent*)
{
    relayout();
    // The panel, sheets and questions cover the view: the first of them to come draws into
    // memory made ready meanwhile.
    MidnightPieceCache::prepareAhead(size(), devicePixelRatioF());
}

void CameraScreenView::paintEvent(QPaintEvent*)
{
    // Black under everything; the dark surface where there is no picture.
    QPainter painter(this);
    painter.fillRect(rect(), picture_ ? QColor(Qt::black) : qColor(CameraPalette::surface()));
}

void CameraScreenView::mousePressEvent(QMouseEvent* event)
{
    // A click on the picture (or anywhere the chrome leaves free) brings the chrome back, and
    // focuses the camera there while its picture is shared.
    model_.revealLiveChrome();
    const CameraScreenInputs& in = model_.inputs();
    if (parts_.focusAt && picture_ && !in.isScreenSource && in.isSharedCameraEnabled) parts_.focusAt(event->position().toPoint());
    event->accept();
}

} // namespace velmora
