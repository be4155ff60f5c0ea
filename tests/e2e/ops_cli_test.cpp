#include <gtest/gtest.h>

#include "support/cli.h"
#include "velkor/common/fileio.h"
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

}  // namespace
}  // namespace velkor::testing
