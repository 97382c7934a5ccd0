#include "Velmora/ui/midnight/MidnightOpenVoiceKey.h"

#include "Velmora/ui/midnight/MidnightColor.h"
#include "Velmora/ui/midnight/MidnightGlassPanel.h"
#include "Velmora/ui/midnight/MidnightKeyButton.h"
#include "Velmora/ui/midnight/MidnightPainting.h"
#include "Velmora/ui/midnight/MidnightPlainText.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace velmora {

MidnightOpenVoiceKey::MidnightOpenVoiceKey(OpenVoiceControl& voice, std::string name, SRTPlayer* player,
                                           QWidget* parent)
    : QWidget(parent), voice_(voice), name_(std::move(name)), player_(player),
      captionPanel_(new MidnightGlassPanel(this)), caption_(plainTextLabel(QString(), captionPanel_)), row_(new QWidget(this)),
      rowLayout_(new QHBoxLayout(row_))
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 22); // room for the processing note hanging under the row
    column->setSpacing(6);
    auto* captionLayout = new QVBoxLayout(captionPanel_);
    captionLayout->setContentsMargins(8, 8, 8, 8);
    caption_->setFont(midnightTextFont(11));
    QPalette palette = caption_->palette();
    palette.setColor(QPalette::WindowText, qColor(MidnightColor::primaryText()));
    caption_->setPalette(palette);
    captionLayout->addWidget(caption_);
    column->addWidget(captionPanel_, 0, Qt::AlignHCenter);
    rowLayout_->setContentsMargins(0, 0, 0, 0);
    rowLayout_->setSpacing(8);
    column->addWidget(row_, 0, Qt::AlignHCenter);
    refresh();
}

bool MidnightOpenVoiceKey::captionShown() const { return !captionPanel_->isHidden(); }

void MidnightOpenVoiceKey::refresh()
{
    const MidnightOpenVoiceLayout layout = midnightOpenVoiceLayout(voice_.state());
    captionPanel_->setVisible(layout.caption.has_value());
    caption_->setText(QString::fromStdString(layout.caption.value_or("")));
    // A key's own click can lead here: its widget goes once that click has returned.
    for (MidnightKeyButton* key : keys_) {
        rowLayout_->removeWidget(key);
        key->hide();
        key->deleteLater();
    }
    keys_.clear();
    for (const MidnightVoiceKey& spec : layout.keys) {
        auto* key = new MidnightKeyButton(QString::fromStdString(spec.text), QString::fromStdString(spec.symbol),
                                          spec.style, row_);
        key->setEnabled(spec.enabled);
        key->setAccessibleName(QString::fromStdString(spec.accessibilityLabel));
        key->setAccessibleDescription(QString::fromStdString(spec.accessibilityHint));
        const MidnightVoiceKey::Role role = spec.role;
        connect(key, &QAbstractButton::clicked, this, [this, role] {
            pressMidnightVoiceKey(role, voice_, name_, player_);
            refresh();
        });
        key->setReduceMotion(reduceMotion_);
        rowLayout_->addWidget(key);
        key->show();
        keys_.push_back(key);
    }
    row_->setVisible(!keys_.empty());
    processing_ = QString::fromStdString(layout.processing.value_or(""));
    update();
}

void MidnightOpenVoiceKey::paintEvent(QPaintEvent*)
{
    if (processing_.isEmpty() || keys_.empty())
        return;
    // The note hangs centred 18 points under the row's bottom edge, never cut.
    QPainter p(this);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setFont(midnightMonoFont(9));
    p.setPen(qColor(MidnightColor::secondaryText()));
    const QRect row = row_->geometry();
    p.drawText(QRectF(0, row.bottom() + 18 - 14, width(), 14), Qt::AlignHCenter | Qt::AlignBottom, processing_);
}

} // namespace velmora
