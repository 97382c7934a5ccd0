#include "Velmora/media/mpegts/MPEGTSDemuxer.h"

#include "Velmora/media/mpegts/CRC32MPEG2.h"
#include "Velmora/media/LogIdentity.h"
#include "base/Format.h"

#include <algorithm>
#include <cstring>

namespace velmora {
namespace {

constexpr std::size_t transportPacketSize = 188;
constexpr std::uint8_t syncByte = 0x47;

constexpr std::int64_t ptsModulus = std::int64_t(1) << 33;

struct PESStart {
    std::int64_t pts = 0;
    std::span<const std::uint8_t> data;
    std::optional<std::size_t> declaredSize; // data bytes PES_packet_length announces; none when 0
};

// The header of a PES packet: a start code, then the PTS when flagged (0 otherwise), then the
// data behind PES_header_data_length. stream_id and a DTS are not used; PES_packet_length only
// tells whether a unit hit by a loss was already whole.
std::optional<PESStart> parsePESHeader(std::span<const std::uint8_t> p)
{
    const std::size_t n = p.size();
    if (n <= 8 || p[0] != 0x00 || p[1] != 0x00 || p[2] != 0x01) return std::nullopt;
    const std::size_t h = p[8];
    const std::size_t length = (std::size_t(p[4]) << 8) | p[5];
    std::optional<std::size_t> declaredSize;
    if (length >= 3 + h) declaredSize = length - 3 - h;
    std::int64_t pts = 0;
    if ((p[7] & 0x80) != 0 && n >= 14) {
        pts = (static_cast<std::int64_t>(p[9] & 0x0E) << 29) | (static_cast<std::int64_t>(p[10]) << 22) |
              (static_cast<std::int64_t>(p[11] >> 1) << 15) | (static_cast<std::int64_t>(p[12]) << 7) |
              static_cast<std::int64_t>(p[13] >> 1);
    }
    if (n < 9 + h) return std::nullopt;
    return PESStart{pts, p.subspan(9 + h), declaredSize};
}

// Whether a packet's adaptation field holds stuffing: more bytes than the fields its flags
// announce. Writers stuff only the packet that ends a PES.
bool hasStuffing(const std::uint8_t* b)
{
    if ((b[3] & 0x20) == 0) return false;
    const std::size_t length = b[4]; // at most 183 here: the packet has payload
    if (length == 0) return true;     // a field of its length byte alone: one byte of stuffing
    const std::uint8_t flags = b[5];
    std::size_t used = 1; // the flags byte; b[5 + used] is the next byte of the field
    if (flags & 0x10) used += 6; // PCR
    if (flags & 0x08) used += 6; // OPCR
    if (flags & 0x04) used += 1; // splice countdown
    for (const std::uint8_t sized : {std::uint8_t(0x02), std::uint8_t(0x01)}) { // private data, extension
        if ((flags & sized) == 0) continue;
        if (used >= length) return false;
        used += 1 + std::size_t(b[5 + used]);
    }
    return used < length;
}

struct OpusUnit {
    std::span<const std::uint8_t> packet;
    std::size_t end = 0; // where the next control header would start
};

// One Opus packet behind its control header (the 11-bit prefix 0x3FF, flags, size in
// 255-steps, then the optional start trim, end trim and extension the flags announce).
std::optional<OpusUnit> extractOpusPacket(std::span<const std::uint8_t> a)
{
    const std::size_t n = a.size();
    if (n < 3 || a[0] != 0x7F || (a[1] & 0xE0) != 0xE0) return std::nullopt;
    std::size_t size = 0;
    std::size_t k = 0;
    while (a[2 + k] == 0xFF) {
        size += 255;
        ++k;
        if (k == n - 2) return std::nullopt; // the size bytes run off the end
    }
    size += a[2 + k];
    std::size_t start = 3 + k;
    // Other writers (ffmpeg) trim the first and last packets of a stream: the trim values sit
    // between the size and the packet and must not be taken for packet bytes.
    const std::uint8_t flags = a[1];
    if (flags & 0x10) start += 2; // start_trim
    if (flags & 0x08) start += 2; // end_trim
    if (flags & 0x04) {           // control extension: a length byte, then that many bytes
        if (start >= n) return std::nullopt;
        start += 1 + std::size_t(a[start]);
    }
    if (start > n || size > n - start) return std::nullopt;
    return OpusUnit{a.subspan(start, size), start + size};
}

// The duration of an Opus packet in 90 kHz ticks, from its TOC byte (RFC 6716, 3.1): the
// configuration gives the frame duration, the frame count code the number of frames. None for
// an empty packet or a code-3 packet without its frame count byte.
std::optional<std::int64_t> opusPacketTicks(std::span<const std::uint8_t> packet)
{
    if (packet.empty()) return std::nullopt;
    const std::uint8_t toc = packet[0];
    const int config = toc >> 3;
    static constexpr std::int64_t silk[4] = {900, 1800, 3600, 5400}; // 10, 20, 40, 60 ms
    static constexpr std::int64_t celt[4] = {225, 450, 900, 1800};   // 2.5, 5, 10, 20 ms
    const std::int64_t frame = config < 12 ? silk[config & 3] : config < 16 ? (config & 1 ? 1800 : 900) : celt[config & 3];
    std::int64_t frames = 1;
    switch (toc & 3) {
    case 0: frames = 1; break;
    case 1:
    case 2: frames = 2; break;
    default:
        if (packet.size() < 2) return std::nullopt;
        frames = packet[1] & 0x3F;
        break;
    }
    return frames * frame;
}

} // namespace

MPEGTSDemuxer::MPEGTSDemuxer(Clock& clock, std::string streamID) : clock_(clock), streamID_(std::move(streamID))
{
}

std::string_view MPEGTSDemuxer::name(VideoCodec codec)
{
    return codec == VideoCodec::h264 ? "h264" : "hevc";
}

void MPEGTSDemuxer::feed(std::span<const std::uint8_t> chunk)
{
    // An empty span may carry no data pointer at all, which memcpy and memchr must never see.
    if (chunk.empty()) return;
    // Packets are parsed where they lie in the chunk. Only a packet that straddles two chunks
    // (or waits for the byte that confirms it) is put together in a small staging buffer: the
    // carried tail plus one packet's worth of the new chunk is all the scan can need before it
    // reaches the chunk itself.
    std::size_t at = 0;
    if (tailSize_ > 0) {
        std::array<std::uint8_t, 2 * transportPacketSize> staging;
        const std::size_t borrowed = std::min(chunk.size(), transportPacketSize);
        std::memcpy(staging.data(), tail_.data(), tailSize_);
        std::memcpy(staging.data() + tailSize_, chunk.data(), borrowed);
        const std::size_t available = tailSize_ + borrowed;
        std::size_t i = 0;
        // A packet put together from pieces is always confirmed by its successor's sync byte:
        // pieces are where a cut packet shows up.
        while (i < tailSize_ && i + transportPacketSize < available) {
            if (staging[i] == syncByte && staging[i + transportPacketSize] == syncByte) {
                processPacket(staging.data() + i);
                inSync_ = true;
                i += transportPacketSize;
            } else {
                inSync_ = false;
                ++i;
            }
        }
        keepLastPackets(); // the staging buffer goes at the end of this block
        if (i < tailSize_) {
            // Still short of a confirmed packet: every byte of the chunk is in the staging buffer.
            tailSize_ = available - i;
            std::memcpy(tail_.data(), staging.data() + i, tailSize_);
            return;
        }
        at = i - tailSize_;
        tailSize_ = 0;
    }
    scan(chunk.data(), chunk.size(), at);
    keepLastPackets(); // the chunk is the caller's only during this call
    tailSize_ = chunk.size() - at;
    std::memcpy(tail_.data(), chunk.data() + at, tailSize_);
}

void MPEGTSDemuxer::scan(const std::uint8_t* bytes, std::size_t size, std::size_t& at)
{
    // A sync byte counts only when the next packet's sync byte follows 188 bytes on. A 0x47
    // inside a payload, or the start of a packet cut short, would otherwise be taken for a
    // packet, and the real packet it overlaps would be lost with it. A packet that ends the
    // chunk exactly has no successor yet: it is trusted when the packets before it were in
    // step (a live source sends whole packets, one SRT message at a time, and the message's
    // last packet must not wait for the next message), and otherwise waits to be confirmed.
    while (at + transportPacketSize <= size) {
        const bool confirmed = bytes[at] == syncByte &&
                               (at + transportPacketSize < size ? bytes[at + transportPacketSize] == syncByte : inSync_);
        if (confirmed) {
            processPacket(bytes + at);
            inSync_ = true;
            at += transportPacketSize;
        } else if (bytes[at] == syncByte && at + transportPacketSize == size) {
            return; // out of step: wait for the byte that confirms it
        } else {
            inSync_ = false;
            const void* next = std::memchr(bytes + at + 1, syncByte, size - at - 1);
            at = next ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(next) - bytes) : size;
        }
    }
}

