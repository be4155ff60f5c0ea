#include "velkor/common/module.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace velkor::testing {
namespace {

namespace fs = std::filesystem;

// The test programs lie one folder deep in the build tree, as velkor does: the modules folder
// is at the same place relative to them.
TEST(LoadModuleFunction, FindsTheModuleByTheProgramsPlaceOrSaysEveryPlaceItLooked) {
    const ModuleFunction found = load_module_function("libvelkor_unseal.so", "velkor_unseal");
    EXPECT_NE(found.address, nullptr) << found.why;

    const fs::path self = fs::read_symlink("/proc/self/exe");
    const auto places = module_places(self, "libvelkor_unseal.so");
    ASSERT_EQ(places.size(), 2u);
    EXPECT_TRUE(fs::exists(places[0])) << places[0];
    EXPECT_EQ(places[1], self.parent_path() / "libvelkor_unseal.so");

    const ModuleFunction no_symbol = load_module_function("libvelkor_unseal.so", "velkor_nothing");
    EXPECT_EQ(no_symbol.address, nullptr);
    EXPECT_EQ(no_symbol.why, "looked for it at " + places[0].string() + " (it has no velkor_nothing) and at " +
                                 places[1].string() + " (absent)");

    const auto absent = module_places(self, "libvelkor_absent.so");
    const ModuleFunction nowhere = load_module_function("libvelkor_absent.so", "f");
    EXPECT_EQ(nowhere.address, nullptr);
    EXPECT_EQ(nowhere.why, "looked for it at " + absent[0].string() + " (absent) and at " + absent[1].string() + " (absent)");
}

// A file that is there but no module is told by the loader's reason, not its path twice.
TEST(LoadModuleFunction, AFileThatIsNoModuleGivesTheLoadersReason) {
    const fs::path self = fs::read_symlink("/proc/self/exe");
    const fs::path bogus = module_places(self, "libvelkor_bogus.so")[1];
    { std::ofstream(bogus) << "not a shared object"; }
    const ModuleFunction loaded = load_module_function("libvelkor_bogus.so", "f");
    fs::remove(bogus);
    EXPECT_EQ(loaded.address, nullptr);
    const std::string at = "and at " + bogus.string() + " (";
    ASSERT_NE(loaded.why.find(at), std::string::npos) << loaded.why;
    EXPECT_EQ(loaded.why.find(bogus.string() + ": "), std::string::npos) << loaded.why;
}

}  // namespace
}  // namespace velkor::testing
