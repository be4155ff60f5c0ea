// Small graphs around one convolution op: tensors with the fields the convolution steps read
// set directly, and the node attributes of a convolution.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "velkor/v150/layerset.h"

namespace velkor::v150::layerset {

// A producer: data (no value) or a compile-time constant, with its I/O type, address, element
// format and scale as the driver would leave them.
class TensorOp : public OpsBase {
public:
    TensorOp(std::string name, OpContext& book, std::optional<Shape> shape, std::optional<Value> value = {})
        : OpsBase(OpTraits{value ? "Const" : "Placeholder", 0, Device::None, ""}, std::move(name), {}, book) {
        shape_ = std::move(shape);
        if (value) {
            set_value(std::move(*value));
            update_prepared_info();
            io_type_ = IoType::Const;
        } else if (shape_) {
            size_ = get_shape_num(*shape_) * F16_SIZE;
        }
        format = Format::Int8;
        scale = 0.5;
    }
    void set_shape(std::optional<Shape> shape) { shape_ = std::move(shape); }
    void mark_prepared() { update_prepared_info(); }
};

// Values 0, 1, 2, ... for a filter or bias of `shape`.
inline Value counting(const Shape& shape) {
    Value v(static_cast<size_t>(get_shape_num(shape)));
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<double>(i % 100);
    return v;
}

inline AttrMap conv_attrs(const std::string& padding, std::vector<int64_t> strides,
                          std::optional<std::vector<int64_t>> dilations = std::nullopt,
                          const std::string& data_format = "NHWC") {
    AttrMap attrs;
    attrs["padding"].set_s(padding);
    for (int64_t s : strides) attrs["strides"].mutable_list()->add_i(s);
    attrs["data_format"].set_s(data_format);
    if (dilations)
        for (int64_t d : *dilations) attrs["dilations"].mutable_list()->add_i(d);
    return attrs;
}

class ConvTest : public ::testing::Test {
protected:
    TensorOp* data(const std::string& name, std::optional<Shape> shape) {
        TensorOp* op = arena.make<TensorOp>(name, book(), std::move(shape));
        op->set_io_type(IoType::Out);
        return op;
    }
    TensorOp* constant(const std::string& name, const Shape& shape) {
        return arena.make<TensorOp>(name, book(), shape, counting(shape));
    }
    // An op of class T on `inputs`, with the element format and scale of its output.
    template <class T>
    T* conv(const std::string& name, AttrMap attrs, std::vector<OpsBase*> inputs) {
        T* op = arena.make<T>(name, std::move(attrs), book());
        for (OpsBase* input : inputs) input->output_ops().push_back(op);
        op->set_input_ops(std::move(inputs));
        op->format = Format::Int8;
        op->scale = 1.0;
        return op;
    }
    // The compile the ops made from now on belong to; `new_compile` starts another, whose ops
    // read the settings in force when they first ask.
    OpContext& book() { return compiles_.back(); }
    void new_compile() { compiles_.emplace_back(); }
    std::deque<OpContext> compiles_ = std::deque<OpContext>(1);
    OpArena arena;
};

// Fields of the command of kind `table` starting at `pos` in `words` (full form).
inline uint32_t cmd_field(const v180::bitloom::FieldTable& table, const std::vector<uint32_t>& words, size_t pos,
                          const char* name) {
    return v180::bitloom::CmdAssist::get_cmd_domain(table, name, std::span<const uint32_t>(words).subspan(pos));
}

}  // namespace velkor::v150::layerset
