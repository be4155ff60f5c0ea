// Small graphs around one op of a v100 op class: fixture inputs placed at run time or known at
// compile time, the op under test linked behind them, and its commands decoded back.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "support/v100_ops.h"

namespace velkor::testing::v100 {

// An input known only at run time, of `shape`, at `offs` of `kind` (unplaced when `offs` is -1).
inline TestOp* runtime_input(CompileContext& ctx, const std::string& name, const Shape& shape, int64_t offs = -1,
                             int64_t kind = CPU_COMMON_ADDR) {
    TestOp* op = placed_op(ctx, "Add", name);
    op->set_shape(shape);
    op->set_size(get_shape_num(shape) * ctx.settings.FLOAT_SIZE);
    op->assign_exe_info(ExeInfo::Exe);
    op->set_cpu_type(kind);
    if (offs >= 0) op->addr_para().record(offs, -1, -1, op->size(), 0, 0);
    return op;
}

// An input known at compile time: `values` of `shape` in element type `dtype`.
inline TestOp* known_input(CompileContext& ctx, const std::string& name, const Shape& shape,
                           const std::vector<double>& values, tf::DataType dtype = tf::DT_FLOAT) {
    TestOp* op = runtime_input(ctx, name, shape);
    op->set_value_tensor(tf::Tensor::from_doubles(dtype, shape, values));
    op->set_prepared(true);
    return op;
}

// 0, 1, ... n - 1.
inline std::vector<double> counting_values(int64_t n) {
    std::vector<double> values;
    for (int64_t i = 0; i < n; ++i) values.push_back(static_cast<double>(i));
    return values;
}

// A vector of integers known at compile time.
inline TestOp* known_ints(CompileContext& ctx, const std::string& name, const std::vector<double>& values) {
    return known_input(ctx, name, {static_cast<int64_t>(values.size())}, values, tf::DT_INT32);
}

// An op of class `T` named `name` behind `inputs`, in the op order after them.
template <class T>
T* op_behind(CompileContext& ctx, const std::string& name, const std::vector<OpsBase*>& inputs, AttrMap attrs = {}) {
    T* op = ctx.make<T>(name, std::move(attrs));
    op->gen_op_id();
    for (OpsBase* input : inputs) link(input, op);
    return op;
}

// Integer attributes by name.
inline AttrMap int_attrs(const std::vector<std::pair<std::string, int64_t>>& values) {
    AttrMap attrs;
    for (const auto& [key, value] : values) attrs[key].set_i(value);
    return attrs;
}

// `op` settled as the driver settles it: shape, then fold.
inline bool settle_op(OpsBase* op) {
    const bool shaped = op->gen_shape();
    if (shaped) op->prepare_content();
    return shaped;
}

// The commands `op` writes, decoded.
inline std::vector<::velkor::v100::nativebridge::DecodedCmd> emitted(OpsBase* op, bool need_append = true) {
    return write_and_decode(op->ctx(), {op}, need_append);
}

// The record's six entries, for one comparison.
inline std::vector<int64_t> addr_record(const OpsBase& op) {
    const AddrPara& a = op.addr_para();
    return {a.cpu_type, a.cpu_offs, a.common_offs, a.npu_offs, a.cpu_size, a.common_size, a.npu_size};
}

}  // namespace velkor::testing::v100
