#include "velkor/common/module.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/cli.h"

namespace velkor::testing {
namespace {

// The modules lie beside velkor, not beside the test programs: only the built path finds them.
TEST(LoadModuleFunction, FindsTheBuiltModuleOrSaysWhyNot) {
    const std::string built = (std::filesystem::path(VELKOR_CLI).parent_path() / "libvelkor_unseal.so").string();

    const ModuleFunction found = load_module_function("libvelkor_unseal.so", built.c_str(), "velkor_unseal");
    EXPECT_NE(found.address, nullptr) << found.why;

    const ModuleFunction no_symbol = load_module_function("libvelkor_unseal.so", built.c_str(), "velkor_nothing");
    EXPECT_EQ(no_symbol.address, nullptr);
    EXPECT_EQ(no_symbol.why, built + " has no velkor_nothing");

    const ModuleFunction no_file = load_module_function("libvelkor_absent.so", "/nonexistent/libvelkor_absent.so", "f");
    EXPECT_EQ(no_file.address, nullptr);
    EXPECT_NE(no_file.why.find("/nonexistent/libvelkor_absent.so"), std::string::npos) << no_file.why;

    const ModuleFunction nowhere = load_module_function("libvelkor_absent.so", nullptr, "f");
    EXPECT_EQ(nowhere.address, nullptr);
    EXPECT_NE(nowhere.why.find("libvelkor_absent.so"), std::string::npos) << nowhere.why;
}

}  // namespace
}  // namespace velkor::testing
