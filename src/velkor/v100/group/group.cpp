// A device group: its rules for taking ops, and its text.
#include <fmt/format.h>

#include "velkor/common/error.h"
#include "velkor/v100/group.h"

namespace velkor::v100::group {

void Group::add(OpsBase* op) {
    if (!extended_) bug("this group cannot be extended! group {} refuses {}", index_, op->name());
    if (op->output_ops().size() > 1) extended_ = false;
    const Device device = op->device();
    if (device == Device::Skip || device == Device::Ignore) {
        ops_.push_back(op);
    } else if (device_ == Device::Ignore) {
        device_ = device == Device::CpuNpu ? Device::Npu : device;
        ops_.push_back(op);
    } else if (device != device_) {
        bug("group device is not equal to op device: group {} on {}, {} on {}", index_, ops::device_name(device_),
            op->name(), ops::device_name(device));
    } else {
        ops_.push_back(op);
    }
}

std::string Group::str(bool nre) const {
    std::string text = fmt::format("Group index: {}, extended: {}, device: {}\nFLOAT16: {}\n", index_,
                                   extended_ ? "True" : "False", ops::device_name(device_), nre ? "True" : "False");
    for (const OpsBase* op : ops_) text += op->str();
    return text;
}

}  // namespace velkor::v100::group
