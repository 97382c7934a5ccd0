// Where the notices under the camera screen's top row go when their places change (a notice
// above them came or went, a line grew): a notice already on show glides from where it is to
// its new place along the chrome's own curve (ease-in-out, 0.25 s), so nothing jumps; a notice
// that just came is put in its place at once (its own entry fades it in there); with reduce
// motion every notice is put in its place at once. A glide only moves the piece: its kept
// picture (MidnightPieceCache) is laid down again at each step, never drawn again.
//
// The glides are QVariantAnimations owned by the host (tests pause one and set its time).
//
// Threads: GUI thread only.
#pragma once

#include <QObject>
#include <QPointer>
#include <QRect>

#include <vector>

class QVariantAnimation;
class QWidget;

namespace velmora {

class CameraNoticeGlide : public QObject {
public:
    static constexpr int milliseconds = 250;

    CameraNoticeGlide(QWidget* host, bool reduceMotion);

    /// Whether notices move at once from the next pass on (a glide under way finishes).
    void setReduceMotion(bool on) { reduceMotion_ = on; }
    /// Starts a layout pass.
    void begin();
    /// Puts `notice` at `place`: gliding there when the last pass put it elsewhere.
    void place(QWidget* notice, const QRect& place);
    /// Ends the pass: a notice it did not place (gone, or hidden) is forgotten, its glide stopped.
    void end();
    /// The glide of `notice` under way, or null.
    QVariantAnimation* glideOf(const QWidget* notice) const;

private:
    struct Entry {
        QPointer<QWidget> notice;
        QRect place;
        QPointer<QVariantAnimation> glide;
    };
    static void stop(Entry& entry);

    QWidget* host_;
    bool reduceMotion_;
    std::vector<Entry> placed_; // the last pass's notices and places
    std::vector<Entry> next_;   // the pass under way
};

} // namespace velmora
