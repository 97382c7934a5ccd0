#include "Velmora/ui/camera/CameraScreenView.h"

#include "Velmora/ui/camera/CameraAudioStatus.h"
#include "Velmora/ui/camera/CameraControlBar.h"
#include "Velmora/ui/camera/CameraMessageSheet.h"
#include "Velmora/ui/midnight/CameraPalette.h"
#include "Velmora/ui/camera/CameraScreenAlert.h"
#include "Velmora/ui/camera/CameraToastView.h"
#include "Velmora/ui/camera/model/CameraScreenModel.h"
#include "Velmora/ui/midnight/MidnightChip.h"
#include "Velmora/ui/midnight/MidnightKeyButton.h"
#include "Velmora/ui/midnight/MidnightLiveCodeCard.h"
#include "Velmora/ui/midnight/MidnightPainting.h"
#include "Velmora/ui/midnight/MidnightShareSheet.h"
#include "Velmora/ui/midnight/MidnightSymbols.h"

#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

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

// The scrim over the picture: dark at the top and bottom edges, clear between.
class Scrim : public QWidget {
public:
    explicit Scrim(QWidget* parent) : QWidget(parent) { setAttribute(Qt::WA_TransparentForMouseEvents); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        // Only the top and bottom thirds: the middle third is clear, and blending it would cost
        // a third of the scrim on every picture frame.
        QPainter painter(this);
        const int third = height() / 3;
        QLinearGradient top(0, 0, 0, third);
        top.setColorAt(0, QColor(0, 0, 0, 140));
        top.setColorAt(1, QColor(0, 0, 0, 0));
        painter.fillRect(QRect(0, 0, width(), third), top);
        QLinearGradient bottom(0, height() - third, 0, height());
        bottom.setColorAt(0, QColor(0, 0, 0, 0));
        bottom.setColorAt(1, QColor(0, 0, 0, 140));
        painter.fillRect(QRect(0, height() - third, width(), third), bottom);
    }
};

