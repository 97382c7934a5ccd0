/*
 * Turns a recording snapshot into rows of text and draws them on a plate pinned to the parent's
 * top right. setRun builds the rows, stores them in rows_, then places, shows or hides the widget.
 * sizeHint and paintEvent both walk rows_ with the same height helpers, so a change to a row's
 * layout has to reach both or text and plate drift apart. An event filter on the parent repeats
 * the placement when the parent is resized.
 */
#include "Velmora/ui/camera/StudioTakeStatusView.h"

#include "Velmora/ui/midnight/MidnightColor.h"
#include "Velmora/ui/midnight/MidnightPainting.h"

#include <QEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace velmora {
namespace {

constexpr int margin = 18;    // from the parent's right edge, as the screen's top keys
constexpr int topMargin = 76; // below the top keys; the left side holds the screen's chips and toasts
constexpr int padding = 12;
constexpr int rowHeight = 20;
constexpr int barHeight = 4;
constexpr int barGap = 4;
constexpr int plateWidth = 340;
constexpr int narrowestPlate = 190;
constexpr int toastRoom = 511; // the screen's widest toast (18 + 485) and a gap of 8

// Whole seconds as minutes and seconds, cut rather than rounded: 125.9 gives "02:05". Minutes
// never roll over into hours, so 3725 gives "62:05"; a negative time gives "00:00".
QString clock(double seconds)
{
    const auto whole = static_cast<long long>(std::max(0.0, seconds));
    return QString("%1:%2").arg(whole / 60, 2, 10, QChar('0')).arg(whole % 60, 2, 10, QChar('0'));
}

QString chunks(std::int64_t uploaded, std::int64_t recorded)
{
    return QString("%1 of %2 chunks uploaded").arg(uploaded).arg(recorded);
}

std::optional<double> share(std::int64_t uploaded, std::int64_t recorded)
{
    if (recorded <= 0) return 0.0;
    return std::clamp(double(uploaded) / double(recorded), 0.0, 1.0);
}

QColor toneColor(StudioTakeStatusView::Tone tone)
{
    using Tone = StudioTakeStatusView::Tone;
    switch (tone) {
    case Tone::recording: return qColor(MidnightColor::softRed());
    case Tone::progress: return qColor(color(MidnightTone::selection));
    case Tone::done: return qColor(color(MidnightTone::signal));
    case Tone::problem: return qColor(color(MidnightTone::warning));
    case Tone::note: break;
    }
    return qColor(MidnightColor::secondaryText());
}

QFont rowFont(bool first) { return first ? midnightTextFont(14, QFont::DemiBold) : midnightTextFont(13, QFont::Medium); }

// A row's text wraps between words over as many lines as it needs (the row grows with it,
// never drawing over the next); only a row with a word wider than the plate (a path, which
// need have no spaces) wraps anywhere.
int textFlags(const StudioTakeStatusView::Row& row, const QFontMetrics& metrics, int width)
{
    const int flags = Qt::AlignLeft | Qt::AlignVCenter | Qt::TextWordWrap;
    for (const QString& word : row.text.split(' ', Qt::SkipEmptyParts))
        if (metrics.horizontalAdvance(word) > width) return flags | Qt::TextWrapAnywhere;
    return flags;
}

// The height of a row's text without its bar. The 10000 high rectangle leaves the wrapped text
// free to grow. The measured height is rounded to the nearest whole number of lines: with a
// spacing of 17, a height of 33 gives (33 + 8) / 17 = 2 lines, so 2 * 17 + 4 = 38 pixels.
int textHeight(const StudioTakeStatusView::Row& row, bool first, int width)
{
    const QFontMetrics metrics(rowFont(first));
    const QRect text = metrics.boundingRect(QRect(0, 0, width, 10000), textFlags(row, metrics, width), row.text);
    const int spacing = std::max(1, metrics.lineSpacing());
    const int lines = std::max(1, (text.height() + spacing / 2) / spacing);
    return std::max(rowHeight, lines * metrics.lineSpacing() + 4);
}

// The full height a row takes, bar included. A recording row loses 16 pixels of text width to its
// red dot; paintEvent takes off the same 16, and both must agree or the text wraps differently
// from what was measured.
int rowSpan(const StudioTakeStatusView::Row& row, bool first, int width)
{
    return textHeight(row, first, width - (row.tone == StudioTakeStatusView::Tone::recording ? 16 : 0)) +
           (row.progress ? barHeight + barGap : 0);
}

// The plate's width in a parent this wide: its full width where the screen's toasts leave
// room, narrower (its rows wrapping) where they would meet it.
int plateWidthIn(int parentWidth)
{
    // A parent 1280 wide leaves 751 and gets the full 340; one 800 wide leaves 800 - 18 - 511 =
    // 271. At 600 only 71 is left, so the lower bound of 190 applies. The outer min keeps both
    // margins in a very small parent: 200 gives 164, and the width never goes below zero.
    return std::min(std::clamp(parentWidth - margin - toastRoom, narrowestPlate, plateWidth),
                    std::max(0, parentWidth - 2 * margin));
}

} // namespace

