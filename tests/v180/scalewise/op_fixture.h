// Op objects for the calibration tests: any type, name and inputs, owned by the fixture.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "velkor/v150/layerset.h"

namespace velkor::v180::scalewise::testing {

using v150::layerset::AttrMap;
using v150::layerset::OpsBase;
using v150::layerset::OpContext;
using v150::layerset::RefManager;

class TypedOp : public OpsBase {
public:
    TypedOp(std::string type, std::string name, OpContext& aliasbook)
        : OpsBase(v150::layerset::OpTraits{type, 0, v150::layerset::Device::None, ""}, std::move(name), AttrMap{},
                  aliasbook) {}
};

class OpMaker {
public:
    OpsBase* operator()(const std::string& type, const std::string& name, std::vector<OpsBase*> inputs = {}) {
        auto& made = arena_.emplace_back(std::make_unique<TypedOp>(type, name, aliasbook_));
        made->set_input_ops(std::move(inputs));
        return made.get();
    }

private:
    OpContext aliasbook_;
    std::vector<std::unique_ptr<TypedOp>> arena_;
};

}  // namespace velkor::v180::scalewise::testing
