#include "velkor/common/error.h"
#include "velkor/v100/netweave.h"

namespace velkor::v100::netweave {

OpsBase* V100Layer::make_sub_op(OpCreator create, std::string name, const OpsBase& producer) {
    CompileContext& ctx = producer.ctx();
    return ctx.adopt(create(std::move(name), ops::AttrMap{}, ctx));
}

OpsBase* V100Layer::make_op(const tf::NodeDef& node) {
    const OpCreator create = ops::OpsFactory::get_op_by_type(node.op());
    if (!create) error("{}: op type {} is not supported by generation v100", node.name(), node.op());
    return ctx.adopt(create(node.name(), ops::AttrMap::shared(node.attr()), ctx));
}

}  // namespace velkor::v100::netweave
