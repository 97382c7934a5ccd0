/*
 * Lays out the permissions screen and redraws its rows from the model. The widgets are made once
 * in the constructor; rebuildRows() then changes their texts, visibility and enabling whenever the
 * model reports through onChange. Row keys call the model, which decides between an access request
 * and the desktop's settings. Showing the view or returning to the app refreshes the model.
 * fitToHeight() follows a redraw as well as a resize, since the notes and the window's height both
 * decide whether the roomy spacing fits.
 */
#include "Velmora/ui/shell/PermissionsView.h"

#include "Velmora/ui/midnight/MidnightBackground.h"
#include "Velmora/ui/midnight/MidnightBrand.h"
#include "Velmora/ui/midnight/MidnightChip.h"
#include "Velmora/ui/midnight/MidnightGlassPanel.h"
#include "Velmora/ui/midnight/MidnightKeyButton.h"
#include "Velmora/ui/midnight/MidnightPlainText.h"
#include "Velmora/ui/midnight/MidnightSymbols.h"
#include "Velmora/ui/shell/ShellText.h"

#include <QApplication>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include <algorithm>

namespace velmora {

// What rebuildRows() needs to redraw one row. The pointers do not own: widgets and layout belong
// to their Qt parents, and deleting the Row leaves them alone.
struct PermissionsView::Row {
    CaptureMediaType mediaType;
    MidnightGlassPanel* panel = nullptr;
    QLabel* note = nullptr;
    MidnightChip* chip = nullptr;
    MidnightKeyButton* key = nullptr;
    QHBoxLayout* layout = nullptr;
};

namespace {

constexpr MidnightKeyStyle rowKeyStyle{false, false, MidnightTone::selection, true};
// The column's padding and the room between its pieces; a window too short for them (the
// app's smallest is 540 high) gets the compact ones.
constexpr int roomyPadding = 32;
constexpr int roomySpacing = 20;
constexpr int compactPadding = 16;
constexpr int compactSpacing = 10;

// Builds a panel with title and description and hands back the pieces a caller will change later.
// descriptionLabel and note may be null, and without note no note label is made; layout is written
// unconditionally, so it must not be null.
MidnightGlassPanel* rowPanel(const QString& title, const QString& description, QLabel** descriptionLabel,
                             QLabel** note, QHBoxLayout** layout)
{
    auto* panel = new MidnightGlassPanel;
    auto* row = new QHBoxLayout(panel);
    row->setContentsMargins(16, 16, 16, 16);
    auto* text = new QVBoxLayout;
    text->setSpacing(5);
    text->addWidget(ShellText::make(title, {}, 13, QFont::DemiBold, ShellText::primary()));
    QLabel* d = ShellText::make(description, {}, 12, QFont::Normal, ShellText::secondary());
    text->addWidget(d);
    if (descriptionLabel) *descriptionLabel = d;
    // The note stays hidden until it has text, so the empty label takes no room in the column.
    if (note) {
        *note = ShellText::make({}, {}, 10, QFont::Normal, QColor(255, 149, 0));
        (*note)->hide();
        text->addWidget(*note);
    }
    // The text takes the spare width, which pushes whatever is added to the row later to the right
    // edge.
    row->addLayout(text, 1);
    *layout = row;
    return panel;
}

} // namespace

PermissionsView::PermissionsView(PermissionsScreenModel::Dependencies dependencies, std::function<void()> onDone,
                                       QWidget* parent)
    : QWidget(parent), model_(std::make_unique<PermissionsScreenModel>(std::move(dependencies))),
      onDone_(std::move(onDone))
{
    setObjectName("permissionsScreen");
    background_ = new MidnightBackground(this);
    background_->lower();

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* column = new QWidget;
    column_ = column;
    column->setMaximumWidth(580);
    auto* stack = new QVBoxLayout(column);
    stack_ = stack;
    stack->setContentsMargins(roomyPadding, roomyPadding, roomyPadding, roomyPadding);
    stack->setSpacing(roomySpacing);
    // The brand line is drawn whole or not at all: a short window takes the room between the
    // pieces (fitToHeight), never the top of the brand.
    auto* brand = new MidnightBrand;
    brand->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    stack->addWidget(brand, 0, Qt::AlignLeft);
    stack->addWidget(ShellText::make("Make this computer ready", ShellText::titleFamily(), 32, QFont::Bold, ShellText::primary()));
    stack->addWidget(ShellText::make("Choose what Velmora can use. Nothing goes live until you press Start.", {}, 13,
                                     QFont::Normal, ShellText::secondary()));

    // Makes one row and fills the caller's member through the reference. Chip and key are both
    // created, and rebuildRows() shows one of the two.
    const auto addRow = [&](std::unique_ptr<Row>& row, CaptureMediaType type, const QString& title,
                            const QString& description) {
        row = std::make_unique<Row>();
        row->mediaType = type;
        row->panel = rowPanel(title, description, nullptr, &row->note, &row->layout);
        row->chip = new MidnightChip("Allowed", MidnightTone::signal, false);
        row->key = new MidnightKeyButton("", "", rowKeyStyle);
        row->key->setObjectName(type == CaptureMediaType::video ? "cameraKey" : "microphoneKey");
        row->chip->setObjectName(type == CaptureMediaType::video ? "cameraChip" : "microphoneChip");
        row->layout->addWidget(row->chip, 0, Qt::AlignVCenter);
        row->layout->addWidget(row->key, 0, Qt::AlignVCenter);
        QObject::connect(row->key, &QAbstractButton::clicked, this, [this, type] { model_->rowAction(type); });
        stack->addWidget(row->panel);
    };
    addRow(camera_, CaptureMediaType::video, "Camera", "Use built-in, connected, and virtual cameras.");
    addRow(microphone_, CaptureMediaType::audio, "Microphone", "Include your voice or a connected audio input.");

    // This row gets a symbol in place of chip and key, and no note. Its description label is kept
    // in screenDescription_, because the text follows the screen status.
    QHBoxLayout* screenLayout = nullptr;
    auto* screenPanel = rowPanel("Screen sharing", QString::fromStdString(model_->screenDescription()),
                                 &screenDescription_, nullptr, &screenLayout);
    auto* shield = plainTextLabel(QString::fromStdString(materialIconName("checkmark.shield")), nullptr);
    shield->setFont(midnightSymbolFont(22));
    QPalette palette = shield->palette();
    palette.setColor(QPalette::WindowText, QColor(0, 199, 190)); // mint
    shield->setPalette(palette);
    screenLayout->addWidget(shield, 0, Qt::AlignVCenter);
    stack->addWidget(screenPanel);

    stack->addWidget(ShellText::make(QString::fromStdString(model_->footnote()), {}, 10, QFont::Normal, ShellText::secondary()));
    auto* keys = new QHBoxLayout;
    // Named as the desktop names its settings; where no settings program is known, no key.
    auto* settings = new MidnightKeyButton(QString::fromStdString(model_->settingsKeyLabel().value_or("")), "", rowKeyStyle);
    settings->setObjectName("systemSettingsKey");
    settings->setVisible(model_->settingsKeyLabel().has_value());
    auto* done = new MidnightKeyButton("Continue", "", MidnightKeyStyle{false, true, MidnightTone::selection, false});
    // EntryInputSettings finds this key by its name to close the sheet, as it passes no onDone; a
    // new name has to be changed there too.
    done->setObjectName("continueKey");
    keys->addWidget(settings);
    keys->addStretch(1);
    keys->addWidget(done);
    stack->addLayout(keys);
    QObject::connect(settings, &QAbstractButton::clicked, this, [this] { model_->openSystemSettings(); });
    QObject::connect(done, &QAbstractButton::clicked, this, [this] {
        if (onDone_) onDone_();
    });

    outer->addStretch(1);
    auto* centre = new QHBoxLayout;
    // Stretches of 1, 10 and 1 give the column ten twelfths of the width, up to its maximum of
    // 580. fitToHeight() repeats this share in its own sum, so the two must agree: a view 580 wide
    // gives a column of 483.
    centre->addStretch(1);
    centre->addWidget(column, 10);
    centre->addStretch(1);
    outer->addLayout(centre);
    outer->addStretch(1);

    model_->onChange = [this] { rebuildRows(); };
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        QObject::connect(app, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
            if (state == Qt::ApplicationActive) model_->refresh();
        });
    }
    // The model reports nothing while it is constructed, so the first fill of the rows is asked
    // for here.
    rebuildRows();
}

