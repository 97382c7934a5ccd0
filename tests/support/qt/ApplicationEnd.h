// A test program's application ends as the app's does: after the tests, before exit. Its end
// runs what the product ends with it (the font warm-up's worker, the backdrops' and the
// lookups' threads are stopped and joined from Qt's post routines). A program that left its
// application to exit let those threads run on while exit destroyed what they use, and
// crashed after its tests had passed.
#pragma once

#include <QCoreApplication>

#include <gtest/gtest.h>

namespace velmora::test {

class ApplicationEnd final : public ::testing::Environment {
public:
    void TearDown() override { delete QCoreApplication::instance(); }
};

/// Ends the process's application once its tests have run. Call right after making it.
inline void endApplicationAfterTheTests()
{
    static const bool added = [] {
        ::testing::AddGlobalTestEnvironment(new ApplicationEnd);
        return true;
    }();
    (void)added;
}

} // namespace velmora::test