StudioTakeStatusView::StudioTakeStatusView(QWidget* parent) : QWidget(parent)
{
    setObjectName("studioTakeStatus");
    // The plate lies over the picture, so mouse events pass through it to what is underneath.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFont(midnightTextFont(13, QFont::Medium));
    // Hidden explicitly, so showing the parent does not bring up an empty plate before setRun has
    // rows for it.
    hide();
    if (parent) parent->installEventFilter(this);
}

std::vector<StudioTakeStatusView::Row> StudioTakeStatusView::rowsFor(const RecordingRunSnapshot& run)
{
    std::vector<Row> rows;
    const QString name = QString::fromStdString(run.displayName);
    const QString named = name.isEmpty() ? QString() : " · " + name;
    switch (run.phase) {
    case RecordingPhase::idle: break;
    case RecordingPhase::recording:
        rows.push_back({"Recording" + named + " · " + clock(run.elapsed), Tone::recording, std::nullopt});
        if (run.recordedChunks > 0)
            rows.push_back({chunks(run.uploadedChunks, run.recordedChunks), Tone::note, std::nullopt});
        break;
    case RecordingPhase::completed:
        // Incomplete is tested before finalized, so a take that is both is reported as incomplete
        // and never as sealed. Its upload row appears only while kept chunks are still waiting.
        if (run.isIncomplete) {
            rows.push_back({"Incomplete" + named + " · parts of the take were lost", Tone::problem, std::nullopt});
            if (run.uploadedChunks < run.recordedChunks)
                rows.push_back({"Uploading what was kept · " + chunks(run.uploadedChunks, run.recordedChunks),
                                Tone::progress, share(run.uploadedChunks, run.recordedChunks)});
        } else if (run.isFinalized) {
            rows.push_back({"Sealed" + named + " · " + QString("all %1 chunks uploaded").arg(run.uploadedChunks), Tone::done,
                            std::nullopt});
        } else {
            rows.push_back({"Uploading" + named + " · " + chunks(run.uploadedChunks, run.recordedChunks), Tone::progress,
                            share(run.uploadedChunks, run.recordedChunks)});
        }
        break;
    }
    // The error does not depend on the phase: with an idle run it can be the first row, and so the
    // heading.
    if (run.lastError) rows.push_back({QString::fromStdString(*run.lastError), Tone::problem, std::nullopt});
    for (const BackgroundUpload& earlier : run.backgroundUploads) {
        const QString earlierName = QString::fromStdString(earlier.displayName);
        rows.push_back({"Earlier take" + (earlierName.isEmpty() ? QString() : " · " + earlierName) + " · " +
                            chunks(earlier.uploadedChunks, earlier.recordedChunks) +
                            (earlier.isIncomplete ? " · incomplete" : ""),
                        earlier.isIncomplete ? Tone::problem : Tone::progress,
                        share(earlier.uploadedChunks, earlier.recordedChunks)});
    }
    // The order of these tests decides the row: a failure wins over checking, checking over
    // sealed, and sealed but incomplete over plainly sealed. What remains is an upload still going
    // on, shown as a problem while it is retrying or incomplete.
    for (const ResumedUpload& resumed : run.resumedUploads) {
        const QString take = " · " + QString::fromStdString(resumed.take);
        if (resumed.failure)
            rows.push_back({"Resumed upload failed" + take + " · " + QString::fromStdString(*resumed.failure),
                            Tone::problem, std::nullopt});
        else if (resumed.isChecking)
            rows.push_back({"Checking interrupted take" + take + " · " +
                                QString("%1 of %2 chunks checked").arg(resumed.checkedFragments).arg(resumed.stagedFragments),
                            Tone::progress, share(resumed.checkedFragments, resumed.stagedFragments)});
        else if (resumed.isSealed && resumed.isIncomplete)
            rows.push_back({"Resumed take incomplete" + take + " · damaged parts left out", Tone::problem,
                            std::nullopt});
        else if (resumed.isSealed)
            rows.push_back({"Resumed take sealed" + take + " · " + QString("all %1 chunks uploaded").arg(resumed.uploadedChunks),
                            Tone::done, std::nullopt});
        else
            rows.push_back({"Resuming upload" + take + " · " + chunks(resumed.uploadedChunks, resumed.recordedChunks) +
                                (resumed.isRetrying ? " · retrying" : ""),
                            resumed.isIncomplete || resumed.isRetrying ? Tone::problem : Tone::progress,
                            share(resumed.uploadedChunks, resumed.recordedChunks)});
    }
    if (run.localCopyPath)
        rows.push_back({"Local copy saved to " + QString::fromStdString(*run.localCopyPath), Tone::done, std::nullopt});
    else if (run.localCopyError)
        rows.push_back({"Local copy failed: " + QString::fromStdString(*run.localCopyError), Tone::problem, std::nullopt});
    return rows;
}

