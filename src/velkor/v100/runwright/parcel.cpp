// The images and the info record of a v100 compile, with the model's inputs and outputs.
#include <algorithm>
#include <bit>
#include <set>

#include "velkor/common/config.h"
#include "velkor/common/error.h"
#include "velkor/common/version.h"
#include "velkor/kit/drivebase.h"
#include "velkor/v100/runwright.h"

namespace velkor::v100::runwright {

using kit::drivecontract::Bytes;
using kit::drivecontract::InfoRecord;
using kit::drivecontract::IoEntry;

namespace {

int64_t round_up8(int64_t n) { return (n + 7) / 8 * 8; }

// Images are little-endian, as the host holds its words.
static_assert(std::endian::native == std::endian::little);
Bytes word_bytes(const std::vector<uint32_t>& words) {
    const auto* first = reinterpret_cast<const uint8_t*>(words.data());
    return Bytes(first, first + words.size() * 4);
}

// The entry of `op` under `name`, where its data lies in its area.
IoEntry io_entry(const OpsBase& op, const std::string& name, v180::numkit::Format format) {
    IoEntry entry;
    entry.name = name;
    entry.id = op.uid();
    entry.shape = op.shape().value_or(Shape{});
    entry.format = format;
    entry.region = op.addr_para().cpu_type == ops::CPU_IN_ADDR ? "CPU_IN" : op.addr_para().cpu_type == ops::CPU_OUT_ADDR ? "CPU_OUT" : "CPU_COMMON";
    entry.offset = op.addr_para().cpu_offs;
    return entry;
}

}  // namespace

std::unique_ptr<Parcel> OpsManager::pack_into_parcel() {
    if (!ctx_) bug("pack_into_parcel before the compile");
    const Config& cfg = config();
    const nativebridge::NativeImage& image = ctx_->image;
    const memplan::AddrMap areas = ctx_->addr.get_all_addr();

    // The types the device runs MCU routines for (private firmware loads among them).
    std::set<std::string> mcu_types;
    for (const OpsBase* op : ops())
        if (op->need_fw()) mcu_types.insert(op->type());

    auto parcel = std::make_unique<Parcel>();
    InfoRecord& info = parcel->head;
    info.set("version", std::string(VERSION));
    info.set("pb_md5", pb_md5_);
    info.set("compress", int64_t{0});
    info.set("debug_info_enable", int64_t{cfg.get_bool("DEBUG_INFO_ENABLE")});
    info.set("npu_unit", cfg.get_string("NPU_UNIT"));
    // The command image goes over as it lies, its weights converted only as the packer writes
    // them, from the ops' constants: the parcel is packed while this driver lives. A compile
    // packs once.
    if (image.command_size() == 0) bug("pack_into_parcel: the command image was handed over already");
    kit::drivecontract::BlockImage cmd_content = ctx_->image.take_commands();
    const auto cmd_length = static_cast<int64_t>(cmd_content.size());
    info.set("cmd_content", std::move(cmd_content));
    info.set("cmd_content_len", cmd_length);
    Bytes mcu_content = word_bytes(image.op_info_image());
    // The common area's initial content; the runtime loads it whole, padded to 8 bytes.
    Bytes weight_content = image.data_image();
    weight_content.resize(static_cast<size_t>(round_up8(static_cast<int64_t>(weight_content.size()))), 0);
    for (auto [key, content] : {std::pair{"weight_content", &weight_content}, std::pair{"mcu_content", &mcu_content}}) {
        const auto length = static_cast<int64_t>(content->size());
        info.set(key, std::move(*content));
        info.set(std::string(key) + "_len", length);
    }
    info.set("tmp_content", Bytes{});
    info.set("tmp_content_len", int64_t{0});
    // The common area at run time: its high-water mark, room for its initial content.
    const int64_t common = std::max(ctx_->addr.common_area().get_total_size(), static_cast<int64_t>(image.data_image().size()));
    info.set("data_content_len", round_up8(common));
    info.set("data_in_len", areas.CPU_IN_OFFS);
    info.set("data_out_len", areas.CPU_OUT_OFFS);
    kit::drivebase::close_info_record(info, {mcu_types.begin(), mcu_types.end()}, cfg.get_string("MODEL_INFO"), kit::drivebase::local_now());

    const v180::numkit::Format format = ctx_->settings.float_format();
    const NamedOps named = named_ops();
    for (const std::string& name : sorted_input_ops_) {
        const OpsBase* op = named.find_op(name);
        if (op && op->io_type() == ops::IoType::In) parcel->inputs.push_back(io_entry(*op, name, format));
    }
    for (const std::string& name : output_names_) {
        const OpsBase* op = named.output_op(name);
        if (!op) bug("output {} left the op list", name);
        parcel->outputs.push_back(io_entry(*op, name, format));
    }
    return parcel;
}

}  // namespace velkor::v100::runwright
