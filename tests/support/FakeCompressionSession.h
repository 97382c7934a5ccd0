// A VideoCompressionSession that encodes nothing: it records what it is told and answers
// each frame with a status from a script (0 by default) and, for status 0, a small sample.
#pragma once

#include "Velmora/platform/VideoCompressionSession.h"

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace velmora::test {

class FakeCompressionSession final : public VideoCompressionSession {
public:
    /// What every session made by one factory saw; shared with the test.
    struct Script {
        std::mutex mutex; // guards every field
        int sessionsCreated = 0;
        int sessionsInvalidated = 0;
        std::deque<int> createStatuses;         // next creations fail with these (non-zero)
        std::map<Property, int> propertyStatus; // properties answered with a status
        int prepareStatus = 0;                  // what preparing to encode answers
        std::vector<std::pair<Property, Value>> properties; // all properties set, in order
        std::deque<int> encodeStatuses;         // next frames answered with these
        std::vector<bool> forcedKeyFrames;      // one entry per submitted frame
        std::vector<MediaTime> times;           // one entry per submitted frame
    };

    static Factory factory(std::shared_ptr<Script> script);

    FakeCompressionSession(std::shared_ptr<Script> script, OutputHandler output, Request request);

    int setProperty(Property key, const Value& value) override;
    int prepareToEncodeFrames() override;
    int encodeFrame(const PixelBufferRef& picture, MediaTime presentationTime, bool forceKeyFrame) override;
    void completeFrames() override {}
    void invalidate() override;
    std::string encoderName() const override { return "fake"; }

private:
    std::shared_ptr<Script> script_;
    OutputHandler output_;
    Request request_;
    std::shared_ptr<const VideoFormatDescription> format_;
};

} // namespace velmora::test
