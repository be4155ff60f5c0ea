// Graphs of the v100 road that more than one test program compiles: TensorFlow's while-loop
// frames and the recurrent loop dynamic_rnn writes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "velkor/tf/graph_builder.h"

namespace velkor::testing {

using tf::DataType;
using tf::GraphBuilder;

// An Enter into the loop `frame`; `constant` for a value every turn reads as it entered.
void enter_frame(GraphBuilder& b, const std::string& frame, const std::string& name, const std::string& input,
                 DataType type, bool constant);

// A turn of a loop being built, as its condition or its body sees it.
struct LoopTurn {
    GraphBuilder& b;
    std::string prefix;                // of the loop's node names
    std::string frame;                 // the frame the loop runs in
    std::vector<std::string> values;   // the loop variables: merged (condition) or of this turn (body)

    // A constant of the loop, in its frame through a control input from the first variable.
    tf::NodeBuilder constant(const std::string& name, DataType type, const Shape& shape, const std::vector<double>& values) const;
    // `value` from outside the loop, which every turn reads as it entered.
    std::string outer(const std::string& name, const std::string& value, DataType type) const;
};

struct LoopVar {
    std::string init;
    DataType type;
};

// A while loop as tf.while_loop writes it, in the frame "<prefix>/while_context": each variable
// enters ("<prefix>/Enter_<k>"), merges with its next value, and is switched by the condition, its
// true side an Identity that the body reads. `cond` returns the predicate from the merged values,
// `body` the next values from those of a turn. Returns the exits, one per variable.
using LoopCondition = std::function<std::string(const LoopTurn&)>;
using LoopBody = std::function<std::vector<std::string>(const LoopTurn&)>;
std::vector<std::string> while_loop(GraphBuilder& b, const std::string& prefix, const std::vector<LoopVar>& vars,
                                    const LoopCondition& cond, const LoopBody& body);

// A recurrent loop in the form dynamic_rnn writes and a frozen graph loads: the input
// [steps, 1, in] scattered into a tensor array, a counter from 0 stepping by 1 while it is below
// `steps`, each step's row read by the counter and given with the states to `cell`, which returns
// the next states; constants inside the loop carry a control input from the loop's Identity.
// Each step's first state is written to an output array, whose flow is a loop variable too;
// "out" gathers that array after the loop, "state" is the first state at the exit.
using RecurrentCell = std::function<std::vector<std::string>(GraphBuilder&, const std::string& row,
                                                             const std::vector<std::string>& states)>;

// `front` builds the time-major input and returns its name; without it the input is x itself.
// The state at `output_state` is each step's output.
using RecurrentFront = std::function<std::string(GraphBuilder&)>;

void recurrent_loop_graph(GraphBuilder& b, int64_t steps, int64_t in, int64_t units, int state_count,
                          const RecurrentCell& cell, const RecurrentFront& front, int output_state);

}  // namespace velkor::testing
