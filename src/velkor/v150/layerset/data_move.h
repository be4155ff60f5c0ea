// What the data-movement families (concatenation, slicing, splitting, layout ops and views)
// share: element sizes, the addresses and element formats of their copies, and folding through
// the reference evaluator's kernels.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "velkor/tf/tensor.h"
#include "velkor/v150/layerset/ops_base.h"
#include "velkor/v180/bitloom.h"

namespace velkor::v150::layerset {

// Bytes of one element of the op's element format, and of `shape` in it.
int64_t element_bytes(const OpsBase& op);
int64_t tensor_bytes(const OpsBase& op, const Shape& shape);

// The entries of a compile-time input's value as integers, cut toward zero; "[ERROR] " naming
// `reader` and the input when it has no value or holds a number that is no integer's.
std::vector<int64_t> int_value(const OpsBase& reader, const OpsBase& input);

// Relative address of the data of `op` plus `byte_offset`. An op with no buffer placed stops
// the compile with an "[ERROR] " naming `reader` and `op`: no offset is ever added to -1.
int64_t data_relative_addr(const OpsBase& reader, const OpsBase& op, int64_t byte_offset = 0);
// The op's scratch block plus `byte_offset`, in the data region.
int64_t tmp_relative_addr(const OpsBase& op, int64_t byte_offset);
// The op's command address plus `byte_offset`, in the command region.
int64_t cmd_relative_addr(const OpsBase& op, int64_t byte_offset);

// "data_format", "out_format", "data_scale" and "out_scale" of a copy that reads data of
// `from` and writes data of `to`; an integer format needs its scale.
void set_copy_formats(v180::bitloom::CmdAttrs& attrs, const OpsBase& from, const OpsBase& to);

// Appends the encoder's names and words to the op's command lists; returns the bytes added.
int64_t append_cmds(OpsBase& op, const v180::bitloom::CmdResult& result);

// An input's compile-time value as a tensor of its shape: float data, or integer indices.
tf::Tensor value_tensor(const OpsBase& input);
tf::Tensor index_tensor(const OpsBase& reader, const OpsBase& input);
// Runs the reference kernel of node type `type` on `inputs` for `op` and returns its outputs,
// each flattened row-major, one after another.
Value fold_node(const OpsBase& op, const std::string& type, const std::vector<tf::Tensor>& inputs,
                const AttrMap& attrs = {});

}  // namespace velkor::v150::layerset
