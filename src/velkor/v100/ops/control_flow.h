// Switch and Merge, with the op of each branch and the copy op in front of each merged input.
// Included through velkor/v100/ops.h.
#pragma once

#include "velkor/v100/ops/ops_base.h"

namespace velkor::v100::ops {

class OpsSwitch : public OpsRefBase {
public:
    static const OpTraits TRAITS;
    OpsSwitch(std::string name, AttrMap attrs, CompileContext& ctx);
    int64_t output_num() const override;
    bool gen_shape() override;
    void prepare_content() override;
    std::vector<OpsBase*> zu_expand_ops() override;
    void _calc_common_addr(bool need_append) override;
    void fill_vacancy_data(bool need_fill = false) override;
    void _calc_prepared_addr() override;
};

class OpsSwitch_1 : public OpsRefBase {
public:
    static const OpTraits TRAITS;
    OpsSwitch_1(std::string name, AttrMap attrs, CompileContext& ctx);
    bool gen_shape() override;
    void prepare_content() override;
    void _calc_common_addr(bool need_append) override;
    void _calc_prepared_addr() override;
    bool set_exe_info() override;
};

class OpsMerge : public OpsBase {
public:
    static const OpTraits TRAITS;
    OpsMerge(std::string name, AttrMap attrs, CompileContext& ctx);
    bool _input_op_shape_prepared() const override;
    bool gen_shape() override;
    bool _input_op_no_exe() const override;
    void prepare_content() override;
    std::vector<OpsBase*> zu_expand_ops() override;
    void _calc_common_addr(bool need_append) override;
    bool set_exe_info() override;
    void write_op_info() override;
    void fill_vacancy_data(bool need_fill = false) override;
};

class OpsMerge_1 : public OpsBase {
public:
    static const OpTraits TRAITS;
    OpsMerge_1(std::string name, AttrMap attrs, CompileContext& ctx);
    bool gen_shape() override;
    void prepare_content() override;
    void _calc_common_addr(bool need_append) override;
};

}  // namespace velkor::v100::ops
