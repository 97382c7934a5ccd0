// systemd's unit-file states as the installer reads them, and the versions of the camera
// service's unit.
#include "installer/model/ServiceManager.h"
#include "installer/model/UnitFiles.h"
#include "tests/installer/support/InstallerFakes.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <fstream>

namespace velmora {
namespace {

TEST(ServiceState, UnitFileStatesMapToDaemonStatuses)
{
    const std::pair<const char*, DaemonStatus> cases[] = {
        {"enabled", DaemonStatus::enabled},          {"enabled-runtime\n", DaemonStatus::enabled},
        {"disabled\n", DaemonStatus::notRegistered}, {"linked", DaemonStatus::notRegistered},
        {"linked-runtime", DaemonStatus::notRegistered}, {"not-found", DaemonStatus::notFound},
        {"", DaemonStatus::notFound},                {"masked", DaemonStatus::unknown},
        {"masked-runtime", DaemonStatus::unknown},   {"static", DaemonStatus::unknown},
        {"indirect", DaemonStatus::unknown},         {"generated", DaemonStatus::unknown},
        {"transient", DaemonStatus::unknown},        {"bad", DaemonStatus::unknown},
        {"alias", DaemonStatus::unknown},            {"Enabled", DaemonStatus::unknown},
    };
    for (const auto& [state, status] : cases) EXPECT_EQ(daemonStatusFromUnitFileState(state), status) << state;
}

TEST(UnitFiles, VersionsCompareNumberByNumber)
{
    struct Case {
        const char *a, *b;
        int sign;
    } cases[] = {{"0.1.0", "0.1.0", 0}, {"0.10.0", "0.9.3", 1}, {"0.9.3", "0.10.0", -1}, {"1.0", "1.0.0", 0},
                 {"1.0.1", "1.0", 1},   {"2", "10", -1}};
    for (const auto& c : cases) {
        const int got = unitfiles::compareVersions(c.a, c.b);
        EXPECT_EQ((got > 0) - (got < 0), c.sign) << c.a << " vs " << c.b;
    }
}

TEST(UnitFiles, TheVersionLineIsFoundOrNone)
{
    test::TemporaryDirectory folder;
    test::writeFile(folder / "a.service", "[Unit]\nDescription=x\nX-Velmora-Version=1.2.3 \n[Service]\n");
    test::writeFile(folder / "b.service", "[Unit]\nDescription=x\n");
    EXPECT_EQ(unitfiles::versionOf(folder / "a.service"), "1.2.3");
    EXPECT_EQ(unitfiles::versionOf(folder / "b.service"), std::nullopt);
    EXPECT_EQ(unitfiles::versionOf(folder / "missing.service"), std::nullopt);
}

TEST(UnitFiles, InstallReplacesWholeAndLeavesNoTemporaryFile)
{
    test::TemporaryDirectory folder;
    test::writeFile(folder / "new.service", "new");
    test::writeFile(folder / "units/x.service", "old");
    ASSERT_TRUE(unitfiles::install(folder / "new.service", folder / "units/x.service"));
    EXPECT_EQ(test::listTree(folder / "units"), std::vector<std::string>{"x.service"});
    std::ifstream in(folder / "units/x.service");
    std::string text;
    in >> text;
    EXPECT_EQ(text, "new");
    EXPECT_FALSE(unitfiles::install(folder / "absent.service", folder / "units/x.service"));
    EXPECT_EQ(test::listTree(folder / "units"), std::vector<std::string>{"x.service"});
}

} // namespace
} // namespace velmora
