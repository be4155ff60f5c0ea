// What the multiply-accumulate op families (convolutions, and later the fully-connected ops)
// hand the command module besides their geometry: element formats and scales, and the
// per-weight settings of the configuration.
#pragma once

#include <string>
#include <vector>

#include "velkor/v150/layerset/ops_base.h"

namespace velkor::v150::layerset {

// "data_format", "weight_format", "out_format" (and "bias_format") and the matching scales,
// in this order: data from `data_op`, output from `op` itself, weights and bias from
// their constants. The MAC commands have int8/int16 codes only, the bias lies inside the
// weight image and so shares its format, and every scale must be known; each refusal is an
// "[ERROR] " naming `op`.
CmdAttrs mac_quant_attrs(const OpsBase& op, const OpsBase& data_op, const OpsBase& weight_op, const OpsBase* bias_op);

// The scale of `operand`, the `role` ("data", "output", ...) of `op`; an "[ERROR] " naming both
// and the scale file when it has none.
double operand_scale(const OpsBase& op, const OpsBase& operand, const char* role);

// PRUNE_OPS_RATIO entry of weight `weight_name` (percent), 0 when it has none.
double weight_prune_ratio(const std::string& weight_name);
// WEIGHT_MIN_MAX entry of weight `weight_name`, empty when it has none.
std::vector<double> weight_min_max(const std::string& weight_name);

}  // namespace velkor::v150::layerset
