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
void cond_head(GraphBuilder& b, const std::string& scope) {
    b.op("Switch", scope + "/Switch", {"pred", "pred"}).attr("T", DT_BOOL);
    b.op("Identity", scope + "/switch_t", {scope + "/Switch:1"}).attr("T", DT_BOOL);
    b.op("Identity", scope + "/switch_f", {scope + "/Switch"}).attr("T", DT_BOOL);
    b.op("Identity", scope + "/pred_id", {"pred"}).attr("T", DT_BOOL);
}

// `value` into the branch `port` of the conditional `scope`, through a Switch of its own named
// `name`; returns the port's tensor.
std::string into_branch(GraphBuilder& b, const std::string& scope, const std::string& name, const std::string& value, int port) {
    b.op("Switch", name, {value, scope + "/pred_id"}).attr("T", DT_FLOAT);
    return port ? name + ":1" : name;
}

// A constant of the branch `port`: it waits on switch_t or switch_f.
std::string branch_constant(GraphBuilder& b, const std::string& scope, const std::string& name, const std::vector<double>& values,
                            int port) {
    const Shape shape = values.size() == 1 ? Shape{} : Shape{1, static_cast<int64_t>(values.size())};
    return b.constant(name, DT_FLOAT, shape, values).control_input(scope + (port ? "/switch_t" : "/switch_f"));
}

std::string merge(GraphBuilder& b, const std::string& name, const std::string& when_false, const std::string& when_true) {
    return b.op("Merge", name, {when_false, when_true}).attr("T", DT_FLOAT).attr("N", int64_t{2});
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
        std::cout << c.what << " " << s.branch << " " << fmt::format("{}", executor.kinds()) << "\n";
        for (size_t k = 0; k < live.size(); ++k) {
            SCOPED_TRACE(live[k]);
            const std::vector<double> want = wants[k].to_doubles();
            double magnitude = 0;
            for (double v : want) magnitude = std::max(magnitude, std::fabs(v));
            const double bound = c.roundings * std::ldexp(1.0, -11) * magnitude;
            for (size_t i = 0; i < want.size(); ++i)
                EXPECT_NEAR(gots[k][i], want[i], bound) << "element " << i << "; commands " << fmt::format("{}", executor.kinds());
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
             cond_head(b, "cond");
             float_op(b, "Mul", "cond/mul",
                      {into_branch(b, "cond", "cond/mul/Switch", "x", 1), into_branch(b, "cond", "cond/mul/Switch_1", "c1", 1)});
             float_op(b, "Add", "cond/add",
                      {into_branch(b, "cond", "cond/add/Switch", "x", 0), into_branch(b, "cond", "cond/add/Switch_1", "c2", 0)});
             merge(b, "cond/Merge", "cond/add", "cond/mul");
             float_op(b, "Identity", "out", {"cond/Merge"});
         }},
        // tf.cond(pred, lambda: x * 2.0, lambda: x + 3.0): the constants are made in the branch,
        // held there by a control input on switch_t or switch_f.
        {"constant operands",
         [](GraphBuilder& b) {
             cond_head(b, "cond");
             float_op(b, "Mul", "cond/mul",
                      {into_branch(b, "cond", "cond/mul/Switch", "x", 1), branch_constant(b, "cond", "cond/mul/y", {2.0}, 1)});
             float_op(b, "Add", "cond/add",
                      {into_branch(b, "cond", "cond/add/Switch", "x", 0), branch_constant(b, "cond", "cond/add/y", {3.0}, 0)});
             merge(b, "cond/Merge", "cond/add", "cond/mul");
             float_op(b, "Identity", "out", {"cond/Merge"});
         }},
        // Two results: (x * 2, x - 1) or (x + 3, x * x), one Merge each.
        {"two outputs",
         [](GraphBuilder& b) {
             cond_head(b, "cond");
             const std::string t = into_branch(b, "cond", "cond/mul/Switch", "x", 1);
             float_op(b, "Mul", "cond/mul", {t, branch_constant(b, "cond", "cond/mul/y", {2.0}, 1)});
             float_op(b, "Sub", "cond/sub", {t, branch_constant(b, "cond", "cond/sub/y", {1.0}, 1)});
             const std::string f = into_branch(b, "cond", "cond/add/Switch", "x", 0);
             float_op(b, "Add", "cond/add", {f, branch_constant(b, "cond", "cond/add/y", {3.0}, 0)});
             float_op(b, "Mul", "cond/square", {f, f});
             merge(b, "cond/Merge", "cond/add", "cond/mul");
             merge(b, "cond/Merge_1", "cond/square", "cond/sub");
             float_op(b, "Identity", "out", {"cond/Merge"});
             float_op(b, "Identity", "out2", {"cond/Merge_1"});
         },
         {"out", "out2"}},
        // Several ops on each side: relu(x * 2 - 1) * 0.5, or max(x + 3, 1) - x.
        {"several ops per branch",
         [](GraphBuilder& b) {
             cond_head(b, "cond");
             const std::string t = into_branch(b, "cond", "cond/mul/Switch", "x", 1);
             float_op(b, "Mul", "cond/mul", {t, branch_constant(b, "cond", "cond/mul/y", {2.0}, 1)});
             float_op(b, "Sub", "cond/sub", {"cond/mul", branch_constant(b, "cond", "cond/sub/y", {1.0}, 1)});
             float_op(b, "Relu", "cond/relu", {"cond/sub"});
             float_op(b, "Mul", "cond/half", {"cond/relu", branch_constant(b, "cond", "cond/half/y", {0.5}, 1)});
             const std::string f = into_branch(b, "cond", "cond/add/Switch", "x", 0);
             float_op(b, "Add", "cond/add", {f, branch_constant(b, "cond", "cond/add/y", {3.0}, 0)});
             float_op(b, "Maximum", "cond/max", {"cond/add", branch_constant(b, "cond", "cond/max/y", {1.0}, 0)});
             float_op(b, "Sub", "cond/less_x", {"cond/max", into_branch(b, "cond", "cond/less_x/Switch", "x", 0)});
             merge(b, "cond/Merge", "cond/less_x", "cond/half");
             float_op(b, "Identity", "out", {"cond/Merge"});
         },
         {"out"}, 4},
    });
}

