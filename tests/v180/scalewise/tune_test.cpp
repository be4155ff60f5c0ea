#include <gtest/gtest.h>

#include "support/typed_ops.h"
#include "velkor/common/error.h"
#include "velkor/v180/scalewise.h"

namespace velkor::v180::scalewise {
namespace {

// A small op graph and one record per op, in op order.
class TuneScale : public ::testing::Test {
protected:
    OpsBase* op(const std::string& type, const std::string& name, std::vector<OpsBase*> inputs = {}, double scale = 0.01,
                Format format = Format::Int8) {
        OpsBase* made = make(type, name, std::move(inputs));
        ops.push_back(made);
        records.push_back({name, made->uid(), scale, scale * 127, format});
        return made;
    }
    double scale(const OpsBase* o) {
        for (const auto& r : records)
            if (r.id == o->uid()) return r.scale;
        return -1;
    }
    void tune(const std::vector<StatePair>& state_ops = {}) { EXPECT_EQ(&tune_scale(records, ops, state_ops), &records); }

    testing::OpMaker make;
    std::vector<OpsBase*> ops;
    ScaleList records;
};

TEST_F(TuneScale, ConcatInputsShareTheLargestScaleButNotTheAxis) {
    OpsBase* a = op("Conv2D", "a", {}, 0.01);
    OpsBase* b = op("Conv2D", "b", {}, 0.03);
    OpsBase* axis = op("Const", "axis", {}, 0.5);
    OpsBase* concat = op("ConcatV2", "c", {a, b, axis}, 0.02);
    OpsBase* single = op("ConcatV2", "single", {axis}, 0.001);  // its own group: changes nothing
    // The old Concat takes its axis first: every value after it is joined, the last included.
    OpsBase* d = op("Conv2D", "d", {}, 0.002);
    OpsBase* e = op("Conv2D", "e", {}, 0.004);
    OpsBase* axis_first = op("Concat", "c_first", {axis, d, e}, 0.003);
    tune();
    EXPECT_EQ(scale(a), 0.03);
    EXPECT_EQ(scale(b), 0.03);
    EXPECT_EQ(scale(concat), 0.03);
    EXPECT_EQ(scale(axis), 0.5);
    EXPECT_EQ(scale(single), 0.001);
    for (const OpsBase* o : {d, e, axis_first}) EXPECT_EQ(scale(o), 0.004) << o->name();
}

// A Split's axis comes first: its data join its group, and every port shares its scale.
TEST_F(TuneScale, SplitTiesItsDataAndItsPorts) {
    OpsBase* axis = op("Const", "axis", {}, 0.5);
    OpsBase* data = op("Conv2D", "data", {}, 0.01);
    OpsBase* split = op("Split", "s", {axis, data}, 0.02);
    OpsBase* port0 = op("SubSplit", "s", {split}, 0.03);
    OpsBase* port1 = op("SubSplit", "s:1", {split}, 0.04);
    tune();
    EXPECT_EQ(scale(axis), 0.5);
    for (const OpsBase* o : {data, split, port0, port1}) EXPECT_EQ(scale(o), 0.04) << o->name();
}

// A scale spreads along a chain of linked ops; other types are not linked.
TEST_F(TuneScale, ChainsOfPassThroughOpsAndWhatStaysApart) {
    OpsBase* w = op("Const", "w", {}, 0.2, Format::Int16);
    OpsBase* reshape = op("Reshape", "r", {w}, 0.02);
    OpsBase* conv = op("Conv2D", "conv", {reshape}, 0.05);
    OpsBase* relu = op("Relu", "relu", {conv}, 0.01);
    OpsBase* copy = op("copy", "out", {relu}, 0.01);
    OpsBase* relu6 = op("Relu6", "relu6", {conv}, 0.0001);
    const struct { const char* type; double before; } passes[] = {{"StridedSlice", 0.3}, {"Slice", 0.3},
                                                                  {"Pad", 0.3},          {"Transpose", 0.3}, {"Identity", 0.3},
                                                                  {"Squeeze", 0.3},      {"ExpandDims", 0.3}, {"Enter", 0.3},
                                                                  {"Exit", 0.3},         {"NextIteration", 0.3}, {"Copy", 0.3}};
    std::vector<OpsBase*> linked;
    for (const auto& p : passes) linked.push_back(op(p.type, p.type, {relu6}, p.before));
    tune();
    EXPECT_EQ(scale(w), 0.2);  // a weight joins through the Reshape that reads it
    EXPECT_EQ(scale(reshape), 0.2);
    EXPECT_EQ(scale(conv), 0.05);  // a convolution's input is not tied to it
    EXPECT_EQ(scale(relu), 0.05);
    EXPECT_EQ(scale(copy), 0.05);
    EXPECT_EQ(records[0].format, Format::Int16);  // format and max are kept
    EXPECT_EQ(records[1].max, 0.02 * 127);
    EXPECT_EQ(scale(relu6), 0.3);
    for (const OpsBase* o : linked) EXPECT_EQ(scale(o), 0.3) << o->type();
}

TEST_F(TuneScale, StatePairsAndFirstRecordOfAnId) {
    OpsBase* in = op("Placeholder", "state", {}, 0.5);
    OpsBase* out = op("Add", "state_out", {}, 0.25);
    records.push_back({"state_out", out->uid(), 0.125, 1, Format::Int8});  // a later record of the same id
    tune({{in, out}});
    EXPECT_EQ(records[0].scale, 0.5);
    EXPECT_EQ(records[1].scale, 0.5);
    EXPECT_EQ(records[2].scale, 0.125);
}

TEST_F(TuneScale, ALinkedOpWithoutARecordIsNamed) {
    OpsBase* lost = make("Conv2D", "lost");
    ops.push_back(lost);
    op("Transpose", "t", {lost});
    try {
        tune();
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()).find("[ERROR] lost (uid"), 0u) << e.what();
    }
}

TEST(MergeSublists, GroupsLinkedThroughSharedItems) {
    using Groups = std::vector<std::vector<int64_t>>;
    EXPECT_EQ(merge_sublists({}), Groups{});
    EXPECT_EQ(merge_sublists({{5, 5, 7}}), (Groups{{5, 7}}));
    EXPECT_EQ(merge_sublists({{1, 2}, {3}, {2, 4}}), (Groups{{1, 2, 4}, {3}}));
    EXPECT_EQ(merge_sublists({{1, 2}, {3, 4}, {2, 3}}), (Groups{{1, 2, 3, 4}}));
    const Groups groups = {{1, 2}, {3, 4}};
    EXPECT_EQ(get_op_association(3, groups), (std::vector<int64_t>{3, 4}));
    EXPECT_EQ(get_op_association(9, groups), (std::vector<int64_t>{9}));
}

}  // namespace
}  // namespace velkor::v180::scalewise
