#include "Velmora/ui/shell/DeviceRedeemView.h"

#include "Velmora/ui/midnight/MidnightBackground.h"
#include "Velmora/ui/midnight/MidnightBrand.h"
#include "Velmora/ui/midnight/MidnightMotion.h"
#include "Velmora/ui/midnight/MidnightBusyIndicator.h"
#include "Velmora/ui/midnight/MidnightFonts.h"
#include "Velmora/ui/midnight/MidnightKeyButton.h"
#include "Velmora/ui/midnight/MidnightLight.h"
#include "Velmora/ui/midnight/MidnightPainting.h"
#include "Velmora/ui/midnight/MidnightPlainText.h"
#include "Velmora/ui/midnight/MidnightSymbols.h"
#include "Velmora/ui/midnight/MidnightTone.h"
#include "Velmora/ui/shell/ShellSheet.h"
#include "Velmora/ui/shell/ShellText.h"

#include <QAbstractButton>
#include <QGraphicsOpacityEffect>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>
#include <QShowEvent>
#include <QHideEvent>
#include <QStackedWidget>
#include <QVariantAnimation>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <vector>

namespace velmora {
namespace {

const QColor ink = qColor(MidnightRGB::fromPacked(0xEDF5FF));
const QColor liveRed = QColor::fromRgbF(1.0f, 0.176f, 0.227f);
const QColor warningAmber = QColor::fromRgbF(1.0f, 0.671f, 0.0f);
constexpr MidnightKeyStyle choiceKey{false, false, MidnightTone::selection, false};
constexpr MidnightKeyStyle barKey{false, false, MidnightTone::selection, true};

QString capitalisedWords(const std::string& text)
{
    QString out = QString::fromStdString(text).toLower();
    bool start = true;
    for (QChar& c : out) {
        if (start && c.isLetter()) c = c.toUpper();
        start = c.isSpace();
    }
    return out;
}

} // namespace

// The six cells over the hidden input: they take no clicks, which reach the input below.
class DeviceRedeemView::CodeCells : public QWidget {
public:
    CodeCells(DeviceRedeemModel& model, QWidget* parent) : QWidget(parent), model_(model)
    {
        setObjectName("codeCells");
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setMinimumHeight(60);
    }

protected:
    void paintEvent(QPaintEvent* event) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // The cells' rounded fills and edges are many spans each: drawn whole, Qt's raster
        // engine hands them to its thread pool and waits for it on this thread.
        paintInBands(p, event->rect(), 16, [&] { paintCells(p); });
    }

private:
    void paintCells(QPainter& p) const
    {
        const int n = DeviceRedeemModel::codeLength;
        const double gap = 10;
        const double w = (width() - gap * (n - 1)) / n;
        QFont digits(QString::fromUtf8(midnightDigitsFont));
        digits.setPointSizeF(32);
        p.setFont(digits);
        const std::string& code = model_.code();
        const std::optional<int> active = model_.activeCell();
        for (int i = 0; i < n; ++i) {
            const QRectF cell(i * (w + gap), 1, w, 58);
            QPainterPath path;
            path.addRoundedRect(cell, 10, 10);
            p.fillPath(path, QColor(255, 255, 255, 13));
            const bool isActive = active && *active == i;
            p.setPen(isActive ? QPen(qColor(edge(MidnightTone::selection)), 2)
                              : QPen(QColor(48, 58, 75), 1));
            p.drawPath(path);
            if (i < static_cast<int>(code.size())) {
                p.setPen(Qt::white);
                p.drawText(cell, Qt::AlignCenter, QString(QChar(code[i])));
                // The glow under a filled cell.
                QLinearGradient glow(cell.bottomLeft() + QPointF(8, 0), cell.bottomRight() - QPointF(8, 0));
                glow.setColorAt(0, QColor(237, 245, 255, 0));
                glow.setColorAt(0.5, QColor(237, 245, 255, 160));
                glow.setColorAt(1, QColor(237, 245, 255, 0));
                p.fillRect(QRectF(cell.left() + 8, cell.bottom() - 2, cell.width() - 16, 2), glow);
            }
        }
    }

    DeviceRedeemModel& model_;
};

