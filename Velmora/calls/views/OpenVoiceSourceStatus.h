// The camera's open-voice overlay: one chip per open voice line (the viewer's name, muted or
// not, green while talking) that ends that line when clicked, then the controller's note
// about the microphone. With no lines it takes no space, even with a note.
//
// The owner calls refresh() whenever the controller publishes (its onChange). Main thread.
#pragma once

#include "Velmora/calls/OpenVoiceController.h"

#include <QWidget>

#include <memory>
#include <optional>
#include <string>
#include <vector>

class QLabel;
class QVBoxLayout;

namespace velmora {

/// What the overlay shows, apart from the widget.
struct OpenVoiceSourceStatusModel {
    struct Chip {
        std::string id;
        std::string text;       // the name, then " · muted" when muted
        std::string symbol;     // "mic.slash.fill" when muted, else "waveform"
        bool talking = false;   // green background
        std::string hint;       // "Ends " + name + "'s voice"
        bool operator==(const Chip&) const = default;
    };
    std::vector<Chip> chips;
    std::optional<std::string> note; // none when there are no chips

    static OpenVoiceSourceStatusModel make(const std::vector<OpenVoiceController::Voice>& voices,
                                           const std::optional<std::string>& micNote);
};

class OpenVoiceSourceStatus : public QWidget {
public:
    explicit OpenVoiceSourceStatus(std::shared_ptr<OpenVoiceController> voice, QWidget* parent = nullptr);

    /// Rebuilds the chips from the controller's state.
    void refresh();
    const OpenVoiceSourceStatusModel& model() const { return model_; }

private:
    std::weak_ptr<OpenVoiceController> voice_;
    OpenVoiceSourceStatusModel model_;
    QVBoxLayout* layout_;
};

} // namespace velmora
