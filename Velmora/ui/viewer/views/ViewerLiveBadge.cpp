/*
 * Wraps a ViewerLiveWave in a margin-free layout and passes the muted state and the size hint
 * through to it, so painting and timing stay with the wave.
 */
#include "Velmora/ui/viewer/views/ViewerLiveBadge.h"

#include "Velmora/ui/viewer/WatchOpenVoice.h"
#include "Velmora/ui/viewer/views/ViewerLiveWave.h"

#include <QHBoxLayout>

namespace velmora {

// The signal is moved into the wave; the badge keeps no share of it.
ViewerLiveBadge::ViewerLiveBadge(WatchOpenVoice& voice, std::shared_ptr<CallWaveSignal> signal, bool muted,
                                 bool compact, QWidget* parent)
    : QWidget(parent), voice_(voice), badge_(new ViewerLiveWave(std::move(signal), muted, this)), compact_(compact)
{
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(badge_);
    (void)voice_;
}

void ViewerLiveBadge::setMuted(bool muted) { badge_->setMuted(muted); }

QSize ViewerLiveBadge::sizeHint() const { return badge_->sizeHint(); }

} // namespace velmora