QLabel* lineLabel(QWidget* parent, QFont font, QColor color)
{
    auto* label = new QLabel(parent);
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
      controlBar_(new CameraControlBar([this](ControlBarKey::Role role) { model_.press(role); }, this))
{
    setMinimumSize(320, 320);
    if (picture_) {
        picture_->setParent(this);
        picture_->lower();
    }
    scrim_ = new Scrim(this);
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
    mutedToast_->setAccessibleDescription("Double tap to dismiss");
    connect(mutedToast_, &QAbstractButton::clicked, this, [this] { model_.dismissMutedToast(); });
    errorLine_->setContentsMargins(10, 10, 10, 10);
    connect(revokeKey_, &QAbstractButton::clicked, this, [this] { model_.revokeControl(); });
    refresh();
}

CameraScreenView::~CameraScreenView() = default;

bool CameraScreenView::chromeShown() const { return controlBar_->isVisible(); }

void CameraScreenView::refresh()
{
    refreshTop();
    refreshNotices();
    refreshBottom();
    refreshOverlays();
    relayout();
    update();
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
    if (statusChip_) {
        // Half opaque while the chrome is hidden.
        if (model_.liveChromeVisible()) statusChip_->setGraphicsEffect(nullptr);
        else if (!statusChip_->graphicsEffect()) {
            auto* effect = new QGraphicsOpacityEffect(statusChip_);
            effect->setOpacity(0.5);
            statusChip_->setGraphicsEffect(effect);
        }
    }
    shareKey_->setVisible(model_.showsShareKey() && model_.inputs().record && model_.inputs().record->sharing);
}

void CameraScreenView::refreshNotices()
{
    const CameraScreenInputs& in = model_.inputs();
    // Talkback and open voice, for an open share.
    for (QLabel* label : audioStatus_) discard(label);
    audioStatus_.clear();
    if (model_.isOpenShareSource()) {
        for (const CameraAudioStatus* status : {parts_.talkbackStatus, parts_.openVoiceStatus}) {
            if (!status) continue;
            if (const auto text = status->statusLine()) {
                auto* label = lineLabel(this, midnightTextFont(12, QFont::Medium), Qt::white);
                label->setText(QString::fromStdString(*text));
                label->show();
                audioStatus_.push_back(label);
            }
        }
    }
    const auto toast = model_.operatorToastText();
    operatorToast_->setVisible(toast.has_value());
    operatorToast_->setText(QString::fromStdString(toast.value_or("")));
    operatorToast_->setAccessibleName(operatorToast_->text());
    mutedToast_->setVisible(model_.mutedToastVisible());
    mutedToast_->setText(QString::fromStdString(model_.mutedToastText()));
    mutedToast_->setAccessibleName(mutedToast_->text());
    const auto error = model_.errorLine();
    errorLine_->setVisible(error.has_value());
    errorLine_->setText(QString::fromStdString(error.value_or("")));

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

    // The status lines, oldest first.
    const auto& lines = model_.statusToasts().toasts();
    while (statusLines_.size() > lines.size()) {
        discard(statusLines_.back());
        statusLines_.pop_back();
    }
    while (statusLines_.size() < lines.size()) {
        auto* view = new CameraToastView(this);
        view->setAttribute(Qt::WA_TransparentForMouseEvents);
        view->show();
        statusLines_.push_back(view);
    }
    for (std::size_t i = 0; i < lines.size(); ++i) statusLines_[i]->setText(QString::fromStdString(lines[i].text));

    errorCard_->setVisible(in.startupErrorMessage.has_value());
    errorCardText_->setText(QString::fromStdString(in.startupErrorMessage.value_or("")));
}

void CameraScreenView::refreshBottom()
{
    const CameraScreenInputs& in = model_.inputs();
    const bool chrome = model_.liveChromeVisible();
    revokeKey_->setVisible(chrome && in.controllingRequest.has_value());

    // The live code card, outside a conversation.
    const bool share = in.record && in.record->sharing;
    const bool card = chrome && !in.twoWay && model_.codeCardOpen() && model_.isOpenShareSource() && share;
    const std::string key = card ? in.record->sharing->code + "|" + in.record->sharing->shareURL + "|" +
                                       (in.viewerCount > 0 ? "live" : "ready")
                                 : std::string();
    if (key != codeCardKey_) {
        codeCardKey_ = key;
        discard(codeCard_);
        if (card) {
            codeCard_ = new MidnightLiveCodeCard(
                QString::fromStdString(in.record->sharing->code), QUrl(QString::fromStdString(in.record->sharing->shareURL)),
                in.viewerCount > 0, [this] { model_.closeCodeCard(); },
                [this](const QUrl& url, const QString&) {
                    if (parts_.share) parts_.share(url.toString());
                },
                this);
            codeCard_->show();
        }
    }
    controlBar_->setBar(model_.controlBar());
    controlBar_->setVisible(chrome);
}

void CameraScreenView::refreshOverlays()
{
    const CameraScreenInputs& in = model_.inputs();
    if (model_.showSettings() && !settingsPanel_) {
        settingsPanel_ = new CameraSettingsPanel(model_, parts_.devices, this);
        settingsPanel_->show();
    } else if (!model_.showSettings()) {
        discard(settingsPanel_);
    }
    if (settingsPanel_) settingsPanel_->refresh();

    const bool hasShare = in.record && in.record->sharing;
    if (model_.showMidnightShare() && !shareSheet_ && hasShare) {
        shareSheet_ = new MidnightShareSheet(
            QString::fromStdString(in.record->sharing->code), QUrl(QString::fromStdString(in.record->sharing->shareURL)), false,
            [this] { model_.endShareFromSheet(); },
            [this](const QUrl& url) {
                if (parts_.share) parts_.share(url.toString());
            },
            this);
        shareSheet_->show();
    } else if (!model_.showMidnightShare()) {
        discard(shareSheet_);
    }

    if (model_.showConversationChat() && !messageSheet_) {
        messageSheet_ = new CameraMessageSheet(model_, parts_.defaults, this);
        messageSheet_->show();
        messageSheet_->setFocus();
    } else if (!model_.showConversationChat()) {
        discard(messageSheet_);
    }
    if (messageSheet_) messageSheet_->refresh();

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
    if (picture_) picture_->setGeometry(rect());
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

    // Notices, top to bottom under the top row.
    int y = p + 44 + 12;
    const int maxWidth = std::min(480, width() - 2 * p);
    auto place = [&](QWidget* w) {
        if (!w || w->isHidden()) return;
        const QSize hint = w->sizeHint();
        const int widthHere = std::min(maxWidth, std::max(hint.width(), 10));
        const int heightHere = w->hasHeightForWidth() ? w->heightForWidth(widthHere) : hint.height();
        w->setGeometry(p, y, widthHere, heightHere);
        y += heightHere + 8;
    };
    for (QLabel* label : audioStatus_) place(label);
    place(operatorToast_);
    place(mutedToast_);
    place(errorLine_);
    if (pill_) {
        pill_->adjustSize();
        place(pill_);
    }
    for (CameraToastView* line : statusLines_) place(line);

    // Bottom chrome, bottom up.
    int bottom = height() - p;
    controlBar_->adjustSize();
    const QSize bar = controlBar_->sizeHint();
    const int barWidth = std::min(width() - 2 * p, std::max(bar.width(), 0));
    controlBar_->setGeometry((width() - barWidth) / 2, bottom - bar.height(), barWidth, bar.height());
    bottom -= bar.height() + 10;
    if (codeCard_) {
        const QSize card = codeCard_->sizeHint();
        codeCard_->setGeometry((width() - card.width()) / 2, bottom - card.height(), card.width(), card.height());
        bottom -= card.height() + 10;
    }
    if (!revokeKey_->isHidden()) {
        const QSize key = revokeKey_->sizeHint();
        revokeKey_->setGeometry((width() - key.width()) / 2, bottom - key.height(), key.width(), key.height());
    }

    for (QWidget* overlay : std::initializer_list<QWidget*>{settingsPanel_, shareSheet_, messageSheet_, joinAlert_, controlAlert_})
        if (overlay) {
            overlay->setGeometry(rect());
            overlay->raise();
        }
}

void CameraScreenView::resizeEvent(QResizeEvent*) { relayout(); }

void CameraScreenView::paintEvent(QPaintEvent*)
{
    // Black under everything; the dark surface where there is no picture.
    QPainter painter(this);
    painter.fillRect(rect(), picture_ ? QColor(Qt::black) : qColor(CameraPalette::surface()));
}

void CameraScreenView::mousePressEvent(QMouseEvent* event)
{
    // A click on the picture (or anywhere the chrome leaves free) brings the chrome back.
    model_.revealLiveChrome();
    event->accept();
}

} // namespace velmora
