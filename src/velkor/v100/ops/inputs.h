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

    // Where the chain goes on once the wait ends; none until the chaining names it.
    std::optional<int64_t> exit_loop_offset() const { return exit_loop_offset_; }

private:
    std::optional<int64_t> exit_loop_offset_;
};

class OpsValueCopy : public OpsBase {
public:
    static const OpTraits TRAITS;
    OpsValueCopy(std::string name, AttrMap attrs, CompileContext& ctx);
    bool gen_shape() override;
    void prepare_content() override;
    void _calc_common_addr(bool need_append) override;
};

class OpsPlaceholder final : public OpsBase {
public:
    static const OpTraits TRAITS;
    OpsPlaceholder(std::string name, AttrMap attrs, CompileContext& ctx);
    bool gen_shape() override;
    // `data`: the INPUT_DATA values, read where they lie; none for a run-time input.
    bool gen_shape(const Shape& shape, const std::vector<double>* data);
    bool gen_shape(const Shape& shape, const std::optional<std::vector<double>>& data) {
        return gen_shape(shape, data ? &*data : nullptr);
    }
    void _calc_common_addr(bool need_append) override;
    void _calc_const_common_addr(bool need_append);
    void _calc_prepared_addr() override;
    bool is_in_type() const override;
    void prepare_content() override;

private:
    bool const_ = false;  // data given: the value is known at compile time
};

class OpsConst : public OpsBase {
public:
    static const OpTraits TRAITS;
    OpsConst(std::string name, AttrMap attrs, CompileContext& ctx);
    void _parse_attrs();
    bool gen_shape() override;
    void prepare_content() override;
    void _calc_common_addr(bool need_append) override;

    // A string constant, or one whose tensor did not decode: it has no value to fold or write.
    bool valueless() const { return !value_; }

private:
    bool string_ = false;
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

    OpsBase* enter_op() const { return enter_op_; }

private:
    OpsBase* enter_op_ = nullptr;  // the frame's Enter, found at construction
};

// The while-loop frame an Enter or Exit op belongs to: its name up to the last "/", or the
// whole name when it has none.
std::string frame_name(const std::string& op_name);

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
