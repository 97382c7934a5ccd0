// What the fuzz targets of message handlers share: logs kept quiet (FuzzLogs.h), and the
// reading of an input as a list of steps, each an opcode byte, a 16-bit big-endian length and
// that many bytes of JSON (invalid JSON gives a discarded value).
#pragma once

#include "tests/fuzz/FuzzLogs.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace velmora::fuzz {

struct Step {
    std::uint8_t op = 0;
    nlohmann::json data;
};

class Steps {
public:
    Steps(const std::uint8_t* data, std::size_t size, std::size_t from = 0) : data_(data), size_(size), at_(from) {}

    /// The next whole step header and its data (cut at the input's end); false at the end.
    bool next(Step& step)
    {
        if (at_ + 3 > size_) return false;
        step.op = data_[at_];
        const std::size_t length = std::min<std::size_t>(std::size_t(data_[at_ + 1]) << 8 | data_[at_ + 2], size_ - at_ - 3);
        at_ += 3;
        step.data = nlohmann::json::parse(data_ + at_, data_ + at_ + length, nullptr, false);
        at_ += length;
        return true;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_;
};

} // namespace velmora::fuzz
