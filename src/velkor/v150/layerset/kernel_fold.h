// Compile-time folding through the reference evaluator's kernels, so that an op folds exactly
// as TensorFlow computes it.
#pragma once

#include <string>
#include <vector>

#include "velkor/tf/tensor.h"
#include "velkor/v150/layerset/ops_base.h"

namespace velkor::v150::layerset {

// The compile-time values of `input`, an input of `owner`, as a tensor of the data type "T" of
// `owner`'s node (float when it has none); an "[ERROR] " naming both when the values do not
// fill the input's shape.
tf::Tensor input_value_tensor(const OpsBase& owner, const OpsBase& input);

// Runs the kernel of `op`'s own type with `op`'s node attributes on `inputs`; returns the first
// output's values, row-major.
Value fold_with_kernel(const OpsBase& op, const std::vector<tf::Tensor>& inputs);

}  // namespace velkor::v150::layerset
