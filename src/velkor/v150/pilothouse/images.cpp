// The command, weight and weight-cache images and the info record of a v150 compile.
#include "velkor/common/error.h"
#include "velkor/common/version.h"
#include "velkor/kit/drivebase.h"
#include "velkor/kit/layerroad.h"
#include "velkor/v150/pilothouse/cache_image_report.h"

namespace velkor::v150::pilothouse {

using layerset::OpsBase;
using pack::Bytes;
using pack::InfoRecord;

InfoSettings InfoSettings::from_config(const Config& cfg) {
    return {cfg.get_bool("COMPRESS_ENABLE"), cfg.get_bool("DEBUG_INFO_ENABLE"), cfg.get_string("NPU_UNIT"),
            cfg.get_string("MODEL_INFO")};
}

pack::BlockImage build_weight_image(const OpList& ops, const OpList& const_ops, const std::string& mark) {
    const bool cache = mark == "const_cache";
    if (!cache && mark != "const") bug("no weight image holds blocks marked \"{}\"", mark);
    OpList consts, ro_blocks;
    for (OpsBase* op : const_ops)
        if (memplan::io_type_name(op->io_type()) == mark) consts.push_back(op);
    for (OpsBase* op : ops)
        if (memplan::io_type_name(op->ro_type) == mark) ro_blocks.push_back(op);

    return kit::layerroad::weight_blocks(std::move(consts), std::move(ro_blocks),
                                          cache ? "const cache addr error" : "const addr error");
}

InfoRecord build_info_record(const OpList& ops, const OpList& const_ops, const memplan::AddrManager& memplan,
                             const mcuslots::FWManager& mcuslots, const std::string& pb_md5,
                             const InfoSettings& settings, const std::tm& local_time) {
    Bytes cmd_content = kit::layerroad::cmd_image(ops);
    pack::BlockImage weight_content = build_weight_image(ops, const_ops, "const");
    pack::BlockImage tmp_content = build_weight_image(ops, const_ops, "const_cache");
    // Each image, then its length in bytes.
    const auto set_image = [](InfoRecord& info, const std::string& key, auto image) {
        const auto length = static_cast<int64_t>(image.size());
        info.set(key, std::move(image));
        info.set(key + "_len", length);
    };

    InfoRecord info;
    info.set("version", std::string(VERSION));
    info.set("pb_md5", pb_md5);
    info.set("compress", int64_t{settings.compress});
    info.set("debug_info_enable", int64_t{settings.debug_info_enable});
    info.set("npu_unit", settings.npu_unit);
    info.set("mcu_content", mcuslots.get_fw_content());
    info.set("mcu_content_len", memplan.get_addr(memplan::AddrRegion::MCU));
    set_image(info, "cmd_content", std::move(cmd_content));
    set_image(info, "weight_content", std::move(weight_content));
    set_image(info, "tmp_content", std::move(tmp_content));
    info.set("data_content_len", memplan.get_addr(memplan::AddrRegion::Data));
    info.set("data_in_len", memplan.get_addr(memplan::AddrRegion::DataIn));
    info.set("data_out_len", memplan.get_addr(memplan::AddrRegion::DataOut));
    const auto& fw_types = mcuslots.get_used_fw_types();
    kit::drivebase::close_info_record(info, {fw_types.begin(), fw_types.end()}, settings.model_info, local_time);
    return info;
}

}  // namespace velkor::v150::pilothouse
