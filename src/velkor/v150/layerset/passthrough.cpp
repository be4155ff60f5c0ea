#include <fmt/format.h>

#include "velkor/common/error.h"
#include "velkor/v150/layerset.h"

namespace velkor::v150::layerset {

bool OpsRefSkipBase::gen_shape() {
    if (!input_op_shape_prepared()) return false;
    if (input_ops_.empty()) error("{} has no input to pass through", name_);
    aliasbook().add_op(this, input_ops_.front());
    ref_mode = RefMode::ShapeValueRef;
    ref_addr_offset = 0;
    return true;
}

OpsIdentity::OpsIdentity(std::string name, AttrMap attrs, RefManager& aliasbook)
    : OpsRefSkipBase(std::move(name), std::move(attrs), aliasbook) {
    input_num_ = 1;
    device_ = "skip";
    type_ = "Identity";
}

}  // namespace velkor::v150::layerset
