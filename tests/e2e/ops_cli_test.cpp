#include <functional>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/cli.h"
#include "support/process.h"
#include "velkor/common/fileio.h"
#include "velkor/v100/ops.h"
#include "velkor/v150/layerset.h"

namespace velkor::testing {
namespace {

using v150::layerset::OpsFactory;

TEST(Cli, OpsPrintsTheOperatorNotesAndWritesTheReport) {
    TempDir dir;
    const auto table = run_velkor("ops", dir.path());
    EXPECT_EQ(table.exit_code, 0);
    EXPECT_EQ(table.output, OpsFactory::get_ops_note().render() + "\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "orta_op_info.yaml"));

    const auto report = run_velkor("ops --yaml", dir.path());
    EXPECT_EQ(report.exit_code, 0) << report.output;
    EXPECT_EQ(read_file_bytes((dir / "orta_op_info.yaml").string()), OpsFactory::layerset_yaml());
}

// The v100 operator set: its own table and report; v180 and v150 share the default one.
TEST(Cli, OpsOfEachGeneration) {
    using V100Factory = v100::ops::OpsFactory;
    TempDir dir;
    const auto v100 = run_velkor("ops --generation v100", dir.path());
    EXPECT_EQ(v100.exit_code, 0);
    EXPECT_EQ(v100.output, V100Factory::get_ops_note().render() + "\n");
    EXPECT_EQ(run_velkor("ops --generation v180", dir.path()).output, OpsFactory::get_ops_note().render() + "\n");

    const auto report = run_velkor("ops --generation v100 --yaml", dir.path());
    EXPECT_EQ(report.exit_code, 0) << report.output;
    EXPECT_EQ(report.output, "zol_op_info.yaml written\n");
    EXPECT_EQ(read_file_bytes((dir / "zol_op_info.yaml").string()), V100Factory::layerset_yaml());
    EXPECT_FALSE(std::filesystem::exists(dir / "orta_op_info.yaml"));

    const auto bogus = run_velkor("ops --generation v120", dir.path());
    EXPECT_NE(bogus.exit_code, 0);
    EXPECT_NE(bogus.output.find("v120 not in {v180,v150,v100}"), std::string::npos) << bogus.output;
}

// The report is an output like any other: a directory, a FIFO (never opened, so never waited
// on) or a loop of links of its name is left as it is, and the command fails as a road does.
TEST(Cli, OpsReportFailsAsEveryOtherFailure) {
    namespace fs = std::filesystem;
    const struct {
        const char* kind;
        std::function<void(const fs::path&)> make;
        std::string why;
    } obstacles[] = {
        {"directory", [](const fs::path& p) { fs::create_directory(p); }, ": it is a directory, not a regular file"},
        {"FIFO", [](const fs::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, ": it is a FIFO, not a regular file"},
        {"link loop", [](const fs::path& p) { fs::create_symlink(p.filename(), p); }, ": too many levels of symbolic links"},
    };
    for (const char* args : {"ops --yaml", "ops --generation v100 --yaml"}) {
        const std::string name = std::string(args).find("v100") != std::string::npos ? "zol_op_info.yaml" : "orta_op_info.yaml";
        for (const auto& obstacle : obstacles) {
            SCOPED_TRACE(std::string(args) + ", " + obstacle.kind);
            TempDir dir;
            obstacle.make(dir / name);
            const auto type = fs::symlink_status(dir / name).type();
            const auto report = run_velkor(args, dir.path());
            EXPECT_EQ(report.exit_code, 1) << report.output;
            EXPECT_EQ(report.output, "[ERROR] cannot write the operator list " + name + obstacle.why + "\nError! Now Exit...\n");
            EXPECT_EQ(fs::symlink_status(dir / name).type(), type);
        }
    }
}

// A directory the report cannot be created in: refused by the file system, not by a check of
// ours. Root may write anywhere, so only another user sees it.
// Root writes into any folder: the run takes another user's rights for the refusal to show.
TEST(Cli, OpsReportInADirectoryThatRefusesIt) {
    constexpr uid_t kUser = 65534;
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    std::filesystem::create_directory(dir / "ro");
    ASSERT_EQ(chmod((dir / "ro").c_str(), 0555), 0);
    const std::string command = "cd '" + (dir / "ro").string() + "' && '" VELKOR_CLI "' ops --yaml 2>&1";
    const CliResult report = geteuid() == 0 ? run_shell_prepared([] { return become_user(kUser); }, command) : run_shell(command);
    chmod((dir / "ro").c_str(), 0755);
    if (report.exit_code == 125) GTEST_SKIP() << "no other user to run as";
    EXPECT_EQ(report.exit_code, 1) << report.output;
    EXPECT_EQ(report.output,
              "[ERROR] cannot write the operator list orta_op_info.yaml: its folder . takes no new files: Permission denied\n"
              "Error! Now Exit...\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "ro/orta_op_info.yaml"));
}

}  // namespace
}  // namespace velkor::testing
