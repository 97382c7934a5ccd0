// The question a save panel asks the user, without the toolkit: MediaLibrarySaver describes
// the panel, an implementation shows it (QtSavePanel in the app, a scripted one in tests)
// and answers once, on the main thread, with the chosen file or nothing.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace velmora {

class SavePanel {
public:
    struct Request {
        std::string title;
        std::string message;
        bool canCreateDirectories = true;
        std::string allowedContentType; // "mp4": MPEG-4 movies
        std::optional<std::filesystem::path> directory;
        std::string nameFieldValue;
    };
    using Answer = std::function<void(std::optional<std::filesystem::path>)>;

    virtual ~SavePanel() = default;
    /// Shows the panel (as a sheet on the active window when there is one) and calls `answer`
    /// exactly once: the chosen file, or nothing when the user cancelled.
    virtual void present(const Request& request, Answer answer) = 0;
};

} // namespace velmora