void MPEGTSDemuxer::reset()
{
    tailSize_ = 0;
    pmtPID_.reset();
    pmtVersion_.reset();
    videoPID_.reset();
    audioPID_.reset();
    resolvedCodec_.reset();
    video_ = PES{};
    audio_ = PES{};
    inSync_ = false;
}

void MPEGTSDemuxer::UnitBytes::grow(std::size_t count)
{
    const std::size_t capacity = std::max({capacity_ * 2, size_ + count, std::size_t(64 * 1024)});
    auto data = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
    if (size_ > 0) std::memcpy(data.get(), data_.get(), size_);
    data_ = std::move(data);
    capacity_ = capacity;
}

bool MPEGTSDemuxer::continueVideoUnit(const std::uint8_t* b, std::uint16_t pid)
{
    // Most packets of a stream are the middle of a picture: 184 bytes of payload that follow the
    // packet before on the video PID. They take this path; the rest, and any packet that could
    // mean more (a unit start, an adaptation field, a counter out of step, an end sign waiting
    // for its proof, a unit at its size limit), go through processPacket's general one.
    if ((b[1] & 0x40) != 0 || (b[3] & 0x30) != 0x10 || pid != videoPID_ || pid == 0 || pid == pmtPID_) return false;
    PES& pes = video_;
    Continuity& c = pes.continuity;
    const int counter = b[3] & 0x0F;
    if (c.last < 0 || counter != ((c.last + 1) & 0x0F) || !pes.open || pes.endSignalled ||
        pes.data.size() + 184 > maxVideoPESBytes)
        return false;
    c.last = counter;
    c.repeated = false;
    c.lastPayloadStart = 4;
    c.borrowed = b;
    pes.data.appendWholePayload(b + 4);
    // Only a declared length can show the end here: the packet has no stuffing.
    if (pes.declaredSize && pes.data.size() == *pes.declaredSize) deliverIfEnded(false);
    return true;
}

