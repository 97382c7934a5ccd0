#include "Velmora/media/mpegts/MPEGTSMuxer.h"

#include "Velmora/media/mpegts/CRC32MPEG2.h"
#include "base/Format.h"
#include "base/Log.h"
#include "base/UserDirectories.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <utility>

namespace velmora {
namespace {

using Origin = MPEGTSMuxer::PacketMetadata::Origin;

constexpr std::size_t packetSize = TransportPacket::size;
constexpr std::uint8_t videoStreamID = 0xE0;
constexpr std::uint8_t aacStreamID = 0xC0;
constexpr std::uint8_t privateStream1ID = 0xBD; // Opus
// The first packet of a video PES: 4 header bytes, then an adaptation field of 8 (length,
// flags, PCR) leaves 176 bytes of payload.
constexpr std::size_t firstVideoPayload = 176;
// Units this far past the time base still get a verbose timing line: the first five seconds.
constexpr std::int64_t verboseTimingWindow = 449'999;

// One PSI section: table_id, section_syntax_indicator and length, body, CRC-32.
std::vector<std::uint8_t> psiSection(std::uint8_t tableID, const std::vector<std::uint8_t>& body)
{
    const std::size_t length = body.size() + 4;
    std::vector<std::uint8_t> section;
    section.reserve(3 + length);
    section.push_back(tableID);
    section.push_back(static_cast<std::uint8_t>(0xB0 | ((length >> 8) & 0x0F)));
    section.push_back(static_cast<std::uint8_t>(length & 0xFF));
    section.insert(section.end(), body.begin(), body.end());
    const std::uint32_t crc = crc32MPEG2(section);
    for (int shift = 24; shift >= 0; shift -= 8) section.push_back(static_cast<std::uint8_t>(crc >> shift));
    return section;
}

std::vector<std::uint8_t> makePAT()
{
    // transport_stream_id 1, version 0, current; program 1 -> PMT PID 0x1000.
    return psiSection(0x00, {0x00, 0x01, 0xC1, 0x00, 0x00, 0x00, 0x01, 0xF0, 0x00});
}

// `version` (0-31) changes whenever the program's streams do, so readers take the new map.
std::vector<std::uint8_t> makePMT(TransportProfile::VideoCodec video, TransportProfile::AudioCodec audio,
                                  int version)
{
    const bool hevc = video == TransportProfile::VideoCodec::hevc;
    const bool opus = audio == TransportProfile::AudioCodec::opus;
    std::vector<std::uint8_t> body{
        0x00, 0x01, // program_number 1
        static_cast<std::uint8_t>(0xC1 | ((version & 0x1F) << 1)), 0x00, 0x00, // version, current, section 0 of 0
        0xE1, 0x00,       // PCR_PID 0x100
        0xF0, 0x00,       // no program descriptors
        static_cast<std::uint8_t>(hevc ? 0x24 : 0x1B), 0xE1, 0x00, 0xF0, 0x00,
    };
    // Opus: registration "Opus" and the DVB extension descriptor for Opus, channel configuration 2.
    const std::vector<std::uint8_t> opusDescriptors{0x05, 0x04, 'O', 'p', 'u', 's', 0x7F, 0x02, 0x80, 0x02};
    const std::size_t n = opus ? opusDescriptors.size() : 0;
    body.insert(body.end(), {static_cast<std::uint8_t>(opus ? 0x06 : 0x0F), 0xE1, 0x01,
                             static_cast<std::uint8_t>(0xF0 | (n >> 8)), static_cast<std::uint8_t>(n & 0xFF)});
    if (opus) body.insert(body.end(), opusDescriptors.begin(), opusDescriptors.end());
    return psiSection(0x02, body);
}

// Number of packets a video PES of `n` bytes takes (first packet with PCR).
std::size_t videoPacketCount(std::size_t n)
{
    const std::size_t rest = n - std::min(n, firstVideoPayload);
    const std::size_t tail = rest % 184;
    // 183 bytes left cannot share a packet with a 2-byte adaptation field: 182 go, 1 follows.
    return 1 + rest / 184 + (tail == 0 ? 0 : tail == 183 ? 2 : 1);
}

// "app.ts" in the user's documents folder (the same folder the swap log uses).
std::filesystem::path debugFilePath() { return documentsDirectory() / "app.ts"; }

} // namespace

std::shared_ptr<MPEGTSMuxer> MPEGTSMuxer::make(const TransportProfile& profile, Clock& clock, TimeBase timeBase)
{
    return std::make_shared<MPEGTSMuxer>(Tag{}, profile, clock, timeBase);
}

MPEGTSMuxer::MPEGTSMuxer(Tag, const TransportProfile& profile, Clock& clock, TimeBase timeBase)
    : profile_(profile),
      audioCodec_(profile.audio.codec),
      clock_(clock),
      timeBase_(timeBase),
      verbose_(log::verboseEnabled()),
      debugCaptureEnabled_(verbose_),
      pat_(makePAT()),
      pmt_(makePMT(profile.video.codec, profile.audio.codec, 0)),
      videoCodec_(profile.video.codec)
{
    log::line(strprintf("MPEGTS: targetTransportBitrate=%lldkbps",
                        static_cast<long long>((profile.video.bitrate + profile.audio.bitrate + 200000) / 1000)));
}

MPEGTSMuxer::~MPEGTSMuxer()
{
    released_ = true;
    // A unit being muxed right now finishes before the muxer goes; the queued ones are dropped.
    if (!queue_.isCurrent()) queue_.sync([] {});
    closeDebugFile();
}

void MPEGTSMuxer::setPacketHandler(PacketHandler handler)
{
    queue_.sync([&] {
        if (!stopped_) packetHandler_ = std::move(handler);
    });
}

void MPEGTSMuxer::appendVideo(CompressedVideoFrame frame)
{
    queue_.async([this, frame = std::move(frame)] {
        if (!released_.load(std::memory_order_relaxed)) muxVideo(frame);
    });
}

void MPEGTSMuxer::appendAudio(AudioEncoderPacket packet)
{
    queue_.async([this, packet = std::move(packet)] {
        if (!released_.load(std::memory_order_relaxed)) muxAudio(packet);
    });
}

void MPEGTSMuxer::emitTables(bool force)
{
    queue_.sync([&] { emitTablesOnQueue(force, clock_.now()); });
}

void MPEGTSMuxer::updateVideoCodec(TransportProfile::VideoCodec codec)
{
    queue_.sync([&] {
        if (codec == videoCodec_) return;
        videoCodec_ = codec;
        pmtVersion_ = (pmtVersion_ + 1) % 32;
        pmt_ = makePMT(codec, audioCodec_, pmtVersion_);
        log::line(strprintf("MPEGTS: program map now carries %s video (version %d)", rawValue(codec).c_str(),
                            pmtVersion_));
        emitTablesOnQueue(true, clock_.now());
    });
}

void MPEGTSMuxer::reset()
{
    queue_.sync([&] {
        continuityCounters_.fill(0);
        lastTableEmission_.reset();
        basePTS_.reset();
        heldVideo_.clear();
        heldAudio_.clear();
        lastPCR_ = 0;
        lastAudioTime_.reset();
    });
}

void MPEGTSMuxer::stop()
{
    queue_.sync([&] {
        stopped_ = true;
        packetHandler_ = nullptr;
        heldVideo_.clear();
        heldAudio_.clear();
        closeDebugFile();
    });
}

bool MPEGTSMuxer::holdForTimeBase(const CompressedVideoFrame* frame, const AudioEncoderPacket* packet)
{
    if (basePTS_ || timeBase_ != TimeBase::earliestOfBoth) return false;
    if (frame) heldVideo_.push_back(*frame);
    if (packet) heldAudio_.push_back(*packet);
    // The units go once both streams have reached the time the later of them begins: then
    // every unit stamped before that is here to go out in time order (sound stamped before
    // the first picture goes out ahead of it, never behind its bytes).
    const auto span = [](const auto& units) { return units.empty() ? 0 : units.back().pts - units.front().pts; };
    const bool caughtUp = !heldVideo_.empty() && !heldAudio_.empty()
                          && std::min(heldVideo_.back().pts, heldAudio_.back().pts)
                                 >= std::max(heldVideo_.front().pts, heldAudio_.front().pts);
    if (!caughtUp && std::max(span(heldVideo_), span(heldAudio_)) <= maxSoundLag
        && heldVideo_.size() + heldAudio_.size() < firstUnitsHeld)
        return true;
    // The base is the earliest unit held; they go out in time order, each stream in its own.
    std::int64_t base = INT64_MAX;
    for (const auto& f : heldVideo_) base = std::min(base, f.pts);
    for (const auto& a : heldAudio_) base = std::min(base, a.pts);
    normalizePTS(base, "the earliest unit");
    auto video = std::exchange(heldVideo_, {});
    auto audio = std::exchange(heldAudio_, {});
    std::size_t v = 0, a = 0;
    while (v < video.size() || a < audio.size()) {
        if (a == audio.size() || (v < video.size() && video[v].pts <= audio[a].pts)) {
            muxVideo(video[v++]);
        } else {
            muxAudio(audio[a++]);
        }
    }
    return true;
}

void MPEGTSMuxer::muxVideo(const CompressedVideoFrame& frame)
{
    if (stopped_) return;
    if (holdForTimeBase(&frame, nullptr)) return;
    // One clock reading per unit paces the tables and stamps the unit's packets.
    const Clock::TimePoint now = clock_.now();
    const std::int64_t t = normalizePTS(frame.pts, "video");
    emitTablesOnQueue(false, now);
    const auto header = makePESHeader(videoStreamID, t, frame.data.size());
    const Payload pes{{header, {}, frame.data}};
    if (frame.isKeyFrame) {
        const std::size_t count = videoPacketCount(pes.size());
        log::line(strprintf("MPEGTS: keyframe pts=%lld -> %zu packets (%zu bytes)", static_cast<long long>(t), count,
                            count * packetSize));
    }
    // The clock stays at or behind the last sound unit's time (unless the sound has fallen
    // behind by more than maxSoundLag): sound handed over after the picture of its moment then
    // still arrives before it is due.
    std::int64_t pcr = t - pcrDelay;
    if (lastAudioTime_) pcr = std::max(std::min(pcr, *lastAudioTime_), t - maxSoundLag);
    // A frame stamped before the one ahead of it (or the first frames, before the margin is
    // reached) keeps the last PCR rather than turning the clock back.
    lastPCR_ = std::max(lastPCR_, pcr);
    packetize(videoPID, pes, true, true, Origin::video, lastPCR_, now);
}

void MPEGTSMuxer::muxAudio(const AudioEncoderPacket& packet)
{
    if (stopped_) return;
    if (holdForTimeBase(nullptr, &packet)) return;
    const Clock::TimePoint now = clock_.now();
    const std::int64_t t = normalizePTS(packet.pts, "audio");
    lastAudioTime_ = std::max(lastAudioTime_.value_or(t), t);
    emitTablesOnQueue(false, now);
    const bool opus = audioCodec_ == TransportProfile::AudioCodec::opus;
    const auto control = opus ? wrapOpusAccessUnit(packet.data.size()) : std::span<const std::uint8_t>{};
    const auto header = makePESHeader(opus ? privateStream1ID : aacStreamID, t, control.size() + packet.data.size());
    packetize(audioPID, Payload{{header, control, packet.data}}, true, false, Origin::audio, 0, now);
}

std::int64_t MPEGTSMuxer::normalizePTS(std::int64_t raw, const char* source)
{
    if (!basePTS_) {
        basePTS_ = raw;
        if (verbose_)
            log::line(strprintf("MPEGTS: basePTS set to %lld from %s", static_cast<long long>(raw), source));
    }
    const std::int64_t d = raw - *basePTS_;
    const std::int64_t result = std::max<std::int64_t>(d, 0);
    if (verbose_ && d <= verboseTimingWindow)
        log::line(strprintf("MPEGTS: %s rawPTS=%lld -> normalized=%lld (base=%lld)", source, static_cast<long long>(raw),
                            static_cast<long long>(result), static_cast<long long>(*basePTS_)));
    return result;
}

void MPEGTSMuxer::emitTablesOnQueue(bool force, Clock::TimePoint now)
{
    if (!force && lastTableEmission_ && now - *lastTableEmission_ < seconds(tableInterval)) return;
    lastTableEmission_ = now;
    // Each section follows a pointer_field of 0.
    static constexpr std::uint8_t pointerField[1] = {0x00};
    packetize(0x0000, Payload{{pointerField, pat_, {}}}, true, false, Origin::pat, 0, now);
    packetize(pmtPID, Payload{{pointerField, pmt_, {}}}, true, false, Origin::pmt, 0, now);
}

std::span<const std::uint8_t> MPEGTSMuxer::makePESHeader(std::uint8_t streamID, std::int64_t pts,
                                                         std::size_t dataSize)
{
    const std::size_t n = dataSize + 8;
    std::size_t length;
    if (streamID == videoStreamID) {
        length = n < 65536 ? n : 0; // 0: unbounded, allowed for video only
    } else {
        length = std::min<std::size_t>(n, 65535);
    }
    const std::uint64_t t = static_cast<std::uint64_t>(std::max<std::int64_t>(pts, 0));
    auto& h = pesHeader_;
    h[0] = 0x00;
    h[1] = 0x00;
    h[2] = 0x01;
    h[3] = streamID;
    h[4] = static_cast<std::uint8_t>(length >> 8);
    h[5] = static_cast<std::uint8_t>(length & 0xFF);
    h[6] = 0x80; // marker bits '10', nothing else
    h[7] = 0x80; // PTS only
    h[8] = 0x05; // PES_header_data_length
    h[9] = static_cast<std::uint8_t>(0x21 | ((t >> 29) & 0x0E));
    h[10] = static_cast<std::uint8_t>((t >> 22) & 0xFF);
    h[11] = static_cast<std::uint8_t>(((t >> 14) & 0xFE) | 1);
    h[12] = static_cast<std::uint8_t>((t >> 7) & 0xFF);
    h[13] = static_cast<std::uint8_t>(((t << 1) & 0xFE) | 1);
    return pesHeader_;
}

std::span<const std::uint8_t> MPEGTSMuxer::wrapOpusAccessUnit(std::size_t packetSize)
{
    // Control header: prefix 0x3FF, no trim or extension fields, then the size in 255-steps.
    opusHeader_.clear();
    opusHeader_.push_back(0x7F);
    opusHeader_.push_back(0xE0);
    opusHeader_.insert(opusHeader_.end(), packetSize / 255, 0xFF);
    opusHeader_.push_back(static_cast<std::uint8_t>(packetSize % 255));
    return opusHeader_;
}

void MPEGTSMuxer::packetize(std::uint16_t pid, const Payload& payload, bool payloadUnitStart, bool includePCR,
                            PacketMetadata::Origin origin, std::int64_t pcr, Clock::TimePoint now)
{
    std::size_t remaining = payload.size();
    std::size_t part = 0;
    std::size_t offset = 0;
    // Copies the next `count` payload bytes to `to`, across the payload's pieces.
    auto copyPayload = [&](std::uint8_t* to, std::size_t count) {
        while (count > 0) {
            const auto& piece = payload.parts[part];
            const std::size_t n = std::min(piece.size() - offset, count);
            if (n > 0) std::memcpy(to, piece.data() + offset, n); // empty pieces may have no data
            to += n;
            count -= n;
            offset += n;
            if (offset == piece.size()) {
                ++part;
                offset = 0;
            }
        }
    };
    auto& d = packet_.data;
    packet_.metadata.origin = origin;
    // One clock reading per unit: its packets are built within microseconds of each other, and
    // the sender only needs their order and the moment they became ready.
    packet_.sendAfter = now;
    std::uint8_t& counter = continuityCounters_[pid & 0x1FFF];
    d[0] = 0x47;
    d[2] = static_cast<std::uint8_t>(pid & 0xFF);
    bool first = true;
    while (remaining > 0) {
        d[1] = static_cast<std::uint8_t>((first && payloadUnitStart ? 0x40 : 0x00) | ((pid >> 8) & 0x1F));
        const std::uint8_t cc = counter;
        counter = static_cast<std::uint8_t>((cc + 1) & 0x0F);
        if (!first && remaining >= 184) {
            // The bulk of every large unit: header and 184 payload bytes, no adaptation field,
            // mostly from within one piece (a copy of fixed size the compiler inlines).
            d[3] = static_cast<std::uint8_t>(0x10 | cc);
            const auto& piece = payload.parts[part];
            if (piece.size() - offset > 184) {
                std::memcpy(d.data() + 4, piece.data() + offset, 184);
                offset += 184;
            } else {
                copyPayload(d.data() + 4, 184);
            }
            remaining -= 184;
            packet_.metadata.endsUnit = remaining == 0;
            emit(packet_);
            continue;
        }

        const bool withPCR = first && includePCR;
        std::size_t content = withPCR ? 6 : 0; // adaptation bytes after the flags byte
        bool adaptation = withPCR;
        std::size_t room = 184 - (withPCR ? content + 2 : 0);
        std::size_t take = std::min(room, remaining);
        if (take < room) {
            if (withPCR) {
                content += room - take;
            } else {
                // Stuffing always goes in an adaptation field, whose two bytes cost payload room.
                adaptation = true;
                take = std::min<std::size_t>(182, remaining);
                content = 182 - take;
            }
        }
        d[3] = static_cast<std::uint8_t>(cc | (adaptation ? 0x30 : 0x10));
        std::size_t at = 4;
        if (adaptation) {
            d[4] = static_cast<std::uint8_t>(content + 1);
            d[5] = withPCR ? 0x10 : 0x00;
            at = 6;
            if (withPCR) {
                // The 33-bit PCR base wraps with the PTS (after 26.5 hours).
                const std::uint64_t p = static_cast<std::uint64_t>(std::max<std::int64_t>(pcr, 0)) & ((std::uint64_t(1) << 33) - 1);
                d[6] = static_cast<std::uint8_t>(p >> 25);
                d[7] = static_cast<std::uint8_t>(p >> 17);
                d[8] = static_cast<std::uint8_t>(p >> 9);
                d[9] = static_cast<std::uint8_t>(p >> 1);
                d[10] = static_cast<std::uint8_t>(((p & 1) << 7) | 0x7E);
                d[11] = 0x00; // PCR extension 0
                at = 12;
            }
            std::memset(d.data() + at, 0xFF, 6 + content - at);
            at = 6 + content;
        }
        copyPayload(d.data() + at, take);
        remaining -= take;
        packet_.metadata.endsUnit = remaining == 0;
        emit(packet_);
        first = false;
    }
}

void MPEGTSMuxer::emit(const Packet& packet)
{
    if (!packetHandler_) return;
    if (debugCaptureEnabled_ && debugBytesWritten_ < debugMaxBytes) capture(packet);
    packetHandler_(packet);
}

void MPEGTSMuxer::capture(const Packet& packet)
{
    if (debugFileHandle_ == nullptr) openDebugFile();
    if (debugFileHandle_ != nullptr) std::fwrite(packet.data.data(), 1, packet.data.size(), debugFileHandle_);
    debugBytesWritten_ += static_cast<std::int64_t>(packetSize);
    // At the cap the file is closed; nothing more is written until resetDebugCapture().
    if (debugBytesWritten_ >= debugMaxBytes) closeDebugFile();
}

void MPEGTSMuxer::resetDebugCapture()
{
    queue_.sync([&] {
        closeDebugFile();
        const std::filesystem::path path = debugFilePath();
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
        if (std::FILE* created = std::fopen(path.c_str(), "wb")) std::fclose(created);
        debugFileURL_ = path;
        hasLoggedDebugPath_ = false;
        log::line("MPEGTS debug file reset: " + path.string());
        debugBytesWritten_ = 0;
        openDebugFile();
    });
}

void MPEGTSMuxer::openDebugFile()
{
    if (!debugFileURL_) debugFileURL_ = debugFilePath();
    // Opened from its start and truncated: the capture holds this stream's packets only.
    debugFileHandle_ = std::fopen(debugFileURL_->c_str(), "wb");
    if (debugFileHandle_ == nullptr) return;
    if (!hasLoggedDebugPath_) {
        hasLoggedDebugPath_ = true;
        log::line("MPEGTS debug file: " + debugFileURL_->string());
    }
}

void MPEGTSMuxer::closeDebugFile()
{
    if (debugFileHandle_ == nullptr) return;
    std::fclose(debugFileHandle_);
    debugFileHandle_ = nullptr;
}

} // namespace velmora
