// Device groups of generation v100: runs of ops that execute on one device.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "velkor/v100/ops.h"

namespace velkor::v100::group {

using ops::Device;
using ops::OpsBase;

// One run of ops. The group refers to its ops; the compile owns them.
class Group {
public:
    // `index` names the group; the manager that makes it hands out the numbers.
    explicit Group(int64_t index) : index_(index) {}

    int64_t index() const { return index_; }
    bool extended() const { return extended_; }
    // The group's own list: ops appended through it bypass the rules of add.
    std::vector<OpsBase*>& ops() { return ops_; }
    const std::vector<OpsBase*>& ops() const { return ops_; }
    void set_ops(std::vector<OpsBase*> ops) { ops_ = std::move(ops); }
    Device device() const { return device_; }
    void set_device(Device device) { device_ = device; }
    int64_t npu_offs() const { return npu_offs_; }
    void set_npu_offs(int64_t offs) { npu_offs_ = offs; }

    // Appends `op`: an op with several consumers closes the group behind it; the first op with a
    // real device gives the group its device ("cpu_npu" counts as "npu"), and every later one
    // must carry it. A closed group or another device is a "[BUG] ".
    void add(OpsBase* op);
    // The group line, the float line (`nre`: the firmware setting), then each op's dump.
    std::string str(bool nre) const;

private:
    std::vector<OpsBase*> ops_;
    bool extended_ = true;
    Device device_ = Device::Ignore;
    int64_t npu_offs_ = 0;
    int64_t index_;
};

}  // namespace velkor::v100::group
