// Graph inputs, constants, pass-through aliases and the ops of while-loop frames. Included
// through velkor/v100/ops.h.
#pragma once

#include "velkor/v100/ops/ops_base.h"

namespace velkor::v100::ops {

class OpsLoopWait : public OpsBase {
public:
    static const OpTraits TRAITS;
    OpsLoopWait(std::string name, AttrMap attrs, CompileContext& ctx);
    bool gen_shape() override;
    void prepare_content() override;
    void _calc_common_addr(bool need_append) override;
    void set_next_exec_addr(OpsBase* next_op, std::optional<int64_t> next_addr = std::nullopt) override;
    void fill_vacancy_data(bool need_fill = false) override;
};

class OpsValueCopy : public OpsBase {
public:
    static const OpTraits TRAITS;
    OpsValueCopy(std::string name, AttrMap attrs, CompileContext& ctx);
    bool gen_shape() override;
    void prepare_content() override;
    void _calc_common_addr(bool need_append) override;
};

class OpsPlaceholder : public OpsBase {
public:
    static const OpTraits TRAITS;
    OpsPlaceholder(std::string name, AttrMap attrs, CompileContext& ctx);
    bool gen_shape() override;
    bool gen_shape(const Shape& shape, const std::optional<std::vector<double>>& data);
    void _calc_common_addr(bool need_append) override;
    void _calc_const_common_addr(bool need_append);
    void _calc_prepared_addr() override;
    bool is_in_type() const override;
    void prepare_content() override;
};

class OpsConst : public OpsBase {
public:
    static const OpTraits TRAITS;
    OpsConst(std::string name, AttrMap attrs, CompileContext& ctx);
    void _parse_attrs();
    bool gen_shape() override;
    void prepare_content() override;
    void _calc_common_addr(bool need_append) override;
};

// The pass-through ops: aliases of their input that need no run-time work.
class OpsRefSkipBase : public OpsRefBase {
public:
    bool gen_shape() override;
    void prepare_content() override;
    void _calc_prepared_addr() override;
    void _calc_common_addr(bool need_append) override;

protected:
    OpsRefSkipBase(const OpTraits& traits, std::string name, AttrMap attrs, CompileContext& ctx)
        : OpsRefBase(traits, std::move(name), std::move(attrs), ctx) {}
};

class OpsIdentity : public OpsRefSkipBase {
public:
    static const OpTraits TRAITS;
    OpsIdentity(std::string name, AttrMap attrs, CompileContext& ctx);

protected:
    OpsIdentity(const OpTraits& traits, std::string name, AttrMap attrs, CompileContext& ctx)
        : OpsRefSkipBase(traits, std::move(name), std::move(attrs), ctx) {}
};

class OpsPrint : public OpsRefSkipBase {
public:
    static const OpTraits TRAITS;
    OpsPrint(std::string name, AttrMap attrs, CompileContext& ctx);
};

class OpsAssert : public OpsRefSkipBase {
public:
    static const OpTraits TRAITS;
    OpsAssert(std::string name, AttrMap attrs, CompileContext& ctx);
};

class OpsEnter : public OpsIdentity {
public:
    static const OpTraits TRAITS;
    OpsEnter(std::string name, AttrMap attrs, CompileContext& ctx);
};

class OpsExit : public OpsIdentity {
public:
    static const OpTraits TRAITS;
    OpsExit(std::string name, AttrMap attrs, CompileContext& ctx);
    bool set_exe_info() override;
};

class OpsNextIteration : public OpsIdentity {
public:
    static const OpTraits TRAITS;
    OpsNextIteration(std::string name, AttrMap attrs, CompileContext& ctx);
};

class OpsLoopCond : public OpsIdentity {
public:
    static const OpTraits TRAITS;
    OpsLoopCond(std::string name, AttrMap attrs, CompileContext& ctx);
};

class OpsStopGradient : public OpsIdentity {
public:
    static const OpTraits TRAITS;
    OpsStopGradient(std::string name, AttrMap attrs, CompileContext& ctx);
};

}  // namespace velkor::v100::ops