void MPEGTSDemuxer::processPacket(const std::uint8_t* b)
{
    const std::uint16_t pid = static_cast<std::uint16_t>(((b[1] & 0x1F) << 8) | b[2]);
    if (continueVideoUnit(b, pid)) return;
    const bool hasAdaptation = (b[3] & 0x20) != 0;
    std::size_t start = 4;
    if (hasAdaptation) start = 5 + b[4];
    const int adaptationFieldControl = (b[3] >> 4) & 3;
    const bool hasPayload = (adaptationFieldControl == 1 || adaptationFieldControl == 3) && start < transportPacketSize;
    PES* pes = pid == videoPID_ ? &video_ : pid == audioPID_ ? &audio_ : nullptr;
    if (pes != nullptr) {
        const bool discontinuity = hasAdaptation && b[4] > 0 && (b[5] & 0x80) != 0;
        switch (pes->continuity.check(b, start, hasPayload, discontinuity)) {
        case Continuity::Arrival::next: break;
        case Continuity::Arrival::duplicate: return;
        case Continuity::Arrival::gap: packetsLost(*pes, pes == &video_); break;
        }
    }
    if (!hasPayload) return;
    const std::span<const std::uint8_t> payload(b + start, transportPacketSize - start);
    const bool payloadUnitStart = ((b[1] >> 6) & 1) != 0;
    if (pid == 0) {
        parsePAT(payload, payloadUnitStart);
    } else if (pid == pmtPID_) {
        parsePMT(payload, payloadUnitStart);
    } else if (pes == &video_) {
        learnEndSigns(video_, payloadUnitStart);
        appendPayload(video_, payload, payloadUnitStart, true);
        deliverIfEnded(hasStuffing(b));
    } else if (pes != nullptr) {
        appendPayload(*pes, payload, payloadUnitStart, false);
    }
}