// The field under the cells that takes the typed and pasted code. It stays shown (a hidden
// widget takes no focus) and is drawn at 2 % of its own look, which leaves it all but
// invisible. The look is drawn into a picture and laid on the screen a few rows at a time (see
// paintInBands), with no graphics effect between the field and the screen: an opacity effect
// draws the same at once, and a blend as tall as the field is one Qt's raster engine may hand
// to its thread pool and wait for on this thread. The holder below it lays the look down
// (CodeField): drawn from the field's own paint, the look was a second paint of the field inside
// its first ("QWidget::repaint: Recursive repaint detected"), which also cleared Qt's mark of
// the paint under way before that paint ended.
class DeviceRedeemView::CodeInput : public QLineEdit {
public:
    explicit CodeInput(QWidget* parent) : QLineEdit(parent) {}

    /// Lays the field's look at 2 % over `area` (the field's own coordinates) with `painter`,
    /// which paints the field's holder translated to the field.
    void paintFaintLook(QPainter& painter, const QRect& area)
    {
        const qreal ratio = devicePixelRatioF();
        // One picture per size, cleared for each paint (a new one each time is fresh pages to
        // fault in on this thread).
        if (look_.size() != size() * ratio || look_.devicePixelRatio() != ratio) {
            look_ = QImage(size() * ratio, QImage::Format_ARGB32_Premultiplied);
            look_.setDevicePixelRatio(ratio);
        }
        look_.fill(Qt::transparent);
        drawingLook_ = true;
        for (int top = area.top(); top <= area.bottom(); top += lookBandRows) {
            const QRect band(area.left(), top, area.width(), std::min(lookBandRows, area.bottom() + 1 - top));
            render(&look_, band.topLeft(), QRegion(band), QWidget::DrawChildren);
        }
        drawingLook_ = false;
        painter.save();
        painter.setOpacity(0.02);
        paintInBands(painter, area, lookBandRows, [&] { painter.drawImage(0, 0, look_); });
        painter.restore();
    }

protected:
    void paintEvent(QPaintEvent* event) override
    {
        // On the screen the holder below has laid the look down already.
        if (drawingLook_) QLineEdit::paintEvent(event);
    }

private:
    static constexpr int lookBandRows = 16;
    bool drawingLook_ = false;
    QImage look_; // the field's own look, laid down faint
};

// What holds the code field and the cells over it: it lays the field's faint look down before
// the field's own paint, which draws nothing on the screen.
class DeviceRedeemView::CodeField : public QWidget {
public:
    using QWidget::QWidget;
    void setInput(CodeInput* input) { input_ = input; }

protected:
    void paintEvent(QPaintEvent* event) override
    {
        if (!input_ || !input_->isVisible()) return;
        const QRect area = event->rect() & input_->geometry();
        if (area.isEmpty()) return;
        QPainter p(this);
        p.translate(input_->pos());
        input_->paintFaintLook(p, area.translated(-input_->pos()));
    }

private:
    CodeInput* input_ = nullptr;
};

// The quality switch: "QUALITY", the label, the height, and the cycle symbol on a capsule. A
// new quality blends in over the old one while the capsule takes its new width.
class DeviceRedeemView::QualitySwitch : public QAbstractButton {
public:
    QualitySwitch(DeviceRedeemModel& model, bool reduceMotion, QWidget* parent)
        : QAbstractButton(parent), model_(model), shown_(model.quality()), reduceMotion_(reduceMotion),
          animation_(new QVariantAnimation(this))
    {
        setObjectName("qualitySwitch");
        setCursor(Qt::PointingHandCursor);
        setAccessibleDescription("Click to switch between WiFi, Mobile and 4K");
        setAccessibleName("Quality, " + capitalisedWords(label(shown_)));
        animation_->setDuration(qualitySwitchMilliseconds);
        animation_->setEasingCurve(QEasingCurve::OutQuad);
        animation_->setStartValue(0.0);
        animation_->setEndValue(1.0);
        QObject::connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
            progress_ = value.toDouble();
            updateGeometry();
            update();
        });
        QObject::connect(animation_, &QVariantAnimation::finished, this, [this] {
            previous_.reset();
            progress_ = 1;
            updateGeometry();
            update();
        });
    }
    QVariantAnimation* animation() const { return animation_->state() == QAbstractAnimation::Running ? animation_ : nullptr; }
    void setReduceMotion(bool on) { reduceMotion_ = on; }
    /// Takes the model's quality, blending to it unless motion is reduced or nothing shows.
    void follow()
    {
        const StreamingQualityPreset q = model_.quality();
        if (q == shown_) return;
        animation_->stop();
        previous_ = shown_;
        shown_ = q;
        setAccessibleName("Quality, " + capitalisedWords(label(shown_)));
        progress_ = 0;
        if (reduceMotion_ || !isVisible()) {
            previous_.reset();
            progress_ = 1;
        } else {
            animation_->start();
        }
        updateGeometry();
        update();
    }
    // As wide as what it says, 14 in from each end of the capsule; between two qualities,
    // between their widths.
    QSize sizeHint() const override
    {
        double width = widthOf(shown_);
        if (previous_) width = widthOf(*previous_) + (width - widthOf(*previous_)) * progress_;
        return {static_cast<int>(std::ceil(width)), 34};
    }

