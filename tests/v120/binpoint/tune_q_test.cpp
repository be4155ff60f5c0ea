#include <map>
#include <memory>

#include <gtest/gtest.h>

#include "support/typed_ops.h"
#include "velkor/common/error.h"
#include "velkor/v120/binpoint.h"

namespace velkor::v120::binpoint {
namespace {

// A small op graph and one Q record per op, in op order.
class TuneQ : public ::testing::Test {
protected:
    OpsBase* op(const std::string& type, const std::string& name, std::vector<OpsBase*> inputs = {}, int64_t Q = 15) {
        OpsBase* made = make_(type, name, std::move(inputs));
        ops.push_back(made);
        records.push_back({name, Q, 1.0, 16, made->uid()});
        return made;
    }
    int64_t Q(const OpsBase* o) { return get_info_by_id(o->uid(), records).Q; }
    void tune(const std::vector<StatePair>& state_ops = {}) { EXPECT_EQ(&tune_Q(records, ops, state_ops), &records); }

    std::vector<OpsBase*> ops;
    QList records;

private:
    velkor::testing::OpMaker make_;
};

TEST_F(TuneQ, NothingToTieLeavesTheRecords) {
    tune();
    EXPECT_TRUE(records.empty());
    OpsBase* a = op("Conv2D", "a", {}, 9);
    op("Mul", "m", {a}, 12);
    const QList before = records;
    tune();
    EXPECT_EQ(records, before);
}

TEST_F(TuneQ, AddOperandsShareTheirSmallestQ) {
    OpsBase* a = op("Conv2D", "a", {}, 10);
    OpsBase* b = op("Const", "b", {}, 7);
    OpsBase* add = op("Add", "add", {a, b}, 12);
    tune();
    EXPECT_EQ(Q(a), 7);
    EXPECT_EQ(Q(b), 7);
    EXPECT_EQ(Q(add), 12);
}

TEST_F(TuneQ, ChainsAndConcatenations) {
    OpsBase* conv = op("Conv2D", "conv", {}, 11);
    OpsBase* reshape = op("Reshape", "reshape", {conv}, 13);
    OpsBase* relu = op("Relu", "relu", {reshape}, 9);
    OpsBase* a = op("Conv2D", "a", {}, 8);
    OpsBase* b = op("Conv2D", "b", {}, 12);
    OpsBase* axis = op("Const", "axis", {}, 3);
    OpsBase* concat = op("ConcatV2", "concat", {a, b, axis}, 10);
    OpsBase* single = op("ConcatV2", "single", {axis}, 14);
    // The old Concat takes its axis first: every value after it is joined, the last included.
    OpsBase* c = op("Conv2D", "c", {}, 13);
    OpsBase* d = op("Conv2D", "d", {}, 12);
    OpsBase* axis_first = op("Concat", "axis_first", {axis, c, d}, 14);
    tune();
    for (const OpsBase* o : {conv, reshape, relu}) EXPECT_EQ(Q(o), 9) << o->name();
    for (const OpsBase* o : {a, b, concat}) EXPECT_EQ(Q(o), 8) << o->name();
    for (const OpsBase* o : {c, d, axis_first}) EXPECT_EQ(Q(o), 12) << o->name();
    EXPECT_EQ(Q(axis), 3);
    EXPECT_EQ(Q(single), 14);
}

TEST_F(TuneQ, SplitPartsFollowTheValueInput) {
    OpsBase* axis = op("Const", "axis", {}, 2);
    OpsBase* value = op("Conv2D", "value", {}, 9);
    OpsBase* split = op("Split", "split", {axis, value}, 11);
    OpsBase* part0 = op("SubSplit", "split", {split}, 11);
    OpsBase* part1 = op("SubSplit", "split:1", {split}, 11);
    tune();
    for (const OpsBase* o : {value, split, part0, part1}) EXPECT_EQ(Q(o), 9) << o->name();
    EXPECT_EQ(Q(axis), 2);
}

TEST_F(TuneQ, StatePairsAndSeluOperands) {
    OpsBase* in = op("Placeholder", "state_in", {}, 12);
    OpsBase* out = op("Conv2D", "state_out", {}, 10);
    OpsBase* x = op("Conv2D", "x", {}, 14);
    OpsBase* y = op("Conv2D", "y", {}, 13);
    OpsBase* selu = op("SeluNeg", "selu", {x, y}, 4);
    tune({{in, out}});
    EXPECT_EQ(Q(in), 10);
    EXPECT_EQ(Q(out), 10);
    EXPECT_EQ(Q(x), 13);
    EXPECT_EQ(Q(y), 13);
    EXPECT_EQ(Q(selu), 4);
}

TEST_F(TuneQ, ActivationFloorsRaiseTheInputGroup) {
    const struct { std::vector<std::string> activations; int64_t input_Q, expected; } cases[] = {
        {{"Sigmoid"}, 14, 14}, {{"Sigmoid"}, 12, 12}, {{"Sigmoid"}, 9, 12},
        {{"Tanh"}, 9, 13}, {{"Sigmoid", "Tanh"}, 9, 13}, {{"Tanh", "Sigmoid"}, 9, 13},
    };
    for (const auto& c : cases) {
        ops.clear();
        records.clear();
        OpsBase* conv = op("Conv2D", "conv", {}, c.input_Q + 2);
        OpsBase* reshape = op("Reshape", "reshape", {conv}, c.input_Q);
        std::vector<OpsBase*> activations;
        for (const auto& type : c.activations) activations.push_back(op(type, type, {reshape}, 5));
        tune();
        EXPECT_EQ(Q(conv), c.expected) << c.input_Q;
        EXPECT_EQ(Q(reshape), c.expected) << c.input_Q;
        for (const OpsBase* act : activations) EXPECT_EQ(Q(act), 5);  // the activation's own record is untouched
    }

    // An input in no group: its record alone is raised.
    ops.clear();
    records.clear();
    OpsBase* conv = op("Conv2D", "conv", {}, 7);
    OpsBase* other = op("Conv2D", "other", {}, 3);
    op("Sigmoid", "sig", {conv}, 5);
    tune();
    EXPECT_EQ(Q(conv), 12);
    EXPECT_EQ(Q(other), 3);
}

TEST_F(TuneQ, OnlyTheFirstRecordOfAnIdTakesPart) {
    OpsBase* a = op("Conv2D", "a", {}, 10);
    OpsBase* r = op("Relu", "r", {a}, 8);
    records.push_back({"a", 4, 1.0, 16, a->uid()});
    tune();
    EXPECT_EQ(records[0].Q, 8);
    EXPECT_EQ(records[1].Q, 8);
    EXPECT_EQ(records[2].Q, 4);
    (void)r;
}

TEST_F(TuneQ, MissingInputsAndRecordsAreNamed) {
    op("Add", "lonely", {}, 9);
    try {
        tune();
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "[ERROR] Add op lonely has no input 0");
    }
    ops.clear();
    records.clear();
    OpsBase* a = op("Conv2D", "a", {}, 9);
    OpsBase* t = op("Transpose", "t", {a}, 9);
    records.erase(records.begin());
    try {
        tune();
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "[ERROR] a (uid " + std::to_string(a->uid()) + ") must share its Q with its neighbours but has no Q record");
    }
    EXPECT_EQ(Q(t), 9);  // nothing changed in the failing group
}

TEST(BinpointGroups, MergeAndAssociation) {
    using Groups = std::vector<std::vector<int64_t>>;
    EXPECT_EQ(merge_sublists({}), Groups{});
    EXPECT_EQ(merge_sublists({{5, 5, 7}}), (Groups{{5, 7}}));
    EXPECT_EQ(merge_sublists({{1, 2}, {3}, {2, 4}}), (Groups{{1, 2, 4}, {3}}));
    EXPECT_EQ(merge_sublists({{1, 2}, {3, 4}, {2, 3}}), (Groups{{1, 2, 3, 4}}));
    EXPECT_EQ(merge_sublists({{9}, {1, 2}, {}, {2, 9}}), (Groups{{1, 2, 9}, {}}));

    const Groups groups = {{1, 2}, {3, 4}};
    EXPECT_EQ(get_op_association(3, groups), (std::vector<int64_t>{3, 4}));
    EXPECT_EQ(get_op_association(9, groups), (std::vector<int64_t>{9}));
}

}  // namespace
}  // namespace velkor::v120::binpoint
