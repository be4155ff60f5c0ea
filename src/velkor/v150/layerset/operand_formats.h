// The element format and scale an op's command reads or writes an operand in: shared by the
// op-unit families and the multiply-accumulate ones, each refusal naming the op.
#pragma once

#include <string>
#include <utility>

#include "velkor/v150/layerset/ops_base.h"
#include "velkor/v180/numkit.h"

namespace velkor::v150::layerset {

// The scale of `operand`, the `role` ("data", "output", ...) of `op`; an "[ERROR] " naming both
// and the scale file when it has none.
double operand_scale(const OpsBase& op, const OpsBase& operand, const char* role);

// Element format and scale of `operand` where an op-unit command of `op` reads it (`In`) or
// writes it (`Out`), as numkit::op_unit_scale states the convention (`role` names the tensor in
// messages): "fp16" holds real values and takes 1.0; "int8" and "int16" need their scale,
// refused as for the MAC ops; any other format is refused. Every op-unit request takes its scales
// from here.
using v180::numkit::UnitSide;
std::pair<Format, double> op_unit_format_scale(const OpsBase& op, const OpsBase& operand, const char* role,
                                               UnitSide side);
// Sets "<key>_format" and "<key>_scale" of `attrs` from op_unit_format_scale.
void set_op_unit_operand(CmdAttrs& attrs, const std::string& key, const OpsBase& op, const OpsBase& operand,
                         const char* role, UnitSide side);

}  // namespace velkor::v150::layerset