PermissionsView::~PermissionsView() { model_->onChange = nullptr; }

void PermissionsView::rebuildRows()
{
    for (Row* row : {camera_.get(), microphone_.get()}) {
        const auto status = row->mediaType == CaptureMediaType::video ? model_->camera() : model_->microphone();
        const auto look = PermissionsScreenModel::rowLook(status, model_->requesting(), model_->desktopSettings());
        row->chip->setVisible(look.chip);
        row->key->setVisible(!look.chip);
        row->key->setText(QString::fromStdString(look.keyLabel));
        row->key->setEnabled(look.keyEnabled);
        row->note->setText(QString::fromStdString(look.note));
        row->note->setVisible(!look.note.empty());
    }
    screenDescription_->setText(QString::fromStdString(model_->screenDescription()));
    fitToHeight(); // a note more or less changes the column's height
}

void PermissionsView::fitToHeight()
{
    // The column's height with the roomy padding and spacing, measured at the width it gets.
    const int gaps = std::max(0, stack_->count() - 1);
    // What the compact mode saves: the column's eight items have 7 gaps, so 2 * 16 + 7 * 10 = 102.
    const int spare = 2 * (roomyPadding - compactPadding) + gaps * (roomySpacing - compactSpacing);
    // The layout's spacing itself records the mode, so it must be one of the two constants.
    const bool compact = stack_->spacing() == compactSpacing;
    const int columnWidth = std::min(column_->maximumWidth(), std::max(width() * 10 / 12, 1)); // its share of the row
    // Labels that wrap grow taller in a narrower column, so the height is taken for that width; -1
    // leads to the plain size hint.
    int now = stack_->hasHeightForWidth() ? stack_->totalHeightForWidth(columnWidth) : -1;
    if (now < 0) now = stack_->totalSizeHint().height();
    // The choice rests on the roomy height in both modes, so switching does not undo its own
    // reason. A compact column of 450 counts as 552: in a view 540 high it stays compact, at 560
    // it turns roomy.
    const int roomyHeight = now + (compact ? spare : 0);
    const bool wantCompact = roomyHeight > height();
    // Most resizes do not cross the limit; leaving here spares the layout a needless new pass.
    if (wantCompact == compact) return;
    const int padding = wantCompact ? compactPadding : roomyPadding;
    stack_->setContentsMargins(padding, padding, padding, padding);
    stack_->setSpacing(wantCompact ? compactSpacing : roomySpacing);
}

void PermissionsView::resizeEvent(QResizeEvent* event)
{
    background_->setGeometry(rect());
    fitToHeight();
    QWidget::resizeEvent(event);
}

void PermissionsView::showEvent(QShowEvent* event)
{
    // The model re-reads its statuses at once, so the rows are current as the screen appears; the
    // desktop's later answer redraws them again.
    model_->refresh();
    QWidget::showEvent(event);
}

} // namespace velmora
