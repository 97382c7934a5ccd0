#include "Velmora/ui/viewer/views/ViewerControlCluster.h"

#include "Velmora/ui/midnight/MidnightKeyButton.h"
#include "Velmora/ui/midnight/MidnightOpenVoiceKey.h"
#include "Velmora/ui/midnight/MidnightPlainText.h"
#include "Velmora/ui/viewer/WatchAVSender.h"
#include "Velmora/ui/viewer/WatchChatController.h"
#include "Velmora/ui/viewer/WatchOpenVoice.h"
#include "Velmora/ui/viewer/WatchRecorder.h"
#include "Velmora/ui/viewer/WatchScreenModel.h"
#include "Velmora/ui/viewer/WatchTexts.h"
#include "Velmora/ui/viewer/views/ViewerDiscard.h"
#include "Velmora/ui/viewer/views/ViewerLook.h"

#include <QAction>
#include <QBoxLayout>
#include <QEvent>
#include <QMenu>
#include <QTimer>

#include <algorithm>
#include <initializer_list>

namespace velmora {

using viewerlook::qs;

namespace {
MidnightKeyStyle compactKey(bool lit, MidnightTone tone) { return {lit, false, tone, true}; }
} // namespace

ViewerControlCluster::ViewerControlCluster(WatchScreenModel& model, Form form, QWidget* parent)
    : QWidget(parent), model_(model), form_(form)
{
    if (form == Form::row) {
        // Two lines, the upper one empty unless the row is stacked.
        auto* lines = new QVBoxLayout(this);
        lines->setContentsMargins(0, 0, 0, 0);
        lines->setSpacing(10);
        upperLine_ = new QHBoxLayout;
        upperLine_->setSpacing(10);
        layout_ = new QHBoxLayout;
        lines->addLayout(upperLine_);
        lines->addLayout(layout_);
    } else {
        layout_ = form == Form::column ? static_cast<QBoxLayout*>(new QVBoxLayout(this))
                                       : static_cast<QBoxLayout*>(new QHBoxLayout(this));
        layout_->setContentsMargins(0, 0, 0, 0);
    }
    layout_->setSpacing(10);
    if (form == Form::column) setFixedWidth(150);

    mute_ = new MidnightKeyButton("", "speaker.wave.2.fill", compactKey(false, MidnightTone::warning), this);
    connect(mute_, &QAbstractButton::clicked, this, [this] { model_.toggleProgramAudio(); });
    send_ = new MidnightKeyButton("", "web.camera", compactKey(false, MidnightTone::selection), this);
    connect(send_, &QAbstractButton::clicked, this, [this] { model_.toggleVirtualDeviceSend(); });
    hdr_ = new MidnightKeyButton("SDR", "", compactKey(false, MidnightTone::signal), this);
    connect(hdr_, &QAbstractButton::clicked, this, [this] { model_.toggleVirtualCameraHDR(); });
    record_ = new MidnightKeyButton("REC", "", compactKey(false, MidnightTone::program), this);
    connect(record_, &QAbstractButton::clicked, this, [this] { model_.toggleRecording(); });
    record_->setContextMenuPolicy(Qt::CustomContextMenu);
    record_->installEventFilter(this);
    connect(record_, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        // A popup owned by the cluster, not a stack menu with its own event loop: the screen
        // may delete the cluster and its keys while the menu is open (the camera pauses), and
        // the menu then goes with them.
        auto* menu = new QMenu(this);
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->addAction(QString::fromUtf8("Choose Folder\xE2\x80\xA6"), this, [this] { model_.chooseRecordFolder(); });
        menu->addAction("Show Recordings", this, [this] { model_.showRecordings(); });
        menu->popup(record_->mapToGlobal(at));
    });
    recordTick_ = new QTimer(this);
    recordTick_->setInterval(1000 / 30);
    connect(recordTick_, &QTimer::timeout, this, [this] {
        record_->setText(qs(watchtexts::recordKeyLabel(model_.recorder().startedAt(), std::chrono::system_clock::now())));
    });
    fit_ = new MidnightKeyButton("", "arrow.down.right.and.arrow.up.left", compactKey(false, MidnightTone::selection), this);
    connect(fit_, &QAbstractButton::clicked, this, [this] { model_.toggleViewerFill(); });

    if (form_ == Form::row) {
        arrangeRow(); // the open-voice key joins it in refresh(), made for the running player
    } else {
        for (MidnightKeyButton* key : {mute_, send_, hdr_, record_}) layout_->addWidget(key, 0, Qt::AlignCenter);
        layout_->addWidget(fit_, 0, Qt::AlignCenter);
    }
    if (form_ == Form::mediaOnly) fit_->hide();
    refresh();
}

