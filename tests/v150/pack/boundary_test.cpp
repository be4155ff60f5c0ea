#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "velkor/common/config.h"
#include "velkor/common/error.h"
#include "velkor/v150/pack.h"

namespace velkor::v150::pack {
namespace {

// Each input and output by position, as the boundary lists mark it: a name marks every position
// it names, a position its own, and a list of either that names nothing is refused.
TEST(BoundaryLists, MarkEveryPositionTheyName) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> settings;
        std::vector<std::string> names;
        std::vector<bool> fp32_in, fp16_out;
    };
    const Case cases[] = {
        {{}, {"a", "b"}, {false, false}, {false, false}},
        {{{"FP32_IN_OPS", "[b, c]"}, {"FP16_OUT_OPS", "[b]"}}, {"a", "b"}, {false, true}, {false, true}},
        // A name given twice marks both of its places; a position and a name of one output mark it once.
        {{{"FP32_IN_OPS", "[a]"}, {"FP16_OUT_OPS", "[a]"}}, {"a", "b", "a"}, {true, false, true}, {true, false, true}},
        {{{"FP16_OUT_OPS", "[1, b]"}}, {"a", "b"}, {false, false}, {false, true}},
        // Outputs are named by USER_OUTPUT_NAMES where it is set.
        {{{"FP16_OUT_OPS", "[y]"}, {"USER_OUTPUT_NAMES", "[x, y]"}}, {"a", "b"}, {false, false}, {false, true}},
    };
    for (const Case& c : cases) {
        Config cfg;
        for (const auto& [key, value] : c.settings) cfg.set(key, value);
        const ConfigScope scope(cfg);
        EXPECT_EQ(fp32_inputs(c.names), c.fp32_in) << c.names.size();
        EXPECT_EQ(fp16_outputs(c.names), c.fp16_out) << c.names.size();
    }

    Config cfg;
    cfg.set("FP16_OUT_OPS", "[a, c]");
    const ConfigScope scope(cfg);
    try {
        fp16_outputs({"a", "b"});
        FAIL() << "an entry of no output";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "[ERROR] FP16_OUT_OPS entry \"c\" names no output");
    }
}

}  // namespace
}  // namespace velkor::v150::pack