void MPEGTSDemuxer::learnEndSigns(PES& pes, bool payloadUnitStart)
{
    if (!pes.endSignalled) return;
    pes.endSignalled = false;
    // After the end of a unit only a new unit may follow. A writer that goes on with the same
    // unit uses the signs for something else: its units end where the next begins, as they
    // always did (one delivered early was cut short; the rest of it is dropped).
    if (!payloadUnitStart) {
        pes.endSigns = EndSigns::broken;
    } else if (pes.endSigns == EndSigns::unknown) {
        pes.endSigns = EndSigns::kept;
    }
}

void MPEGTSDemuxer::deliverIfEnded(bool stuffed)
{
    if (!video_.open || video_.endSigns == EndSigns::broken) return;
    // A declared length outranks stuffing: a unit short of it is not whole, whatever pads its
    // packet.
    const bool ended = video_.declaredSize ? video_.data.size() == *video_.declaredSize : stuffed;
    if (!ended) return;
    video_.endSignalled = true;
    // A picture waits for the next one only when nothing shows its end: holding it costs a
    // whole frame interval of latency.
    if (video_.endSigns == EndSigns::kept) flushVideoPES();
}

MPEGTSDemuxer::Continuity::Arrival MPEGTSDemuxer::Continuity::check(const std::uint8_t* packet, std::size_t payloadStart,
                                                                    bool hasPayload, bool discontinuity)
{
    // The counter may jump where the discontinuity indicator says so; the next packet with
    // payload sets the expectation anew.
    if (discontinuity) last = -1;
    // Packets without payload do not advance the counter and are not checked.
    if (!hasPayload) return Arrival::next;
    const int counter = packet[3] & 0x0F;
    Arrival arrival = Arrival::next;
    if (last >= 0 && counter != ((last + 1) & 0x0F)) {
        // A packet may be sent twice in a row, byte for byte (the PCR aside). A third copy, or a
        // packet that only shares the counter, means 15 or more packets went missing.
        const std::uint8_t* previous = borrowed ? borrowed : lastPacket.data();
        const bool same = counter == last && !repeated && payloadStart == lastPayloadStart &&
                          std::memcmp(packet + payloadStart, previous + payloadStart, transportPacketSize - payloadStart) == 0;
        if (same) {
            repeated = true;
            return Arrival::duplicate;
        }
        arrival = Arrival::gap;
    }
    last = counter;
    repeated = false;
    lastPayloadStart = payloadStart;
    borrowed = packet;
    return arrival;
}

void MPEGTSDemuxer::Continuity::keep()
{
    if (!borrowed) return;
    std::memcpy(lastPacket.data(), borrowed, transportPacketSize);
    borrowed = nullptr;
}

void MPEGTSDemuxer::keepLastPackets()
{
    video_.continuity.keep();
    audio_.continuity.keep();
}

