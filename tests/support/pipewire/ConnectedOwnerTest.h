// A test with a private PipeWire and a PipeWire owner connected to it; skipped where the
// daemon's programs are missing.
#pragma once

#include "Velmora/platform/pipewire/PipeWireOwner.h"
#include "tests/support/pipewire/PrivatePipeWire.h"

#include <gtest/gtest.h>

#include <memory>

namespace velmora::test {

class ConnectedOwnerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (pw.missingPrograms()) GTEST_SKIP() << pw.failure();
        ASSERT_TRUE(pw.failure().empty()) << pw.failure();
        auto connected = PipeWireOwner::connect();
        ASSERT_TRUE(connected) << connected.error().message;
        owner = *connected;
    }

    PrivatePipeWire pw;
    std::shared_ptr<PipeWireOwner> owner;
};

} // namespace velmora::test
