// The nodes of a frozen graph as a table: name, op type, the type and shape of each output,
// and the nodes that read it; for choosing INPUT_OPS and OUTPUT_OPS of a graph one has not
// written.
#pragma once

#include <string>

#include "velkor/common/types.h"
#include "velkor/tf/graph.pb.h"

namespace velkor::tools {

// One row per node in graph order. `inputs` give shapes to nodes as INPUT_OPS does; where the
// graph's shapes cannot be inferred, the shapes are left unknown ("?") and the reason follows
// the table.
std::string list_graph_nodes(const tf::GraphDef& graph, const ShapeMap& inputs = {});

}  // namespace velkor::tools
