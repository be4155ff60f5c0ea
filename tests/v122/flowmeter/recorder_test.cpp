// The recorder: one record per command, totals per region.
#include <gtest/gtest.h>

#include "v180/bitloom/expect_error.h"
#include "velkor/common/error.h"
#include "velkor/common/types.h"
#include "velkor/v122/flowmeter.h"

namespace velkor::v122::flowmeter {
namespace {

using v180::bitloom::expect_error;

CmdAttrs copy(int64_t elements, int64_t in, int64_t out) {
    return {{"shape", Shape{elements}}, {"data_addr", in}, {"out_addr", out}};
}

CmdAttrs named(CmdAttrs attrs, const char* name) {
    attrs.set("name", std::string(name));
    return attrs;
}

BwInfo totals(RegionBytes read, RegionBytes write) { return {std::move(read), std::move(write)}; }

TEST(FlowmeterBW, NewRecorderTotalsEveryRegionAtZero) {
    const BW bw;
    const RegionBytes zero{{"DATA", 0},  {"DATA_IN", 0}, {"DATA_OUT", 0},
                           {"CACHE", 0}, {"WEIGHT", 0},  {"WEIGHT_CACHE", 0}};
    EXPECT_EQ(bw.statics(), totals(zero, zero));
    EXPECT_EQ(bw.bw_funcs().size(), 15u);
}

TEST(FlowmeterBW, TotalsSumEveryRecordReadAndWriteApart) {
    BW bw;
    // 10 elements from DATA to DATA_OUT with 4 bytes of table from WEIGHT, then 3 within DATA.
    bw.record("activate", {{"shape", Shape{5}}, {"data_addr", int64_t{0x10000000}}, {"out_addr", int64_t{0x40000000}},
                           {"act_table_addr", int64_t{0x60000000}}});
    bw.record("copy", copy(3, 0x10000010, 0x10000100));
    bw.record("wait_copy", {});
    EXPECT_EQ(bw.statics(),
              totals({{"DATA", 16}, {"DATA_IN", 0}, {"DATA_OUT", 0}, {"CACHE", 0}, {"WEIGHT", 256}, {"WEIGHT_CACHE", 0}},
                     {{"DATA", 6}, {"DATA_IN", 0}, {"DATA_OUT", 10}, {"CACHE", 0}, {"WEIGHT", 0}, {"WEIGHT_CACHE", 0}}));
    EXPECT_EQ(bw.index(), 3);
    EXPECT_EQ(bw.records()[2].op_info, "wait_copy");
}

TEST(FlowmeterBW, EveryCommandKeepsItsOwnRecord) {
    BW bw;
    bw.record("relu", named(copy(4, 0x10000000, 0x10000100), "a"));
    bw.record("relu", copy(4, 0x10000000, 0x10000100));
    // Two commands of one op, both counted.
    bw.record("copy", named(copy(8, 0x30000000, 0x10000000), "b"));
    bw.record("copy", named(copy(2, 0x30000010, 0x10000010), "b"));
    std::vector<BW::RecordKey> keys;
    for (const auto& r : bw.records()) keys.push_back(r.key);
    EXPECT_EQ(keys, (std::vector<BW::RecordKey>{std::string("a"), int64_t{1}, std::string("b"), std::string("b")}));
    EXPECT_EQ(bw.index(), 4);
    EXPECT_EQ(get_bw(bw.statics().read, "DATA_IN"), 20);
}

TEST(FlowmeterBW, KindsSharingAnEstimatorFileEqualRecords) {
    const CmdAttrs act{{"shape", Shape{2, 3}}, {"data_addr", int64_t{0x10000000}}, {"out_addr", int64_t{0x10000000}},
                       {"act_table_addr", int64_t{0x60000000}}};
    const CmdAttrs mm{{"data_addr", int64_t{0x10000000}}, {"weight_addr", int64_t{0x60000000}},
                      {"out_addr", int64_t{0x10000000}}, {"data_shape", Shape{2, 8}}, {"weight_shape", Shape{8, 4}},
                      {"out_shape", Shape{2, 4}}};
    BW bw;
    for (const char* kind : {"selu", "activate"}) bw.record(kind, act);
    for (const char* kind : {"matmul", "trans_matmul"}) bw.record(kind, mm);
    EXPECT_EQ(bw.records()[0].bw_info, bw.records()[1].bw_info);
    EXPECT_EQ(bw.records()[0].op_info, "activate: [2, 3]");
    EXPECT_EQ(bw.records()[1].op_info, "activate: [2, 3]");
    EXPECT_EQ(bw.records()[2].bw_info, bw.records()[3].bw_info);
    EXPECT_EQ(bw.records()[3].op_info, "matmul: [2, 8], [8, 4], [2, 4]");
}

TEST(FlowmeterBW, AFailedRecordFilesNothing) {
    BW bw;
    expect_error<Bug>([&] { bw.record("MatMul", {}); }, "[BUG] BW cmd name MatMul error");
    EXPECT_THROW(bw.record("copy", {{"shape", Shape{4}}, {"data_addr", int64_t{0x10000000}}}), Bug);
    EXPECT_THROW(bw.record("copy", copy(4, 0x10000000, -1)), Bug);
    EXPECT_EQ(bw.index(), 0);
    EXPECT_TRUE(bw.records().empty());
}

}  // namespace
}  // namespace velkor::v122::flowmeter
