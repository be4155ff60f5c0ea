// Small graphs around one data-movement op: int16 tensors (two bytes an element, scale 0.5),
// placed where the driver would place them, and the fields of the copy commands they emit.
#pragma once

#include <string>
#include <vector>

#include "conv_fixture.h"

namespace velkor::v150::layerset {

// The fields of one copy command that tell where it reads and writes.
struct CopyFields {
    uint32_t data_addr, out_addr, height, width, channel, in_c_stride, out_c_stride, in_wc_stride, out_wc_stride;
    bool operator==(const CopyFields&) const = default;
};

inline std::vector<CopyFields> copy_fields(const std::vector<uint32_t>& words, size_t first = 0) {
    std::vector<CopyFields> fields;
    for (size_t pos = first; pos + 17 <= words.size(); pos += 17) {
        const auto f = [&](const char* name) { return cmd_field(v180::bitloom::cmd_layout(CmdKind::Copy), words, pos, name); };
        fields.push_back({f("data_addr"), f("out_addr"), f("height"), f("width"), f("channel"), f("in_c_stride"),
                          f("out_c_stride"), f("in_wc_stride"), f("out_wc_stride")});
    }
    return fields;
}

inline std::vector<int64_t> iota_values(int64_t n) {
    std::vector<int64_t> v(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) v[static_cast<size_t>(i)] = i;
    return v;
}

class MoveTest : public ConvTest {
protected:
    // Run-time data of `shape`, placed in DATA at `addr`.
    TensorOp* tensor(const std::string& name, const Shape& shape, int64_t addr = 0x100) {
        TensorOp* op = arena.make<TensorOp>(name, book(), shape);
        op->format = Format::Int16;
        op->data_addr = addr;
        return op;
    }
    TensorOp* constant(const std::string& name, const Shape& shape, Value value) {
        TensorOp* op = arena.make<TensorOp>(name, book(), shape, std::move(value));
        op->format = Format::Int16;
        return op;
    }
    // A one-dimensional integer constant (indices, sizes, axes).
    TensorOp* ints(const std::string& name, const std::vector<int64_t>& values, std::optional<Shape> shape = {}) {
        return constant(name, shape.value_or(Shape{static_cast<int64_t>(values.size())}),
                        Value(values.begin(), values.end()));
    }
    template <class T>
    T* make(const std::string& name, std::vector<OpsBase*> inputs, AttrMap attrs = {}) {
        T* op = arena.make<T>(name, std::move(attrs), book());
        for (OpsBase* input : inputs) input->output_ops().push_back(op);
        op->set_input_ops(std::move(inputs));
        op->format = Format::Int16;
        op->scale = 0.5;
        return op;
    }
    // Shapes and folds the op as the driver's walk does; false when it waits.
    static bool shape_and_fold(OpsBase& op) {
        if (!op.gen_shape()) return false;
        op.prepare_content();
        return true;
    }
    // Memory and command addresses, then the commands.
    static void write(OpsBase& op, int64_t data_addr = 0x800, int64_t cmd_addr = 0x40, int64_t tmp_addr = 0x2000) {
        const EncoderContext ctx;
        op.acquire_tmp_size(ctx);
        op.data_addr = data_addr;
        op.cmd_addr = cmd_addr;
        if (op.tmp_size > 0) op.tmp_addr = tmp_addr;
        op.write_op_cmd(ctx);
    }
};

// The message of the `E` that `f` throws; a marker when it throws nothing.
template <class E, class F>
std::string thrown(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    }
    return "(nothing thrown)";
}
#define EXPECT_THROW_MSG(statement, type, message) \
    EXPECT_EQ(::velkor::v150::layerset::thrown<type>([&] { statement; }), std::string(message))
#define EXPECT_ANY_THROW_MSG(statement, message) EXPECT_THROW_MSG(statement, std::exception, message)

inline AttrMap int_attr(const char* key, int64_t value) {
    AttrMap attrs;
    attrs[key].set_i(value);
    return attrs;
}

}  // namespace velkor::v150::layerset