void MPEGTSDemuxer::packetsLost(PES& pes, bool video)
{
    // The open unit misses bytes unless its declared length shows it whole (the lost packets
    // then began the next unit).
    const bool whole = pes.open && pes.declaredSize && pes.data.size() == *pes.declaredSize;
    pes.endSignalled = false; // what followed the sign is lost: it proves nothing
    if (pes.open && !whole) {
        pes.data.clear();
        pes.open = false;
        ++droppedIncompleteUnits_;
        if (const auto n = lossLog_.tick(clock_.now().time_since_epoch()))
            log::line(identified(strprintf("[Demux] dropped %llu %s unit(s) that lost packets",
                                           static_cast<unsigned long long>(n), video ? "video" : "audio"),
                                 streamID_));
    }
    // Whatever the lost packets held, the pictures after them may refer to it.
    if (video && onVideoUnitLost) onVideoUnitLost();
}

std::optional<std::span<const std::uint8_t>> MPEGTSDemuxer::checkedSection(std::span<const std::uint8_t> payload,
                                                                           bool payloadUnitStart,
                                                                           std::uint8_t tableID)
{
    if (payloadUnitStart) {
        const std::size_t skip = std::size_t(payload[0]) + 1;
        if (skip >= payload.size()) return std::nullopt;
        payload = payload.subspan(skip);
    }
    if (payload.size() < 12 || payload[0] != tableID) return std::nullopt;
    const std::size_t sectionLength = ((payload[1] & 0x0F) << 8) | payload[2];
    const std::size_t total = 3 + sectionLength;
    // A table changes the program only when its CRC proves it intact, which needs the whole
    // section: one that does not fit the packet cannot be checked and is not used.
    if (sectionLength < 9 || total > payload.size() || crc32MPEG2(payload.first(total)) != 0) {
        ++rejectedTables_;
        if (const auto n = tableLog_.tick(clock_.now().time_since_epoch()))
            log::line(identified(strprintf("[Demux] ignored %llu table section(s) failing the CRC check",
                                           static_cast<unsigned long long>(n)),
                                 streamID_));
        return std::nullopt;
    }
    return payload.first(total);
}

void MPEGTSDemuxer::parsePAT(std::span<const std::uint8_t> payload, bool payloadUnitStart)
{
    if (pmtPID_) return; // read once per reset
    const auto section = checkedSection(payload, payloadUnitStart, 0x00);
    if (!section) return;
    const auto& s = *section;
    const std::size_t limit = s.size() - 4; // the program loop ends at the CRC
    for (std::size_t o = 8; o + 4 <= limit; o += 4) {
        const int programNumber = (s[o] << 8) | s[o + 1];
        if (programNumber == 0) continue; // the network PID
        pmtPID_ = static_cast<std::uint16_t>(((s[o + 2] & 0x1F) << 8) | s[o + 3]);
        log::line(identified(strprintf("[Demux] PMT PID = 0x%04X", *pmtPID_), streamID_));
        return;
    }
}

void MPEGTSDemuxer::parsePMT(std::span<const std::uint8_t> payload, bool payloadUnitStart)
{
    const auto section = checkedSection(payload, payloadUnitStart, 0x02);
    if (!section) return;
    const auto& s = *section;
    if ((s[5] & 0x01) == 0) return; // a map announced for later, not in force yet
    // The map is read until both streams are known, then again whenever its version changes:
    // a writer restarted with another codec (ours among them) announces it that way.
    const int version = (s[5] >> 1) & 0x1F;
    if (videoPID_ && audioPID_ && pmtVersion_ == version) return;
    const std::size_t programInfoLength = ((s[10] & 0x0F) << 8) | s[11];
    const std::size_t limit = s.size() - 4;
    if (limit < programInfoLength + 17) return; // no room for one stream entry
    std::optional<std::uint16_t> videoPID, audioPID;
    std::optional<VideoCodec> codec;
    for (std::size_t o = 12 + programInfoLength; o + 5 <= limit;) {
        const std::uint8_t streamType = s[o];
        const auto elementaryPID = static_cast<std::uint16_t>(((s[o + 1] & 0x1F) << 8) | s[o + 2]);
        const std::size_t esInfoLength = ((s[o + 3] & 0x0F) << 8) | s[o + 4];
        switch (streamType) {
        case 0x06: // private data: Opus
        case 0x0F: // AAC in ADTS
            audioPID = elementaryPID;
            break;
        case 0x1B:
            videoPID = elementaryPID;
            codec = VideoCodec::h264;
            break;
        case 0x24:
            videoPID = elementaryPID;
            codec = VideoCodec::hevc;
            break;
        default:
            break;
        }
        o += 5 + esInfoLength;
    }
    const bool newVersion = pmtVersion_ && *pmtVersion_ != version;
    pmtVersion_ = version;
    if (newVersion) log::line(identified(strprintf("[Demux] program map version %d", version), streamID_));
    // A stream that moved to another PID starts afresh there; the unit open on the old one
    // ended where the map changed.
    if (videoPID && videoPID != videoPID_) {
        if (videoPID_) {
            flushVideoPES();
            video_ = PES{};
        }
        videoPID_ = videoPID;
    }
    if (audioPID && audioPID != audioPID_) {
        if (audioPID_) {
            flushAudioPES();
            audio_ = PES{};
        }
        audioPID_ = audioPID;
    }
    if (codec) setCodec(*codec);
}

