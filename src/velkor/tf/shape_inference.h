// Static shape inference of the graph stand-in: the data type and the static shape of every
// node output, where a dimension or the rank may be unknown.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "velkor/common/types.h"
#include "velkor/tf/graph.pb.h"
#include "velkor/tf/static_shape.h"

namespace velkor::tf {

// Node name -> one entry per output.
using ShapeInfoMap = std::unordered_map<std::string, std::vector<TensorInfo>>;

// Infers every node output in the graph. `input_shapes` gives the shape of output 0 of the
// named nodes (as if they were fed), overriding what the graph says. Values that can be known
// statically (constants, shapes of fully defined tensors and what is computed from them) are
// followed, so Reshape, Fill, Tile, StridedSlice and their kin get exact shapes. Op types it does
// not know get unknown outputs. Error naming the node when the graph is inconsistent (inputs
// that do not broadcast, a reshape that changes the element count, an input of a type or rank
// the op does not take, ...).
ShapeInfoMap infer_shapes(const GraphDef& graph, const ShapeMap& input_shapes = {});
// The same inference for its checks alone: the graph as TensorFlow would import it, or the same
// Error. No map of the outputs is made.
void check_shapes(const GraphDef& graph, const ShapeMap& input_shapes = {});

// TensorFlow's typing of one node's data inputs, as it checks it on importing a graph, from what
// is known of them (an input of unknown type or rank passes): Error naming the node and the
// input that does not fit. infer_shapes checks every node so. Without `indices` the inputs
// that hold indices are not checked, for a road that reads them as numbers of any type.
void check_input_types(const NodeDef& node, const std::vector<TensorInfo>& inputs, bool indices = true);

// The entry for "node" or "node:port"; Error when the map has none.
const TensorInfo& find_tensor_info(const ShapeInfoMap& infos, const std::string& tensor_name);

}  // namespace velkor::tf
