#include "installer/app/view/ContentView.h"

#include "Velmora/ui/midnight/MidnightBackground.h"
#include "Velmora/ui/midnight/MidnightColor.h"
#include "Velmora/ui/midnight/MidnightKeyButton.h"
#include "Velmora/ui/midnight/MidnightPainting.h"
#include "Velmora/ui/midnight/MidnightPlainText.h"
#include "installer/model/VirtualDeviceInstaller.h"

#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QShowEvent>
#include <QTextLayout>
#include <QVBoxLayout>

namespace velmora {
namespace {

constexpr int statusLines = 3;
constexpr int statusWidth = 300;

QLabel* text(const QString& words, double pointSize, QFont::Weight weight, const MidnightRGB& colour, QWidget* parent)
{
    auto* label = plainTextLabel(words, parent);
    QFont font = label->font();
    font.setPointSizeF(pointSize);
    font.setWeight(weight);
    label->setFont(font);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, qColor(colour));
    label->setPalette(palette);
    return label;
}

QLabel* caption(QWidget* parent)
{
    auto* label = text({}, 9, QFont::Normal, MidnightColor::secondaryText(), parent);
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    return label;
}

QFrame* divider(QWidget* parent)
{
    auto* line = new QFrame(parent);
    line->setFixedHeight(1);
    line->setAutoFillBackground(true);
    QPalette palette = line->palette();
    palette.setColor(QPalette::Window, qColor(MidnightColor::secondaryText(), 0.25));
    line->setPalette(palette);
    return line;
}

// `text` as it fits in `maxLines` lines of `width` pixels in `font`: whole when it fits, else
// its first lines as they wrap and the last one cut with an ellipsis (explicit line breaks, each
// line narrower than `width`, so the label wraps nothing again).
QString fitLines(const QString& text, const QFont& font, int width, int maxLines)
{
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    QStringList lines;
    int rest = -1; // where the text goes on past the last line that fits
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        if (lines.size() == maxLines - 1) {
            rest = line.textStart();
            break;
        }
        lines << text.mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    if (rest < 0) return text;
    const QString last = text.mid(rest).simplified();
    const QString cut = QFontMetrics(font).elidedText(last, Qt::ElideRight, width);
    if (cut == last) return text; // the rest fits on the last line after all
    lines << cut;
    return lines.join('\n');
}

} // namespace

ContentView::ContentView(std::shared_ptr<VirtualDeviceInstaller> installer, QWidget* parent)
    : QWidget(parent), installer_(std::move(installer)), background_(new MidnightBackground(this))
{
    setMinimumSize(620, 360);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    // Header: title and subtitle, then the keys with the compact rows and the status line.
    auto* header = new QHBoxLayout;
    header->setContentsMargins(18, 18, 18, 18);
    header->setSpacing(14);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    titles->addWidget(text("Velmora Camera", 17, QFont::DemiBold, MidnightColor::primaryText(), this));
    titles->addWidget(
        text("Application-to-application video and audio routing", 11, QFont::Normal, MidnightColor::secondaryText(), this));
    titles->addStretch();
    header->addLayout(titles);
    header->addStretch();
    auto* controls = new QVBoxLayout;
    controls->setSpacing(8);
    auto* keys = new QHBoxLayout;
    keys->setSpacing(8);
    MidnightKeyStyle style;
    style.compact = true;
    install_ = new MidnightKeyButton("Install", {}, style, this);
    reregister_ = new MidnightKeyButton("Re-register", {}, style, this);
    uninstall_ = new MidnightKeyButton("Uninstall", {}, style, this);
    for (auto* key : {install_, reregister_, uninstall_}) keys->addWidget(key);
    // Only while the helper says a PipeWire restart finishes its step: under the status line.
    restartPipeWire_ = new MidnightKeyButton("Restart PipeWire", {}, style, this);
    restartPipeWire_->setObjectName("restartPipeWire");
    auto* keyRow = new QHBoxLayout;
    keyRow->addStretch();
    keyRow->addLayout(keys);
    controls->addLayout(keyRow);
    auto* rows = new QVBoxLayout;
    rows->setSpacing(2);
    for (auto*& row : compactRows_) {
        row = caption(this);
        rows->addWidget(row);
    }
    controls->addLayout(rows);
    // At most three lines at 300 points; a longer status line ends the third with an ellipsis
    // and is shown whole as the line's tooltip (refresh()).
    status_ = caption(this);
    status_->setWordWrap(true);
    status_->setFixedWidth(statusWidth);
    status_->setAlignment(Qt::AlignRight | Qt::AlignTop);
    status_->setMaximumHeight(statusLines * status_->fontMetrics().lineSpacing());
    controls->addWidget(status_, 0, Qt::AlignRight);
    controls->addWidget(restartPipeWire_, 0, Qt::AlignRight);
    header->addLayout(controls);
    outer->addLayout(header);
    outer->addWidget(divider(this));

    // Body: the labelled grid of the four rows.
    auto* body = new QVBoxLayout;
    body->setContentsMargins(24, 24, 24, 24);
    body->setSpacing(14);
    body->addWidget(text("Driver Status", 13, QFont::DemiBold, MidnightColor::primaryText(), this));
    body->addWidget(divider(this));
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(18);
    grid->setVerticalSpacing(10);
    const char* labels[] = {"Bridge Video", "Audio Plugin", "Audio Helper", "Audio Ring"};
    for (int i = 0; i < 4; ++i) {
        grid->addWidget(text(labels[i], 11, QFont::Medium, MidnightColor::primaryText(), this), i, 0, Qt::AlignLeft);
        gridValues_[i] = text({}, 11, QFont::Normal, MidnightColor::secondaryText(), this);
        grid->addWidget(gridValues_[i], i, 1, Qt::AlignLeft);
    }
    grid->setColumnStretch(2, 1);
    body->addLayout(grid);
    body->addStretch();
    outer->addLayout(body, 1);

    QObject::connect(install_, &QAbstractButton::clicked, this, [this] { installer_->install(); });
    QObject::connect(reregister_, &QAbstractButton::clicked, this, [this] { installer_->reregister(); });
    QObject::connect(uninstall_, &QAbstractButton::clicked, this, [this] { installer_->uninstall(); });
    QObject::connect(restartPipeWire_, &QAbstractButton::clicked, this, [this] { installer_->restartPipeWire(); });
    installer_->setChangeHandler([this] { refresh(); });
    refresh();
}

void ContentView::refresh()
{
    const std::string* rows[] = {&installer_->cameraStatusText(), &installer_->audioPluginStatusText(),
                                 &installer_->audioHelperStatusText(), &installer_->ringStatusText()};
    for (int i = 0; i < 4; ++i) {
        const auto words = QString::fromStdString(*rows[i]);
        compactRows_[i]->setText(words);
        gridValues_[i]->setText(words);
    }
    const auto status = QString::fromStdString(installer_->statusText());
    const QString shown = fitLines(status, status_->font(), statusWidth, statusLines);
    status_->setText(shown);
    status_->setToolTip(shown == status ? QString() : plainToolTip(status));
    const bool enabled = !installer_->isRequestInFlight();
    for (auto* key : {install_, reregister_, uninstall_, restartPipeWire_}) key->setEnabled(enabled);
    restartPipeWire_->setVisible(installer_->pipeWireRestartOffered());
}

void ContentView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Shown by the program (a show() call), not a window restored from the dock or taskbar,
    // which would otherwise run an uninstall argument again.
    if (event->spontaneous()) return;
    installer_->handleLaunchArguments();
}

void ContentView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    background_->setGeometry(rect());
    background_->lower();
}

} // namespace velmora
