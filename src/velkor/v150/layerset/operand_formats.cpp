#include "velkor/v150/layerset/operand_formats.h"

#include <fmt/format.h>

#include "velkor/common/error.h"
#include "velkor/v180/numkit.h"

namespace velkor::v150::layerset {

double operand_scale(const OpsBase& op, const OpsBase& operand, const char* role) {
    if (!operand.scale)
        error("{} ({}) needs the scale of its {} {}: {}", op.name(), op.type(), role, operand.name(),
              scale_file_missing(op).value_or("SCALE_FILE has no record named " + operand.name()));
    return *operand.scale;
}

std::pair<Format, double> op_unit_format_scale(const OpsBase& op, const OpsBase& operand, const char* role) {
    if (operand.format == Format::Fp16) return {operand.format, 1.0};
    if (!v180::numkit::is_integer(operand.format) || v180::numkit::format_row(operand.format).op_code < 0)
        error("{} ({}) takes fp16, int8 or int16 elements; its {} {} is {}", op.name(), op.type(), role,
              operand.name(), operand.format);
    return {operand.format, operand_scale(op, operand, role)};
}

}  // namespace velkor::v150::layerset
