// Collects the log lines written while it lives (replaces the log sink).
#pragma once

#include "base/Log.h"

#include <mutex>
#include <string>
#include <vector>

namespace velmora::test {

class LogCapture {
public:
    LogCapture()
    {
        log::setSink([this](log::Stream, std::string_view text) {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(text);
        });
    }
    ~LogCapture() { log::setSink({}); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const
    {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    /// Lines that contain `text`.
    int count(const std::string& text) const
    {
        std::lock_guard lock(mutex_);
        int n = 0;
        for (const auto& l : lines_) n += l.find(text) != std::string::npos ? 1 : 0;
        return n;
    }
    bool contains(const std::string& line) const
    {
        std::lock_guard lock(mutex_);
        for (const auto& l : lines_)
            if (l == line) return true;
        return false;
    }

private:
    mutable std::mutex mutex_; // guards lines_
    std::vector<std::string> lines_;
};

} // namespace velmora::test