void MPEGTSDemuxer::setCodec(VideoCodec codec)
{
    if (resolvedCodec_ == codec) return;
    resolvedCodec_ = codec;
    log::line(identified("[Demux] video codec = " + std::string(name(codec)), streamID_));
    if (onVideoCodec) onVideoCodec(codec);
}

void MPEGTSDemuxer::appendPayload(PES& pes, std::span<const std::uint8_t> payload, bool payloadUnitStart, bool video)
{
    if (payloadUnitStart) {
        // Whatever is still open ends where the next unit starts.
        video ? flushVideoPES() : flushAudioPES();
        if (const auto start = parsePESHeader(payload)) {
            pes.pts = start->pts;
            pes.data.assign(start->data);
            pes.declaredSize = start->declaredSize;
            pes.open = true;
        }
        return;
    }
    if (!pes.open) return;
    const std::size_t limit = video ? maxVideoPESBytes : maxAudioPESBytes;
    if (pes.data.size() + payload.size() > limit) {
        // Bad input must not grow memory without bound: the unit is dropped, and the rest of
        // it with it, up to the next unit start.
        pes.data.clear();
        pes.open = false;
        countOversized(video ? "video" : "audio");
        return;
    }
    pes.data.append(payload.data(), payload.size());
}

void MPEGTSDemuxer::flushVideoPES()
{
    if (!video_.open || video_.data.empty()) return;
    if (onVideoFrame) onVideoFrame(video_.data.bytes(), video_.pts);
    video_.data.clear();
    video_.open = false;
}

void MPEGTSDemuxer::flushAudioPES()
{
    if (!audio_.open || audio_.data.empty()) return;
    // Only Opus passes: an AAC stream is collected but never delivered. Other writers group
    // several Opus packets in one PES, each behind its own control header; the PES PTS is the
    // first one's, and each further packet starts where the one before it ends.
    const std::span<const std::uint8_t> data = audio_.data.bytes();
    std::size_t at = 0;
    std::int64_t pts = audio_.pts;
    while (at < data.size()) {
        const auto unit = extractOpusPacket(data.subspan(at));
        if (!unit) break;
        if (onAudioPacket) onAudioPacket(unit->packet, pts);
        at += unit->end;
        const auto ticks = opusPacketTicks(unit->packet);
        if (!ticks) break; // a packet after it could not be given its time
        pts = (pts + *ticks) % ptsModulus;
    }
    audio_.data.clear();
    audio_.open = false;
}

void MPEGTSDemuxer::countOversized(const char* kind)
{
    ++droppedOversizedUnits_;
    if (const auto n = oversizedLog_.tick(clock_.now().time_since_epoch()))
        log::line(identified(strprintf("[Demux] dropped %llu %s unit(s) larger than any real access unit",
                                       static_cast<unsigned long long>(n), kind),
                             streamID_));
}

} // namespace velmora
