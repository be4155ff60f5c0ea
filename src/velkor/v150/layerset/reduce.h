// Reduction and pooling ops: Sum and Mean under one base that merges the reduced axes and runs
// one reduce pass per merged axis; MaxPool and AvgPool under one base that checks the window.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velkor/v150/layerset/ops_base.h"

namespace velkor::tf {
class Tensor;
}

namespace velkor::v150::layerset {

// One reduce request of a reduction op's chain: the view it reads and the one axis it reduces.
struct ReducePass {
    Shape data_shape;
    int64_t axis = 0;
    Shape out_shape;  // data_shape with the axis set to 1
    // The op whose tensor the pass reads (writes), in that op's format and scale; none for the
    // scratch block, which holds binary16 real values.
    const OpsBase* data_side = nullptr;
    const OpsBase* out_side = nullptr;
};

class OpsReduceBase : public OpsBase {
public:
    bool gen_shape() override;
    void prepare_content() override;
    void acquire_tmp_size(const EncoderContext& ctx) override;
    void write_op_cmd(const EncoderContext& ctx) override;
    int64_t get_weights_num() const override { return 0; }
    int64_t get_flops() const override;

    // Folds `data` over `axis_num` with the reference evaluator's kernel of `calc_type`: "Sum",
    // "Mean", "Prod", "Max" or "Any" (the greatest element), "Min" or "All" (the smallest). The
    // reduced dimensions vanish.
    static tf::Tensor calc_reduce(const tf::Tensor& data, const std::vector<int64_t>& axis_num,
                                  const std::string& calc_type);

    bool keep_dims() const { return keep_dims_; }
    // The reduced axes as the shape step settled them: non-negative, ascending, each once.
    const std::vector<int64_t>& axes() const { return axes_; }
    // The data shape with each run of adjacent reduced axes, and the kept axes between and
    // behind the runs, merged into one dimension; the positions of the merged reduced
    // dimensions, highest first: one pass each.
    const Shape& reduce_shape() const { return reduce_shape_; }
    const std::vector<int64_t>& reduce_indices() const { return reduce_indices_; }
    // The passes in order, with the side (and so the format and scale) of every result.
    std::vector<ReducePass> reduce_passes() const;

protected:
    OpsReduceBase(const OpTraits& traits, std::string name, AttrMap attrs, OpContext& ctx);

private:
    void _parse_attrs();
    // What the reduce commands cannot do, refused while shaping an op that will run on them.
    void check_npu_limits() const;
    // Scratch bytes of each pass, as the command module counts them.
    std::vector<int64_t> pass_tmp_sizes(const std::vector<ReducePass>& passes, const EncoderContext& ctx) const;

    bool keep_dims_ = false;
    std::vector<int64_t> axes_;
    Shape reduce_shape_;
    std::vector<int64_t> reduce_indices_;
};

class OpsSum : public OpsReduceBase {
public:
    static const OpTraits TRAITS;
    OpsSum(std::string name, AttrMap attrs, OpContext& ctx);
};

class OpsMean : public OpsReduceBase {
public:
    static const OpTraits TRAITS;
    OpsMean(std::string name, AttrMap attrs, OpContext& ctx);
};

class OpsPoolBase : public OpsBase {
public:
    bool gen_shape() override;
    // A pool of a compile-time constant is folded with the reference evaluator's kernel.
    void prepare_content() override;
    void write_op_cmd(const EncoderContext& ctx) override;
    int64_t get_weights_num() const override { return 0; }
    int64_t get_flops() const override;

    // The command kind and attributes that write_op_cmd hands to the command module.
    virtual std::pair<CmdKind, CmdAttrs> cmd_request() const = 0;

    // The node's attributes as the graph holds them.
    const std::string& padding() const { return padding_; }
    const std::vector<int64_t>& ksize() const { return ksize_; }
    const std::vector<int64_t>& strides() const { return strides_; }
    const std::string& data_format() const { return data_format_; }
    // Set by the shape step: top, bottom, left, right.
    int64_t pad_top() const { return pads_[0]; }
    int64_t pad_bottom() const { return pads_[1]; }
    int64_t pad_left() const { return pads_[2]; }
    int64_t pad_right() const { return pads_[3]; }

protected:
    OpsPoolBase(const OpTraits& traits, std::string name, AttrMap attrs, OpContext& ctx);
    // Addresses, element formats and scales: every encoding carries them.
    CmdAttrs io_attrs() const;
    // The pool encoding of `pool_mode` ("MaxPool", "AvgPool") over the input as it stands.
    CmdAttrs pool_attrs(const char* pool_mode) const;
    int64_t window_height() const { return ksize_[1]; }
    int64_t window_width() const { return ksize_[2]; }

private:
    void _parse_attrs();

    std::string padding_;
    std::vector<int64_t> ksize_;
    std::vector<int64_t> strides_;
    std::string data_format_;
    std::array<int64_t, 4> pads_{};
};

class OpsMaxPool : public OpsPoolBase {
public:
    static const OpTraits TRAITS;
    OpsMaxPool(std::string name, AttrMap attrs, OpContext& ctx);
    // A 1 x 1 window copies its input.
    std::pair<CmdKind, CmdAttrs> cmd_request() const override;
};

class OpsAvgPool : public OpsPoolBase {
public:
    static const OpTraits TRAITS;
    OpsAvgPool(std::string name, AttrMap attrs, OpContext& ctx);
    // Every window is a pool command, carrying the window's area as its divisor.
    std::pair<CmdKind, CmdAttrs> cmd_request() const override;
};

}  // namespace velkor::v150::layerset
