// Fixture ops of the v100 op layer: ops of any type and device whose fields a test sets as the
// op classes would, in a compile context of their own.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "velkor/tf/tensor.h"
#include "velkor/v100/ops.h"

namespace velkor::testing::v100 {

using namespace ::velkor::v100::ops;

// The traits of a fixture type: one lasting object per (type, device, input count).
inline const OpTraits& fixture_traits(const std::string& type, Device device, int64_t input_num) {
    static std::deque<std::string> types;
    static std::map<std::tuple<std::string, Device, int64_t>, OpTraits> made;
    const auto key = std::make_tuple(type, device, input_num);
    if (auto it = made.find(key); it != made.end()) return it->second;
    const std::string& kept = types.emplace_back(type);
    return made.emplace(key, OpTraits{kept, input_num, device, ""}).first->second;
}

// An op of class `Base` whose fields a test sets. With `mcu` its command emitter writes one MCU
// command; `on_gen_shape` and `on_prepare` run in its shape and folding steps.
template <class Base>
class Settable : public Base {
public:
    Settable(const OpTraits& traits, std::string name, CompileContext& ctx) : Base(traits, std::move(name), {}, ctx) {}

    void set_shape(std::optional<Shape> shape) { this->shape_ = std::move(shape); }
    void set_size(int64_t size) { this->size_ = size; }
    void set_value_tensor(std::optional<tf::Tensor> value) { this->set_value(std::move(value)); }
    // A float32 value of `shape` (a flat list by default), its size FLOAT_SIZE bytes an element.
    void set_float_value(const std::vector<double>& values, std::optional<Shape> shape = std::nullopt) {
        const Shape s = shape.value_or(Shape{static_cast<int64_t>(values.size())});
        this->set_value(tf::Tensor::from_doubles(tf::DT_FLOAT, s, values));
        this->shape_ = s;
        this->size_ = static_cast<int64_t>(values.size()) * this->ctx().settings.FLOAT_SIZE;
    }
    void set_device(Device device) { this->device_ = device; }
    void set_input_num(int64_t n) { this->input_num_ = n; }
    void set_prepared(bool prepared) { this->content_prepared_ = prepared; }
    void set_resident(bool resident) { this->resident_mem_ = resident; }
    void set_use_ref(bool use_ref) { this->use_ref_ = use_ref; }
    void set_priv_attr(std::vector<uint32_t> words) { this->priv_attr_ = std::move(words); }
    void set_extra_info(std::string text) { this->extra_info_ = std::move(text); }
    void set_need_fw(bool need_fw) { this->need_fw_ = need_fw; }
    void set_extra(const std::string& name, std::any value) { this->extra_attr_[name] = std::move(value); }
    void set_func(const std::string& name, std::function<void(const std::vector<std::any>&)> f) {
        this->extra_func_[name] = std::move(f);
    }
    void set_cpu_type(int64_t kind) { this->addr_para_.set_cpu_type(kind); }

    bool gen_shape() override {
        ++gen_shape_calls;
        return true;
    }
    void prepare_content() override { ++prepare_calls; }
    void _calc_common_addr(bool need_append) override {
        if (mcu) this->_calc_mcu_addr(need_append);
    }