void ViewerControlCluster::arrangeRow()
{
    for (QBoxLayout* line : {upperLine_, layout_}) {
        while (QLayoutItem* item = line->takeAt(0)) delete item; // the keys stay this widget's children
    }
    for (MidnightKeyButton* key : {mute_, send_, hdr_, record_}) layout_->addWidget(key, 0, Qt::AlignCenter);
    // One line: media keys, the open-voice key between two stretches, fit/fill. Stacked: the
    // open-voice key and fit/fill above in the same arrangement, the media keys below.
    QBoxLayout* rest = stacked_ ? upperLine_ : layout_;
    rest->addStretch(1);
    if (voice_) rest->addWidget(voice_, 0, Qt::AlignCenter);
    rest->addStretch(1);
    rest->addWidget(fit_, 0, Qt::AlignCenter);
    if (stacked_) layout_->addStretch(1);
}

int ViewerControlCluster::oneLineWidth() const
{
    int width = 0;
    int shown = 0;
    for (QWidget* key : std::initializer_list<QWidget*>{mute_, send_, hdr_, record_, voice_, fit_}) {
        if (!key || key->isHidden()) continue;
        width += std::max(key->minimumSizeHint().width(), key->minimumWidth());
        ++shown;
    }
    return width + layout_->spacing() * std::max(0, shown - 1);
}

void ViewerControlCluster::fitWidth(int width)
{
    if (form_ != Form::row) return;
    const bool stack = oneLineWidth() > width;
    if (stack == stacked_) return;
    stacked_ = stack;
    arrangeRow();
}

void ViewerControlCluster::updateRecordTip() { record_->setToolTip(plainToolTip(qs(model_.recordKeyTooltip()))); }

bool ViewerControlCluster::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == record_ && event->type() == QEvent::ToolTip) updateRecordTip(); // a folder chosen meanwhile
    return QWidget::eventFilter(watched, event);
}

void ViewerControlCluster::refresh()
{
    const WatchScreenState& s = model_.state();
    mute_->setSymbol(s.monitorAudioEnabled ? "speaker.wave.2.fill" : "speaker.slash.fill");
    mute_->setKeyStyle(compactKey(!s.monitorAudioEnabled, MidnightTone::warning));
    mute_->setAccessibleName(s.monitorAudioEnabled ? "Mute playback" : "Unmute playback");

    WatchAVSender& sender = model_.avSend();
    send_->setKeyStyle(compactKey(sender.active(), MidnightTone::selection));
    send_->setToolTip(plainToolTip(qs(model_.sendKeyTooltip())));
    send_->setAccessibleName(qs(watchtexts::sendKeyAccessibility(sender.active())));
    hdr_->setText(qs(watchtexts::hdrKeyLabel(sender.hdr())));
    hdr_->setKeyStyle(compactKey(sender.hdr(), MidnightTone::signal));
    hdr_->setToolTip(plainToolTip(qs(watchtexts::hdrKeyTooltip(sender.hdr()))));
    hdr_->setAccessibleName(qs(watchtexts::hdrKeyAccessibility(sender.hdr())));

    WatchRecorder& recorder = model_.recorder();
    record_->setKeyStyle(compactKey(recorder.recordingUI(), MidnightTone::program));
    // The tooltip names the recording folder, which lives in the user's settings file (a look
    // at the file, and a read of it when another program wrote it): looked up when the
    // recorder's state changes and when the tooltip is about to show, not at every refresh (one
    // comes with every letter typed into the chat).
    if (auto tipFor = std::pair(recorder.recordingUI(), recorder.problem()); tipFor != recordTipFor_) {
        recordTipFor_ = std::move(tipFor);
        updateRecordTip();
    }
    record_->setAccessibleName(qs(watchtexts::recordKeyAccessibility(recorder.recordingUI())));
    record_->setText(qs(watchtexts::recordKeyLabel(recorder.startedAt(), std::chrono::system_clock::now())));
    if (recorder.startedAt() && !recordTick_->isActive()) recordTick_->start();
    if (!recorder.startedAt()) recordTick_->stop();

    if (form_ != Form::mediaOnly) {
        fit_->setVisible(model_.chat().cameraEnabled());
        fit_->setSymbol(s.viewerFill ? "arrow.down.right.and.arrow.up.left" : "arrow.up.left.and.arrow.down.right");
        fit_->setAccessibleName(s.viewerFill ? "Fit entire video" : "Fill screen");
        fit_->setAccessibleDescription(s.viewerFill ? "Fill" : "Fit");
    }

    if (form_ == Form::row) {
        // Made once and updated where it is: a refresh comes at every chat line, toast or
        // letter typed, and a key made anew would drop a press under way and the focus.
        if (!voice_) {
            voice_ = new MidnightOpenVoiceKey(*model_.chat().voice(), s.viewerName, s.player.get(), this);
            arrangeRow();
        }
        voice_->setTarget(s.viewerName, s.player.get());
        voice_->refresh();
    }
}

} // namespace velmora
