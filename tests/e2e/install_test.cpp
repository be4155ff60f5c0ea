// An installed velkor: what `cmake --install` puts in a prefix, and that the prefix works alone,
// moved away from where it was installed, with its modules found beside it and nowhere else.
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "example_model.h"
#include "support/cli.h"
#include "support/installed.h"
#include "support/readme.h"
#include "velkor/common/fileio.h"

namespace velkor::testing {
namespace {

namespace fs = std::filesystem;

std::string unstamped_file(const fs::path& file) {
    return std::regex_replace(read_file_bytes(file.string()), std::regex("\\(\\d{14}\\)"), "(stamp)");
}

// A prefix installed from this build and then moved away.
class Installed : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(installed.failure(), ""); }
    fs::path program(const char* name) const { return installed.program(name); }
    fs::path module(const char* name) const { return installed.module(name); }

    InstalledPrefix installed;
    const fs::path& prefix = installed.path();
    TempDir work;
};

TEST_F(Installed, HoldsTheTwoProgramsAndTheTwoModulesOnly) {
    std::set<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(prefix))
        if (!entry.is_directory()) files.insert(entry.path());
    EXPECT_EQ(files, (std::set<fs::path>{program("velkor"), program("list_graph_nodes"), module("libvelkor_unseal.so"),
                                         module("libvelkor_draw.so")}));
}

TEST_F(Installed, CompilesTheExampleAndAnEncryptedModelFromThePrefixAlone) {
    examples::write_example_model(work / "example");
    const std::string example =
        fmt::format("run -c '{}/examples/example.yaml' --set CONFIG_DIR={}", VELKOR_SOURCE_DIR, (work / "example").string());
    const auto installed = run_program(program("velkor"), example + " --set OUTPUT_FILE=installed.c", work.path());
    ASSERT_EQ(installed.exit_code, 0) << installed.output;
    const auto built = run_velkor(example + " --set OUTPUT_FILE=built.c", work.path());
    ASSERT_EQ(built.exit_code, 0) << built.output;
    EXPECT_EQ(unstamped_file(work / "example/installed.c"), unstamped_file(work / "example/built.c"));

    const auto nodes = run_program(program("list_graph_nodes"), "example/example_model.pb", work.path());
    EXPECT_EQ(nodes.exit_code, 0) << nodes.output;
    EXPECT_NE(nodes.output.find("| pointwise "), std::string::npos) << nodes.output;

    if (!have_openssl()) GTEST_SKIP() << "no openssl command: the encrypted model is not made";
    const fs::path sealed = work / "sealed";
    fs::create_directory(sealed);
    ASSERT_EQ(prepare_encrypted_model(sealed), "");
    // The dynamic loader's own record of every file it opened: the decryption module is the
    // prefix's, and nothing of the build tree is opened.
    const auto decrypted = run_program(
        "env", fmt::format("LD_DEBUG=files LD_DEBUG_OUTPUT='{}/loader' '{}' run -c encrypted.yaml --set OUTPUT_FILE=sealed.c",
                           work.path().string(), program("velkor").string()),
        sealed);
    ASSERT_EQ(decrypted.exit_code, 0) << decrypted.output;
    const auto plain = run_velkor(std::string("run -c encrypted.yaml --set OUTPUT_FILE=plain.c") + kPlainModelSettings, sealed);
    ASSERT_EQ(plain.exit_code, 0) << plain.output;
    EXPECT_EQ(unstamped_file(sealed / "sealed.c"), unstamped_file(sealed / "plain.c"));

    std::string loader;
    for (const auto& entry : fs::directory_iterator(work.path()))
        if (entry.path().filename().string().starts_with("loader")) loader += read_file_bytes(entry.path().string());
    EXPECT_NE(loader.find("file=" + module("libvelkor_unseal.so").string()), std::string::npos) << loader;
    EXPECT_EQ(loader.find(VELKOR_BINARY_DIR), std::string::npos) << loader;
}