protected:
    void paintEvent(QPaintEvent* event) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // The capsule's fill and clip are many spans: drawn whole, Qt's raster engine hands
        // them to its thread pool and waits for it on this thread.
        paintInBands(p, event->rect(), 16, [&] { paintSwitch(p); });
    }

private:
    void paintSwitch(QPainter& p) const
    {
        const double enabled = isEnabled() ? 1.0 : 0.4;
        p.setOpacity(enabled);
        const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        QPainterPath capsule;
        capsule.addRoundedRect(r, r.height() / 2, r.height() / 2);
        p.fillPath(capsule, QColor(255, 255, 255, 15));
        p.setClipPath(capsule, Qt::IntersectClip); // within the band
        if (previous_) {
            p.setOpacity(enabled * (1 - progress_));
            paintParts(p, *previous_);
        }
        p.setOpacity(enabled * (previous_ ? progress_ : 1.0));
        paintParts(p, shown_);
    }

    static constexpr double gap = 8;
    struct Part {
        QString text;
        QFont font;
        QColor color;
    };
    double widthOf(StreamingQualityPreset q) const
    {
        double width = 14 + 14 - gap;
        for (const Part& part : parts(q)) width += QFontMetricsF(part.font).horizontalAdvance(part.text) + gap;
        return width;
    }
    void paintParts(QPainter& p, StreamingQualityPreset q) const
    {
        double x = 14;
        for (const Part& part : parts(q)) {
            p.setFont(part.font);
            p.setPen(part.color);
            const double w = QFontMetricsF(part.font).horizontalAdvance(part.text);
            p.drawText(QRectF(x, 0, w + 2, height()), Qt::AlignVCenter | Qt::AlignLeft, part.text);
            x += w + gap;
        }
    }
    // "QUALITY", the label, the height (not for 4K) and the cycle symbol.
    std::vector<Part> parts(StreamingQualityPreset q) const
    {
        QFont mono("JetBrains Mono");
        mono.setPointSizeF(8);
        mono.setWeight(QFont::Medium);
        mono.setLetterSpacing(QFont::AbsoluteSpacing, 1.4);
        QFont labelFont = mono;
        labelFont.setPointSizeF(9);
        labelFont.setLetterSpacing(QFont::AbsoluteSpacing, 1.2);
        std::vector<Part> out{{"QUALITY", mono, QColor(255, 255, 255, 102)},
                              {QString::fromStdString(label(q)), labelFont, ink}};
        if (q != StreamingQualityPreset::studio) {
            QFont plain = font();
            plain.setPointSizeF(9);
            out.push_back({QString::number(velmora::height(q)) + "p", plain, QColor(255, 255, 255, 115)});
        }
        out.push_back({QString::fromStdString(materialIconName("arrow.triangle.2.circlepath")), midnightSymbolFont(13),
                       QColor(255, 255, 255, 90)});
        return out;
    }

    DeviceRedeemModel& model_;
    StreamingQualityPreset shown_;
    std::optional<StreamingQualityPreset> previous_; // while blending from it
    double progress_ = 1;
    bool reduceMotion_;
    QVariantAnimation* animation_;
};

