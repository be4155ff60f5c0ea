#include <fmt/format.h>

#include "velkor/common/error.h"
#include "velkor/v150/layerset/family_rows.h"
#include "velkor/v150/layerset/passthrough.h"

namespace velkor::v150::layerset {

bool OpsRefSkipBase::gen_shape() {
    if (!input_op_shape_prepared()) return false;
    if (input_ops_.empty()) error("{} has no input to pass through", name_);
    aliasbook().add_op(this, input_ops_.front());
    ref_mode = RefMode::ShapeValueRef;
    ref_addr_offset = 0;
    return true;
}

const OpTraits OpsIdentity::TRAITS{"Identity", 1, Device::Skip, ""};
OpsIdentity::OpsIdentity(std::string name, AttrMap attrs, OpContext& ctx)
    : OpsRefSkipBase(TRAITS, std::move(name), std::move(attrs), ctx) {}

// The op-type table's rows of this family.
FamilyRows passthrough_rows() {
    static constexpr OpsMapRow rows[] = {
        row<OpsIdentity>("Identity", true),
    };
    return rows;
}

}  // namespace velkor::v150::layerset
