// What the shape, slicing, concatenation and layout families share: compile-time values read
// as numbers or tensors, folds through the reference kernels, and the address record of an op
// whose output lies inside another op's buffer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "velkor/v100/ops/ops_base.h"

namespace velkor::v100::ops {

// The compile-time value of `input`, an input of `op`: none is a "[BUG] ".
const tf::Tensor& known_value(const OpsBase& op, const OpsBase& input);
// That value's elements as integers, fractions dropped toward zero.
std::vector<int64_t> int_values(const OpsBase& op, const OpsBase& input);
// That value laid out in the input's shape; a value that does not fill the shape is an
// "[ERROR] " naming both ops.
tf::Tensor shaped_value(const OpsBase& op, const OpsBase& input);
// The values of `inputs` laid out in their shapes, all in the first one's element type, as
// the inputs of one kernel that takes a list.
std::vector<tf::Tensor> shaped_values(const OpsBase& op, const std::vector<OpsBase*>& inputs);
// An integer vector as the index input of a kernel.
tf::Tensor index_tensor(const std::vector<int64_t>& values);
// The outputs of the reference kernel of `type` on `inputs`, with `op`'s attributes and the
// data's element type as "T": the one way these families fold, so that a fold computes
// exactly what TensorFlow would.
std::vector<tf::Tensor> fold_kernel(const OpsBase& op, const std::string& type, const std::vector<tf::Tensor>& inputs,
                                    tf::DataType element_type);

// The element count of `shape[from, to)`; an empty range counts 1.
int64_t shape_num_between(const Shape& shape, int64_t from, int64_t to);
// `axis` counted from the end when negative, and within [0, rank); else an "[ERROR] " naming
// `op` and the axis.
int64_t normalized_axis(const OpsBase& op, int64_t axis, int64_t rank);

// The output port a per-output op stands for: the decimal number after the first ":" of its
// name, 0 without one; anything else is an "[ERROR] " naming the op.
int64_t output_port(const std::string& name);

// `op`'s output is `size` bytes at `offset` bytes past the start of `target`'s buffer, in its
// area: recorded without a command or a booking of its own.
void record_view(OpsBase& op, const OpsBase& target, int64_t offset, int64_t size);
// `op` reads its output from `target`'s buffer for as long as its readers run: it becomes the
// one alias of `target` it can be (a call for the target it already has changes nothing).
void view_of(OpsBase& op, OpsBase* target);

}  // namespace velkor::v100::ops