DeviceRedeemView::DeviceRedeemView(Dependencies dependencies, std::optional<std::string> initialCode, QWidget* parent)
    : QWidget(parent), deps_(std::move(dependencies)), background_(new MidnightBackground(this))
{
    setObjectName("entryScreen");
    setMidnightReduceMotion(*this, deps_.reduceMotion); // its keys read the wish from here
    background_->lower();
    model_ = std::make_unique<DeviceRedeemModel>(deps_.redeem, std::move(initialCode));

    // The page scrolls when the window is shorter than it; otherwise it fills the window.
    scroll_ = new QScrollArea(this);
    scroll_->setObjectName("entryScroll");
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll_->setWidgetResizable(true);
    scroll_->setAutoFillBackground(false);
    scroll_->viewport()->setAutoFillBackground(false);
    scroll_->verticalScrollBar()->setStyleSheet(midnightScrollBarStyleSheet());
    paintMidnightScrollBars(*scroll_);
    pageWidget_ = new QWidget;
    pageWidget_->setObjectName("entryPage");
    pageWidget_->installEventFilter(this);
    scroll_->setWidget(pageWidget_);
    // The background shows through (the scroll area fills its page by default).
    pageWidget_->setAutoFillBackground(false);

    page_ = new QVBoxLayout(pageWidget_);
    QVBoxLayout* page = page_;
    page->setContentsMargins(28, 20, 28, 20);
    page->setSpacing(0);

    auto* bar = new QHBoxLayout;
    bar->setSpacing(9);
    auto* brand = new MidnightBrand;
    brand->setObjectName("entryBrand");
    bar->addWidget(brand);
    bar->addStretch(1);
    settingsKey_ = new MidnightKeyButton("", "gearshape.fill", barKey);
    settingsKey_->setObjectName("settingsKey");
    settingsKey_->setAccessibleName("Camera and microphone settings");
    settingsKey_->setToolTip(plainToolTip("Choose your camera and microphone before sharing"));
    backKey_ = new MidnightKeyButton("", model_->initialCode() ? "xmark" : "chevron.left", barKey);
    backKey_->setObjectName("backKey");
    backKey_->setAccessibleName(model_->initialCode() ? "Cancel" : "Back");
    bar->addWidget(settingsKey_);
    bar->addWidget(backKey_);
    page->addLayout(bar);
    topSpace_ = new QSpacerItem(0, 24, QSizePolicy::Minimum, QSizePolicy::Expanding);
    page->addSpacerItem(topSpace_);

    auto* panelHost = new QHBoxLayout;
    panel_ = new QWidget;
    QWidget* panel = panel_;
    panel->setObjectName("entryPanel");
    panel->setFixedWidth(360); // follows the space in resizeEvent
    column_ = new QVBoxLayout(panel);
    QVBoxLayout* column = column_;
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(20);
    title_ = ShellText::make({}, ShellText::titleFamily(), 42, QFont::Bold, Qt::white);
    title_->setObjectName("entryTitle");
    title_->setAlignment(Qt::AlignHCenter);
    subtitle_ = ShellText::make({}, {}, 14, QFont::Normal, QColor(255, 255, 255, 128));
    subtitle_->setAlignment(Qt::AlignHCenter);
    notice_ = ShellText::make({}, {}, 12, QFont::Medium, warningAmber);
    notice_->setObjectName("noticeRow");
    notice_->setAlignment(Qt::AlignHCenter);
    error_ = ShellText::make({}, {}, 12, QFont::Medium, liveRed);
    error_->setObjectName("errorRow");
    error_->setAlignment(Qt::AlignHCenter);
    column->addWidget(title_);
    column->addWidget(subtitle_);
    column->addWidget(notice_);
    column->addWidget(error_);

    modes_ = new QStackedWidget;
    auto* choice = new QWidget;
    choices_ = new QVBoxLayout(choice);
    QVBoxLayout* choices = choices_;
    choices->setContentsMargins(0, 0, 0, 0);
    choices->setSpacing(20);
    shareCamera_ = new MidnightKeyButton("Share my camera", "", MidnightKeyStyle{false, true, MidnightTone::selection, false});
    shareCamera_->setObjectName("shareCameraKey");
    shareScreen_ = new MidnightKeyButton("Share my screen", "", choiceKey);
    shareScreen_->setObjectName("shareScreenKey");
    codeKey_ = new MidnightKeyButton("Enter a code", "", choiceKey);
    codeKey_->setObjectName("enterCodeKey");
    quality_ = new QualitySwitch(*model_, deps_.reduceMotion, nullptr);
    for (MidnightKeyButton* key : {shareCamera_, shareScreen_, codeKey_}) {
        key->setFillsWidth(true);
        key->setMinimumHeight(54);
    }
    choices->addWidget(shareCamera_);
    choices->addWidget(quality_, 0, Qt::AlignHCenter);
    choices->addWidget(shareScreen_);
    choices->addSpacing(8);
    choices->addWidget(codeKey_);

    auto* entry = new QWidget;
    entries_ = new QVBoxLayout(entry);
    QVBoxLayout* entries = entries_;
    entries->setContentsMargins(0, 0, 0, 0);
    entries->setSpacing(20);
    auto* field = new CodeField;
    field->setMinimumHeight(60);
    auto* input = new CodeInput(field);
    field->setInput(input);
    input_ = input;
    input_->setObjectName("codeInput");
    input_->setAccessibleName("Six-digit session code");
    input_->setFrame(false);
    cells_ = new CodeCells(*model_, field);
    auto* layers = new QGridLayout(field);
    layers->setContentsMargins(0, 0, 0, 0);
    layers->addWidget(input_, 0, 0);
    layers->addWidget(cells_, 0, 0);
    input_->setMinimumHeight(60);
    connect_ = new MidnightKeyButton("Connect", "", choiceKey);
    connect_->setObjectName("connectKey");
    connect_->setFillsWidth(true);
    connect_->setMinimumHeight(54);
    entries->addWidget(field);
    entries->addWidget(connect_);
    auto* caption = ShellText::make("Get a code from the person sharing their camera.", {}, 12, QFont::Normal,
                                    QColor(255, 255, 255, 102));
    caption->setAlignment(Qt::AlignHCenter);
    entries->addWidget(caption);
    // The busy keys' progress indicators, tinted like the share key's label.
    shareBusy_ = new MidnightBusyIndicator(ink, shareCamera_);
    connectBusy_ = new MidnightBusyIndicator(ink, connect_);
    for (MidnightKeyButton* key : {shareCamera_, connect_}) key->installEventFilter(this);
    modes_->addWidget(choice);
    modes_->addWidget(entry);
    column->addWidget(modes_);

    panelHost->addWidget(panel, 0, Qt::AlignHCenter);
    page->addLayout(panelHost);
    bottomSpace_ = new QSpacerItem(0, 28, QSizePolicy::Minimum, QSizePolicy::Expanding);
    page->addSpacerItem(bottomSpace_);
    footer_ = ShellText::make("Your camera · Your control", {}, 11, QFont::Medium, QColor(255, 255, 255, 89), nullptr, true);
    auto* footer = footer_;
    footer->setAlignment(Qt::AlignHCenter);
    page->addWidget(footer);
    buildLine_ = ShellText::make("Build " VELMORA_APP_VERSION " (" VELMORA_APP_BUILD ")", {}, 9, QFont::Medium,
                                 QColor(255, 255, 255, 64), nullptr, true);
    auto* build = buildLine_;
    build->setAlignment(Qt::AlignHCenter);
    page->addSpacing(4);
    page->addWidget(build);

    QObject::connect(settingsKey_, &QAbstractButton::clicked, this, [this] { model_->setShowInputSettings(true); });
    QObject::connect(backKey_, &QAbstractButton::clicked, this, [this] { model_->goBack(); });
    QObject::connect(shareCamera_, &QAbstractButton::clicked, this, [this] { model_->startShare(false); });
    QObject::connect(shareScreen_, &QAbstractButton::clicked, this, [this] { model_->startShare(true); });
    QObject::connect(codeKey_, &QAbstractButton::clicked, this, [this] { model_->openCodeEntry(); });
    QObject::connect(quality_, &QAbstractButton::clicked, this, [this] { model_->nextQuality(); });
    QObject::connect(connect_, &QAbstractButton::clicked, this, [this] { model_->submitCode(); });
    QObject::connect(input_, &QLineEdit::textChanged, this, [this](const QString& text) {
        if (!syncingInput_) model_->codeChanged(text.toStdString());
    });
    QObject::connect(input_, &QLineEdit::returnPressed, this, [this] { model_->submitCode(); });

    model_->onChange = [this] { refresh(); };
    refresh();
}