// ---- Branches that are not contiguous in the node order --------------------------------------

TEST(V100ExecutedCond, OpsBetweenOrBesideTheBranchesKeepEachBranchApart) {
    expect_all({
        // side = x * 4 reads the input and is read after the Merge; in node order it stands
        // inside the false branch, between the add and the maximum.
        {"an op of neither branch between the branches",
         [](GraphBuilder& b) {
             cond_head(b, "cond");
             float_op(b, "Mul", "cond/mul",
                      {into_branch(b, "cond", "cond/mul/Switch", "x", 1), branch_constant(b, "cond", "cond/mul/y", {2.0}, 1)});
             float_op(b, "Add", "cond/add",
                      {into_branch(b, "cond", "cond/add/Switch", "x", 0), branch_constant(b, "cond", "cond/add/y", {3.0}, 0)});
             float_op(b, "Mul", "side", {"x", b.constant("four", DT_FLOAT, {}, {4.0})});
             float_op(b, "Maximum", "cond/max", {"cond/add", branch_constant(b, "cond", "cond/max/y", {1.0}, 0)});
             merge(b, "cond/Merge", "cond/max", "cond/mul");
             float_op(b, "Add", "out", {"cond/Merge", "side"});
         },
         {"out"}, 3},
        // The true branch's product is also read by a second output, which does not reach the
        // Merge; it stands between the false branch's ops.
        {"a branch op read by a second output",
         [](GraphBuilder& b) {
             cond_head(b, "cond");
             float_op(b, "Mul", "cond/mul",
                      {into_branch(b, "cond", "cond/mul/Switch", "x", 1), branch_constant(b, "cond", "cond/mul/y", {2.0}, 1)});
             float_op(b, "Add", "cond/add",
                      {into_branch(b, "cond", "cond/add/Switch", "x", 0), branch_constant(b, "cond", "cond/add/y", {3.0}, 0)});
             float_op(b, "Relu", "side", {"cond/mul"});
             float_op(b, "Neg", "cond/neg", {"cond/add"});
             merge(b, "cond/Merge", "cond/neg", "cond/mul");
             float_op(b, "Identity", "out", {"cond/Merge"});
         },
         {"out", "side"}, 2, {kBothBranches[0], {"false", kBothBranches[1].x, {"side"}}}},
        // tf.cond(pred, lambda: tf.while_loop(lambda v: tf.reduce_sum(v) < 30, lambda v: v * 2, [x]),
        // lambda: x + 3): x enters the loop through its own Switch.
        {"a loop inside a branch",
         [](GraphBuilder& b) {
             cond_head(b, "cond");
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
                 while_loop(b, "cond/while", {{into_branch(b, "cond", "cond/Switch_1", "x", 1), DT_FLOAT}}, below_30, double_it)[0];
             float_op(b, "Add", "cond/add",
                      {into_branch(b, "cond", "cond/add/Switch", "x", 0), branch_constant(b, "cond", "cond/add/y", {3.0}, 0)});
             merge(b, "cond/Merge", "cond/add", looped);
             float_op(b, "Identity", "out", {"cond/Merge"});
         }},
    });
}

}  // namespace
}  // namespace velkor::testing
