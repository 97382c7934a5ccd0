// The process's one warm-up of the faces its screens draw. A face's first use costs the thread
// that draws with it: Qt matches it with fontconfig, opens and parses its file, builds its
// shaping tables and renders its glyphs, and keeps all of that for that thread alone. So each
// face is taken ahead on the GUI thread in turns of the event loop, one piece a turn: the face's
// loading, its shaping (the text's advances), then the drawing of its text from each quarter of a
// pixel (Qt keeps a glyph's picture per quarter it starts at). Warm-ups added while
// others run take turns with them (one piece of one of them a turn), never a piece each in the
// same turn.
//
// What Qt shares between threads is asked on a worker before a batch's first turn: the font
// database (fontconfig's whole list, read once per process) and the fallback families Qt lists
// for a family it has no face of by that name (one fontconfig sort per family and style, kept
// for the process). The worker loads the faces for that on its own thread, whose copies go
// with it.
//
// Threads: add() and the turns run on the GUI thread. The worker is a thread of its own; the
// application's end (and the process's exit, when the application is never destroyed) stops it
// between faces and joins it, however long its face takes, so it never asks Qt anything while
// Qt's font statics go. A batch is released on the GUI thread only.
#pragma once

#include <QFont>
#include <QString>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

namespace velmora {

class FontWarmUp {
public:
    /// The process's one warm-up. Needs a QGuiApplication; GUI thread only.
    static FontWarmUp& shared();

    /// Warms `faces`, each with its text (`texts` holds one text for all, or one per face): from
    /// `delay` after the worker has asked for them, a piece a turn, `interval` between this
    /// batch's pieces. `faceDone` runs after each face's last piece.
    void add(std::vector<QFont> faces, std::vector<QString> texts, std::chrono::milliseconds delay,
             std::chrono::milliseconds interval, std::function<void()> faceDone = {});

    /// How many added batches the worker has asked for so far (their turns may start).
    int batchesListed() const { return listed_; }

    /// The pieces a face takes, one a turn.
    static constexpr int piecesPerFace = 6;

private:
    struct Batch;

    FontWarmUp() = default;
    void listed(const std::shared_ptr<Batch>& batch);
    void schedule();
    void turn();

    std::deque<std::shared_ptr<Batch>> batches_; // in turn order: the next one served first
    bool turnPosted_ = false; // a turn is posted: one piece a turn
    int listed_ = 0;
};

} // namespace velmora