DeviceRedeemView::~DeviceRedeemView()
{
    model_->onChange = nullptr;
    if (modeAnimation_) modeAnimation_->disconnect();
    if (sheet_) sheet_->onDismiss = nullptr;
}

QVariantAnimation* DeviceRedeemView::qualityAnimation() const { return quality_->animation(); }

void DeviceRedeemView::refresh()
{
    const bool entry = model_->showCodeEntry();
    const bool busy = model_->isRedeeming();
    // The panel as it was, to fade out over the other mode.
    const bool switching = shownEntry_ && *shownEntry_ != entry && !deps_.reduceMotion && isVisible();
    const QPixmap before = switching ? panelPicture() : QPixmap();
    const QRect beforeAt = panel_->geometry();
    if (!switching && shownEntry_ && *shownEntry_ != entry) finishModeFade();
    shownEntry_ = entry;
    title_->setText(entry ? "Enter a code." : "Your camera.\nConnected.");
    subtitle_->setText(entry ? "Enter six digits to watch a shared camera." : "Share your camera, or watch with a code.");
    const std::optional<std::string> notice = model_->shownNotice();
    notice_->setText(QString::fromStdString(notice.value_or("")));
    notice_->setVisible(notice.has_value());
    error_->setText(model_->error() ? QString::fromStdString(model_->error()->errorDescription()) : QString());
    error_->setVisible(model_->error().has_value());
    settingsKey_->setVisible(!entry);
    backKey_->setVisible(entry);
    settingsKey_->setEnabled(!busy);
    backKey_->setEnabled(!busy);
    modes_->setCurrentIndex(entry ? 1 : 0);
    shareCamera_->setText(busy ? "" : "Share my camera");
    shareCamera_->setAccessibleName("Share my camera");
    shareBusy_->setBusy(busy);
    for (MidnightKeyButton* key : {shareCamera_, shareScreen_, codeKey_}) key->setEnabled(!busy);
    quality_->setEnabled(model_->qualitySwitchEnabled());
    quality_->follow(); // its width follows the quality's label
    input_->setEnabled(!busy);
    connect_->setText(busy ? "" : "Connect");
    connect_->setAccessibleName("Connect");
    connectBusy_->setBusy(busy);
    connect_->setKeyStyle(MidnightKeyStyle{false, model_->connectReady(), MidnightTone::selection, false});
    connect_->setEnabled(model_->connectReady());
    const QString code = QString::fromStdString(model_->code());
    if (input_->text() != code) {
        syncingInput_ = true;
        input_->setText(code);
        syncingInput_ = false;
    }
    if (entry && model_->fieldFocused() && !input_->hasFocus() && isVisible()) input_->setFocus();
    if (!model_->fieldFocused() && input_->hasFocus()) input_->clearFocus();
    cells_->update();
    if (switching) startModeFade(before, beforeAt);
    // The join-code sheet this screen sits in cannot be closed with Escape while a join runs.
    for (QWidget* above = parentWidget(); above; above = above->parentWidget()) {
        if (auto* sheet = dynamic_cast<ShellSheet*>(above)) {
            sheet->setInteractiveDismissDisabled(busy);
            break;
        }
    }
    syncSheets();
}

