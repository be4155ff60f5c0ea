// Run-time conditionals compiled with `velkor run --generation v100`, their containers run by the
// v100 executor and compared with the control-flow reference on inputs that take each branch.
//
// The predicate is decided by the input itself (0 less than its sum), so each sample
// picks its branch. Inputs and constants are binary16 values; each case states its bound in
// binary16 roundings along the longest path, each off by at most 2^-11 of the largest value on
// it.
#include <algorithm>
#include <cmath>
#include <iostream>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "support/cli.h"
#include "support/container.h"
#include "support/flow_reference.h"
#include "support/v100_executor.h"
#include "support/v100_graphs.h"
#include "support/v100_image.h"
#include "velkor/tf/graph_builder.h"
#include "velkor/v100/nativebridge.h"

namespace velkor::testing {
namespace {

using namespace velkor::tf;

// One sample of x [1, 4], with the branch its sum takes.
struct Sample {
    const char* branch;
    std::vector<double> x;
    std::vector<std::string> dead = {};  // outputs of the other branch alone
};
// Sums of 5 and -5: the true and the false side of `0 < sum(x)`.
const std::vector<Sample> kBothBranches = {{"true", {1.5, -0.25, 2.0, 1.75}}, {"false", {-1.5, 0.25, -2.0, -1.75}}};

struct CondCase {
    const char* what;
    std::function<void(GraphBuilder&)> build;  // reads x and "pred", writes the outputs
    std::vector<std::string> outputs = {"out"};
    int roundings = 2;
    std::vector<Sample> samples = kBothBranches;
};

// pred = 0 < sum(x), a scalar decided at run time, as `tf.less(0.0, tf.reduce_sum(x))` writes it.
void input_predicate(GraphBuilder& b) {
    b.placeholder("x", DT_FLOAT, Shape{1, 4});
    b.constant("sum/axes", DT_INT32, {2}, {0, 1});
    b.op("Sum", "sum", {"x", "sum/axes"}).attr("T", DT_FLOAT).attr("Tidx", DT_INT32).attr("keep_dims", false);
    b.constant("zero", DT_FLOAT, {}, {0.0});
    b.op("Less", "pred", {"zero", "sum"}).attr("T", DT_FLOAT);
}

std::string float_op(GraphBuilder& b, const char* type, const std::string& name, const std::vector<std::string>& inputs) {
    return b.op(type, name, inputs).attr("T", DT_FLOAT);
}

// The head of tf.cond in TensorFlow 1.x: the predicate switched on itself, its ports named by
// switch_t and switch_f (which a branch's constants wait on), and pred_id, which every Switch of
// a value into a branch reads.
void cond_head(GraphBuilder& b) {
    b.op("Switch", "cond/Switch", {"pred", "pred"}).attr("T", DT_BOOL);
    b.op("Identity", "cond/switch_t", {"cond/Switch:1"}).attr("T", DT_BOOL);
    b.op("Identity", "cond/switch_f", {"cond/Switch"}).attr("T", DT_BOOL);
    b.op("Identity", "cond/pred_id", {"pred"}).attr("T", DT_BOOL);
}

// `value` into the branch `port` through a Switch of its own named `name`; returns the port's
// tensor.
std::string into_branch(GraphBuilder& b, const std::string& name, const std::string& value, int port) {
    b.op("Switch", name, {value, "cond/pred_id"}).attr("T", DT_FLOAT);
    return port ? name + ":1" : name;
}

// A constant made in the branch `port`: it waits on switch_t or switch_f.
std::string branch_constant(GraphBuilder& b, const std::string& name, double value, int port) {
    return b.constant(name, DT_FLOAT, {}, {value}).control_input(port ? "cond/switch_t" : "cond/switch_f");
}

// cond/mul = x * 2 on the true branch and cond/add = x + 3 on the false one, as tf.cond writes
// `lambda: x * 2.0` and `lambda: x + 3.0`.
std::string doubled(GraphBuilder& b) {
    return float_op(b, "Mul", "cond/mul", {into_branch(b, "cond/mul/Switch", "x", 1), branch_constant(b, "cond/mul/y", 2.0, 1)});
}
std::string plus_three(GraphBuilder& b) {
    return float_op(b, "Add", "cond/add", {into_branch(b, "cond/add/Switch", "x", 0), branch_constant(b, "cond/add/y", 3.0, 0)});
}

std::string merge(GraphBuilder& b, const std::string& name, const std::string& when_false, const std::string& when_true) {
    return b.op("Merge", name, {when_false, when_true}).attr("T", DT_FLOAT).attr("N", int64_t{2});
}

// The conditional's two Merges, the second one first in node order: joined = relu of cond/Merge_1
// (x + 3 or x * 2), then cond/scaled = x * 2 times joined (with `reads_join`) or times 0.5 on the
// true branch, and out = cond/Merge of x + 3 and cond/scaled.
void merged_twice(GraphBuilder& b, bool reads_join) {
    cond_head(b);
    doubled(b);
    plus_three(b);
    float_op(b, "Relu", "joined", {merge(b, "cond/Merge_1", "cond/add", "cond/mul")});
    float_op(b, "Mul", "cond/scaled", {"cond/mul", reads_join ? "joined" : branch_constant(b, "cond/scaled/y", 0.5, 1)});
    float_op(b, "Identity", "out", {merge(b, "cond/Merge", "cond/add", "cond/scaled")});
}

// Compiles the case, then runs each sample through the image and the reference.
void expect_computes(const CondCase& c) {
    TempDir dir;
    GraphBuilder b;
    input_predicate(b);
    c.build(b);
    b.write((dir / "model.pb").string());
    dir.write("c.yaml", fmt::format("MODEL_FILE: model.pb\nGENERATION: v100\nINPUT_OPS:\n  x: [1, 4]\nOUTPUT_OPS: [{}]\n"
                                    "OUTPUT_TYPE: raw\nOUTPUT_FILE: model.bin\n",
                                    fmt::join(c.outputs, ", ")));
    const CliResult compiled = run_velkor("run -c c.yaml", dir.path());
    ASSERT_EQ(compiled.exit_code, 0) << compiled.output;
    const V100Image image = v100_image(read_container(dir / "model.bin"));
    EXPECT_EQ(check_v100_image(image), std::vector<std::string>{});
    const FlowReference reference(b.graph());
    for (const Sample& s : c.samples) {
        SCOPED_TRACE(s.branch);
        // What the other branch alone computes is dead: TensorFlow gives it no value.
        std::vector<std::string> live;
        for (const std::string& output : c.outputs)
            if (std::find(s.dead.begin(), s.dead.end(), output) == s.dead.end()) live.push_back(output);
        const std::vector<Tensor> wants = reference.run({{"x", Tensor::from_doubles(DT_FLOAT, {1, 4}, s.x)}}, live);
        V100Executor executor(image);
        std::vector<std::vector<double>> gots;
        try {
            executor.store(v100::nativebridge::CPU_IN_ADDR, image.inputs.at(0).offset, s.x);
            executor.run();
            for (const std::string& output : live) {
                const auto at = std::find_if(image.outputs.begin(), image.outputs.end(),
                                             [&](const V100Tensor& t) { return t.name == output; });
                if (at == image.outputs.end()) FAIL() << "no output " << output;
                gots.push_back(executor.load(v100::nativebridge::CPU_OUT_ADDR, at->offset, wants[gots.size()].num_elements()));
            }
        } catch (const InterpreterFault& e) {
            FAIL() << e.what();
        }
        // The branch was chosen on the device.
        EXPECT_GT(executor.kinds().count("mcu/Switch"), 0u) << fmt::format("{}", executor.kinds());
        for (size_t k = 0; k < live.size(); ++k) {
            SCOPED_TRACE(live[k]);
            const std::vector<double> want = wants[k].to_doubles();
            double magnitude = 0;
            for (double v : want) magnitude = std::max(magnitude, std::fabs(v));
            for (double v : s.x) magnitude = std::max(magnitude, std::fabs(v));
            const double bound = c.roundings * std::ldexp(1.0, -11) * magnitude;
            double gap = 0;
            for (size_t i = 0; i < want.size(); ++i) {
                gap = std::max(gap, std::fabs(gots[k][i] - want[i]));
                EXPECT_NEAR(gots[k][i], want[i], bound) << "element " << i << "; commands " << fmt::format("{}", executor.kinds());
            }
            std::cout << fmt::format("{:<50} {:<5} {:<5} gap {:.3g} bound {:.3g}\n", c.what, s.branch, live[k], gap, bound);
        }
    }
}

void expect_all(const std::vector<CondCase>& cases) {
    for (const CondCase& c : cases) {
        SCOPED_TRACE(c.what);
        expect_computes(c);
    }
}

// ---- tf.cond as TensorFlow 1.x writes it ----------------------------------------------------

TEST(V100ExecutedCond, TheBranchThePredicateTakesComputesTheResult) {
    expect_all({
        // tf.cond(pred, lambda: x * c1, lambda: x + c2) with c1 and c2 tensors made outside: each
        // enters its branch through a Switch of its own.
        {"captured operands",
         [](GraphBuilder& b) {
             b.constant("c1", DT_FLOAT, {1, 4}, {2.0, -0.5, 0.25, 3.0});
             b.constant("c2", DT_FLOAT, {1, 4}, {0.5, 1.0, -4.0, 8.0});
             cond_head(b);
             float_op(b, "Mul", "cond/mul", {into_branch(b, "cond/mul/Switch", "x", 1), into_branch(b, "cond/mul/Switch_1", "c1", 1)});
             float_op(b, "Add", "cond/add", {into_branch(b, "cond/add/Switch", "x", 0), into_branch(b, "cond/add/Switch_1", "c2", 0)});
             float_op(b, "Identity", "out", {merge(b, "cond/Merge", "cond/add", "cond/mul")});
         }},
        // tf.cond(pred, lambda: x * 2.0, lambda: x + 3.0): the constants are made in the branch.
        {"constant operands",
         [](GraphBuilder& b) {
             cond_head(b);
             float_op(b, "Identity", "out", {merge(b, "cond/Merge", plus_three(b), doubled(b))});
         }},
        // Two results: (x * 2, x - 1) or (x + 3, x * x), one Merge each.
        {"two outputs",
         [](GraphBuilder& b) {
             cond_head(b);
             doubled(b);
             float_op(b, "Sub", "cond/sub", {"cond/mul/Switch:1", branch_constant(b, "cond/sub/y", 1.0, 1)});
             plus_three(b);
             float_op(b, "Mul", "cond/square", {"cond/add/Switch", "cond/add/Switch"});
             float_op(b, "Identity", "out", {merge(b, "cond/Merge", "cond/add", "cond/mul")});
             float_op(b, "Identity", "out2", {merge(b, "cond/Merge_1", "cond/square", "cond/sub")});
         },
         {"out", "out2"}},
        // Several ops on each side: relu(x * 2 - 1) * 0.5, or max(x + 3, 1) - x.
        {"several ops per branch",
         [](GraphBuilder& b) {
             cond_head(b);
             float_op(b, "Sub", "cond/sub", {doubled(b), branch_constant(b, "cond/sub/y", 1.0, 1)});
             float_op(b, "Relu", "cond/relu", {"cond/sub"});
             float_op(b, "Mul", "cond/half", {"cond/relu", branch_constant(b, "cond/half/y", 0.5, 1)});
             float_op(b, "Maximum", "cond/max", {plus_three(b), branch_constant(b, "cond/max/y", 1.0, 0)});
             float_op(b, "Sub", "cond/less_x", {"cond/max", into_branch(b, "cond/less_x/Switch", "x", 0)});
             float_op(b, "Identity", "out", {merge(b, "cond/Merge", "cond/less_x", "cond/half")});
         },
         {"out"}, 4},
    });
}

// ---- Ops between and beside the branches ---------------------------------------------------

// Each of these compiled to a chain in which a branch ran into the other one, or never reached
// an op it needed.
TEST(V100ExecutedCond, OpsBetweenOrBesideTheBranchesKeepEachBranchApart) {
    const auto true_only = [](const char* output) {
        return std::vector<Sample>{kBothBranches[0], {"false", kBothBranches[1].x, {output}}};
    };
    expect_all({
        // side = x * 4 reads the input and is read after the Merge; in node order it stands
        // inside the false branch, between the add and the maximum.
        {"an op of neither branch between the branches",
         [](GraphBuilder& b) {
             cond_head(b);
             doubled(b);
             plus_three(b);
             float_op(b, "Mul", "side", {"x", b.constant("four", DT_FLOAT, {}, {4.0})});
             float_op(b, "Maximum", "cond/max", {"cond/add", branch_constant(b, "cond/max/y", 1.0, 0)});
             float_op(b, "Add", "out", {merge(b, "cond/Merge", "cond/max", "cond/mul"), "side"});
         },
         {"out"}, 3},
        // The conditional's second Merge comes first, and a reader of it stands between the
        // branches: it moves behind the last Merge.
        {"a reader of the other Merge between the branches", [](GraphBuilder& b) { merged_twice(b, false); }, {"out", "joined"}},
        // The same op read by the true branch too, x passed into the branches by one Switch of
        // x: side would run on the true branch alone.
        {"an op of neither branch that one branch reads",
         [](GraphBuilder& b) {
             b.op("Switch", "cond/Switch_x", {"x", "pred"}).attr("T", DT_FLOAT);
             float_op(b, "Mul", "side", {"x", b.constant("four", DT_FLOAT, {}, {4.0})});
             float_op(b, "Sub", "cond/sub", {"cond/Switch_x:1", "side"});
             float_op(b, "Add", "cond/add", {"cond/Switch_x", b.constant("three", DT_FLOAT, {}, {3.0})});
             float_op(b, "Add", "out", {merge(b, "cond/Merge", "cond/add", "cond/sub"), "side"});
         },
         {"out"}, 3},
        // The true branch reads the conditional's other Merge, which joins both branches.
        {"a branch op that reads the other Merge", [](GraphBuilder& b) { merged_twice(b, true); }, {"out"}, 3},
        // The true branch's product is also read by a second output, which does not reach the
        // Merge; it stands between the false branch's ops.
        {"a branch op read by a second output",
         [](GraphBuilder& b) {
             cond_head(b);
             doubled(b);
             plus_three(b);
             float_op(b, "Relu", "side", {"cond/mul"});
             float_op(b, "Neg", "cond/neg", {"cond/add"});
             float_op(b, "Identity", "out", {merge(b, "cond/Merge", "cond/neg", "cond/mul")});
         },
         {"out", "side"}, 2, true_only("side")},
        // Second outputs of both branches, behind the Merge in node order.
        {"second outputs of both branches behind the Merge",
         [](GraphBuilder& b) {
             cond_head(b);
             float_op(b, "Identity", "out", {merge(b, "cond/Merge", plus_three(b), doubled(b))});
             float_op(b, "Relu", "side_t", {"cond/mul"});
             float_op(b, "Neg", "side_f", {"cond/add"});
         },
         {"out", "side_t", "side_f"}, 2,
         {{"true", kBothBranches[0].x, {"side_f"}}, {"false", kBothBranches[1].x, {"side_t"}}}},
    });
}

// ---- Loops and conditionals inside a branch -------------------------------------------------

// The walks from the Merge stop at the Switches inside the branch, above which the branch's own
// Switches and the predicate's true side went unlabelled.
TEST(V100ExecutedCond, LoopsAndConditionalsInsideABranchRunWithIt) {
    expect_all({
        // tf.cond(pred, lambda: tf.while_loop(lambda v: tf.reduce_sum(v) < 30, lambda v: v * 2, [x]),
        // lambda: x + 3): x enters the loop through its own Switch.
        {"a loop inside a branch",
         [](GraphBuilder& b) {
             cond_head(b);
             const auto below_30 = [](const LoopTurn& t) {
                 t.constant("axes", DT_INT32, {2}, {0, 1});
                 t.b.op("Sum", t.prefix + "/sum", {t.values[0], t.prefix + "/axes"})
                     .attr("T", DT_FLOAT).attr("Tidx", DT_INT32).attr("keep_dims", false);
                 t.constant("limit", DT_FLOAT, {}, {30.0});
                 return float_op(t.b, "Less", t.prefix + "/Less", {t.prefix + "/sum", t.prefix + "/limit"});
             };
             const auto double_it = [](const LoopTurn& t) {
                 t.constant("two", DT_FLOAT, {}, {2.0});
                 return std::vector<std::string>{float_op(t.b, "Mul", t.prefix + "/mul", {t.values[0], t.prefix + "/two"})};
             };
             const std::string looped =
                 while_loop(b, "cond/while", {{into_branch(b, "cond/Switch_1", "x", 1), DT_FLOAT}}, below_30, double_it)[0];
             float_op(b, "Identity", "out", {merge(b, "cond/Merge", plus_three(b), looped)});
         }},
        // A conditional inside the true branch, on whether the sum passes 3: x * 2 or x + 1.
        {"a conditional inside a branch",
         [](GraphBuilder& b) {
             cond_head(b);
             const std::string t = into_branch(b, "cond/Switch_2", "x", 1);
             b.constant("cond/sum/axes", DT_INT32, {2}, {0, 1}).control_input("cond/switch_t");
             b.op("Sum", "cond/sum", {t, "cond/sum/axes"}).attr("T", DT_FLOAT).attr("Tidx", DT_INT32).attr("keep_dims", false);
             float_op(b, "Less", "cond/inner_pred", {branch_constant(b, "cond/three", 3.0, 1), "cond/sum"});
             b.op("Switch", "cond/inner/Switch", {"cond/inner_pred", "cond/inner_pred"}).attr("T", DT_BOOL);
             b.op("Identity", "cond/inner/switch_t", {"cond/inner/Switch:1"}).attr("T", DT_BOOL);
             b.op("Identity", "cond/inner/switch_f", {"cond/inner/Switch"}).attr("T", DT_BOOL);
             b.op("Identity", "cond/inner/pred_id", {"cond/inner_pred"}).attr("T", DT_BOOL);
             for (const auto& [op, port, value] : {std::tuple{"Mul", 1, 2.0}, std::tuple{"Add", 0, 1.0}}) {
                 const std::string name = std::string("cond/inner/") + op;
                 b.op("Switch", name + "/Switch", {t, "cond/inner/pred_id"}).attr("T", DT_FLOAT);
                 b.constant(name + "/y", DT_FLOAT, {}, {value}).control_input(port ? "cond/inner/switch_t" : "cond/inner/switch_f");
                 float_op(b, op, name, {port ? name + "/Switch:1" : name + "/Switch", name + "/y"});
             }
             merge(b, "cond/inner/Merge", "cond/inner/Add", "cond/inner/Mul");
             float_op(b, "Identity", "out", {merge(b, "cond/Merge", plus_three(b), "cond/inner/Merge")});
         },
         {"out"}, 2,
         {kBothBranches[0], {"true, then false", {0.5, 0.25, 0.75, 0.5}}, kBothBranches[1]}},
    });
}

// An op that runs whichever branch is taken, after a branch, yet is read on a branch would have
// to lead from both branches into one: refused, naming it, before anything is written.
TEST(V100ExecutedCond, AnOpThatFollowsABranchAndLeadsIntoOneIsRefused) {
    TempDir dir;
    GraphBuilder b;
    input_predicate(b);
    merged_twice(b, true);
    float_op(b, "Neg", "out2", {"joined"});
    b.write((dir / "model.pb").string());
    expect_refused(dir, "MODEL_FILE: model.pb\nGENERATION: v100\nINPUT_OPS:\n  x: [1, 4]\nOUTPUT_OPS: [out, out2]\n",
                   "[ERROR] joined (Relu) runs whichever branch of the conditional cond/Merge is taken, after an op of a "
                   "branch, and cond/scaled on a branch reads it: an op's commands go on one way only, so they cannot "
                   "follow a branch and lead into one\n");
}

}  // namespace
}  // namespace velkor::testing
