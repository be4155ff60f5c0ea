// The image record: command image, weight image and the info record handed to the packers.
#include <algorithm>

#include <fmt/format.h>

#include "velkor/common/config.h"
#include "velkor/common/error.h"
#include "velkor/common/version.h"
#include "velkor/kit/drivebase.h"
#include "velkor/v150/pack.h"
#include "velkor/v180/runwright.h"

namespace velkor::v180::runwright {

using v150::pack::Bytes;
using v150::pack::InfoRecord;

namespace {

int64_t round8(int64_t n) { return (n + 7) / 8 * 8; }

}  // namespace

std::unique_ptr<v150::pack::Parcel> OpsManager::pack_into_parcel() {
    const Config& cfg = config();

    Bytes cmd_content = kit::layerroad::cmd_image(ops_);

    // Weight image: the constants back to back from 0, then the read-only blocks.
    OpList ro_ops;
    for (OpsBase* op : ops_)
        if (op->ro_size > 0) ro_ops.push_back(op);
    v150::pack::BlockImage weight_content =
        kit::layerroad::weight_blocks(_get_const_ops(ops_), std::move(ro_ops), "const addr error");
    const int64_t weight_content_len = round8(static_cast<int64_t>(weight_content.size()));
    // The stated length is what the runtime loads: the image is padded to it.
    weight_content.add_zeros(static_cast<size_t>(weight_content_len) - weight_content.size());

    InfoRecord info;
    info.set("version", std::string(VERSION));
    info.set("pb_md5", pb_md5_);
    info.set("compress", int64_t{cfg.get_bool("COMPRESS_ENABLE")});
    info.set("debug_info_enable", int64_t{cfg.get_bool("DEBUG_INFO_ENABLE")});
    info.set("mcu_content", mcuslots_.get_fw_content());
    info.set("mcu_content_len", memplan_->get_addr(v150::memplan::AddrRegion::MCU));
    const auto cmd_content_len = static_cast<int64_t>(cmd_content.size());
    info.set("cmd_content", std::move(cmd_content));
    info.set("cmd_content_len", cmd_content_len);
    info.set("weight_content", std::move(weight_content));
    info.set("weight_content_len", weight_content_len);
    info.set("data_content_len", round8(memplan_->get_addr(v150::memplan::AddrRegion::Data)));
    info.set("data_in_len", memplan_->get_addr(v150::memplan::AddrRegion::DataIn));
    info.set("data_out_len", memplan_->get_addr(v150::memplan::AddrRegion::DataOut));
    // This road keeps no weight cache: its image is empty.
    info.set("tmp_content", Bytes{});
    info.set("tmp_content_len", memplan_->get_addr(v150::memplan::AddrRegion::WeightCache));
    const auto& fw_types = mcuslots_.get_used_fw_types();
    kit::drivebase::close_info_record(info, {fw_types.begin(), fw_types.end()}, cfg.get_string("MODEL_INFO"),
                                       kit::drivebase::local_now());
    info.set("npu_unit", cfg.get_string("NPU_UNIT"));

    return make_parcel(std::move(info));
}

}  // namespace velkor::v180::runwright
