// Op classes whose family this build does not compile yet. Such a class is registered and can
// be created and linked, so a graph can be checked, listed and ordered; every lifecycle step
// stops with one error naming the op, so a compile never passes it by silently.
#pragma once

#include "velkor/v150/layerset/ops_base.h"

namespace velkor::v150::layerset {

// "[ERROR] <name>: <type> is not supported by this build yet".
[[noreturn]] inline void fail_not_built(const OpsBase& op) { opkit::fail_not_built(op.name(), op.type()); }

template <class Base>
class OpsPending : public Base {
public:
    OpsPending(const OpTraits& traits, std::string name, AttrMap attrs, OpContext& ctx)
        : Base(traits, std::move(name), std::move(attrs), ctx) {}
    bool gen_shape() override { fail_not_built(*this); }
    void prepare_content() override { fail_not_built(*this); }
    void write_op_cmd(const EncoderContext&) override { fail_not_built(*this); }
    void update_weights(const EncoderContext&) override { fail_not_built(*this); }
    void acquire_tmp_size(const EncoderContext&) override { fail_not_built(*this); }
    McuRecord acquire_mcu_struct_content() override { fail_not_built(*this); }
    int64_t get_weights_num() const override { fail_not_built(*this); }
    int64_t get_flops() const override { fail_not_built(*this); }
};

// A family base that has no behaviour of its own yet; only its members are created.
#define VELKOR_PENDING_BASE(Class, Base)                                                      \
    class Class : public Base {                                                               \
    protected:                                                                                \
        Class(const OpTraits& traits, std::string name, AttrMap attrs, OpContext& ctx) \
            : Base(traits, std::move(name), std::move(attrs), ctx) {}                   \
    }

// A registered op class whose family is not built yet; its `TRAITS` are defined beside it.
#define VELKOR_PENDING_OP(Class, Base)                                                      \
    class Class : public OpsPending<Base> {                                                 \
    public:                                                                                 \
        static const OpTraits TRAITS;                                                       \
        Class(std::string name, AttrMap attrs, OpContext& ctx)                       \
            : OpsPending<Base>(TRAITS, std::move(name), std::move(attrs), ctx) {}     \
    }

}  // namespace velkor::v150::layerset
