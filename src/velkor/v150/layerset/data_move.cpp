#include "velkor/v150/layerset/data_move.h"

#include <cmath>

#include <fmt/format.h>

#include "velkor/common/error.h"
#include "velkor/tf/evaluator.h"
#include "velkor/v150/layerset/operand_formats.h"

namespace velkor::v150::layerset {

int64_t element_bytes(const OpsBase& op) { return v180::numkit::get_format_size(op.format); }

int64_t tensor_bytes(const OpsBase& op, const Shape& shape) {
    return get_shape_bytes(shape, element_bytes(op), op.name());
}

std::vector<int64_t> int_value(const OpsBase& reader, const OpsBase& input) {
    const std::optional<Value>& value = input.value();
    if (!value) error("{} ({}): its input {} has no value", reader.name(), reader.type(), input.name());
    std::vector<int64_t> ints;
    ints.reserve(value->size());
    for (double v : *value) {
        // Beyond +-2^62 no index or size of a tensor can lie.
        if (!std::isfinite(v) || std::abs(v) > 4.0e18)
            error("{} ({}): its input {} holds {}, which is no index", reader.name(),
                                    reader.type(), input.name(), float_text(v));
        ints.push_back(static_cast<int64_t>(v));
    }
    return ints;
}

int64_t data_relative_addr(const OpsBase& reader, const OpsBase& op, int64_t byte_offset) {
    if (op.data_addr < 0)
        error("{} ({}) reads {} ({}), which has no buffer placed", reader.name(),
                                reader.type(), op.name(), op.type());
    return get_relative_addr(get_addr_type(op.io_type()), op.data_addr + byte_offset);
}

int64_t tmp_relative_addr(const OpsBase& op, int64_t byte_offset) {
    if (!(op.tmp_addr >= 0)) bug("{} has no scratch block placed", op.name());
    return get_relative_addr(AddrRegion::Data, op.tmp_addr + byte_offset);
}

int64_t cmd_relative_addr(const OpsBase& op, int64_t byte_offset) {
    if (!(op.cmd_addr >= 0)) bug("{} has no command address", op.name());
    return get_relative_addr(AddrRegion::Cmd, op.cmd_addr + byte_offset);
}

void set_copy_formats(v180::bitloom::CmdAttrs& attrs, const OpsBase& from, const OpsBase& to) {
    set_op_unit_operand(attrs, "data", to, from, "data", UnitSide::In);
    set_op_unit_operand(attrs, "out", to, to, "output", UnitSide::Out);
}

int64_t append_cmds(OpsBase& op, const v180::bitloom::CmdResult& result) {
    op.cmd_type.insert(op.cmd_type.end(), result.names.begin(), result.names.end());
    op.cmd.insert(op.cmd.end(), result.words.begin(), result.words.end());
    return static_cast<int64_t>(result.words.size()) * UINT_SIZE;
}

tf::Tensor value_tensor(const OpsBase& input) {
    const std::optional<Value>& value = input.value();
    if (!(value && input.shape())) bug("{} is folded without a value", input.name());
    if (static_cast<int64_t>(value->size()) != get_shape_num(*input.shape()))
        error("{} holds {} numbers where its shape {} needs {}", input.name(), value->size(),
                                shape_text(*input.shape()), get_shape_num(*input.shape()));
    return tf::Tensor::from_doubles(tf::DT_DOUBLE, *input.shape(), *value);
}

tf::Tensor index_tensor(const OpsBase& reader, const OpsBase& input) {
    const std::vector<int64_t> ints = int_value(reader, input);
    const Shape shape = input.shape() && get_shape_num(*input.shape()) == static_cast<int64_t>(ints.size())
                            ? *input.shape()
                            : Shape{static_cast<int64_t>(ints.size())};
    return tf::Tensor::from_int64s(tf::DT_INT64, shape, ints);
}

Value fold_node(const OpsBase& op, const std::string& type, const std::vector<tf::Tensor>& inputs,
                const AttrMap& attrs) {
    Value folded;
    for (const tf::Tensor& output : opkit::KernelFold(op.name(), type, attrs, tf::DT_DOUBLE).run(inputs)) {
        const std::vector<double> part = output.to_doubles();
        folded.insert(folded.end(), part.begin(), part.end());
    }
    return folded;
}

}  // namespace velkor::v150::layerset