    bool mcu = false;
    int gen_shape_calls = 0;
    int prepare_calls = 0;
};

using TestOp = Settable<OpsBase>;
using TestRefOp = Settable<OpsRefBase>;

// A padded-copy op whose pads a test sets.
class TestPadOp : public Settable<OpsPadBase> {
public:
    using Settable<OpsPadBase>::Settable;
    void set_pads(int64_t top, int64_t left, int64_t bottom, int64_t right) {
        pad_top_ = top, pad_left_ = left, pad_bottom_ = bottom, pad_right_ = right;
    }
};

// A new fixture op of class `T` in `ctx`, not yet in the op order.
template <class T = TestOp>
T* new_op(CompileContext& ctx, const std::string& type, const std::string& name, Device device = Device::Npu,
          int64_t input_num = 1) {
    auto op = std::make_unique<T>(fixture_traits(type, device, input_num), name, ctx);
    T* raw = op.get();
    ctx.adopt(std::move(op));
    return raw;
}

// As new_op, appended to the op order.
template <class T = TestOp>
T* placed_op(CompileContext& ctx, const std::string& type, const std::string& name, Device device = Device::Npu,
             int64_t input_num = 1) {
    T* op = new_op<T>(ctx, type, name, device, input_num);
    op->gen_op_id();
    return op;
}

// `producer` feeds the next operand of `consumer`.
inline void link(OpsBase* producer, OpsBase* consumer) {
    producer->output_ops().push_back(consumer);
    consumer->input_ops().push_back(producer);
}

// As placed_op, reading `inputs` in order.
inline TestOp* placed_reading(CompileContext& ctx, const std::string& type, const std::string& name,
                              const std::vector<OpsBase*>& inputs) {
    TestOp* op = placed_op(ctx, type, name);
    for (OpsBase* input : inputs) link(input, op);
    return op;
}

// The names of `ops`, in order.
inline std::vector<std::string> names_of(const std::vector<OpsBase*>& ops) {
    std::vector<std::string> names;
    for (const OpsBase* op : ops) names.push_back(op->name());
    return names;
}

using Shapes = std::vector<Shape>;

// An op of class `T` reading fixture inputs of the given shapes, all in the op order, each
// input running ("exe") and of its shape's size.
template <class T>
struct FedOp {
    // With `creator` the op is the class it makes (`T` a base of it), else a `T`.
    explicit FedOp(std::vector<Shape> shapes, Settings settings = Settings{}, std::string name = "op",
                   AttrMap attrs = {}, OpCreator creator = nullptr)
        : ctx(std::move(settings)) {
        for (size_t i = 0; i < shapes.size(); ++i) {
            TestOp* input = placed_op(ctx, "Identity", "in" + std::to_string(i), Device::Npu, 0);
            input->set_shape(shapes[i]);
            input->set_size(get_shape_num(shapes[i]) * ctx.settings.FLOAT_SIZE);
            input->assign_exe_info(ExeInfo::Exe);
            inputs.push_back(input);
        }
        if constexpr (std::is_constructible_v<T, std::string, AttrMap, CompileContext&>) {
            if (!creator) op = ctx.make<T>(std::move(name), std::move(attrs));
        }
        if (creator) op = static_cast<T*>(ctx.adopt(creator(std::move(name), std::move(attrs), ctx)));
        op->gen_op_id();
        for (TestOp* input : inputs) link(input, op);
    }
    // Input `i` a compile-time constant of `values` in its shape.
    void constant(size_t i, const std::vector<double>& values, tf::DataType dtype = tf::DT_FLOAT) {
        inputs[i]->set_value_tensor(tf::Tensor::from_doubles(dtype, *inputs[i]->shape(), values));
        inputs[i]->set_prepared(true);
    }
    // Input `i` a run-time tensor at `offs` of the area `kind`.
    void placed(size_t i, int64_t offs, int64_t kind = CPU_COMMON_ADDR) {
        inputs[i]->set_cpu_type(kind);
        inputs[i]->addr_para().record(offs, -1, -1, inputs[i]->size(), 0, 0);
    }
    // Every input placed one behind the other in the common area, from 0.
    void place_all() {
        int64_t offs = 0;
        for (size_t i = 0; i < inputs.size(); ++i) {
            placed(i, offs);
            offs += inputs[i]->size();
        }
    }
    // Shapes the op, folds it, and on a true `expand` runs its expansion.
    std::vector<OpsBase*> settle(bool expand = true) {
        if (!op->gen_shape()) return {};
        op->prepare_content();
        return expand && op->need_expand() ? op->zu_expand_ops() : std::vector<OpsBase*>{};
    }
    // Writes the op's commands into the image, of the area `kind`, and decodes the image.
    std::vector<::velkor::v100::nativebridge::DecodedCmd> emit(bool need_append = true, int64_t kind = CPU_COMMON_ADDR) {
        op->addr_para().set_cpu_type(kind);
        op->write_op_cmd(need_append);
        return ::velkor::v100::nativebridge::decode_commands(ctx.image.command_image());
    }
    // The op's value, row-major, as doubles.
    std::vector<double> folded() const { return op->value() ? op->value()->to_doubles() : std::vector<double>{}; }

    CompileContext ctx;
    std::vector<TestOp*> inputs;
    T* op;
};

// A division whose arithmetic-by-convolution test answers `Answer`, whatever the shapes.
template <bool Answer>
class DivByConvAnswer : public OpsRealDiv {
public:
    using OpsRealDiv::OpsRealDiv;

protected:
    bool _optimize_by_conv() override { return Answer; }
};

// The commands of `ops`, written in turn as the driver writes them, decoded from the image.
inline std::vector<::velkor::v100::nativebridge::DecodedCmd> write_and_decode(CompileContext& ctx,
                                                                            const std::vector<OpsBase*>& ops,
                                                                            bool need_append = true) {
    for (OpsBase* op : ops) {
        op->confirm_cpu_addr_type();
        op->write_op_cmd(need_append);
    }
    return ::velkor::v100::nativebridge::decode_commands(ctx.image.command_image());
}

// A context with float size 2, firmware loads on, the rest at its defaults.
inline Settings fixture_settings(bool nre = true, bool legacy_space = false) {
    Settings settings;
    settings.NRE = nre;
    settings.LEGACY_SPACE_METHOD = legacy_space;
    return settings;
}

}  // namespace velkor::testing::v100
