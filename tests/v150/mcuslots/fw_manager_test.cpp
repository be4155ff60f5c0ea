#include <gtest/gtest.h>

#include "velkor/common/error.h"
#include "velkor/v150/mcuslots.h"

namespace velkor::v150::mcuslots {
namespace {

TEST(FWManager, CollectsRecordsAndTypes) {
    FWManager fw;
    EXPECT_TRUE(fw.get_fw_content().empty());
    EXPECT_TRUE(fw.get_used_fw_types().empty());

    std::vector<uint8_t> a(8, 0xA), b(8, 0xB), c(12, 0xC);
    EXPECT_EQ(fw.register_fw("MAXIMUM_SCALAR", a), 16);
    EXPECT_EQ(fw.register_fw("MAXIMUM_SCALAR", b), 16);
    EXPECT_EQ(fw.register_fw("MINIMUM_ELEMENTWISE", c), 19);
    std::vector<uint8_t> all = a;
    all.insert(all.end(), b.begin(), b.end());
    all.insert(all.end(), c.begin(), c.end());
    EXPECT_EQ(fw.get_fw_content(), all);
    EXPECT_EQ(fw.get_used_fw_types(), (std::set<std::string>{"MAXIMUM_SCALAR", "MINIMUM_ELEMENTWISE"}));

    EXPECT_EQ(fw.register_fw("MINIMUM_SCALAR", {}), 17);
    EXPECT_EQ(fw.get_fw_content().size(), 28u);
    EXPECT_EQ(fw.register_fw("MAXIMUM_ELEMENTWISE", {1}), 18);
}

TEST(FWManager, UnknownTypeIsABugAndChangesNothing) {
    FWManager fw;
    fw.register_fw("MAXIMUM_SCALAR", {1, 2});
    for (const char* type : {"", "maximum_scalar", "ADD"}) {
        try {
            fw.register_fw(type, {9, 9});
            ADD_FAILURE() << type;
        } catch (const Bug& e) {
            EXPECT_EQ(std::string(e.what()), std::string("[BUG] Fw_type ") + type + " not in FW_DICT");
        }
    }
    EXPECT_EQ(fw.get_fw_content(), (std::vector<uint8_t>{1, 2}));
    EXPECT_EQ(fw.get_used_fw_types().size(), 1u);
}

}  // namespace
}  // namespace velkor::v150::mcuslots
