// GraphDef clean-up passes that run before the op list is built.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "velkor/tf/graph.pb.h"

namespace velkor::v122::graphpolish {

// The producing node's name of an input reference ("^a", "a:1" and "a" all give "a").
std::string node_name_from_input(const std::string& node_name);

// The node a reference names; ValueError "No node named '<name>' found in map." when none.
const tf::NodeDef& node_from_map(const std::map<std::string, const tf::NodeDef*>& node_map, const std::string& name);

// Whether a batch norm applies its gamma factor.
bool scale_after_normalization(const tf::NodeDef& node);

// Drops CheckNumerics nodes and splices out Identity nodes that carry no control input;
// nodes named in `protected_nodes` stay. Returns a new graph holding only nodes.
tf::GraphDef remove_training_nodes(const tf::GraphDef& input_graph, const std::vector<std::string>& protected_nodes = {});

}  // namespace velkor::v122::graphpolish
