/*
 * Paints and lays out the settings panel: rows, title pairs, divider lines and the rounded box
 * that stacks them. SettingsRow measures and draws its own text, so its size hint, eliding and
 * painting rest on the same fonts and spacing constants and have to change together.
 * SettingsRowTitle and SettingsGroup build their labels once and leave placing them to Qt layouts.
 * An optional text is switched by hiding its label, and that hidden state is what their queries
 * read back.
 */
#include "Velmora/ui/midnight/SettingsRow.h"

#include "Velmora/ui/midnight/MidnightColor.h"
#include "Velmora/ui/midnight/MidnightPainting.h"
#include "Velmora/ui/midnight/MidnightPlainText.h"
#include "Velmora/ui/midnight/MidnightSymbols.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace velmora {

namespace {
constexpr double rowPadding = 16;
constexpr double gap = 10;
constexpr double rowMinimumHeight = 50;
QFont titleFont() { return midnightTextFont(16, QFont::Medium); }
QFont valueFont() { return midnightTextFont(15); }
// Integer arithmetic: 192 / 10 gives 19, so the symbol's box is 19 wide.
constexpr int symbolSize = 12 * 16 / 10; // the glyph box of a 12 pt semibold symbol

// The rounded box behind a group's rows: white at 0.06, radius 14, its children clipped.
class SettingsBox : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()), 14, 14);
        paintInBands(p, rect(), 8, [&] { p.fillPath(shape, QColor::fromRgbF(1, 1, 1, 0.06f)); });
    }
};
} // namespace

const MidnightRGB& settingsToggleTint()
{
    static const MidnightRGB tint = glow(MidnightTone::signal);
    return tint;
}

SettingsRow::SettingsRow(const QString& title, std::optional<QString> value, const QString& systemSymbol,
                         QWidget* parent)
    : QWidget(parent), title_(title), value_(std::move(value)), symbol_(systemSymbol)
{
    setAccessibleName(title);
    // Minimum makes the hint's height a floor; Expanding still lets a layout shrink the width
    // below the hint, down to minimumSizeHint().
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
}

QSize SettingsRow::sizeHint() const
{
    // Without a value, a title 100 wide asks for 32 + 100 + 8 + 19 + 10 = 169; a value adds its
    // own width and one more gap.
    const double text = QFontMetricsF(titleFont()).horizontalAdvance(title_) + 8 + symbolSize +
                        (value_ ? gap + QFontMetricsF(valueFont()).horizontalAdvance(*value_) + gap : gap);
    // A title font 24 high gives 40, so the row stays at 50; one 40 high raises it to 56.
    const double height = std::max(rowMinimumHeight, QFontMetricsF(titleFont()).height() + 16);
    return {static_cast<int>(std::ceil(2 * rowPadding + text)), static_cast<int>(std::ceil(height))};
}

QSize SettingsRow::minimumSizeHint() const { return {0, static_cast<int>(rowMinimumHeight)}; }

QString SettingsRow::shownValue() const
{
    if (!value_)
        return {};
    const double titleWidth = QFontMetricsF(titleFont()).horizontalAdvance(title_);
    // What is left for the value after padding, title, symbol and the spaces between: at width 400
    // with a title 100 wide, 400 - 32 - 100 - 10 - 8 - 10 - 19 - 10 = 211. In a very narrow row
    // this goes negative and is raised to 0 before eliding.
    const double room = width() - 2 * rowPadding - titleWidth - gap - 8 - gap - symbolSize - gap;
    return QFontMetricsF(valueFont()).elidedText(*value_, Qt::ElideRight, std::max(0.0, room));
}

void SettingsRow::setValue(std::optional<QString> value)
{
    if (value == value_) return;
    value_ = std::move(value);
    // The hint's width depends on the value, so the layout has to ask again; the repaint is
    // separate because the size may come out unchanged.
    updateGeometry();
    update();
}

void SettingsRow::changeEvent(QEvent* event)
{
    // paintEvent() picks its opacity from the enabled state, which also changes when a parent is
    // disabled.
    if (event->type() == QEvent::EnabledChange)
        update();
    QWidget::changeEvent(event);
}

