// Which of the source stream's timeline texts go out to the node's readers. The stream makes
// one at most every 0.09 s, and each one published costs the service a wake and a message to
// PipeWire, which passes it on to every client bound to the node: on a desktop, a tenth of the
// service's CPU at 30 frames a second. A reader relates a picture to the producer's timeline
// from any one text: producer time now = value / scale + (now - hostSeconds). That holds as
// long as the offset between the producer's clock and the host's stays put, which it does
// while the producer hands frames over at their time. So a text goes out when it says
// something new: the first after a start or a reset ("{}"), a producer of another process,
// an offset that moved by more than `offsetTolerance` (a producer that fell behind or skipped
// ahead), and otherwise one every `refreshInterval`, so the value a reader sees stays recent.
//
// Threads: one caller at a time (the stream's host calls it under its own lock).
#pragma once

#include "base/Clock.h"

#include <cstdint>
#include <optional>
#include <string>

namespace velmora {

class CameraTimelineGate {
public:
    /// Less than a third of a frame at 30 frames a second; more than the delivery's usual jitter.
    static constexpr auto offsetTolerance = std::chrono::milliseconds(10);
    static constexpr auto refreshInterval = std::chrono::seconds(1);

    /// Whether `text`, made at `now`, goes out; when it does, it is the one later texts are
    /// measured against. A text that is not a timeline object always goes out.
    bool shouldPublish(const std::string& text, Clock::TimePoint now);

    /// What the gate looks at in a timeline text, for a caller that has the numbers: the same
    /// judgement without parsing the text again (it ran 11 times a second on the node's data
    /// loop and was a fifth of the service's own instructions per frame).
    struct Timeline {
        double offsetSeconds = 0; // hostSeconds - value / scale
        std::int64_t producerPID = -1;
    };
    bool shouldPublish(const Timeline& timeline, Clock::TimePoint now);

private:
    struct Published {
        double offsetSeconds; // hostSeconds - value / scale
        std::int64_t producerPID;
        Clock::TimePoint at;
    };
    std::optional<Published> last_;
};

} // namespace velmora
