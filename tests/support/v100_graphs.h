// Graphs of the v100 road that more than one test program compiles: TensorFlow's while-loop
// frames (the recurrent loop dynamic_rnn writes is the graph builder's).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "velkor/tf/graph_builder.h"
#include "velkor/tf/loop_builder.h"

namespace velkor::testing {

using tf::DataType;
using tf::enter_frame;
using tf::GraphBuilder;
using tf::recurrent_loop_graph;
using tf::RecurrentCell;
using tf::RecurrentFront;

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

}  // namespace velkor::testing
