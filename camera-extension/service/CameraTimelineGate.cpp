/*
 * Reduces a timeline text to a clock offset and a process id, then compares them with the last
 * pair let through to decide whether readers need the new one.
 */
#include "camera-extension/service/CameraTimelineGate.h"

#include <nlohmann/json.hpp>

#include <cmath>

namespace velmora {

bool CameraTimelineGate::shouldPublish(const std::string& text, Clock::TimePoint now)
{
    // With exceptions off, malformed text gives a discarded value that is not an object, so it
    // takes the incomplete path below.
    const auto timeline = nlohmann::json::parse(text, nullptr, false);
    const bool complete = timeline.is_object() && timeline.contains("value") && timeline.contains("scale") &&
                          timeline.contains("hostSeconds") && timeline["value"].is_number() &&
                          timeline["scale"].is_number() && timeline["hostSeconds"].is_number() &&
                          timeline["scale"].get<double>() > 0;
    if (!complete) {
        last_.reset(); // "{}" after a stop: the next text is news again
        return true;
    }
    const double offset =
        timeline["hostSeconds"].get<double>() - timeline["value"].get<double>() / timeline["scale"].get<double>();
    return shouldPublish(Timeline{offset, timeline.value("producerPID", std::int64_t(-1))}, now);
}

bool CameraTimelineGate::shouldPublish(const Timeline& timeline, Clock::TimePoint now)
{
    const bool news = !last_ || timeline.producerPID != last_->producerPID ||
                      std::abs(timeline.offsetSeconds - last_->offsetSeconds) >
                          std::chrono::duration<double>(offsetTolerance).count() ||
                      now - last_->at >= refreshInterval;
    // Held-back timelines leave last_ alone, so slow drift adds up: offsets 4 and 8 ms away are
    // held, 12 ms goes out.
    if (news) last_ = Published{timeline.offsetSeconds, timeline.producerPID, now};
    return news;
}

} // namespace velmora
