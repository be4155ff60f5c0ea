// The reference for TensorFlow's control flow: loops, conditionals and tensor arrays on small
// graphs worked out by hand, the faults it refuses, and loop graphs and the recurrent real model
// against the numbers of an independent engine (golden/).
#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/cli.h"
#include "support/error_of.h"
#include "support/features.h"
#include "support/flow_reference.h"
#include "support/flow_reference/flow_graphs.h"
#include "support/real_models.h"
#include "support/v100_graphs.h"
#include "velkor/tf/evaluator.h"
#include "velkor/tf/graph_builder.h"
#include "velkor/tf/transforms.h"

namespace velkor::testing {
namespace {

using tf::DT_BOOL;
using tf::DT_FLOAT;
using tf::DT_INT32;
using tf::Tensor;
using Doubles = std::vector<double>;
using Names = std::vector<std::string>;

Tensor floats(const Shape& shape, const Doubles& values) { return Tensor::from_doubles(DT_FLOAT, shape, values); }
Tensor int_scalar(int64_t value) { return Tensor::scalar(DT_INT32, value); }
Tensor bool_scalar(bool value) { return Tensor::scalar(DT_BOOL, value); }

nlohmann::json golden(const std::string& file) {
    std::ifstream in(std::string(VELKOR_SOURCE_DIR) + "/tests/support/flow_reference/golden/" + file);
    return nlohmann::json::parse(in);
}

// A counter from the fed "start" up to the constant `limit`, its turns in "turns".
tf::GraphDef counter_graph(int64_t limit) {
    GraphBuilder b;
    b.placeholder("start", DT_INT32, Shape{});
    const auto cond = [&](const LoopTurn& t) {
        t.constant("limit", DT_INT32, {}, {static_cast<double>(limit)});
        t.b.op("Less", t.prefix + "/Less", {t.values[0], t.prefix + "/limit"}).attr("T", DT_INT32);
        return t.prefix + "/Less";
    };
    const auto body = [](const LoopTurn& t) {
        t.constant("one", DT_INT32, {}, {1});
        t.b.op("Add", t.prefix + "/add", {t.values[0], t.prefix + "/one"}).attr("T", DT_INT32);
        return std::vector<std::string>{t.prefix + "/add"};
    };
    b.op("Identity", "turns", {while_loop(b, "count", {{"start", DT_INT32}}, cond, body)[0]}).attr("T", DT_INT32);
    return b.graph();
}

// The condition of a loop counting its first variable up to `limit`, a constant of the loop.
LoopCondition below(double limit) {
    return [limit](const LoopTurn& t) {
        t.constant("limit", DT_INT32, {}, {limit});
        t.b.op("Less", t.prefix + "/Less", {t.values[0], t.prefix + "/limit"}).attr("T", DT_INT32);
        return t.prefix + "/Less";
    };
}

// The counter's next value, i + 1, in a loop body.
std::string step(const LoopTurn& t) {
    t.constant("one", DT_INT32, {}, {1});
    t.b.op("Add", t.prefix + "/next", {t.values[0], t.prefix + "/one"}).attr("T", DT_INT32);
    return t.prefix + "/next";
}

TEST(FlowReference, ALoopTurnsUntilItsConditionFails) {
    const FlowReference reference(counter_graph(5));
    // A start at or past the limit exits in the first iteration, without a turn.
    for (const auto& [start, turns] : std::vector<std::pair<int64_t, int64_t>>{{0, 5}, {3, 5}, {5, 5}, {7, 7}}) {
        SCOPED_TRACE(start);
        EXPECT_EQ(reference.run({{"start", int_scalar(start)}}, "turns"), int_scalar(turns));
    }
}

TEST(FlowReference, ALoopAccumulatesASumWithAValueFromOutside) {
    // s += x * i for i in 0..4: s = 10 x, with x entering the loop as an invariant.
    GraphBuilder b;
    b.placeholder("x", DT_FLOAT, Shape{2});
    b.constant("i0", DT_INT32, {}, {0});
    b.constant("s0", DT_FLOAT, {2}, {0});
    const auto body = [](const LoopTurn& t) {
        const std::string x = t.outer("x", "x", DT_FLOAT);
        t.b.op("Cast", t.prefix + "/cast", {t.values[0]}).attr("SrcT", DT_INT32).attr("DstT", DT_FLOAT);
        t.b.op("Mul", t.prefix + "/mul", {x, t.prefix + "/cast"}).attr("T", DT_FLOAT);
        t.b.op("Add", t.prefix + "/add", {t.values[1], t.prefix + "/mul"}).attr("T", DT_FLOAT);
        return std::vector<std::string>{step(t), t.prefix + "/add"};
    };
    const auto exits = while_loop(b, "sum", {{"i0", DT_INT32}, {"s0", DT_FLOAT}}, below(5), body);
    const auto out = FlowReference(b.graph()).run({{"x", floats({2}, {1.5, -2})}}, exits);
    EXPECT_EQ(out[0], int_scalar(5));
    EXPECT_EQ(out[1], floats({2}, {15, -20}));
}

TEST(FlowReference, AnInnerLoopRunsAFreshFrameInEachOuterTurn) {
    // For i in 0..2 the inner loop counts i + 1 turns, its limit read from the outer turn:
    // 1 + 2 + 3 in all.
    GraphBuilder b;
    b.constant("i0", DT_INT32, {}, {0});
    b.constant("n0", DT_INT32, {}, {0});
    const auto outer_body = [](const LoopTurn& t) {
        const std::string limit = step(t);
        t.constant("j0", DT_INT32, {}, {0});
        const auto inner_cond = [&](const LoopTurn& u) {
            u.b.op("Less", u.prefix + "/Less", {u.values[0], u.outer("limit", limit, DT_INT32)}).attr("T", DT_INT32);
            return u.prefix + "/Less";
        };
        const auto inner_body = [](const LoopTurn& u) {
            u.constant("one_more", DT_INT32, {}, {1});
            u.b.op("Add", u.prefix + "/count", {u.values[1], u.prefix + "/one_more"}).attr("T", DT_INT32);
            return std::vector<std::string>{step(u), u.prefix + "/count"};
        };
        const auto exits = while_loop(t.b, t.prefix + "/inner", {{t.prefix + "/j0", DT_INT32}, {t.values[1], DT_INT32}},
                                      inner_cond, inner_body);
        return std::vector<std::string>{limit, exits[1]};
    };
    const auto exits = while_loop(b, "outer", {{"i0", DT_INT32}, {"n0", DT_INT32}}, below(3), outer_body);
    EXPECT_EQ(FlowReference(b.graph()).run({}, exits[1]), int_scalar(6));
}

// out = Merge(-x on the false side, 2x on the true side), its branch's constant hung on the
// side's Identity.
tf::GraphDef conditional_graph() {
    GraphBuilder b;
    b.placeholder("x", DT_FLOAT, Shape{3});
    b.placeholder("p", DT_BOOL, Shape{});
    b.op("Switch", "cond/Switch", {"x", "p"}).attr("T", DT_FLOAT);
    b.op("Neg", "cond/neg", {"cond/Switch"}).attr("T", DT_FLOAT);
    b.op("Identity", "cond/switch_t", {"cond/Switch:1"}).attr("T", DT_FLOAT);
    b.constant("cond/two", DT_FLOAT, {}, {2}).control_input("cond/switch_t");
    b.op("Mul", "cond/mul", {"cond/switch_t", "cond/two"}).attr("T", DT_FLOAT);
    b.op("Merge", "out", {"cond/neg", "cond/mul"}).attr("T", DT_FLOAT).attr("N", int64_t{2});
    return b.graph();
}

TEST(FlowReference, AConditionalRunsTheBranchItsPredicateTakes) {
    const FlowReference reference(conditional_graph());
    const Tensor x = floats({3}, {1, -2, 0.5});
    struct Case {
        bool p;
        Tensor out;
        int64_t branch;
        const char* untaken;
    };
    const Case cases[] = {{true, floats({3}, {2, -4, 1}), 1, "cond/neg"}, {false, floats({3}, {-1, 2, -0.5}), 0, "cond/mul"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.p);
        const tf::FeedList feeds{{"x", x}, {"p", bool_scalar(c.p)}};
        const auto out = reference.run(feeds, Names{"out", "out:1"});
        EXPECT_EQ(out[0], c.out);
        EXPECT_EQ(out[1], int_scalar(c.branch));
        // What the other branch computes is dead, constants hung on it included.
        EXPECT_EQ(error_of([&] { reference.run(feeds, c.untaken); }),
                  fmt::format("[ERROR] the fetched tensor {} is dead: it is on a branch not taken", c.untaken));
    }
    EXPECT_EQ(error_of([&] { reference.run({{"x", x}, {"p", bool_scalar(false)}}, "cond/two"); }),
              "[ERROR] the fetched tensor cond/two is dead: it is on a branch not taken");
}

TEST(FlowReference, AConditionalInALoopChoosesItsBranchEachTurn) {
    GraphBuilder b;
    flow_graphs::cond_in_loop(b);
    const auto out = FlowReference(b.graph()).run({{"x", floats({1, 4}, {0, 1, -1, 0.5})}}, Names{"out", "turns"});
    EXPECT_EQ(out[0], floats({1, 4}, {6, 14, -2, 10}));  // 8x + 6
    EXPECT_EQ(out[1], int_scalar(5));
}

TEST(FlowReference, ALoopOnABranchNotTakenIsDeadThrough) {
    // The false side triples x three times in a loop; the true side negates it.
    GraphBuilder b;
    b.placeholder("x", DT_FLOAT, Shape{2});
    b.placeholder("p", DT_BOOL, Shape{});
    b.op("Switch", "cond/Switch", {"x", "p"}).attr("T", DT_FLOAT);
    b.op("Identity", "cond/switch_f", {"cond/Switch"}).attr("T", DT_FLOAT);
    b.constant("cond/i0", DT_INT32, {}, {0}).control_input("cond/switch_f");
    const auto body = [](const LoopTurn& t) {
        t.constant("three", DT_FLOAT, {}, {3});
        t.b.op("Mul", t.prefix + "/mul", {t.values[1], t.prefix + "/three"}).attr("T", DT_FLOAT);
        return std::vector<std::string>{step(t), t.prefix + "/mul"};
    };
    const auto exits = while_loop(b, "cond/loop", {{"cond/i0", DT_INT32}, {"cond/switch_f", DT_FLOAT}}, below(3), body);
    b.op("Identity", "looped", {exits[1]}).attr("T", DT_FLOAT);
    b.op("Neg", "cond/neg", {"cond/Switch:1"}).attr("T", DT_FLOAT);
    b.op("Merge", "out", {"looped", "cond/neg"}).attr("T", DT_FLOAT).attr("N", int64_t{2});
    const FlowReference reference(b.graph());
    const Tensor x = floats({2}, {1, -0.5});

    EXPECT_EQ(reference.run({{"x", x}, {"p", bool_scalar(false)}}, Names{"out", "looped"}),
              (std::vector<Tensor>{floats({2}, {27, -13.5}), floats({2}, {27, -13.5})}));
    // The dead value that enters the loop runs it once, dead, and leaves it dead: not a node left
    // waiting.
    const tf::FeedList taken{{"x", x}, {"p", bool_scalar(true)}};
    EXPECT_EQ(reference.run(taken, "out"), floats({2}, {-1, 0.5}));
    EXPECT_EQ(error_of([&] { reference.run(taken, "looped"); }), "[ERROR] the fetched tensor looped is dead: it is on a branch not taken");
}

TEST(FlowReference, ATensorArrayWrittenInALoopIsGathered) {
    // The cell adds each row to the state: the outputs are the running sums of the rows.
    GraphBuilder b;
    const auto cell = [](GraphBuilder& g, const std::string& row, const std::vector<std::string>& states) {
        g.op("Add", "rnn/while/sum", {row, states.at(0)}).attr("T", DT_FLOAT);
        return std::vector<std::string>{"rnn/while/sum"};
    };
    recurrent_loop_graph(b, 4, 2, 2, 1, cell, nullptr, 0);
    const Tensor x = floats({4, 1, 2}, {1, 10, 2, 20, 3, 30, 4, 40});
    const auto out = FlowReference(b.graph()).run({{"x", x}}, Names{"out", "state", "rnn/stack/size"});
    EXPECT_EQ(out[0], floats({4, 1, 2}, {1, 10, 3, 30, 6, 60, 10, 100}));
    EXPECT_EQ(out[1], floats({1, 2}, {10, 100}));
    EXPECT_EQ(out[2], int_scalar(4));
}

TEST(FlowReference, ADynamicTensorArrayGrowsAsItIsWrittenAndConcatenates) {
    // Turn i writes i + 1 copies of i to an array that starts empty.
    GraphBuilder b;
    b.constant("size", DT_INT32, {}, {0});
    b.op("TensorArrayV3", "ta", {"size"}).attr("dtype", DT_FLOAT).attr("dynamic_size", true);
    b.constant("i0", DT_INT32, {}, {0});
    const auto body = [](const LoopTurn& t) {
        const std::string p = t.prefix;
        const std::string next = step(t);
        t.constant("shape", DT_INT32, {1}, {1});
        t.b.op("Reshape", p + "/dims", {next, p + "/shape"}).attr("T", DT_INT32).attr("Tshape", DT_INT32);
        t.b.op("Cast", p + "/value", {t.values[0]}).attr("SrcT", DT_INT32).attr("DstT", DT_FLOAT);
        t.b.op("Fill", p + "/fill", {p + "/dims", p + "/value"}).attr("T", DT_FLOAT).attr("index_type", DT_INT32);
        t.b.op("TensorArrayWriteV3", p + "/write", {t.outer("ta", "ta", tf::DT_RESOURCE), t.values[0], p + "/fill", t.values[1]})
            .attr("T", DT_FLOAT);
        return std::vector<std::string>{next, p + "/write"};
    };
    const auto exits = while_loop(b, "fill", {{"i0", DT_INT32}, {"ta:1", DT_FLOAT}}, below(3), body);
    b.op("TensorArrayConcatV3", "concat", {"ta", exits[1]}).attr("dtype", DT_FLOAT);
    b.op("TensorArraySizeV3", "size_after", {"ta", exits[1]});
    const auto out = FlowReference(b.graph()).run({}, Names{"concat", "concat:1", "size_after"});
    EXPECT_EQ(out[0], floats({6}, {0, 1, 1, 2, 2, 2}));
    EXPECT_EQ(out[1], Tensor::from_int64s(tf::DT_INT64, {3}, {1, 2, 3}));
    EXPECT_EQ(out[2], int_scalar(3));
}

TEST(FlowReference, TensorArraysRefuseWhatTensorFlowRefuses) {
    // An array of two [2] elements, written at `first` then `second` (flows chained), then read
    // at `read`, twice where asked. An element never written reads as zeros where the array's
    // element shape is known.
    struct Case {
        const char* name;
        const char* element_shape;  // "known", "inferred" from identical writes, or "unknown"
        bool clear_after_read;
        int first, second, read;
        bool read_twice;
        std::string error;  // empty: "out" reads the value
    };
    const std::string never_written =
        "[ERROR] node read (TensorArrayReadV3): index 0 of the array of ta was never written, and its element shape ";
    const Case cases[] = {
        {"never written, shape known", "known", true, 1, -1, 0, false, ""},
        {"never written, shape inferred", "inferred", true, 1, -1, 0, false, ""},
        {"never written, shape unknown", "unknown", true, 1, -1, 0, false, never_written + "<unknown> is not known"},
        {"written twice", "known", true, 1, 1, 1, false,
         "[ERROR] node second (TensorArrayWriteV3): index 1 of the array of ta was written before"},
        {"out of range", "known", true, 0, 2, 0, false,
         "[ERROR] node second (TensorArrayWriteV3): cannot write index 2 of the array of ta, of size 2"},
        {"read twice", "known", true, 0, 1, 0, true,
         "[ERROR] node again (TensorArrayReadV3): index 0 of the array of ta was read before, and the array clears what it reads"},
        {"read twice, kept", "known", false, 0, 1, 0, true, ""},
        {"read out of range", "known", true, 0, 1, -1, false,
         "[ERROR] node read (TensorArrayReadV3): cannot read index -1 of the array of ta, of size 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GraphBuilder b;
        b.constant("size", DT_INT32, {}, {2});
        auto ta = b.op("TensorArrayV3", "ta", {"size"}).attr("dtype", DT_FLOAT).attr("clear_after_read", c.clear_after_read);
        if (c.element_shape == std::string("known")) ta.shape_attr("element_shape", {2});
        ta.attr("identical_element_shapes", c.element_shape == std::string("inferred"));
        b.constant("value", DT_FLOAT, {2}, {3, 4});
        b.constant("first_index", DT_INT32, {}, {static_cast<double>(c.first)});
        b.op("TensorArrayWriteV3", "first", {"ta", "first_index", "value", "ta:1"}).attr("T", DT_FLOAT);
        std::string flow = "first";
        if (c.second >= 0) {
            b.constant("second_index", DT_INT32, {}, {static_cast<double>(c.second)});
            b.op("TensorArrayWriteV3", "second", {"ta", "second_index", "value", "first"}).attr("T", DT_FLOAT);
            flow = "second";
        }
        b.constant("read_index", DT_INT32, {}, {static_cast<double>(c.read)});
        b.op("TensorArrayReadV3", "read", {"ta", "read_index", flow}).attr("dtype", DT_FLOAT);
        std::string out = "read";
        if (c.read_twice) {
            // The second read follows the first through a control input.
            b.op("TensorArrayReadV3", "again", {"ta", "read_index", flow}).attr("dtype", DT_FLOAT).control_input("read");
            out = "again";
        }
        const FlowReference reference(b.graph());
        if (c.error.empty()) {
            EXPECT_EQ(reference.run({}, out), floats({2}, c.read == c.first ? Doubles{3, 4} : Doubles{0, 0}));
        } else {
            EXPECT_EQ(error_of([&] { reference.run({}, out); }), c.error);
        }
    }
}

TEST(FlowReference, RefusesWhatItCannotRun) {
    // A loop whose condition never fails.
    {
        GraphBuilder b;
        b.constant("i0", DT_INT32, {}, {0});
        b.constant("go", DT_BOOL, {}, {1});
        const auto cond = [](const LoopTurn& t) { return t.outer("go", "go", DT_BOOL); };
        const auto body = [](const LoopTurn& t) { return std::vector<std::string>{step(t)}; };
        const auto exits = while_loop(b, "spin", {{"i0", DT_INT32}}, cond, body);
        EXPECT_EQ(error_of([&] { FlowReference(b.graph(), 50).run({}, exits[0]); }),
                  "[ERROR] loop frame spin/while_context: more than 50 iterations, taken for a loop that does not end");
    }
    // An op type without a kernel, refused before anything runs.
    {
        GraphBuilder b;
        b.placeholder("x", DT_FLOAT, Shape{2});
        b.op("Frobnicate", "odd", {"x"});
        EXPECT_EQ(error_of([&] { FlowReference(b.graph()).run({{"x", floats({2}, {1, 2})}}, "odd"); }),
                  "[ERROR] node odd: op type Frobnicate cannot be evaluated");
    }
    const FlowReference counter(counter_graph(3));
    const tf::FeedList start{{"start", int_scalar(0)}};
    EXPECT_EQ(error_of([&] { counter.run(start, "count/add"); }),
              "[ERROR] node count/add runs in the loop frame count/while_context: fetch what leaves the loop through an Exit");
    EXPECT_EQ(error_of([&] { counter.run({}, "turns"); }), "[ERROR] placeholder start was not fed");
    // A body node reading a value outside the loop without an Enter waits for ever.
    {
        GraphBuilder b;
        b.constant("i0", DT_INT32, {}, {0});
        b.constant("one", DT_INT32, {}, {1});
        const auto body = [](const LoopTurn& t) {
            t.b.op("Add", t.prefix + "/add", {t.values[0], "one"}).attr("T", DT_INT32);
            return std::vector<std::string>{t.prefix + "/add"};
        };
        const auto exits = while_loop(b, "leak", {{"i0", DT_INT32}}, below(2), body);
        EXPECT_EQ(error_of([&] { FlowReference(b.graph()).run({}, exits[0]); }),
                  "[ERROR] node leak/Exit_0 was never run; waiting for inputs: leak/add, leak/add (frame leak/while_context, iteration 0)");
    }
}

TEST(FlowReference, GraphsWithoutControlFlowGiveTheEvaluatorsBits) {
    if (models_dir().empty()) GTEST_SKIP() << "no shared models folder";
    for (const RealModel* model : {&DNN_S, &CNN_S, &DS_CNN_S}) {
        SCOPED_TRACE(model->file);
        const Tensor input = floats(model->shape, normal_features(sample_size(*model), 7, 15));
        const tf::GraphDef cut = tf::TransformGraph(tf::read_graph_def(model_path(model->file).string()), {model->input},
                                                    {model->output}, {"strip_unused_nodes", "fold_constants"},
                                                    {{model->input, model->shape}});
        EXPECT_EQ(real_model_output(*model, input), tf::Evaluator(cut).run({{model->input, input}}, model->output));
    }
}

// Golden tensors against the reference's, element by element.
void expect_near(const Tensor& got, const nlohmann::json& want, double bound) {
    EXPECT_EQ(got.shape(), want.at("shape").get<Shape>());
    const Doubles values = got.to_doubles();
    const auto expected = want.at("values").get<Doubles>();
    ASSERT_EQ(values.size(), expected.size());
    for (size_t k = 0; k < values.size(); ++k) EXPECT_NEAR(values[k], expected[k], bound) << "element " << k;
}

// The fixture's input, which the test's generator must give again.
Tensor fixture_input(const nlohmann::json& input, const Doubles& generated) {
    const auto stored = input.at("values").get<Doubles>();
    EXPECT_EQ(stored.size(), generated.size());
    for (size_t k = 0; k < std::min(stored.size(), generated.size()); ++k)
        EXPECT_FLOAT_EQ(static_cast<float>(generated[k]), static_cast<float>(stored[k])) << "element " << k;
    return floats(input.at("shape").get<Shape>(), generated);
}

TEST(FlowReference, LoopGraphsMatchAnIndependentEngine) {
    const auto fixture = golden("loops.json");
    for (const auto& loop : flow_graphs::kGoldenLoops) {
        SCOPED_TRACE(loop.name);
        const auto& want = fixture.at(loop.name);
        GraphBuilder b;
        loop.build(b);
        const Tensor x = fixture_input(want.at("input"), flow_graphs::golden_loop_input(loop));
        const auto out = FlowReference(b.graph()).run({{"x", x}}, loop.fetches);
        for (size_t k = 0; k < loop.fetches.size(); ++k) {
            SCOPED_TRACE(loop.fetches[k]);
            expect_near(out[k], want.at(loop.fetches[k]), 1e-6);
        }
    }
}

TEST(FlowReference, LstmSMatchesAnIndependentEngine) {
    if (models_dir().empty()) GTEST_SKIP() << "no shared models folder";
    const auto want = golden("lstm_s.json");
    const Tensor input = fixture_input(want.at("input"), normal_features(sample_size(LSTM_S), flow_graphs::kLstmSeed,
                                                                         flow_graphs::kLstmDeviation));
    const std::vector<std::string> fetches{"LSTM-Layer/lstm/rnn/while/Exit_3", "Output-Layer/add", "labels_softmax"};
    // Both engines compute in float32, with sums in other orders over 25 turns: the last state,
    // the logits and the probabilities agree to 1e-5.
    for (const std::string& fetch : fetches) {
        SCOPED_TRACE(fetch);
        expect_near(real_model_output(LSTM_S, input, fetch), want.at(fetch), 1e-5);
    }
    // Cut or whole, fed at the input node: the same kernels on the same numbers.
    const FlowReference whole(tf::read_graph_def(model_path(LSTM_S.file).string()));
    EXPECT_EQ(whole.run({{LSTM_S.input, input}}, LSTM_S.output), real_model_output(LSTM_S, input));
}

}  // namespace
}  // namespace velkor::testing
