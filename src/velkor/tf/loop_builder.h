// TensorFlow's loop frames as a frozen graph holds them, for graphs written by tests and by the
// model generators: an Enter into a frame, and the recurrent loop dynamic_rnn writes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "velkor/tf/graph_builder.h"

namespace velkor::tf {

// An Enter into the loop `frame`; `constant` for a value every turn reads as it entered.
void enter_frame(GraphBuilder& b, const std::string& frame, const std::string& name, const std::string& input,
                 DataType type, bool constant);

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

}  // namespace velkor::tf
