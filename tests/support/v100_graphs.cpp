#include "support/v100_graphs.h"

#include <fmt/format.h>

#include "velkor/common/error.h"

namespace velkor::testing {

using tf::DT_FLOAT;
using tf::DT_INT32;

tf::NodeBuilder LoopTurn::constant(const std::string& name, DataType type, const Shape& shape,
                                   const std::vector<double>& values_) const {
    return b.constant(prefix + "/" + name, type, shape, values_).control_input(tf::parse_tensor_ref(values.at(0)).node);
}

std::string LoopTurn::outer(const std::string& name, const std::string& value, DataType type) const {
    enter_frame(b, frame, prefix + "/" + name, value, type, true);
    return prefix + "/" + name;
}

std::vector<std::string> while_loop(GraphBuilder& b, const std::string& prefix, const std::vector<LoopVar>& vars,
                                    const LoopCondition& cond, const LoopBody& body) {
    const std::string frame = prefix + "/while_context";
    const auto name = [&](const char* kind, size_t k) { return fmt::format("{}/{}_{}", prefix, kind, k); };
    LoopTurn turn{b, prefix, frame, {}};
    for (size_t k = 0; k < vars.size(); ++k) {
        enter_frame(b, frame, name("Enter", k), vars[k].init, vars[k].type, false);
        b.op("Merge", name("Merge", k), {name("Enter", k), name("NextIteration", k)}).attr("T", vars[k].type).attr("N", int64_t{2});
        turn.values.push_back(name("Merge", k));
    }
    b.op("LoopCond", prefix + "/LoopCond", {cond(turn)});
    turn.values.clear();
    for (size_t k = 0; k < vars.size(); ++k) {
        b.op("Switch", name("Switch", k), {name("Merge", k), prefix + "/LoopCond"}).attr("T", vars[k].type);
        b.op("Identity", name("Identity", k), {name("Switch", k) + ":1"}).attr("T", vars[k].type);
        turn.values.push_back(name("Identity", k));
    }
    const std::vector<std::string> next = body(turn);
    if (next.size() != vars.size()) bug("loop {}: its body returns {} values for {} variables", prefix, next.size(), vars.size());
    std::vector<std::string> exits;
    for (size_t k = 0; k < vars.size(); ++k) b.op("NextIteration", name("NextIteration", k), {next[k]}).attr("T", vars[k].type);
    for (size_t k = 0; k < vars.size(); ++k) {
        b.op("Exit", name("Exit", k), {name("Switch", k)}).attr("T", vars[k].type);
        exits.push_back(name("Exit", k));
    }
    return exits;
}

}  // namespace velkor::testing
