// Loop graphs whose outputs an independent engine computed with TensorFlow's semantics
// (TensorFlow.js): golden/loops.json and golden/lstm_s.json hold its numbers, and
// golden/regenerate.sh remakes them. Each graph reads one float placeholder "x".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/features.h"
#include "support/v100_graphs.h"
#include "velkor/tf/graph_builder.h"

namespace velkor::testing::flow_graphs {

using tf::DT_FLOAT;
using tf::DT_INT32;

// Weights in [-scale, scale) from the feature sequence.
inline std::vector<double> spread(int64_t count, uint64_t seed, double scale) {
    std::vector<double> values;
    for (int64_t i = 0; i < count; ++i) values.push_back((lcg_uniform(seed) * 2 - 1) * scale);
    return values;
}

// A recurrent loop over x [5, 1, 3] with the cell h' = tanh(concat(row, h) W + bias), 4 units:
// a tensor array scattered, read each turn, written each turn and gathered into "out".
inline void tanh_rnn(GraphBuilder& b) {
    const auto cell = [](GraphBuilder& g, const std::string& row, const std::vector<std::string>& states) {
        const std::string p = "rnn/while/cell";
        const auto body_constant = [&](const std::string& name, DataType type, const Shape& shape, const std::vector<double>& values) {
            g.constant(p + name, type, shape, values).control_input("rnn/while/Identity");
        };
        body_constant("/axis", DT_INT32, {}, {1});
        g.op("ConcatV2", p + "/concat", {row, states.at(0), p + "/axis"}).attr("T", DT_FLOAT).attr("N", int64_t{2}).attr("Tidx", DT_INT32);
        body_constant("/kernel", DT_FLOAT, {7, 4}, spread(28, 11, 0.8));
        g.op("MatMul", p + "/MatMul", {p + "/concat", p + "/kernel"})
            .attr("T", DT_FLOAT).attr("transpose_a", false).attr("transpose_b", false);
        body_constant("/bias", DT_FLOAT, {4}, spread(4, 12, 0.2));
        g.op("BiasAdd", p + "/BiasAdd", {p + "/MatMul", p + "/bias"}).attr("T", DT_FLOAT).attr("data_format", "NHWC");
        g.op("Tanh", p + "/Tanh", {p + "/BiasAdd"}).attr("T", DT_FLOAT);
        return std::vector<std::string>{p + "/Tanh"};
    };
    recurrent_loop_graph(b, 5, 3, 4, 1, cell, nullptr, 0);
}

// Five turns over x [1, 4] that double the value on even turns and add 1 on odd ones, through a
// conditional in the body: "out" is 8x + 6, "turns" 5.
inline void cond_in_loop(GraphBuilder& b) {
    b.placeholder("x", DT_FLOAT, Shape{1, 4});
    b.constant("i0", DT_INT32, {}, {0});
    const auto cond = [](const LoopTurn& t) {
        t.constant("limit", DT_INT32, {}, {5});
        t.b.op("Less", t.prefix + "/Less", {t.values[0], t.prefix + "/limit"}).attr("T", DT_INT32);
        return t.prefix + "/Less";
    };
    const auto body = [](const LoopTurn& t) {
        const std::string p = t.prefix;
        GraphBuilder& g = t.b;
        t.constant("two", DT_INT32, {}, {2});
        g.op("FloorMod", p + "/mod", {t.values[0], p + "/two"}).attr("T", DT_INT32);
        t.constant("zero", DT_INT32, {}, {0});
        g.op("Equal", p + "/even", {p + "/mod", p + "/zero"}).attr("T", DT_INT32);
        g.op("Switch", p + "/cond/Switch", {t.values[1], p + "/even"}).attr("T", DT_FLOAT);
        g.op("Identity", p + "/cond/switch_t", {p + "/cond/Switch:1"}).attr("T", DT_FLOAT);
        g.op("Identity", p + "/cond/switch_f", {p + "/cond/Switch"}).attr("T", DT_FLOAT);
        // A branch's constants hang on its side of the Switch, so that they die with it.
        g.constant(p + "/cond/two", DT_FLOAT, {}, {2}).control_input(p + "/cond/switch_t");
        g.op("Mul", p + "/cond/mul", {p + "/cond/switch_t", p + "/cond/two"}).attr("T", DT_FLOAT);
        g.constant(p + "/cond/one", DT_FLOAT, {}, {1}).control_input(p + "/cond/switch_f");
        g.op("Add", p + "/cond/add", {p + "/cond/switch_f", p + "/cond/one"}).attr("T", DT_FLOAT);
        g.op("Merge", p + "/cond/Merge", {p + "/cond/add", p + "/cond/mul"}).attr("T", DT_FLOAT).attr("N", int64_t{2});
        t.constant("one", DT_INT32, {}, {1});
        g.op("Add", p + "/next", {t.values[0], p + "/one"}).attr("T", DT_INT32);
        return std::vector<std::string>{p + "/next", p + "/cond/Merge"};
    };
    const auto exits = while_loop(b, "while", {{"i0", DT_INT32}, {"x", DT_FLOAT}}, cond, body);
    b.op("Identity", "turns", {exits[0]}).attr("T", DT_INT32);
    b.op("Identity", "out", {exits[1]}).attr("T", DT_FLOAT);
}

struct GoldenLoop {
    const char* name;
    Shape input;  // of x
    void (*build)(GraphBuilder&);
    std::vector<std::string> fetches;
};

inline const GoldenLoop kGoldenLoops[] = {
    {"tanh_rnn", {5, 1, 3}, tanh_rnn, {"out", "state"}},
    {"cond_in_loop", {1, 4}, cond_in_loop, {"out", "turns"}},
};

// The input of a golden loop: normal values of deviation 1.
inline std::vector<double> golden_loop_input(const GoldenLoop& loop) { return normal_features(tf::num_elements(loop.input), 3, 1); }

// LSTM_S's input in golden/lstm_s.json: normal values of deviation 15, as its features spread.
constexpr uint64_t kLstmSeed = 42;
constexpr double kLstmDeviation = 15;

}  // namespace velkor::testing::flow_graphs
