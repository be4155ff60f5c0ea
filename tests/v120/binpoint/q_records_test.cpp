#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/cli.h"
#include "velkor/common/error.h"
#include "velkor/common/fileio.h"
#include "velkor/v120/binpoint.h"

namespace velkor::v120::binpoint {
namespace {

TEST(BinpointQ, FractionBitsOfABound) {
    const struct { double abs_max; int bits; int64_t Q; } cases[] = {
        {0, 8, 7},      {0, 16, 15},     {1, 8, 7},       {1, 16, 15},      {0.5, 8, 8},
        {0.75, 8, 7},   {1.5, 8, 6},     {2, 8, 6},       {3, 8, 5},        {128, 8, 0},
        {129, 8, -1},   {0.001, 8, 16},  {0.001, 16, 24}, {32768, 16, 0},   {65536, 16, -1},
        {3.0, 16, 13},  {0.5, 16, 16},   {100.0, 16, 8},  {40000.0, 16, -1},
    };
    for (const auto& c : cases) EXPECT_EQ(get_bits_Q(c.abs_max, c.bits), c.Q) << c.abs_max << " at " << c.bits;

    // The width is checked before the zero maximum.
    try {
        get_bits_Q(0, 12);
        ADD_FAILURE();
    } catch (const Bug& e) {
        EXPECT_STREQ(e.what(), "[BUG] bits 12 error");
    }
    for (double bad : {std::nan(""), -1.0, std::numeric_limits<double>::infinity(), 1e-320})
        EXPECT_THROW(get_bits_Q(bad, 16), ValueError) << bad;
}

TEST(BinpointQ, LookupsAndUpdate) {
    QList list = {{"a", 9, 1.0, 16, 4}, {"b", 7, 2.0, 16, 5}, {"a", 3, 3.0, 8, 5}};
    EXPECT_EQ(&get_info_by_name("a", list), &list[0]);
    EXPECT_EQ(&get_info_by_id(5, list), &list[1]);  // the earlier of two
    EXPECT_THROW(get_info_by_name("c", list), Error);
    EXPECT_THROW(get_info_by_id(6, list), Error);
    QList empty;
    EXPECT_THROW(get_info_by_id(4, empty), Error);

    const struct { int64_t Q, q_min; bool changed; } updates[] = {{9, 7, true}, {7, 7, false}, {10, 12, true}};
    for (const auto& u : updates) {
        QRecord record{"x", u.Q, 1.0, 16, 1};
        EXPECT_EQ(update_q(record, u.q_min), u.changed);
        EXPECT_EQ(record.Q, u.q_min);
    }
}

TEST(BinpointQ, QFileKeepsTheKeyOrder) {
    testing::TempDir dir;
    const std::string path = (dir / "q.json").string();
    write_q_file(path, {{"conv", -2, 5.5, 16, 3}});
    const std::string text = read_file_bytes(path);
    const auto doc = nlohmann::ordered_json::parse(text);
    ASSERT_EQ(doc.size(), 1u);
    std::vector<std::string> keys;
    for (const auto& item : doc[0].items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "Q", "max", "bits", "id"}));
    EXPECT_EQ(doc[0]["Q"], -2);
    EXPECT_EQ(doc[0]["max"], 5.5);
}

}  // namespace
}  // namespace velkor::v120::binpoint
