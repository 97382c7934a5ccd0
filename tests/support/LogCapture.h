// Collects what is logged while it lives, in place of the real streams (replaces the log sink).
#pragma once

#include "base/Log.h"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace velmora::test {

class LogCapture {
public:
    using Entry = std::pair<log::Stream, std::string>;

    LogCapture()
    {
        log::setSink([this](log::Stream stream, std::string_view text) {
            std::lock_guard lock(mutex_);
            entries_.emplace_back(stream, std::string(text));
        });
    }
    ~LogCapture() { log::setSink(nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<Entry> entries() const
    {
        std::lock_guard lock(mutex_);
        return entries_;
    }
    /// Every text logged, in order, whatever the stream.
    std::vector<std::string> lines() const
    {
        std::vector<std::string> out;
        for (const auto& [s, text] : entries()) out.push_back(text);
        return out;
    }
    /// The texts logged to `stream`, in order.
    std::vector<std::string> lines(log::Stream stream) const
    {
        std::vector<std::string> out;
        for (const auto& [s, text] : entries())
            if (s == stream) out.push_back(text);
        return out;
    }
    /// Lines that contain `text`.
    int count(const std::string& text) const
    {
        int n = 0;
        for (const auto& l : lines()) n += l.find(text) != std::string::npos ? 1 : 0;
        return n;
    }
    bool contains(const std::string& line) const
    {
        for (const auto& l : lines())
            if (l == line) return true;
        return false;
    }

private:
    // Guards entries_: lines may come from any thread.
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

} // namespace velmora::test
