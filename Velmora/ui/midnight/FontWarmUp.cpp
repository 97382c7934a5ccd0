#include "Velmora/ui/midnight/FontWarmUp.h"

#include <QCoreApplication>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QImage>
#include <QPainter>
#include <QPointer>
#include <QThreadPool>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <optional>
#include <set>
#include <tuple>

namespace velmora {

struct FontWarmUp::Batch {
    std::vector<QFont> faces;
    std::vector<QString> texts;
    std::chrono::milliseconds delay{0};
    std::chrono::milliseconds interval{0};
    std::function<void()> faceDone;
    bool listed = false;
    std::chrono::steady_clock::time_point due;
    std::size_t face = 0;
    int piece = 0;

    const QString& text() const { return texts.size() == 1 ? texts.front() : texts[face]; }
};

namespace {

std::atomic<bool> ending{false};

QThreadPool& worker();

// The application ends: the worker stops before its next face and is joined, its thread
// (and the faces Qt keeps for that thread) gone before Qt's font statics. Runs from the
// application's end and at exit; a later time finds nothing to do.
void endWorker()
{
    ending = true;
    QThreadPool& pool = worker();
    pool.clear();
    // Without a bound: a worker left running (fontconfig's first listing takes seconds on a
    // loaded machine) asked Qt while exit destroyed its statics, and crashed the process.
    // waitForDone joins the pool's threads, not only its tasks.
    pool.waitForDone();
}

QThreadPool& worker()
{
    static QThreadPool pool;
    static const bool once = [] {
        pool.setMaxThreadCount(1);
        // The thread ends once its work runs out, and the faces it loaded go with it.
        pool.setExpiryTimeout(0);
        pool.setObjectName("velmora.fonts");
        std::atexit(endWorker);
        if (QCoreApplication::instance()) qAddPostRoutine(endWorker);
        return true;
    }();
    (void)once;
    return pool;
}

// What Qt lists fallbacks by: the asked family, its style and style hint (a fixed pitch asks as
// a typewriter face).
using FallbackKey = std::tuple<QStringList, int, int, bool>;

FallbackKey fallbackKey(const QFont& font)
{
    return {font.families(), int(font.style()), int(font.styleHint()), font.fixedPitch()};
}

// On the worker: the database, then each family and style of `faces` once (its first load lists
// the fallbacks Qt keeps for the process), shaped with its text (a glyph the face lacks lists the
// fallbacks it is looked for in).
void askShared(const std::vector<QFont>& faces, const std::vector<QString>& texts)
{
    static std::set<FallbackKey> asked; // the worker's own: it runs one task at a time
    (void)QFontDatabase::families();
    for (std::size_t i = 0; i < faces.size() && !ending; ++i) {
        if (!asked.insert(fallbackKey(faces[i])).second) continue;
        (void)QFontMetricsF(faces[i]).horizontalAdvance(texts.size() == 1 ? texts.front() : texts[i]);
    }
}

} // namespace

FontWarmUp& FontWarmUp::shared()
{
    static FontWarmUp* warmUp = new FontWarmUp; // never destroyed: posted turns may outlive statics
    return *warmUp;
}

void FontWarmUp::add(std::vector<QFont> faces, std::vector<QString> texts, std::chrono::milliseconds delay,
                     std::chrono::milliseconds interval, std::function<void()> faceDone)
{
    if (faces.empty() || texts.empty() || ending) return;
    auto batch = std::make_shared<Batch>();
    batch->faces = std::move(faces);
    batch->texts = std::move(texts);
    batch->delay = delay;
    batch->interval = interval;
    batch->faceDone = std::move(faceDone);
    batches_.push_back(batch);
    // The worker holds copies of the faces and texts, never the batch: the batch (and what its
    // faceDone holds) is released on the GUI thread only.
    worker().start([faces = batch->faces, texts = batch->texts, weak = std::weak_ptr<Batch>(batch)] {
        if (ending) return;
        askShared(faces, texts);
        // Exit runs its handlers newest first: registered after what this asking made (Qt's
        // font statics among it), the join at exit runs before any of that goes.
        std::atexit(endWorker);
        if (ending || !QCoreApplication::instance()) return;
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [weak] {
                if (auto listed = weak.lock()) FontWarmUp::shared().listed(listed);
            },
            Qt::QueuedConnection);
    });
}

void FontWarmUp::listed(const std::shared_ptr<Batch>& batch)
{
    batch->listed = true;
    batch->due = std::chrono::steady_clock::now() + batch->delay;
    ++listed_;
    schedule();
}

void FontWarmUp::schedule()
{
    if (turnPosted_) return;
    const auto now = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> next;
    for (const auto& batch : batches_)
        if (batch->listed && (!next || batch->due < *next)) next = batch->due;
    if (!next) return;
    if (*next <= now) {
        turnPosted_ = true;
        QTimer::singleShot(0, QCoreApplication::instance(), [this] {
            turnPosted_ = false;
            turn();
        });
        return;
    }
    // A wait (a delay, an interval) runs on a timer; a turn due now is posted.
    static QPointer<QTimer> timer;
    if (!timer) {
        if (!QCoreApplication::instance()) return;
        timer = new QTimer(QCoreApplication::instance());
        timer->setSingleShot(true);
        QObject::connect(timer, &QTimer::timeout, [] { FontWarmUp::shared().turn(); });
    }
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - now);
    if (!timer->isActive() || timer->remainingTimeAsDuration() > wait) timer->start(wait);
}

void FontWarmUp::turn()
{
    if (turnPosted_) return; // a posted turn is on its way: one piece a turn
    const auto now = std::chrono::steady_clock::now();
    const auto found = std::find_if(batches_.begin(), batches_.end(),
                                    [&](const auto& batch) { return batch->listed && batch->due <= now; });
    if (found == batches_.end()) {
        schedule();
        return;
    }
    const std::shared_ptr<Batch> batch = *found;
    batches_.erase(found);
    const QFont& face = batch->faces[batch->face];
    switch (batch->piece) {
    case 0:
        // Loading: fontconfig's match for the face, its file opened and parsed.
        (void)QFontMetricsF(face).ascent();
        break;
    case 1:
        // Shaping: the face's shaping tables and the advances of the text's glyphs.
        (void)QFontMetricsF(face).horizontalAdvance(batch->text());
        break;
    default: {
        // Drawing: the text's glyphs rendered into the face's glyph cache. Qt keeps a glyph's
        // picture for each quarter of a pixel it may start at, so each turn draws the text from
        // another quarter: a label's text, wherever its glyphs fall, then finds them drawn.
        QImage scrap(64, 64, QImage::Format_ARGB32_Premultiplied);
        scrap.fill(Qt::transparent);
        QPainter p(&scrap);
        p.setFont(face);
        p.drawText(QPointF((batch->piece - 2) / 4.0, QFontMetricsF(face).ascent()), batch->text());
        break;
    }
    }
    // Piece by piece across the batch: every face is loaded before any is shaped, and shaped
    // before any is drawn, so a screen built meanwhile finds its faces at least loaded.
    if (batch->piece == piecesPerFace - 1 && batch->faceDone) batch->faceDone();
    if (++batch->face == batch->faces.size()) {
        batch->face = 0;
        ++batch->piece;
    }
    if (batch->piece < piecesPerFace) {
        batch->due = now + batch->interval;
        batches_.push_back(batch); // the others come first
    }
    schedule();
}

} // namespace velmora