void DeviceRedeemView::setReduceMotion(bool on)
{
    deps_.reduceMotion = on;
    quality_->setReduceMotion(on);
    setMidnightReduceMotion(*this, on);
}

void DeviceRedeemView::syncSheets()
{
    const bool wantSettings = model_->showInputSettings();
    const bool wantIntro = model_->showQualityIntro();
    if (sheet_ && ((sheetIsSettings_ && !wantSettings) || (!sheetIsSettings_ && !wantIntro))) {
        ShellSheet* closing = sheet_;
        sheet_ = nullptr;
        closing->onDismiss = nullptr;
        closing->dismiss();
    }
    if (sheet_ || (!wantSettings && !wantIntro)) return;
    // The content is made inside its sheet, styled once where it stays.
    sheet_ = new ShellSheet(this);
    QWidget* content = nullptr;
    if (wantSettings) {
        content = new EntryInputSettings(deps_.settings, deps_.permissions,
                                            [this] { model_->setShowInputSettings(false); }, sheet_->contentParent());
    } else {
        content = new QWidget(sheet_->contentParent());
        content->setObjectName("qualityIntro");
        content->setFixedWidth(480);
        content->setAutoFillBackground(true);
        QPalette palette = content->palette();
        palette.setColor(QPalette::Window, QColor(12, 16, 24));
        content->setPalette(palette);
        auto* stack = new QVBoxLayout(content);
        stack->setContentsMargins(28, 28, 28, 28);
        stack->setSpacing(22);
        stack->addWidget(ShellText::make("Quality for your connection", ShellText::titleFamily(), 26, QFont::Bold, Qt::white));
        stack->addWidget(ShellText::make("Start with WiFi. Switch to Mobile when your connection is weak or keeps changing.",
                                         {}, 13, QFont::Normal, ShellText::secondary()));
        const struct {
            const char* symbol;
            const char* title;
            const char* detail;
        } rows[] = {{"wifi", "WiFi · Default", "High quality for everyday use."},
                    {"cellularbars", "Mobile", "Adapts automatically to slower or changing connections."},
                    {"film.stack", "4K", "Sharpest picture, 30 fps, for fast and stable connections."}};
        for (const auto& r : rows) {
            auto* row = new QHBoxLayout;
            row->setSpacing(14);
            auto* icon = plainTextLabel(QString::fromStdString(materialIconName(r.symbol)), nullptr);
            icon->setFont(midnightSymbolFont(20));
            icon->setFixedWidth(24);
            QPalette p = icon->palette();
            p.setColor(QPalette::WindowText, ink);
            icon->setPalette(p);
            row->addWidget(icon, 0, Qt::AlignTop);
            auto* text = new QVBoxLayout;
            text->setSpacing(4);
            text->addWidget(ShellText::make(r.title, {}, 13, QFont::DemiBold, Qt::white));
            text->addWidget(ShellText::make(r.detail, {}, 12, QFont::Normal, ShellText::secondary()));
            row->addLayout(text, 1);
            stack->addLayout(row);
        }
        stack->addWidget(ShellText::make("Click Quality under Share my camera to change it. Your camera opens next: turn "
                                         "it the way you want to share, then click Start.",
                                         {}, 12, QFont::Normal, ShellText::secondary()));
        auto* go = new MidnightKeyButton("Continue", "", MidnightKeyStyle{false, true, MidnightTone::selection, false});
        go->setObjectName("qualityIntroContinueKey");
        go->setFillsWidth(true);
        stack->addWidget(go);
        QObject::connect(go, &QAbstractButton::clicked, this, [this] { model_->continueAfterQualityIntro(); });
    }
    sheetIsSettings_ = wantSettings;
    sheet_->setObjectName(wantSettings ? "settingsSheet" : "qualityIntroSheet");
    sheet_->setContent(content);
    sheet_->onDismiss = [this, settings = wantSettings] {
        sheet_ = nullptr;
        if (settings) model_->setShowInputSettings(false);
        else model_->closeQualityIntro();
    };
}

