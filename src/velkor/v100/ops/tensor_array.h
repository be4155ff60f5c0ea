// Tensor arrays on shared buffers with their write, read, scatter, size and gather ops, and
// Gather and GatherV2. Included through velkor/v100/ops.h.
#pragma once

#include "velkor/v100/ops/ops_base.h"

namespace velkor::v100::ops {

// The rules of a tensor array's size and indices, for the values an op settles and for the
// constants the driver checks in the graph before any op exists: one rule, one message.

// The element count of `array` from its size input `size` of `shape` and `values`: one integer,
// at least 1, whose elements fit the NPU area at `float_size` bytes each at least.
int64_t tensor_array_count(std::string_view array, std::string_view size, const Shape& shape,
                           const std::vector<double>& values, int64_t float_size);
// Each index known at compile time names an element of `array`, of `count` elements.
void check_element_indices(std::string_view op, std::string_view type, const std::vector<double>& indices, int64_t count,
                           std::string_view array);

// An array of tensors.
class OpsTensorArrayV3 : public OpsBase {
public:
    static const OpTraits TRAITS;
    OpsTensorArrayV3(std::string name, AttrMap attrs, CompileContext& ctx);
    int64_t output_num() const override;
    bool gen_shape() override;
    void prepare_content() override;
    void _calc_prepared_addr() override;
    void _calc_common_addr(bool need_append) override;

    // The element count, fixed by the size input; 0 before the shape step.
    int64_t count() const { return count_; }
    // The shape of one element: none until the first write or scatter on the flow sets it;
    // [] is the shape of scalar elements.
    const std::optional<Shape>& element_shape() const { return element_shape_; }
    void set_element_shape(Shape shape) { element_shape_ = std::move(shape); }

private:
    bool dynamic_size_ = false;
    int64_t count_ = 0;
    std::optional<Shape> element_shape_;
};

// The flow output of a tensor array: an alias of its buffer.
class OpsTensorArrayV3_1 : public OpsRefBase {
public:
    static const OpTraits TRAITS;
    OpsTensorArrayV3_1(std::string name, AttrMap attrs, CompileContext& ctx);
    bool gen_shape() override;
    void prepare_content() override;
    void _calc_common_addr(bool need_append) override;
};

// Pushes an element onto the tensor array. Four inputs: handle (the array), index (the position
// to write), value (the tensor to write), flow_in (a float scalar that enforces proper chaining).
class OpsTensorArrayWriteV3 : public OpsRefBase {
public:
    static const OpTraits TRAITS;
    OpsTensorArrayWriteV3(std::string name, AttrMap attrs, CompileContext& ctx);
    bool gen_shape() override;
    void prepare_content() override;
    void _calc_common_addr(bool need_append) override;
};

// Reads an element from the tensor array. Three inputs: handle (the array), index, flow_in (a float
// scalar that enforces proper chaining).
class OpsTensorArrayReadV3 : public OpsRefBase {
public:
    static const OpTraits TRAITS;
    OpsTensorArrayReadV3(std::string name, AttrMap attrs, CompileContext& ctx);
    bool gen_shape() override;
    void prepare_content() override;
    std::vector<OpsBase*> zu_expand_ops() override;
    void _calc_common_addr(bool need_append) override;
};

// Scatters the data from the input value into specific tensor array elements. Four inputs: handle
// (the array), indices (the locations to write), value (the tensor to scatter), flow_in.
class OpsTensorArrayScatterV3 : public OpsRefBase {
public:
    static const OpTraits TRAITS;
    OpsTensorArrayScatterV3(std::string name, AttrMap attrs, CompileContext& ctx);
    bool gen_shape() override;
    void prepare_content() override;
    std::vector<OpsBase*> zu_expand_ops() override;
    void _calc_common_addr(bool need_append) override;
};

// The address of the input data of the Scatter is distributed to multiple ops so that
// TensorArray can points to these data. This op is generated for saving the address.
class OpsTensorArrayScatterV3_1 : public OpsBase {
public:
    static const OpTraits TRAITS;
    OpsTensorArrayScatterV3_1(std::string name, AttrMap attrs, CompileContext& ctx);
    bool gen_shape() override;
    void prepare_content() override;
    void _calc_common_addr(bool need_append) override;
    void insert(const std::vector<OpsBase*>& input_ops, const std::vector<OpsBase*>& output_ops) override;
    // The row of the scatter's value whose address this helper saves.
    int64_t aux() const { return aux_; }

private:
    int64_t aux_ = 0;
};

// Gets the current size of the tensor array.
class OpsTensorArraySizeV3 : public OpsBase {
public:
    static const OpTraits TRAITS;
    OpsTensorArraySizeV3(std::string name, AttrMap attrs, CompileContext& ctx);
    bool gen_shape() override;
    void prepare_content() override;
    void _calc_common_addr(bool need_append) override;
};

// Gathers specific elements from the tensor array into one tensor. Three inputs: handle (the
// array), indices (the locations to gather), flow_in.
class OpsTensorArrayGatherV3 : public OpsBase {
public:
    static const OpTraits TRAITS;
    OpsTensorArrayGatherV3(std::string name, AttrMap attrs, CompileContext& ctx);
    bool gen_shape() override;
    void prepare_content() override;
    void _calc_common_addr(bool need_append) override;
};

// Gathers slices from params according to indices, along their first axis.
class OpsGatherBase : public OpsBase {
public:
    bool gen_shape() override;
    void _calc_common_addr(bool need_append) override;

protected:
    OpsGatherBase(const OpTraits& traits, std::string name, AttrMap attrs, CompileContext& ctx)
        : OpsBase(traits, std::move(name), std::move(attrs), ctx) {
        resident_mem_ = false;
    }
    // The fold of both classes: the gather of constant params by constant indices.
    void fold_gather();
};

class OpsGather : public OpsGatherBase {
public:
    static const OpTraits TRAITS;
    OpsGather(std::string name, AttrMap attrs, CompileContext& ctx);
    void prepare_content() override;
    void _calc_common_addr(bool need_append) override;
};

class OpsGatherV2 : public OpsGatherBase {
public:
    static const OpTraits TRAITS;
    OpsGatherV2(std::string name, AttrMap attrs, CompileContext& ctx);
    void prepare_content() override;
};

}  // namespace velkor::v100::ops
