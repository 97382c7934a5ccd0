/*
 * Parses one fragment's boxes, works out where each announced sample lies, and cuts the fragment
 * back to the samples whose bytes are present. checkFragment() walks three levels with children():
 * the top for moof and mdat, the moof for its single traf, the traf for tfhd and trun. Each trun
 * becomes a Run, which the placing pass marks with how many samples to keep and the rebuilding
 * pass reads to write shorter tables. All offsets count from the start of the fragment, so they
 * index the input bytes directly.
 */
#include "VelmoraRecording/CMAFFragmentCheck.h"

#include <algorithm>
#include <optional>
#include <vector>

namespace velmora::cmaf {
namespace {

// Big-endian, as boxes store their numbers. The caller must have checked that four bytes exist at
// `at`.
std::uint32_t read32(std::string_view b, std::size_t at)
{
    // Without the step through uint8_t, a byte of 0x80 or more in a signed char would extend its
    // sign over the higher bytes.
    return std::uint32_t(std::uint8_t(b[at])) << 24 | std::uint32_t(std::uint8_t(b[at + 1])) << 16 |
           std::uint32_t(std::uint8_t(b[at + 2])) << 8 | std::uint32_t(std::uint8_t(b[at + 3]));
}

void write32(std::string& b, std::size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i) b[at + std::size_t(i)] = char(v >> (24 - 8 * i));
}

// `type` is a view into the parsed bytes, so a Box must not outlive them.
struct Box {
    std::string_view type;
    std::size_t offset = 0;
    std::size_t size = 0;   // as declared
    std::size_t header = 8;
};

// The boxes inside [from, to); none when one is malformed or runs past `to`, unless
// `lastMayRunOn` lets the last one (an mdat) run past the end of the bytes.
std::optional<std::vector<Box>> children(std::string_view b, std::size_t from, std::size_t to, bool lastMayRunOn = false)
{
    std::vector<Box> out;
    std::size_t at = from;
    while (at < to) {
        // An empty range gives an empty list, but one to seven left-over bytes cannot hold a
        // header and fail the whole parse.
        if (to - at < 8) return std::nullopt;
        Box box{b.substr(at + 4, 4), at, read32(b, at), 8};
        // A size of 1 means the real size follows the type as 64 bits; a size of 0 means the box
        // fills the rest of its range.
        if (box.size == 1) {
            if (to - at < 16) return std::nullopt;
            const std::uint64_t large = std::uint64_t(read32(b, at + 8)) << 32 | read32(b, at + 12);
            box.size = std::size_t(large);
            box.header = 16;
        } else if (box.size == 0) {
            box.size = to - at;
        }
        // Also guarantees that `at` advances, so the loop ends.
        if (box.size < box.header) return std::nullopt;
        if (box.size > to - at && !(lastMayRunOn && box.type == "mdat")) return std::nullopt;
        out.push_back(box);
        if (box.size > to - at) break;
        at += box.size;
    }
    return out;
}

// One trun: where its table lies, what it announces, and how many of its leading samples survive.
struct Run {
    std::size_t offset = 0;     // of the trun box in the fragment
    std::uint32_t flags = 0;
    std::size_t entries = 0;    // offset of the first sample entry
    std::size_t entrySize = 0;
    std::vector<std::uint32_t> sizes;
    std::optional<std::int32_t> dataOffset;
    std::size_t keep = 0;
};

} // namespace

