// The op-type id table: samples of each band, names without a row, the private-firmware list.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "velkor/v100/typeindex.h"

namespace velkor::v100::typeindex {
namespace {

TEST(OpsDict, IdsOfTypeNames) {
    const struct {
        std::string name;
        std::optional<int64_t> id;
    } cases[] = {
        {"Placeholder", 16}, {"Selu", 110}, {"Softmax_1", 5001}, {"DumpInput", 5023}, {"Conv2D_1x1_TO_NCHW", 5026},
        {"DilatedConv2D", 8009}, {"Transpose", 10016}, {"Conv2D_1x1_Transpose", 15016}, {"ValueCopy", 66},
        // The aliases of the op factory carry their classes' types; case and blanks count.
        {"AddV2", std::nullopt}, {"BatchMatMulV2", std::nullopt}, {"", std::nullopt}, {"conv2d", std::nullopt},
        {"Conv2D ", std::nullopt},
    };
    for (const auto& [name, id] : cases) EXPECT_EQ(OpsDict::get_op_type_id(name), id) << name;

    const auto& rows = OpsDict::OPS_MAP();
    EXPECT_EQ(rows.size(), 130u);
    for (int64_t unused : {43, 45})
        EXPECT_TRUE(std::none_of(rows.begin(), rows.end(), [&](const OpTypeRow& row) { return row.id == unused; }));
    EXPECT_EQ(rows.front().name, "Placeholder");
    EXPECT_EQ(rows.back().name, "Conv2D_1x1_Transpose");
}

TEST(OpsDict, PrivateFirmwareTypesInTableOrder) {
    std::vector<std::string> first = OpsDict::get_private_firmware_ops();
    EXPECT_EQ(first, (std::vector<std::string>{"Transpose", "Conv2D_1x1_Transpose"}));
    first.push_back("changed by the caller");
    EXPECT_EQ(OpsDict::get_private_firmware_ops().size(), 2u);
}

}  // namespace
}  // namespace velkor::v100::typeindex