void DeviceRedeemView::resizeEvent(QResizeEvent* event)
{
    background_->setGeometry(rect());
    scroll_->setGeometry(rect());
    // Wider than tall: a smaller title and tighter spacing on a wider page and panel.
    wide_ = height() < width();
    QFont font = title_->font();
    font.setPixelSize(wide_ ? 34 : 42);
    title_->setFont(font);
    topSpace_->changeSize(0, wide_ ? 12 : 24, QSizePolicy::Minimum, QSizePolicy::Expanding);
    bottomSpace_->changeSize(0, wide_ ? 12 : 28, QSizePolicy::Minimum, QSizePolicy::Expanding);
    for (QVBoxLayout* items : {column_, choices_, entries_}) items->setSpacing(wide_ ? 14 : 20);
    layOutPage();
    QWidget::resizeEvent(event);
}

void DeviceRedeemView::layOutPage()
{
    // The page's own width: the window's, less the scroll bar while it shows.
    const int space = pageWidget_->width();
    const int pageWidth = std::min(space, wide_ ? widePageWidth : tallPageWidth);
    const int side = (space - pageWidth) / 2 + 28;
    const int ends = wide_ ? 12 : 20;
    const QMargins margins(side, ends, side, ends);
    if (page_->contentsMargins() != margins) page_->setContentsMargins(margins);
    const int panelWidth = std::max(0, std::min(wide_ ? 480 : 360, pageWidth - 56));
    if (panel_->width() != panelWidth) panel_->setFixedWidth(panelWidth);
    page_->invalidate();
}

