// A key: any button of any screen, drawn with the Midnight key style. The label is upper-case
// monospaced text, an optional symbol before it; the surface lights at once when pressed
// (0.08 s) and fades out slowly when released (0.7 s), without animation under reduce motion
// (the screen's wish, read from the screen: see midnightReducesMotion()).
// A key is never narrower than its whole label on one line; a spread key (the choice menu's
// key and rows) instead puts the label at the leading edge, wrapping, and the symbol at the
// trailing edge.
#pragma once

#include "Velmora/ui/midnight/MidnightKeyLook.h"

#include <QAbstractButton>
#include <QEasingCurve>
#include <QImage>

#include <optional>

class QPainter;
class QVariantAnimation;

namespace velmora {

class MidnightKeyButton : public QAbstractButton {
public:
    MidnightKeyButton(const QString& text, const QString& systemSymbol, MidnightKeyStyle style,
                      QWidget* parent = nullptr);

    /// The label, drawn as it is: an "&" in it (a peer's or a feed's name) makes no shortcut.
    /// Hides QAbstractButton::setText, which would.
    void setText(const QString& text);
    void setKeyStyle(MidnightKeyStyle style);
    /// An option key (segments, choice rows): lit and described "Selected" while chosen.
    void setChosen(bool chosen);
    const MidnightKeyStyle& keyStyle() const { return style_; }
    void setSymbol(const QString& systemSymbol);
    /// A short confirmation on the key itself ("Link copied"): `text` and `symbol`, lit, for
    /// `seconds`, then the key's own label, symbol and style again. A new flash restarts it.
    void flash(const QString& text, const QString& systemSymbol, double seconds);
    bool flashing() const;
    /// A key alone, with no screen around it: its own wish (see setMidnightReduceMotion()).
    void setReduceMotion(bool on);
    /// The lit change's own time and curve, for a key whose screen gives it one (by default
    /// 0.18 s, ease-out); at once under reduce motion either way.
    void setLitMotion(double seconds, QEasingCurve::Type curve);
    /// How lit the key is drawn, 0 to 1 (it follows the style's `lit` along the lit motion).
    double litLevel() const { return litLevel_; }
    QVariantAnimation* litAnimation() const { return litAnimation_; }
    /// Lets the label stretch the key to the width offered.
    void setFillsWidth(bool fill);
    /// Label at the leading edge wrapping onto at most `maxLines` lines (0: as many as it
    /// needs), the symbol at the trailing edge; the key then fills the width offered.
    void setSpread(int maxLines);
    bool spread() const { return spread_; }

    /// The label's lines as drawn at the key's current width (upper case; the last line cut
    /// with an ellipsis only when the label does not fit).
    QStringList shownLines() const;

    /// How far the press has lit the key: 1 while pressed, easing to 0 after release.
    double pressLevel() const { return pressLevel_; }
    /// The look for the current state (pressed, enabled).
    MidnightKeyLook look() const;

    /// How many key surfaces were drawn in this process: keys of one size and state share
    /// one (for tests).
    static int surfacesDrawn();
    /// How many pictures keys were drawn into in this process: one per key and size (for tests).
    static int picturesMade();

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return spread_; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void paintKey(QPainter& painter, const MidnightKeyLook& look);
    /// Width of the symbol and the gap after it, 0 without a symbol.
    double symbolRoom(const MidnightKeyLook& look) const;
    QStringList linesFor(double textWidth) const;
    void animateTo(QVariantAnimation* animation, double& level, double target, double seconds,
                   QEasingCurve::Type curve = QEasingCurve::OutCubic);

    MidnightKeyStyle style_;
    QString symbol_;
    bool spread_ = false;
    int maxLines_ = 1;
    double pressLevel_ = 0; // 1 while pressed, fading to 0 after release
    double litLevel_ = 0;   // follows style_.lit
    std::optional<double> litSeconds_; // the lit motion's own time and curve, when set
    QEasingCurve::Type litCurve_ = QEasingCurve::OutCubic;
    // What the drawn picture shows; it is drawn again when any of it differs.
    struct DrawnState {
        QSize size;
        qreal ratio = 1;
        QString text, symbol;
        bool lit = false, bright = false;
        MidnightTone tone = MidnightTone::selection;
        bool compact = false, down = false, enabled = true;
        double press = 0, litLevel = 0;
        bool spread = false;
        int maxLines = 1;
        bool operator==(const DrawnState&) const = default;
    };
    DrawnState drawnState_;
    QImage drawn_;
    QVariantAnimation* pressAnimation_;
    QVariantAnimation* litAnimation_;
    class QTimer* flashTimer_ = nullptr;
    struct Own {
        QString text, symbol;
        bool lit = false;
    };
    std::optional<Own> own_; // the key's own label while a flash shows
};

} // namespace velmora
