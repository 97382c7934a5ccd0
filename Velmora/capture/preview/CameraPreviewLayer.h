// The live camera picture of a capture session, as a Qt widget the camera screen places
// under its controls. The record holds what the screen supplies; the widget observes the
// session's camera pictures and draws the latest one filling its bounds (cropped, never
// letterboxed), turned to the record's orientation and, for a front camera, mirrored as a
// mirror shows the person in front of it. The preview never configures the session, and turns
// and mirrors its own copy only: the pictures other consumers of the session get (the stream,
// a recording) are left as they are.
//
// Threads: the widget lives on the GUI thread. Pictures arrive on the session's stream
// threads, which only keep a reference to the newest one and wake the preview's own queue
// ("com.velmora.camera.preview", one per view). That queue converts each new picture once,
// cropped and scaled to the view's size, into an RGB image; painting only lays that image
// down. A burst of pictures while a conversion runs is converted once, the newest. While the
// view is hidden nothing is converted; showing it converts the newest picture.
#pragma once

#include "Velmora/platform/CaptureSession.h"
#include "mediatypes/CaptureVideoOrientation.h"

#include <QPointF>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velmora {

struct CameraPreviewLayer {
    class PreviewWidget;

    std::shared_ptr<CaptureSession> session;
    std::optional<std::string> cameraID;
    /// How the picture is turned: landscapeLeft is the camera's own (as every desktop camera
    /// delivers and the stream sends it), landscapeRight half a turn, portrait a quarter turn
    /// clockwise, portraitUpsideDown a quarter turn anticlockwise.
    CaptureVideoOrientation orientation = CaptureVideoOrientation::landscapeLeft;
    /// Left and right swapped, after the turn (the camera screen sets it for a front camera).
    bool isMirrored = false;
    /// Supplied by the camera screen; the preview reports no taps.
    std::function<void(QPointF)> onFocusTap;

    /// Makes the view, showing this record's session.
    PreviewWidget* makeView(QWidget* parent = nullptr) const;
    /// Applies the record to an existing view (the session again even when unchanged).
    void updateView(PreviewWidget& view) const;

    /// Degrees clockwise the picture of a landscape camera is turned for `orientation`.
    static int rotationDegrees(CaptureVideoOrientation orientation);
};

class CameraPreviewLayer::PreviewWidget : public QWidget {
public:
    explicit PreviewWidget(QWidget* parent = nullptr);
    ~PreviewWidget() override;

    const std::shared_ptr<CaptureSession>& session() const { return session_; }
    void setSession(std::shared_ptr<CaptureSession> session);
    const std::optional<std::string>& cameraID() const { return cameraID_; }
    void setCameraID(std::optional<std::string> id) { cameraID_ = std::move(id); }
    CaptureVideoOrientation orientation() const;
    bool isMirrored() const;
    /// Turns and mirrors the picture from now on; the picture on show follows at the next paint.
    void setPictureTransform(CaptureVideoOrientation orientation, bool mirrored);
    /// Paints that drew a picture so far (for tests and diagnostics).
    std::uint64_t paintedFrames() const { return paintedFrames_; }
    /// Pictures converted for drawing so far, on the preview's queue (thread-safe).
    std::uint64_t convertedFrames() const;
    /// Waits until the conversions asked for so far have run (for tests).
    void finishConversions();

    struct Shared;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<CaptureSession> session_;
    int observer_ = 0;
    std::optional<std::string> cameraID_;
    std::uint64_t paintedFrames_ = 0;
};

} // namespace velmora
