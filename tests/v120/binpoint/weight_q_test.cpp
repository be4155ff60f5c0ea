#include <cmath>

#include <gtest/gtest.h>

#include "velkor/common/config.h"
#include "velkor/common/error.h"
#include "velkor/v120/binpoint.h"

namespace velkor::v120::binpoint {
namespace {

const std::string kRule96(96, '-');
const std::string kRule97(97, '-');

std::string warning(const std::string& name, const std::string& from, const std::string& to) {
    return kRule96 +
           "\nWarning: When quantifying with 8 bits, it is recommended that weight values be between -1 and 1.\n"
           "But the weight values for " + name + " are from " + from + " to " + to + ".\n" + kRule97 + "\n";
}

TEST(BinpointWeightQ, RecordsAndWarnings) {
    ConfigScope scope{Config()};
    const struct Case {
        std::vector<double> values;
        int bits;
        int64_t Q;
        double max;
        std::string printed;
    } cases[] = {
        {{-0.75, 0.5, 1.0}, 8, 7, 1.0, ""},
        {{-1.5, 0.25}, 8, 6, 1.5, warning("w", "-1.500000", "0.250000")},
        {{2, -3}, 8, 5, 3.0, warning("w", "-3.000000", "2.000000")},
        {{-100, 50}, 16, 8, 100.0, ""},
        {{0, 0}, 8, 7, 0.0, ""},
        {{0, 0}, 16, 15, 0.0, ""},
    };
    for (const Case& c : cases) {
        ::testing::internal::CaptureStdout();
        const QList records = get_weight_Q({{"w", c.bits, c.values, 42}});
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.printed);
        EXPECT_EQ(records, (QList{{"w", c.Q, c.max, c.bits, 42}}));
    }

    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(get_weight_Q({}).empty());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST(BinpointWeightQ, VerboseLineComesBeforeTheWarning) {
    Config cfg;
    cfg.set("VERBOSE", "true");
    ConfigScope scope{cfg};
    const std::vector<double> small{0.5}, large{2.0};
    ::testing::internal::CaptureStdout();
    const QList records = get_weight_Q({{"a", 16, small, 1}, {"b", 8, large, 2}});
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "a: 16\nb: 8\n" + warning("b", "2.000000", "2.000000"));
    EXPECT_EQ(records.size(), 2u);
}

TEST(BinpointWeightQ, Failures) {
    ConfigScope scope{Config()};
    const std::vector<double> values{0.5}, none, nan{0.5, std::nan("")};
    try {
        get_weight_Q({{"ok", 16, values, 1}, {"odd", 12, values, 2}});
        ADD_FAILURE();
    } catch (const Bug& e) {
        EXPECT_STREQ(e.what(), "[BUG] bits 12 error");
    }
    try {
        get_weight_Q({{"empty", 8, none, 1}});
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "[ERROR] weight op empty holds no value");
    }
    try {
        get_weight_Q({{"bad", 8, nan, 1}});
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "[ERROR] weight op bad holds nan: no fraction bits fit it");
    }
}

}  // namespace
}  // namespace velkor::v120::binpoint
