// Graph transforms of the graph stand-in: "strip_unused_nodes" and "fold_constants". Each takes
// its graph by value and returns it changed in place: passed with std::move, its nodes and
// tensor bytes move instead of being copied.
#pragma once

#include <string>
#include <vector>

#include "velkor/common/types.h"
#include "velkor/tf/graph.pb.h"

namespace velkor::tf {

// Keeps the nodes the outputs need. Each input becomes a Placeholder of that name (an existing
// Placeholder stays as it is): its dtype is the node's output type where the node states one,
// else DT_FLOAT; its shape comes from `input_shapes` when they name it. What only fed an input
// is dropped. Names may carry a port ("x:0"). Error naming an input or output that names no node.
GraphDef strip_unused_nodes(GraphDef graph, const std::vector<std::string>& inputs, const std::vector<std::string>& outputs,
                            const ShapeMap& input_shapes = {});

// Replaces every node whose value depends on constants only by a Const of the same name holding
// that value, then drops what no output needs (the inputs stay). A node is folded only when the
// evaluator has a kernel for its op type, it is no input, no placeholder, and all its inputs,
// control inputs included, are constant; op types without a kernel (stateful ones, loop
// control, ...) are left as they are, and so is a value over 10 MiB. Other outputs of a folded
// node that are still read become Consts named "<node>/_port_<n>"; a node named as an output
// with a port other than 0 is not folded, since a Const cannot take its place.
GraphDef fold_constants(GraphDef graph, const std::vector<std::string>& inputs, const std::vector<std::string>& outputs);

// Runs the named transforms in order ("strip_unused_nodes", "fold_constants"); Error naming an
// unknown transform.
GraphDef TransformGraph(GraphDef graph, const std::vector<std::string>& inputs, const std::vector<std::string>& outputs,
                        const std::vector<std::string>& transforms, const ShapeMap& input_shapes = {});

}  // namespace velkor::tf