bool DeviceRedeemView::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::Resize) {
        if (watched == pageWidget_) layOutPage();
        // The progress indicators sit where the keys' labels were.
        for (MidnightBusyIndicator* busy : {shareBusy_, connectBusy_})
            if (watched == busy->parentWidget())
                busy->move((busy->parentWidget()->width() - busy->width()) / 2, (busy->parentWidget()->height() - busy->height()) / 2);
    }
    return QWidget::eventFilter(watched, event);
}

QPixmap DeviceRedeemView::panelPicture() const
{
    // The panel's own drawing on a clear picture: grab() would fill it with the palette's window
    // colour first, and the copy fading out would cover the backdrop with a solid card.
    const qreal ratio = devicePixelRatioF();
    QPixmap picture(panel_->size() * ratio);
    picture.setDevicePixelRatio(ratio);
    picture.fill(Qt::transparent);
    panel_->render(&picture, QPoint(), QRegion(), QWidget::DrawChildren);
    return picture;
}

void DeviceRedeemView::startModeFade(const QPixmap& before, const QRect& at)
{
    finishModeFade();
    auto* snapshot = plainTextLabel(QString(), pageWidget_);
    snapshot->setObjectName("modeSwitchSnapshot");
    snapshot->setAttribute(Qt::WA_TransparentForMouseEvents);
    snapshot->setPixmap(before);
    snapshot->setGeometry(at);
    auto* out = new QGraphicsOpacityEffect(snapshot);
    snapshot->setGraphicsEffect(out);
    snapshot->show();
    snapshot->raise();
    modeSnapshot_ = snapshot;
    auto* in = new QGraphicsOpacityEffect(panel_);
    in->setOpacity(0);
    panel_->setGraphicsEffect(in);
    modeAnimation_ = new QVariantAnimation(this);
    modeAnimation_->setDuration(modeSwitchMilliseconds);
    modeAnimation_->setEasingCurve(QEasingCurve::InOutQuad);
    modeAnimation_->setStartValue(0.0);
    modeAnimation_->setEndValue(1.0);
    QObject::connect(modeAnimation_, &QVariantAnimation::valueChanged, this, [out, in](const QVariant& value) {
        out->setOpacity(1 - value.toDouble());
        in->setOpacity(value.toDouble());
    });
    QObject::connect(modeAnimation_, &QVariantAnimation::finished, this, [this] { finishModeFade(); });
    modeAnimation_->start();
}

void DeviceRedeemView::finishModeFade()
{
    if (modeAnimation_) {
        QVariantAnimation* done = modeAnimation_;
        modeAnimation_ = nullptr;
        done->disconnect(this);
        done->stop();
        done->deleteLater();
    }
    if (modeSnapshot_) {
        modeSnapshot_->hide();
        modeSnapshot_->deleteLater();
        modeSnapshot_ = nullptr;
    }
    if (panel_->graphicsEffect()) panel_->setGraphicsEffect(nullptr);
}

void DeviceRedeemView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Each time the screen comes on screen (not when the desktop merely restores the window),
    // a notice the session gained meanwhile is taken.
    if (!event->spontaneous()) model_->showPendingNotice();
}

void DeviceRedeemView::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    if (!event->spontaneous()) model_->leftScreen();
}

} // namespace velmora
