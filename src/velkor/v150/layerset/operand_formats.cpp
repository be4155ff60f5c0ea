#include "velkor/v150/layerset/operand_formats.h"

#include <cmath>

#include <fmt/format.h>

#include "velkor/common/error.h"
#include "velkor/v180/numkit.h"

namespace velkor::v150::layerset {

double operand_scale(const OpsBase& op, const OpsBase& operand, const char* role) {
    if (!operand.scale) refuse_missing_scale(op, operand, role);
    return *operand.scale;
}

std::pair<Format, double> op_unit_format_scale(const OpsBase& op, const OpsBase& operand, const char* role,
                                               UnitSide side) {
    if (operand.format == Format::Fp16) return {operand.format, v180::numkit::op_unit_scale(operand.format, 1.0, side)};
    if (!v180::numkit::is_integer(operand.format) || v180::numkit::format_row(operand.format).op_code < 0)
        error("{} ({}) takes fp16, int8 or int16 elements; its {} {} is {}", op.name(), op.type(), role,
              operand.name(), operand.format);
    const double step = operand_scale(op, operand, role);
    if (!(step > 0) || !std::isfinite(step))
        error("{} ({}): its {} {} is {} with scale {}; integer data need a positive scale", op.name(), op.type(), role,
              operand.name(), operand.format, step);
    return {operand.format, v180::numkit::op_unit_scale(operand.format, step, side)};
}

void set_op_unit_operand(CmdAttrs& attrs, const std::string& key, const OpsBase& op, const OpsBase& operand,
                         const char* role, UnitSide side) {
    const auto [format, scale] = op_unit_format_scale(op, operand, role, side);
    attrs.set(key + "_format", format);
    attrs.set(key + "_scale", scale);
}

}  // namespace velkor::v150::layerset
