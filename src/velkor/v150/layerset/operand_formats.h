// The element format and scale an op's command reads or writes an operand in: shared by the
// op-unit families and the multiply-accumulate ones, each refusal naming the op.
#pragma once

#include <utility>

#include "velkor/v150/layerset/ops_base.h"

namespace velkor::v150::layerset {

// The scale of `operand`, the `role` ("data", "output", ...) of `op`; an "[ERROR] " naming both
// and the scale file when it has none.
double operand_scale(const OpsBase& op, const OpsBase& operand, const char* role);

// Element format and scale of `operand` where an op-unit command of `op` reads or writes it
// (`role` names it in messages): "fp16" holds real values and takes scale 1.0; "int8" and
// "int16" need their scale, refused as for the MAC ops; any other format is refused.
std::pair<Format, double> op_unit_format_scale(const OpsBase& op, const OpsBase& operand, const char* role);

}  // namespace velkor::v150::layerset
