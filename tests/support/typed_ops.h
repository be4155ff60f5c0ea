// Op objects for the calibration tests: any type, name and inputs, owned by the fixture.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "velkor/v150/layerset.h"

namespace velkor::testing {

using v150::layerset::AttrMap;
using v150::layerset::OpsBase;
using v150::layerset::OpContext;

class TypedOp : public OpsBase {
public:
    TypedOp(std::string type, std::string name, OpContext& ctx)
        : OpsBase(v150::layerset::OpTraits{type, 0, v150::layerset::Device::None, ""}, std::move(name), AttrMap{},
                  ctx) {}
};

class OpMaker {
public:
    OpsBase* operator()(const std::string& type, const std::string& name, std::vector<OpsBase*> inputs = {}) {
        // Ops whose inputs play different roles (an axis beside the data) come from the op
        // module itself, which knows which input is which.
        const bool roles = type == "Concat" || type == "ConcatV2" || type == "Split";
        auto& made = arena_.emplace_back(roles ? v150::layerset::OpsFactory::get_op_by_type(type)(name, AttrMap{}, ctx_)
                                               : std::make_unique<TypedOp>(type, name, ctx_));
        made->set_input_ops(std::move(inputs));
        return made.get();
    }

private:
    OpContext ctx_;
    std::vector<std::unique_ptr<OpsBase>> arena_;
};

}  // namespace velkor::testing
