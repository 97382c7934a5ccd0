// Learns the track list of a published MPEG transport stream from its program map, as the
// media server reports it ("H264", "H265", "MPEG-4 Audio", "Opus", ...).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace velmora::test {

class TransportTrackScanner {
public:
    /// Feeds one SRT message (whole 188-byte packets). Cheap once the tracks are known.
    void feed(const std::uint8_t* data, std::size_t length);
    const std::vector<std::string>& tracks() const { return tracks_; }

private:
    void readSection(const std::uint8_t* packet);

    int pmtPID_ = -1;
    bool done_ = false;
    std::vector<std::string> tracks_;
};

} // namespace velmora::test
