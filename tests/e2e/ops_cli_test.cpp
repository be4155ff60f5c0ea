#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/cli.h"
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

// The report is an output like any other: a FIFO (or a device) of its name is left as it is.
TEST(Cli, OpsReportIsNeverWrittenIntoASpecialFile) {
    for (const char* args : {"ops --yaml", "ops --generation v100 --yaml"}) {
        SCOPED_TRACE(args);
        TempDir dir;
        const std::string name = std::string(args).find("v100") != std::string::npos ? "zol_op_info.yaml" : "orta_op_info.yaml";
        ASSERT_EQ(mkfifo((dir / name).c_str(), 0600), 0);
        const auto report = run_velkor(args, dir.path());
        EXPECT_EQ(report.exit_code, 1) << report.output;
        EXPECT_EQ(report.output.rfind("[ERROR] ", 0), 0u) << report.output;
        EXPECT_NE(report.output.find(name + ": it is a FIFO, not a regular file"), std::string::npos) << report.output;
        EXPECT_EQ(std::filesystem::symlink_status(dir / name).type(), std::filesystem::file_type::fifo);
    }
}

}  // namespace
}  // namespace velkor::testing
