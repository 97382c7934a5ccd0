// The studio take's state over the camera picture, in the Midnight look: a small plate at the
// picture's top right, below its keys, with one row per fact: the take recording (with its
// clock), uploading (with its progress), sealed or sealed incomplete, its last error, each earlier take whose
// upload goes on in the background (with its progress), each earlier run's interrupted take
// whose upload this run resumed (its progress, then sealed or why not), and where the last
// local copy was written or why it was not. Nothing shows while there is nothing to say.
//
// The app shell puts one on each camera screen it makes and hands it every change of the
// RecordingController's snapshot; the view keeps its place at its parent's top right itself.
// Texts are drawn as plain text (camera names come from outside).
//
// Main thread only.
#pragma once

#include "VelmoraRecording/RecordingController.h"

#include <QWidget>

#include <optional>
#include <vector>

namespace velmora {

class StudioTakeStatusView : public QWidget {
public:
    enum class Tone { recording, progress, done, problem, note };
    struct Row {
        QString text;
        Tone tone = Tone::note;
        /// 0..1 when the row has a progress bar.
        std::optional<double> progress;
        bool operator==(const Row&) const = default;
    };

    explicit StudioTakeStatusView(QWidget* parent = nullptr);

    /// Shows `run`; hidden when it has nothing to say.
    void setRun(const RecordingRunSnapshot& run);
    const std::vector<Row>& rows() const { return rows_; }
    /// What a snapshot says, row by row, top to bottom.
    static std::vector<Row> rowsFor(const RecordingRunSnapshot& run);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void place();

    std::vector<Row> rows_;
};

} // namespace velmora
