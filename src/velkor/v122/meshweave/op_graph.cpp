#include <algorithm>

#include "velkor/common/error.h"
#include "velkor/v122/meshweave.h"

namespace velkor::v122::meshweave {

using v150::layerset::AttrMap;
using v150::layerset::OpsFactory;
using v150::layerset::OpsSubSplit;

namespace {

std::unique_ptr<OpsBase> create_sub_split(std::string name, AttrMap attrs, OpContext& ctx) {
    return std::make_unique<OpsSubSplit>(std::move(name), std::move(attrs), ctx);
}

}  // namespace

const std::vector<std::string> V150Layer::EXPAND_OPS = {"Split"};

OpCreator V150Layer::expand_factory(const OpsBase& op) {
    if (std::find(EXPAND_OPS.begin(), EXPAND_OPS.end(), op.type()) != EXPAND_OPS.end()) return &create_sub_split;
    return nullptr;
}

int64_t V150Layer::output_num(const OpsBase& op) {
    const auto it = op.attrs().find("num_split");
    if (it == op.attrs().end() || it->second.value_case() != tf::AttrValue::kI || it->second.i() < 1) return 1;
    return it->second.i();
}

OpsBase* V150Layer::make_sub_op(OpCreator create, std::string name, const OpsBase&, OpContext& ctx,
                                OpArena& arena) {
    return arena.adopt(create(std::move(name), AttrMap{}, ctx));
}

OpsBase* V150Layer::make_op(const tf::NodeDef& node) {
    OpCreator create = OpsFactory::get_op_by_type(node.op());
    if (!create) error<TypeError>("{} is not supported! (node {})", node.op(), node.name());
    return arena.adopt(create(node.name(), AttrMap::shared(node.attr()), ctx));
}

}  // namespace velkor::v122::meshweave
