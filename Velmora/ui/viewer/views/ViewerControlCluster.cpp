#include "Velmora/ui/viewer/views/ViewerControlCluster.h"

#include "Velmora/ui/midnight/MidnightKeyButton.h"
#include "Velmora/ui/midnight/MidnightOpenVoiceKey.h"
#include "Velmora/ui/viewer/WatchAVSender.h"
#include "Velmora/ui/viewer/WatchChatController.h"
#include "Velmora/ui/viewer/WatchOpenVoice.h"
#include "Velmora/ui/viewer/WatchRecorder.h"
#include "Velmora/ui/viewer/WatchScreenModel.h"
#include "Velmora/ui/viewer/WatchTexts.h"
#include "Velmora/ui/viewer/views/ViewerLook.h"

#include <QAction>
#include <QBoxLayout>
#include <QMenu>
#include <QTimer>

namespace velmora {

using viewerlook::qs;

namespace {
MidnightKeyStyle compactKey(bool lit, MidnightTone tone) { return {lit, false, tone, true}; }
} // namespace

ViewerControlCluster::ViewerControlCluster(WatchScreenModel& model, Form form, QWidget* parent)
    : QWidget(parent), model_(model), form_(form)
{
    layout_ = form == Form::column ? static_cast<QBoxLayout*>(new QVBoxLayout(this))
                                   : static_cast<QBoxLayout*>(new QHBoxLayout(this));
    layout_->setContentsMargins(0, 0, 0, 0);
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
    connect(record_, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        QMenu menu(record_);
        menu.addAction(QString::fromUtf8("Choose Folder\xE2\x80\xA6"), [this] { model_.chooseRecordFolder(); });
        menu.addAction("Show Recordings", [this] { model_.showRecordings(); });
        menu.exec(record_->mapToGlobal(at));
    });
    recordTick_ = new QTimer(this);
    recordTick_->setInterval(1000 / 30);
    connect(recordTick_, &QTimer::timeout, this, [this] {
        record_->setText(qs(watchtexts::recordKeyLabel(model_.recorder().startedAt(), std::chrono::system_clock::now())));
    });
    fit_ = new MidnightKeyButton("", "arrow.down.right.and.arrow.up.left", compactKey(false, MidnightTone::selection), this);
    connect(fit_, &QAbstractButton::clicked, this, [this] { model_.toggleViewerFill(); });

    for (MidnightKeyButton* key : {mute_, send_, hdr_, record_}) layout_->addWidget(key, 0, Qt::AlignCenter);
    if (form_ == Form::row) layout_->addStretch(1);
    // Row form: the open-voice key goes here, made in refresh() for the running player.
    if (form_ == Form::row) layout_->addStretch(1);
    layout_->addWidget(fit_, 0, Qt::AlignCenter);
    if (form_ == Form::mediaOnly) fit_->hide();
    refresh();
}

void ViewerControlCluster::refresh()
{
    const WatchScreenState& s = model_.state();
    mute_->setSymbol(s.monitorAudioEnabled ? "speaker.wave.2.fill" : "speaker.slash.fill");
    mute_->setKeyStyle(compactKey(!s.monitorAudioEnabled, MidnightTone::warning));
    mute_->setAccessibleName(s.monitorAudioEnabled ? "Mute playback" : "Unmute playback");

    WatchAVSender& sender = model_.avSend();
    send_->setKeyStyle(compactKey(sender.active(), MidnightTone::selection));
    send_->setToolTip(qs(model_.sendKeyTooltip()));
    send_->setAccessibleName(qs(watchtexts::sendKeyAccessibility(sender.active())));
    hdr_->setText(qs(watchtexts::hdrKeyLabel(sender.hdr())));
    hdr_->setKeyStyle(compactKey(sender.hdr(), MidnightTone::signal));
    hdr_->setToolTip(qs(watchtexts::hdrKeyTooltip(sender.hdr())));
    hdr_->setAccessibleName(qs(watchtexts::hdrKeyAccessibility(sender.hdr())));

    WatchRecorder& recorder = model_.recorder();
    record_->setKeyStyle(compactKey(recorder.recordingUI(), MidnightTone::program));
    record_->setToolTip(qs(model_.recordKeyTooltip()));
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
        if (!voice_ || voicePlayer_ != s.player || voiceName_ != s.viewerName) {
            delete voice_;
            voicePlayer_ = s.player;
            voiceName_ = s.viewerName;
            voice_ = new MidnightOpenVoiceKey(*model_.chat().voice(), s.viewerName, s.player.get(), this);
            layout_->insertWidget(5, voice_, 0, Qt::AlignCenter);
        }
        voice_->refresh();
    }
}

} // namespace velmora