FragmentCheck checkFragment(std::string_view b)
{
    FragmentCheck check;
    const bool isFragment = b.size() >= 8 && (b.substr(4, 4) == "moof" || b.substr(4, 4) == "styp");
    check.isFragment = isFragment;
    // Drops any counts gathered so far, but keeps the answer on how the bytes begin.
    const auto unreadable = [&] {
        check = {};
        check.readable = false;
        check.isFragment = isFragment;
        return check;
    };
    const auto top = children(b, 0, b.size(), true);
    if (!top) return unreadable();
    const Box* moof = nullptr;
    const Box* mdat = nullptr;
    for (const auto& box : *top) {
        // Exactly one moof followed by one mdat is accepted; other top boxes, such as styp, are
        // passed over.
        if (box.type == "moof" && !moof && !mdat) moof = &box;
        else if (box.type == "mdat" && moof && !mdat) mdat = &box;
        else if (box.type == "moof" || box.type == "mdat") return unreadable();
    }
    if (!moof || !mdat) return unreadable();
    const auto moofChildren = children(b, moof->offset + 8, moof->offset + moof->size);
    if (!moofChildren) return unreadable();
    const Box* traf = nullptr;
    for (const auto& box : *moofChildren)
        if (box.type == "traf") {
            if (traf) return unreadable(); // one track a fragment
            traf = &box;
        }
    if (!traf) return unreadable();
    const auto trafChildren = children(b, traf->offset + 8, traf->offset + traf->size);
    if (!trafChildren) return unreadable();

    std::optional<std::uint32_t> defaultSize;
    std::vector<Run> runs;
    for (const auto& box : *trafChildren) {
        const std::size_t end = box.offset + box.size;
        if (box.type == "tfhd") {
            if (box.size < 16) return unreadable();
            const std::uint32_t flags = read32(b, box.offset + 8) & 0xFFFFFF;
            // Data placed by an absolute base offset is not how our writers cut fragments.
            if (flags & 0x1) return unreadable();
            // Past the header (8), version and flags (4) and track ID (4); the optional fields
            // then follow in flag order, so those ahead of the default size must be stepped over.
            std::size_t at = box.offset + 16;
            if (flags & 0x2) at += 4;
            if (flags & 0x8) at += 4;
            if (flags & 0x10) {
                if (at + 4 > end) return unreadable();
                defaultSize = read32(b, at);
            }
        } else if (box.type == "trun") {
            if (box.size < 16) return unreadable();
            Run run;
            run.offset = box.offset;
            run.flags = read32(b, box.offset + 8) & 0xFFFFFF;
            const std::uint32_t count = read32(b, box.offset + 12);
            std::size_t at = box.offset + 16;
            if (run.flags & 0x1) {
                if (at + 4 > end) return unreadable();
                run.dataOffset = std::int32_t(read32(b, at));
                at += 4;
            }
            if (run.flags & 0x4) at += 4;
            run.entries = at;
            for (const std::uint32_t bit : {0x100u, 0x200u, 0x400u, 0x800u})
                if (run.flags & bit) run.entrySize += 4;
            // Dividing the room left, instead of multiplying the count, keeps a huge count from
            // overflowing.
            if (at > end || (run.entrySize > 0 && (end - at) / run.entrySize < count)) return unreadable();
            // Sizes must come from the entries or from a tfhd default already read, so the tfhd
            // has to precede such a trun.
            if (!(run.flags & 0x200) && !defaultSize) return unreadable();
            // Within an entry the duration, when present, comes before the size.
            const std::size_t sizeAt = run.flags & 0x100 ? 4 : 0;
            for (std::uint32_t i = 0; i < count; ++i)
                run.sizes.push_back(run.flags & 0x200 ? read32(b, at + i * run.entrySize + sizeAt) : *defaultSize);
            runs.push_back(std::move(run));
        }
    }

    // Where each sample lies: a run's data offset counts from the moof; a run without one
    // follows the one before, the first the start of the mdat's data.
    const std::size_t dataStart = mdat->offset + mdat->header;
    // A cut mdat still declares its full size, so the bytes really there set the limit.
    const std::size_t dataEnd = std::min(b.size(), mdat->offset + mdat->size);
    std::size_t next = dataStart;
    bool cut = false;
    std::size_t keptEnd = dataStart;
    for (auto& run : runs) {
        std::size_t at = run.dataOffset ? std::size_t(std::int64_t(moof->offset) + *run.dataOffset) : next;
        if (run.dataOffset && (*run.dataOffset < 0 || at < dataStart)) return unreadable();
        for (const auto size : run.sizes) {
            ++check.announced;
            // After the first missing sample all later ones, in later runs too, are only counted.
            // Testing `at > dataEnd` first keeps the subtraction from wrapping.
            if (cut || at > dataEnd || dataEnd - at < size) {
                cut = true;
                continue;
            }
            at += size;
            // A maximum, because data offsets may place a later run ahead of an earlier one.
            keptEnd = std::max(keptEnd, at);
            ++run.keep;
            ++check.whole;
        }
        next = at;
    }
    if (!cut) {
        check.usable = std::string(b);
        return check;
    }
    // `usable` stays empty here, while `readable` stays true and `announced` tells how much was
    // lost.
    if (check.whole == 0) return check;

    // Rebuilt: each run announces only its whole samples, the boxes around it shrink by the
    // entries let go, the data offsets follow the shorter moof, and the mdat ends after the
    // last whole sample.
    std::size_t removed = 0;
    // Example: moof of 80 bytes at 0, data at 88, three samples of 100 bytes with 4-byte entries,
    // 150 data bytes present. The first ends at 188; the second finds 50 and is cut. Two entries
    // go, so `removed` is 8: the moof becomes 72, the data offset 80 and the mdat 108. Runs
    // without per-sample fields remove nothing and only change their count.
    for (const auto& run : runs) removed += (run.sizes.size() - run.keep) * run.entrySize;
    std::string out;
    out.reserve(b.size());
    out.append(b.substr(0, moof->offset));
    const std::size_t moofAt = out.size();
    std::size_t copied = moof->offset;
    for (const auto& run : runs) {
        // Copies everything between the previous table and this one unchanged; the runs are in
        // file order, so `copied` only moves forward.
        out.append(b.substr(copied, run.entries - copied));
        const std::size_t keepBytes = run.keep * run.entrySize;
        out.append(b.substr(run.entries, keepBytes));
        copied = run.entries + run.sizes.size() * run.entrySize;
    }
    out.append(b.substr(copied, mdat->offset - copied));
    // Sizes and counts of the rewritten boxes.
    const std::size_t shift = moof->offset - moofAt;
    write32(out, moofAt, std::uint32_t(moof->size - removed));
    std::size_t before = 0; // entries removed ahead of a box
    for (const auto& run : runs) {
        // Entries dropped from earlier runs have already moved this trun forward in the output.
        const std::size_t at = run.offset - shift - before;
        const std::size_t gone = (run.sizes.size() - run.keep) * run.entrySize;
        write32(out, at, std::uint32_t(read32(b, run.offset) - gone));
        write32(out, at + 12, std::uint32_t(run.keep));
        // The field exists only under its flag; it shrinks by the removal of all runs, not just
        // this one, since the data follows the whole moof.
        if (run.dataOffset) write32(out, at + 16, std::uint32_t(*run.dataOffset - std::int32_t(removed)));
        before += gone;
    }
    write32(out, traf->offset - shift, std::uint32_t(traf->size - removed));
    const std::size_t keptData = keptEnd - dataStart;
    const std::size_t mdatAt = out.size();
    out.append(8, '\0');
    write32(out, mdatAt, std::uint32_t(8 + keptData));
    out.replace(mdatAt + 4, 4, "mdat");
    // Copied as one stretch, gaps included, so the runs keep their distances from each other.
    out.append(b.substr(dataStart, keptData));
    check.usable = std::move(out);
    return check;
}

} // namespace velmora::cmaf