// Installed with --strip, the programs are a fraction of their size and compile to the same bytes.
TEST(InstalledStripped, CompilesTheExampleToTheSameBytes) {
    const InstalledPrefix stripped(InstalledPrefix::Strip::Yes);
    ASSERT_EQ(stripped.failure(), "");
    const TempDir work;
    examples::write_example_model(work / "example");
    const std::string example =
        fmt::format("run -c '{}/examples/example.yaml' --set CONFIG_DIR={}", VELKOR_SOURCE_DIR, (work / "example").string());
    const auto installed = run_program(stripped.program("velkor"), example + " --set OUTPUT_FILE=stripped.c", work.path());
    ASSERT_EQ(installed.exit_code, 0) << installed.output;
    const auto built = run_velkor(example + " --set OUTPUT_FILE=built.c", work.path());
    ASSERT_EQ(built.exit_code, 0) << built.output;
    EXPECT_EQ(unstamped_file(work / "example/stripped.c"), unstamped_file(work / "example/built.c"));
    EXPECT_LT(fs::file_size(stripped.program("velkor")), fs::file_size(VELKOR_CLI));
    const auto nodes = run_program(stripped.program("list_graph_nodes"), "example/example_model.pb", work.path());
    EXPECT_NE(nodes.output.find("| pointwise "), std::string::npos) << nodes.output;
}

// The build for deployment, without the tests: it configures, with the programs and their
// install rules and no test program.
TEST(DeployBuild, ConfiguresWithoutTheTests) {
    const TempDir build;
    const auto configured = run_shell(fmt::format("timeout 300 '{}' -S '{}' -B '{}' -G Ninja -DBUILD_TESTING=OFF 2>&1",
                                                  VELKOR_CMAKE_COMMAND, VELKOR_SOURCE_DIR, build.path().string()));
    ASSERT_EQ(configured.exit_code, 0) << configured.output;
    const std::string rules = read_file_bytes((build / "build.ninja").string());
    for (const char* program : {"bin/velkor", "bin/list_graph_nodes"})
        EXPECT_NE(rules.find(std::string("build ") + program), std::string::npos) << program;
    EXPECT_EQ(rules.find("test_e2e"), std::string::npos);
    EXPECT_FALSE(fs::exists(build / "CTestTestfile.cmake") &&
                 read_file_bytes((build / "CTestTestfile.cmake").string()).find("subdirs(\"tests\")") != std::string::npos);
    EXPECT_NE(read_file_bytes((build / "cmake_install.cmake").string()).find("list_graph_nodes"), std::string::npos);
}

// A module removed from the prefix is not taken from the build tree: the compile that needs it
// stops, saying which file, every place it looked, and the setting that needed it.
TEST_F(Installed, AMissingModuleIsNamedWithWhereItWasLookedForAndWhatNeedsIt) {
    examples::write_example_model(work.path());
    work.write("key.pem", "not looked at: the module is missing\n");
    const struct {
        const char* module;
        const char* setting;
        const char* settings;
    } cases[] = {
        {"libvelkor_unseal.so", "MODEL_ENCRYPTED",
         "--set GENERATION=v150 --set MODEL_ENCRYPTED=true --set MODEL_DECRYPT_KEY=key.pem"},
        {"libvelkor_draw.so", "SAVE_HIST", "--set SAVE_HIST=true --set SAVE_HIST_DIR=."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.module);
        const fs::path removed = work / c.module;
        fs::rename(module(c.module), removed);
        const auto result = run_program(
            program("velkor"),
            fmt::format("run -c '{}/examples/example.yaml' --set CONFIG_DIR={} --set OUTPUT_FILE=out.c {}",
                        VELKOR_SOURCE_DIR, work.path().string(), c.settings),
            work.path());
        fs::rename(removed, module(c.module));
        EXPECT_EQ(result.exit_code, 1) << result.output;
        const auto errors = lines_starting(result.output, "[ERROR] ");
        ASSERT_EQ(errors.size(), 1u) << result.output;
        for (const std::string& part : {std::string(c.module), std::string(c.setting),
                                        module(c.module).string() + " (absent)", program(c.module).string() + " (absent)"})
            EXPECT_NE(errors[0].find(part), std::string::npos) << part << "\n" << errors[0];
        EXPECT_NE(result.output.find("Error! Now Exit..."), std::string::npos) << result.output;
        EXPECT_FALSE(fs::exists(work / "out.c"));
    }
}

}  // namespace
}  // namespace velkor::testing