void StudioTakeStatusView::setRun(const RecordingRunSnapshot& run)
{
    std::vector<Row> rows = rowsFor(run);
    // The clock shows whole seconds, so snapshots within one second often give equal rows and end
    // here without a repaint. Visibility is compared too, so equal rows still go on when the
    // widget's shown state does not match them.
    if (rows == rows_ && isVisible() == !rows.empty()) return;
    // The rows are stored before place(), because place() takes its size from sizeHint(), which
    // measures rows_.
    rows_ = std::move(rows);
    place();
    setVisible(!rows_.empty());
    update();
}

// Adds up the row spans between the top and bottom padding. One row at the minimum height of 20
// with a progress bar gives 24 + 20 + 8 = 52. Without a parent the full plate width is used.
QSize StudioTakeStatusView::sizeHint() const
{
    const int width = parentWidget() ? plateWidthIn(parentWidget()->width()) : plateWidth;
    int height = 2 * padding;
    bool first = true;
    for (const Row& row : rows_) {
        height += rowSpan(row, first, width - 2 * padding);
        first = false;
    }
    return {width, height};
}

void StudioTakeStatusView::place()
{
    QWidget* parent = parentWidget();
    if (!parent) return;
    const QSize size = sizeHint();
    // The right edge stays put and the left edge moves with the width: in a parent 1000 wide the
    // plate is 340 wide and starts at 1000 - 18 - 340 = 642.
    setGeometry(parent->width() - margin - size.width(), topMargin, size.width(), size.height());
    raise();
}

bool StudioTakeStatusView::eventFilter(QObject* watched, QEvent* event)
{
    // Runs while the plate is hidden as well. The width depends on the parent's, so a resize can
    // rewrap the rows and change the height too.
    if (watched == parentWidget() && event->type() == QEvent::Resize) place();
    // Screens add their own overlays later: stay above them.
    if (watched == parentWidget() && event->type() == QEvent::ChildAdded && isVisible()) raise();
    return QWidget::eventFilter(watched, event);
}

void StudioTakeStatusView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    paintMidnightPlate(painter, QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, QColor(8, 10, 16, 196),
                       QColor(255, 255, 255, 36));

    int y = padding;
    const int textWidth = width() - 2 * padding;
    bool first = true;
    for (const Row& row : rows_) {
        // Must repeat the measuring in rowSpan, since y has to advance by the same amounts
        // sizeHint added up.
        const int span = textHeight(row, first, textWidth - (row.tone == Tone::recording ? 16 : 0));
        QRect line(padding, y, textWidth, span);
        if (row.tone == Tone::recording) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(toneColor(row.tone));
            // The dot is centred on the first rowHeight pixels of the row, not on its whole span,
            // so it stays near the top when the text wraps.
            painter.drawEllipse(QPointF(line.left() + 5, line.top() + rowHeight / 2.0 + 0.5), 4.5, 4.5);
            // setLeft keeps the right edge, so the text rectangle becomes 16 narrower: 300 instead
            // of 316 on a full plate, the width it was measured with.
            line.setLeft(line.left() + 16);
        }
        // The first row names the take in the primary colour; the rest speak in their tone.
        QColor ink = toneColor(row.tone);
        if (first && row.tone != Tone::problem) ink = qColor(MidnightColor::primaryText());
        painter.setPen(ink);
        painter.setFont(rowFont(first));
        painter.drawText(line, textFlags(row, QFontMetrics(rowFont(first)), line.width()), row.text);
        y += span;
        if (row.progress) {
            // The bar starts one pixel below the text and takes 4 of the 8 pixels reserved for it;
            // the rest is the gap to the next row.
            const QRectF track(padding, y + 1, textWidth, barHeight);
            painter.setPen(Qt::NoPen);
            painter.setBrush(QColor(255, 255, 255, 40));
            painter.drawRoundedRect(track, 2, 2);
            QRectF filled = track;
            // A share of 0.25 on a full plate fills 316 * 0.25 = 79 pixels. An empty share draws
            // the track alone.
            filled.setWidth(track.width() * *row.progress);
            painter.setBrush(toneColor(row.tone));
            if (filled.width() > 0) painter.drawRoundedRect(filled, 2, 2);
            y += barHeight + barGap;
        }
        first = false;
    }
}

} // namespace velmora
