#include "velkor/tf/loop_builder.h"

#include <tuple>

#include <fmt/format.h>

namespace velkor::tf {

void enter_frame(GraphBuilder& b, const std::string& frame, const std::string& name, const std::string& input,
                 DataType type, bool constant) {
    b.op("Enter", name, {input}).attr("T", type).attr("frame_name", frame).attr("is_constant", constant);
}

void recurrent_loop_graph(GraphBuilder& b, int64_t steps, int64_t in, int64_t units, int state_count,
                          const RecurrentCell& cell, const RecurrentFront& front, int output_state) {
    const auto enter = [&](const std::string& name, const std::string& input, DataType type, bool constant) {
        enter_frame(b, "rnn/while/while_context", name, input, type, constant);
    };
    std::string input = "x";
    if (front) input = front(b);
    else b.placeholder("x", DT_FLOAT, Shape{steps, 1, in});
    b.constant("rnn/steps", DT_INT32, {}, {static_cast<double>(steps)});
    b.op("TensorArrayV3", "rnn/ta", {"rnn/steps"}).attr("dtype", DT_FLOAT).attr("dynamic_size", false);
    std::vector<double> rows;
    for (int64_t t = 0; t < steps; ++t) rows.push_back(static_cast<double>(t));
    b.constant("rnn/rows", DT_INT32, {steps}, rows);
    b.op("TensorArrayScatterV3", "rnn/scatter", {"rnn/ta", "rnn/rows", input, "rnn/ta:1"}).attr("T", DT_FLOAT);
    b.constant("rnn/time", DT_INT32, {}, {0});
    b.op("TensorArrayV3", "rnn/outputs", {"rnn/steps"}).attr("dtype", DT_FLOAT).attr("dynamic_size", false);
    std::vector<std::tuple<std::string, std::string, DataType>> vars{{"", "rnn/time", DT_INT32},
                                                                     {"_flow", "rnn/outputs:1", DT_FLOAT}};
    for (int s = 0; s < state_count; ++s) {
        const std::string init = fmt::format("rnn/state{}", s);
        b.constant(init, DT_FLOAT, {1, units}, {0});
        vars.emplace_back(fmt::format("_{}", s + 1), init, DT_FLOAT);
    }
    for (const auto& [s, init, type] : vars) {
        enter("rnn/while/Enter" + s, init, type, false);
        b.op("Merge", "rnn/while/Merge" + s, {"rnn/while/Enter" + s, "rnn/while/NextIteration" + s})
            .attr("T", type).attr("N", int64_t{2});
    }
    enter("rnn/while/Less/Enter", "rnn/steps", DT_INT32, true);
    b.op("Less", "rnn/while/Less", {"rnn/while/Merge", "rnn/while/Less/Enter"}).attr("T", DT_INT32);
    b.op("LoopCond", "rnn/while/LoopCond", {"rnn/while/Less"});
    for (const auto& [s, init, type] : vars) {
        b.op("Switch", "rnn/while/Switch" + s, {"rnn/while/Merge" + s, "rnn/while/LoopCond"}).attr("T", type);
        b.op("Identity", "rnn/while/Identity" + s, {"rnn/while/Switch" + s + ":1"}).attr("T", type);
    }
    enter("rnn/while/Enter_input", "rnn/ta", DT_FLOAT, true);
    enter("rnn/while/Enter_input_flow", "rnn/scatter", DT_FLOAT, true);
    b.op("TensorArrayReadV3", "rnn/while/read", {"rnn/while/Enter_input", "rnn/while/Identity", "rnn/while/Enter_input_flow"})
        .attr("dtype", DT_FLOAT);
    std::vector<std::string> states;
    for (int s = 1; s <= state_count; ++s) states.push_back(fmt::format("rnn/while/Identity_{}", s));
    const std::vector<std::string> next = cell(b, "rnn/while/read", states);
    b.constant("rnn/while/one", DT_INT32, {}, {1}).input("^rnn/while/Identity");
    b.op("Add", "rnn/while/add", {"rnn/while/Identity", "rnn/while/one"}).attr("T", DT_INT32);
    enter("rnn/while/Enter_outputs", "rnn/outputs", DT_FLOAT, true);
    b.op("TensorArrayWriteV3", "rnn/while/write", {"rnn/while/Enter_outputs", "rnn/while/Identity", next.at(output_state), "rnn/while/Identity_flow"})
        .attr("T", DT_FLOAT);
    b.op("NextIteration", "rnn/while/NextIteration_flow", {"rnn/while/write"}).attr("T", DT_FLOAT);
    b.op("NextIteration", "rnn/while/NextIteration", {"rnn/while/add"}).attr("T", DT_INT32);
    for (int s = 1; s <= state_count; ++s)
        b.op("NextIteration", fmt::format("rnn/while/NextIteration_{}", s), {next.at(s - 1)}).attr("T", DT_FLOAT);
    // The exits follow the body, as TensorFlow writes them.
    for (const auto& [s, init, type] : vars) b.op("Exit", "rnn/while/Exit" + s, {"rnn/while/Switch" + s}).attr("T", type);
    b.op("TensorArraySizeV3", "rnn/stack/size", {"rnn/outputs", "rnn/while/Exit_flow"});
    b.constant("rnn/stack/start", DT_INT32, {}, {0});
    b.constant("rnn/stack/delta", DT_INT32, {}, {1});
    b.op("Range", "rnn/stack/range", {"rnn/stack/start", "rnn/stack/size", "rnn/stack/delta"}).attr("Tidx", DT_INT32);
    b.op("TensorArrayGatherV3", "out", {"rnn/outputs", "rnn/stack/range", "rnn/while/Exit_flow"}).attr("dtype", DT_FLOAT);
    b.op("Identity", "state", {"rnn/while/Exit_1"}).attr("T", DT_FLOAT);
}

}  // namespace velkor::tf
