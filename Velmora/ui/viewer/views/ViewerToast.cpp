/*
 * Lays out and paints one chat line as a small framed widget. sizeHint() and paintToast() measure
 * with the same fonts and margins and both take their message lines from wrapped(), so a change to
 * one must be matched in the other or text will be cut or misplaced. paintEvent() has paintToast()
 * fill an image when size or pixel ratio changes, then places that image according to the presence
 * of the widget's ViewerFade.
 */
#include "Velmora/ui/viewer/views/ViewerToast.h"

#include "Velmora/ui/viewer/views/ViewerLook.h"
#include "Velmora/ui/viewer/views/ViewerMotion.h"
#include "base/PeerText.h"

#include <QFontMetricsF>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>

#include <algorithm>

namespace velmora {
namespace {

constexpr double leading = 4, trailing = 12, vertical = 6, avatar = 26, gap = 8;

// What is left for text at full width: 220 - 4 - 12 - 26 - 8 = 170.
double textWidth() { return ViewerToast::maxWidth - leading - trailing - avatar - gap; }

// Qt breaks the lines until the last one allowed, which is elided from the unbroken text instead.
// With maxLines 3, two lines break normally and the third gets everything after them; a remainder
// that fits keeps its full wording.
QStringList wrapped(const QString& text, const QFont& font, double width, int maxLines)
{
    QStringList lines;
    QTextLayout layout(text, font);
    layout.beginLayout();
    int consumed = 0;
    while (true) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        line.setLineWidth(width);
        if (lines.size() == maxLines - 1) {
            // The last line takes the rest, cut with an ellipsis.
            lines << QFontMetricsF(font).elidedText(text.mid(consumed), Qt::ElideRight, width);
            break;
        }
        lines << text.mid(line.textStart(), line.textLength()).trimmed();
        // Counts the untrimmed length, so the offset stays true to the source text even though the
        // stored line lost its outer spaces.
        consumed = line.textStart() + line.textLength();
    }
    layout.endLayout();
    return lines;
}

} // namespace

ViewerToast::ViewerToast(CameraViewerMessage message, QWidget* parent) : QWidget(parent), message_(std::move(message))
{
    setAttribute(Qt::WA_TransparentForMouseEvents); // toasts never take taps
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QString ViewerToast::shownName() const
{
    return QFontMetricsF(viewerlook::rounded(11, QFont::Bold))
        .elidedText(viewerlook::qs(message_.senderName), Qt::ElideRight, textWidth());
}

QStringList ViewerToast::shownMessageLines() const
{
    return wrapped(viewerlook::qs(shortPeerText(message_.message, toastTextLimit)), viewerlook::rounded(12, QFont::Medium), textWidth(), 3);
}

QSize ViewerToast::sizeHint() const
{
    const double nameHeight = QFontMetricsF(viewerlook::rounded(11, QFont::Bold)).height();
    const double lineHeight = QFontMetricsF(viewerlook::rounded(12, QFont::Medium)).height();
    const double textHeight = nameHeight + 2 + lineHeight * shownMessageLines().size();
    const double height = std::max(avatar, textHeight) + 2 * vertical;
    // As wide as its text needs, at most maxWidth: a text that wraps or is cut takes it all.
    const QStringList lines = shownMessageLines();
    const QString name = viewerlook::qs(message_.senderName);
    const QFontMetricsF nameMetrics(viewerlook::rounded(11, QFont::Bold));
    const QFontMetricsF lineMetrics(viewerlook::rounded(12, QFont::Medium));
    double needed = std::max(nameMetrics.horizontalAdvance(name),
                             lineMetrics.horizontalAdvance(viewerlook::qs(shortPeerText(message_.message, toastTextLimit))));
    // Several lines take the full 170, which makes the toast 4 + 26 + 8 + 170 + 12 = 220 wide.
    if (lines.size() > 1) needed = textWidth();
    const double width = leading + avatar + gap + std::min(textWidth(), std::ceil(needed)) + trailing;
    return QSize(int(std::ceil(width)), int(std::ceil(height)));
}

void ViewerToast::paintEvent(QPaintEvent*)
{
    const qreal ratio = devicePixelRatioF();
    // The image starts null, so the first paint fills it. Nothing else renews it: a message
    // changed at the same size would still show the old text.
    if (drawn_.size() != size() * ratio || drawn_.devicePixelRatio() != ratio) {
        drawn_ = QImage(size() * ratio, QImage::Format_ARGB32_Premultiplied);
        drawn_.setDevicePixelRatio(ratio);
        drawn_.fill(Qt::transparent);
        QPainter p(&drawn_);
        paintToast(p);
    }
    // Coming in or going: it slides from its leading edge as it fades.
    const ViewerFade* fade = ViewerFade::find(this);
    const double presence = fade ? fade->presence() : 1.0;
    QPainter p(this);
    p.setOpacity(std::clamp(presence, 0.0, 1.0));
    // At presence 0.25 a toast 200 wide is drawn at x = -150. A spring at 1.02 puts it at +4,
    // while the opacity stays clamped to 1.
    p.drawImage(QPointF(-(1 - presence) * width(), 0), drawn_);
}

void ViewerToast::paintToast(QPainter& p) const
{
    p.setRenderHint(QPainter::Antialiasing);
    // The half-point inset keeps the outline's stroke inside the widget, where it would otherwise
    // be clipped.
    const QRectF frame = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(QPen(QColor(255, 255, 255, int(0.08 * 255)), 0.5));
    p.setBrush(QColor(0, 0, 0, int(0.58 * 255)));
    p.drawRoundedRect(frame, 18, 18);

    const QRectF disc(leading, (height() - avatar) / 2, avatar, avatar);
    QLinearGradient gradient(disc.topLeft(), disc.bottomRight());
    gradient.setColorAt(0, QColor::fromRgbF(0.29f, 0.675f, 0.945f));
    gradient.setColorAt(1, QColor::fromRgbF(0.196f, 0.294f, 0.612f));
    p.setPen(Qt::NoPen);
    p.setBrush(gradient);
    p.drawEllipse(disc);
    p.setPen(Qt::white);
    p.setFont(viewerlook::rounded(11, QFont::Black));
    p.drawText(disc, Qt::AlignCenter, viewerlook::qs(message_.senderInitial));

    const double x = leading + avatar + gap;
    double y = vertical;
    const QFont nameFont = viewerlook::rounded(11, QFont::Bold);
    const QFont textFont = viewerlook::rounded(12, QFont::Medium);
    p.setFont(nameFont);
    p.setPen(QColor(255, 255, 255, int(0.82 * 255)));
    const double nameHeight = QFontMetricsF(nameFont).height();
    // The box may reach past a narrow toast, but the text is left-aligned and sizeHint() made room
    // for it.
    p.drawText(QRectF(x, y, textWidth(), nameHeight), Qt::AlignLeft | Qt::AlignVCenter, shownName());
    y += nameHeight + 2;
    p.setFont(textFont);
    p.setPen(QColor(255, 255, 255, int(0.94 * 255)));
    const double lineHeight = QFontMetricsF(textFont).height();
    for (const QString& line : shownMessageLines()) {
        p.drawText(QRectF(x, y, textWidth(), lineHeight), Qt::AlignLeft | Qt::AlignVCenter, line);
        y += lineHeight;
    }
}

} // namespace velmora
