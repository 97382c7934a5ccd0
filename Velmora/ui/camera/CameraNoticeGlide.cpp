#include "Velmora/ui/camera/CameraNoticeGlide.h"

#include <QEasingCurve>
#include <QVariantAnimation>
#include <QWidget>

#include <algorithm>

namespace velmora {

CameraNoticeGlide::CameraNoticeGlide(QWidget* host, bool reduceMotion) : QObject(host), host_(host), reduceMotion_(reduceMotion) {}

void CameraNoticeGlide::begin() { next_.clear(); }

void CameraNoticeGlide::stop(Entry& entry)
{
    if (!entry.glide) return;
    entry.glide->stop();
    entry.glide->deleteLater();
    entry.glide = nullptr;
}

void CameraNoticeGlide::place(QWidget* notice, const QRect& place)
{
    const auto before = std::find_if(placed_.begin(), placed_.end(), [notice](const Entry& e) { return e.notice == notice; });
    if (before == placed_.end() || reduceMotion_) {
        if (before != placed_.end()) stop(*before);
        notice->setGeometry(place);
        next_.push_back({notice, place, nullptr});
        return;
    }
    Entry entry = *before;
    before->glide = nullptr; // carried over to the new pass
    if (entry.place == place) {
        next_.push_back(entry); // where it was going: a glide under way goes on
        return;
    }
    stop(entry);
    // The size is the new one at once (a new size draws the piece again anyway); only the
    // position glides, from wherever the piece is now, also half-way through an earlier glide.
    const QPoint from = notice->pos();
    notice->resize(place.size());
    entry.place = place;
    if (from == place.topLeft()) {
        next_.push_back(entry);
        return;
    }
    auto* glide = new QVariantAnimation(host_);
    glide->setDuration(milliseconds);
    glide->setEasingCurve(QEasingCurve::InOutQuad);
    glide->setStartValue(from);
    glide->setEndValue(place.topLeft());
    QPointer<QWidget> target(notice);
    connect(glide, &QVariantAnimation::valueChanged, glide, [target](const QVariant& at) {
        if (target) target->move(at.toPoint());
    });
    connect(glide, &QAbstractAnimation::finished, glide, &QObject::deleteLater);
    entry.glide = glide;
    glide->start();
    next_.push_back(entry);
}

void CameraNoticeGlide::end()
{
    for (Entry& gone : placed_) stop(gone); // entries carried over had their glide taken
    placed_ = std::move(next_);
    next_.clear();
}

QVariantAnimation* CameraNoticeGlide::glideOf(const QWidget* notice) const
{
    for (const std::vector<Entry>* list : {&next_, &placed_})
        for (const Entry& entry : *list)
            if (entry.notice == notice && entry.glide && entry.glide->state() != QAbstractAnimation::Stopped) return entry.glide;
    return nullptr;
}

} // namespace velmora
