// Graph inputs and constants: the ops at the roots of the compile graph.
#pragma once

#include "velkor/v150/layerset/ops_base.h"

namespace velkor::v150::layerset {

// A model input: its data arrive at run time; the configuration gives its shape.
class OpsPlaceholder : public OpsBase {
public:
    static const OpTraits TRAITS;
    OpsPlaceholder(std::string name, AttrMap attrs, OpContext& ctx);
    // The driver hands the input its configured shape (none when it has none); always true.
    bool gen_shape(const std::optional<Shape>& shape);
    // An input is shaped only through the overload above.
    bool gen_shape() override;
    void write_op_cmd(const EncoderContext&) override {}
    int64_t get_weights_num() const override { return 0; }
    int64_t get_flops() const override { return 0; }
};

// A constant: decodes its "value" tensor into shape and value when it is created.
// A new constant op named `name` holding the values, shape, element format and scale of
// `original`, shaped and prepared, for an op that must not share `original`'s stored form.
OpsBase* copy_constant(const OpsBase& original, std::string name, OpArena& arena, OpContext& ctx);

class OpsConst : public OpsBase {
public:
    static const OpTraits TRAITS;
    OpsConst(std::string name, AttrMap attrs, OpContext& ctx);
    bool gen_shape() override;
    void prepare_content() override { update_prepared_info(); }
    void write_op_cmd(const EncoderContext&) override {}
    int64_t get_weights_num() const override { return 0; }
    int64_t get_flops() const override { return 0; }

private:
    void parse_attrs();
};

}  // namespace velkor::v150::layerset
