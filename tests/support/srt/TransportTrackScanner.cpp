/*
 * Finds a stream's track names in two steps: the program association table gives the PID of a
 * program map, and that map gives one name per elementary stream. feed() passes packets that start
 * with the sync byte to readSection(), which keeps the PID between calls. The first map read sets
 * done_ and ends the scan, so later changes to the map go unseen.
 */
#include "tests/support/srt/TransportTrackScanner.h"

#include <algorithm>

namespace velmora::test {
namespace {

constexpr std::size_t packetSize = 188;

std::string trackName(int streamType, const std::uint8_t* descriptors, int length)
{
    switch (streamType) {
    case 0x1B: return "H264";
    case 0x24: return "H265";
    case 0x0F: return "MPEG-4 Audio";
    case 0x03:
    case 0x04: return "MPEG-1/2 Audio";
    case 0x06:
        // Private data: Opus carries a registration descriptor (tag 5) with "Opus".
        for (int i = 0; i + 2 <= length;) {
            const int tag = descriptors[i];
            const int size = descriptors[i + 1];
            // size is only what the stream claims, so the four text bytes are also checked against
            // length.
            if (tag == 0x05 && size >= 4 && i + 2 + 4 <= length &&
                std::string(reinterpret_cast<const char*>(descriptors + i + 2), 4) == "Opus")
                return "Opus";
            i += 2 + size;
        }
        return "Generic";
    default: return "Generic";
    }
}

} // namespace

void TransportTrackScanner::feed(const std::uint8_t* data, std::size_t length)
{
    for (std::size_t off = 0; !done_ && off + packetSize <= length; off += packetSize) {
        if (data[off] == 0x47) readSection(data + off);
    }
}

// A section that starts in this packet and fits in it (PAT and PMT always do in practice).
void TransportTrackScanner::readSection(const std::uint8_t* packet)
{
    const bool unitStart = (packet[1] & 0x40) != 0;
    const int pid = ((packet[1] & 0x1F) << 8) | packet[2];
    // pmtPID_ starts at -1, which no PID equals, so a map that comes before the association table
    // is passed over.
    if (!unitStart || (pid != 0 && pid != pmtPID_)) return;
    int pos = 4;
    if (packet[3] & 0x20) pos += 1 + packet[4]; // adaptation field
    if (pos >= static_cast<int>(packetSize)) return;
    pos += 1 + packet[pos]; // pointer field
    if (pos + 8 > static_cast<int>(packetSize)) return;
    const std::uint8_t* section = packet + pos;
    const int sectionLength = ((section[1] & 0x0F) << 8) | section[2];
    // sectionLength counts the bytes after its own field: 13 gives end = pos + 12, room for one
    // 4-byte entry at pos + 8.
    const int end = pos + 3 + sectionLength - 4; // without the CRC
    if (end > static_cast<int>(packetSize)) return;
    if (pid == 0 && section[0] == 0x00) {
        for (int i = pos + 8; i + 4 <= end; i += 4) {
            const int program = (packet[i] << 8) | packet[i + 1];
            // Program 0 points to the network information, not to a program map.
            if (program != 0) {
                pmtPID_ = ((packet[i + 2] & 0x1F) << 8) | packet[i + 3];
                return;
            }
        }
    } else if (pid == pmtPID_ && section[0] == 0x02) {
        const int programInfoLength = ((section[10] & 0x0F) << 8) | section[11];
        std::vector<std::string> tracks;
        for (int i = pos + 12 + programInfoLength; i + 5 <= end;) {
            const int infoLength = ((packet[i + 3] & 0x0F) << 8) | packet[i + 4];
            // Cut to what the section still holds; i moves on by the full infoLength, so an
            // overlong entry ends the loop.
            const int available = std::min(infoLength, end - (i + 5));
            tracks.push_back(trackName(packet[i], packet + i + 5, available));
            i += 5 + infoLength;
        }
        tracks_ = std::move(tracks);
        done_ = true;
    }
}

} // namespace velmora::test
