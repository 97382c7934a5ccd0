// The reports of starts asked in an ordering test (start, stop, start...), checked against the
// outcome each one should have.
#pragma once

#include "base/Error.h"
#include "base/MainQueue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

namespace velmora::test {

/// One slot per start asked: filled by its report.
using StartReports = std::vector<std::optional<Result<void>>>;

/// Runs the main queue until every start has reported (30 s at most), then checks each report:
/// `expected` holds, per start, nothing for a success or the error's code.
inline void expectStartReports(StartReports& reports, const std::vector<std::optional<int>>& expected)
{
    ASSERT_TRUE(MainQueue::runUntil(
        [&] { return std::all_of(reports.begin(), reports.end(), [](auto& r) { return r.has_value(); }); },
        std::chrono::seconds(30)))
        << "a start never reported";
    ASSERT_EQ(reports.size(), expected.size());
    for (std::size_t i = 0; i < reports.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(reports[i]->ok(), !expected[i].has_value());
        if (expected[i] && !reports[i]->ok()) {
            EXPECT_EQ(reports[i]->error().code, *expected[i]);
        }
    }
}

} // namespace velmora::test