void SettingsRow::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setOpacity(isEnabled() ? 1.0 : 0.45);
    const double right = width() - rowPadding;
    p.setFont(midnightSymbolFont(symbolSize));
    p.setPen(QColor::fromRgbF(1, 1, 1, 0.35f));
    const QRectF symbolRect(right - symbolSize, 0, symbolSize, height());
    p.drawText(symbolRect, Qt::AlignCenter, QString::fromStdString(materialIconName(symbol_.toStdString())));

    p.setFont(titleFont());
    p.setPen(qColor(MidnightColor::primaryText()));
    p.drawText(QRectF(rowPadding, 0, width() - 2 * rowPadding, height()), Qt::AlignVCenter | Qt::AlignLeft, title_);

    if (value_) {
        const QString shown = shownValue();
        p.setFont(valueFont());
        p.setPen(QColor::fromRgbF(1, 1, 1, 0.55f));
        // The value ends one gap before the symbol: at width 400 the symbol starts at 365 and the
        // value ends at 355.
        p.drawText(QRectF(rowPadding, 0, symbolRect.left() - gap - rowPadding, height()), Qt::AlignVCenter | Qt::AlignRight,
                   shown);
    }
}

SettingsRowTitle::SettingsRowTitle(const QString& title, std::optional<QString> detail, QWidget* parent)
    : QWidget(parent), title_(plainTextLabel(title, this))
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    const auto paint = [](QLabel* label, const QFont& font, const QColor& colour) {
        label->setFont(font);
        label->setWordWrap(true);
        QPalette palette = label->palette();
        palette.setColor(QPalette::WindowText, colour);
        label->setPalette(palette);
    };
    paint(title_, titleFont(), qColor(MidnightColor::primaryText()));
    column->addWidget(title_);
    // Made either way, shown with a detail: the row can be given one later.
    detail_ = plainTextLabel(detail.value_or(QString()), this);
    paint(detail_, midnightTextFont(12), QColor::fromRgbF(1, 1, 1, 0.5f));
    column->addWidget(detail_);
    detail_->setVisible(detail.has_value());
}

// isHidden() tells whether the label itself was hidden, so a detail counts even before its window
// is shown; isVisible() would be false then.
QLabel* SettingsRowTitle::detail() const { return detail_->isHidden() ? nullptr : detail_; }

void SettingsRowTitle::setTexts(const QString& title, std::optional<QString> detail)
{
    if (title_->text() != title) title_->setText(title);
    // Without a detail the old text stays in the hidden label. An empty string still counts as a
    // detail and keeps the label shown.
    if (detail && detail_->text() != *detail) detail_->setText(*detail);
    detail_->setVisible(detail.has_value());
}

SettingsDivider::SettingsDivider(QWidget* parent) : QWidget(parent)
{
    setFixedHeight(1);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void SettingsDivider::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    // 0.5 high: a one-pixel line at half the 0.07 white, the look of a half-pixel hairline.
    p.fillRect(QRectF(rowPadding, 0, width() - rowPadding, 1), QColor::fromRgbF(1, 1, 1, 0.035f));
}

// box_ has to stay declared before rows_: members are initialised in that order, and the rows'
// layout is installed on the box.
SettingsGroup::SettingsGroup(const QString& title, std::optional<QString> footer, QWidget* parent)
    : QWidget(parent), box_(new SettingsBox(this)), rows_(new QVBoxLayout(box_)), caption_(plainTextLabel(title.toUpper(), this)),
      footer_(plainTextLabel(footer.value_or(QString()), this))
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    caption_->setFont(midnightMonoFont(10, 1.5));
    caption_->setContentsMargins(4, 0, 4, 0);
    QPalette palette = caption_->palette();
    palette.setColor(QPalette::WindowText, qColor(MidnightColor::secondaryText()));
    caption_->setPalette(palette);
    column->addWidget(caption_);
    rows_->setContentsMargins(0, 0, 0, 0);
    rows_->setSpacing(0);
    column->addWidget(box_);
    // Made either way, shown with a footer: the group can be given one later.
    footer_->setWordWrap(true);
    footer_->setFont(midnightTextFont(12));
    footer_->setContentsMargins(4, 0, 4, 0);
    QPalette notePalette = footer_->palette();
    notePalette.setColor(QPalette::WindowText, QColor::fromRgbF(1, 1, 1, 0.45f));
    footer_->setPalette(notePalette);
    column->addWidget(footer_);
    footer_->setVisible(footer.has_value());
}

// The layout makes the box the row's parent, so the box deletes the row along with itself.
void SettingsGroup::addRow(QWidget* row) { rows_->addWidget(row); }

void SettingsGroup::setTexts(const QString& title, std::optional<QString> footer)
{
    // The label holds upper-cased text, so the comparison upper-cases too: a raw "Video" would
    // never match "VIDEO".
    if (caption_->text() != title.toUpper()) caption_->setText(title.toUpper());
    if (footer && footer_->text() != *footer) footer_->setText(*footer);
    footer_->setVisible(footer.has_value());
}

int SettingsGroup::partCount() const { return footer_->isHidden() ? 2 : 3; }

} // namespace velmora
