/*
 * Rebuilds the whole overlay on each refresh: it reads the controller's voices and note into a
 * plain model, throws away the old rows and makes a button for each chip, then a label for the
 * note. Nothing is updated in place, so the rows match the model of the last refresh. A click only
 * asks the controller to end the voice; its chip stays until a later refresh reads a list without
 * it. The controller is held weakly, so the overlay does not keep it alive.
 */
#include "Velmora/calls/views/OpenVoiceSourceStatus.h"

#include "Velmora/ui/midnight/MidnightPlainText.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace velmora {

// Needs no widget or controller. Chips keep the order of the voices, and a muted voice called
// "Guest" reads "Guest · muted" while its hint still uses the bare name.
OpenVoiceSourceStatusModel OpenVoiceSourceStatusModel::make(const std::vector<OpenVoiceController::Voice>& voices,
                                                            const std::optional<std::string>& micNote)
{
    OpenVoiceSourceStatusModel model;
    // Returns before the note is copied, which is what keeps a note from showing without chips.
    if (voices.empty()) return model;
    for (const auto& v : voices)
        model.chips.push_back({v.id, v.muted ? v.name + " \u00b7 muted" : v.name, v.muted ? "mic.slash.fill" : "waveform",
                               v.talking, "Ends " + v.name + "'s voice"});
    model.note = micNote;
    return model;
}

namespace {

// The symbol names as glyphs of the desktop's Material icon font, with a text fallback.
QString glyph(const std::string& symbol) { return symbol == "mic.slash.fill" ? "\u2298" : "\u223F"; }

} // namespace

OpenVoiceSourceStatus::OpenVoiceSourceStatus(std::shared_ptr<OpenVoiceController> voice, QWidget* parent)
    : QWidget(parent), voice_(voice), layout_(new QVBoxLayout(this))
{
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(6);
    layout_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // Shows the voices already open at construction, without waiting for the owner's first call.
    refresh();
}

void OpenVoiceSourceStatus::refresh()
{
    auto voice = voice_.lock();
    // A controller that is gone gives an empty model, which removes the rows below and hides the
    // overlay.
    model_ = voice ? OpenVoiceSourceStatusModel::make(voice->voices(), voice->micNote()) : OpenVoiceSourceStatusModel{};
    // takeAt() only detaches an item. The widget in it is still a child of this overlay and would
    // stay on screen, so the widget and its item are both deleted.
    while (auto* item = layout_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    setVisible(!model_.chips.empty());
    for (const auto& chip : model_.chips) {
        // A voice's name is a peer's text: a QPushButton would take an "&" in it as a
        // shortcut mark, so each one is doubled to be shown as itself.
        auto* button = new QPushButton(glyph(chip.symbol) + "  " + withShownAmpersands(QString::fromStdString(chip.text)), this);
        button->setFlat(true);
        button->setCursor(Qt::PointingHandCursor);
        button->setObjectName(QString::fromStdString(chip.id));
        button->setAccessibleDescription(QString::fromStdString(chip.hint));
        QFont font = button->font();
        font.setWeight(QFont::DemiBold);
        button->setFont(font);
        // The last number is alpha out of 255: 217 is about 85% opaque for a talking voice, 191
        // about 75% otherwise.
        button->setStyleSheet(QString("QPushButton { color: white; padding: 8px 12px; border-radius: 14px; "
                                      "background: %1; }")
                                  .arg(chip.talking ? "rgba(52, 199, 89, 217)" : "rgba(0, 0, 0, 191)"));
        // Copied for the click handler, which runs after this loop has ended and must not refer to
        // a chip in model_, since each refresh replaces it.
        const std::string id = chip.id;
        std::weak_ptr<OpenVoiceController> weak = voice_;
        connect(button, &QPushButton::clicked, this, [weak, id] {
            if (auto v = weak.lock()) v->endVoice(id);
        });
        layout_->addWidget(button, 0, Qt::AlignLeft);
    }
    // Added after the chips, so the note stands below them in the vertical layout.
    if (model_.note) {
        auto* note = plainTextLabel(QString::fromStdString(*model_.note), this);
        note->setStyleSheet("QLabel { color: rgba(255, 255, 255, 191); padding: 6px 10px; border-radius: 12px; "
                            "background: rgba(0, 0, 0, 153); }");
        QFont font = note->font();
        font.setPointSizeF(font.pointSizeF() * 0.85);
        note->setFont(font);
        layout_->addWidget(note, 0, Qt::AlignLeft);
    }
}

} // namespace velmora
