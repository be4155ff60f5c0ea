// This compiler's commands in the bandwidth model's terms, and the report of a compile. Each
// command is read back from its own fields, so a request cut into several commands is counted
// command by command.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "velkor/common/shown.h"
#include "velkor/common/text_table.h"
#include "velkor/v122/flowmeter.h"
#include "velkor/v150/memplan.h"
#include "velkor/v180/bitloom.h"

namespace velkor::v122::flowmeter {

namespace bitloom = v180::bitloom;

namespace {

// Op-unit processing types, and the activation unit's code for Relu.
constexpr int64_t PROC_ACTIVE = 0;
constexpr int64_t PROC_COPY = 2;  // copies and fills
constexpr int64_t PROC_CONVERT = 7;
constexpr int64_t ACTIVE_RELU = 1;

int64_t field(const bitloom::FieldTable& table, std::span<const uint32_t> cmd, const char* name) {
    return bitloom::CmdAssist::get_cmd_domain(table, name, cmd);
}

std::optional<CmdBwRequest> ds_conv_request(std::span<const uint32_t> cmd) {
    const auto f = [&](const char* name) { return field(bitloom::cmd_layout(bitloom::CmdKind::DepthwiseConv2d), cmd, name); };
    const int64_t batch = f("batch"), channel = f("channel"), multi = f("multi_channel");
    const int64_t pt = f("padding_top"), pb = f("padding_bottom"), pl = f("padding_left"), pr = f("padding_right");
    return CmdBwRequest{"ds_conv",
                        {
                            {"data_addr", f("data_addr")},
                            {"weight_addr", f("weight_addr")},
                            {"out_addr", f("out_addr")},
                            {"data_shape", Shape{batch, f("in_height") - pt - pb, f("in_width") - pl - pr, channel}},
                            {"out_shape", Shape{batch, f("out_height"), f("out_width"), channel * multi}},
                            {"weight_shape", Shape{f("filter_height"), f("filter_width"), channel, multi}},
                            {"stride_x", f("stride_width")},
                            {"stride_y", f("stride_height")},
                            {"pad_top", pt},
                            {"pad_bottom", pb},
                            {"pad_left", pl},
                            {"pad_right", pr},
                            {"bias_en", f("add_bias")},
                        }};
}

std::optional<CmdBwRequest> conv1x1_request(std::span<const uint32_t> cmd) {
    const auto f = [&](const char* name) { return field(bitloom::cmd_layout(bitloom::CmdKind::Conv2D), cmd, name); };
    if (f("filter_height") != 1 || f("filter_width") != 1) return std::nullopt;
    const int64_t batch = f("batch"), in_channel = f("in_channel"), out_channel = f("out_channel");
    return CmdBwRequest{"conv1x1",
                        {
                            {"data_addr", f("data_addr")},
                            {"weight_addr", f("weight_addr")},
                            {"out_addr", f("out_addr")},
                            {"data_shape", Shape{batch, f("data_height"), f("data_width"), in_channel}},
                            {"out_shape", Shape{batch, f("out_height"), f("out_width"), out_channel}},
                            {"weight_shape", Shape{1, 1, in_channel, out_channel}},
                            {"bias_en", f("add_bias")},
                        }};
}

std::optional<CmdBwRequest> transpose_request(std::span<const uint32_t> cmd) {
    const auto f = [&](const char* name) { return field(bitloom::cmd_layout(bitloom::CmdKind::Transpose), cmd, name); };
    return CmdBwRequest{"transpose",
                        {
                            {"data_addr", f("data_addr")},
                            {"out_addr", f("out_addr")},
                            {"shape", Shape{f("batch"), f("total_row"), f("total_col")}},
                        }};
}

// The op-unit commands the model estimates: copies, format conversions and Relu, each moving
// one tile, read once and written once. Other activations have no table to count here.
struct OpUnitKind {
    const bitloom::FieldTable& table;
    const char* op_type;
    const char* data_addr;  // the input's field
};

std::optional<OpUnitKind> op_unit_kind(std::span<const uint32_t> cmd) {
    const int64_t proc_type = field(bitloom::cmd_layout(bitloom::CmdKind::Copy), cmd, "proc_type");
    const int64_t copy_source = field(bitloom::cmd_layout(bitloom::CmdKind::Copy), cmd, "data_addr") & 0xF0000000;
    if (proc_type == PROC_COPY && copy_source != v150::memplan::BASE_FE_ADDR)
        return OpUnitKind{bitloom::cmd_layout(bitloom::CmdKind::Copy), "copy", "data_addr"};
    if (proc_type == PROC_CONVERT) return OpUnitKind{bitloom::cmd_layout(bitloom::CmdKind::Fp32ToInt16), "copy", "data_addr"};
    if (proc_type == PROC_ACTIVE && field(bitloom::cmd_layout(bitloom::CmdKind::Active), cmd, "active_mode") == ACTIVE_RELU)
        return OpUnitKind{bitloom::cmd_layout(bitloom::CmdKind::Active), "relu", "data0_addr"};
    return std::nullopt;  // a fill reads the constant source
}

std::optional<CmdBwRequest> op_unit_request(std::span<const uint32_t> cmd) {
    const std::optional<OpUnitKind> kind = op_unit_kind(cmd);
    if (!kind) return std::nullopt;
    const auto f = [&](const char* name) { return field(kind->table, cmd, name); };
    return CmdBwRequest{kind->op_type,
                        {
                            {"data_addr", f(kind->data_addr)},
                            {"out_addr", f("out_addr")},
                            {"shape", Shape{f("height"), f("width"), f("channel")}},
                        }};
}

std::string region_list(const RegionBytes& bytes) {
    std::string text;
    for (const auto& [region, count] : bytes) text += fmt::format("{}{} {}", text.empty() ? "" : ", ", region, count);
    return text;
}

}  // namespace

std::optional<CmdBwRequest> cmd_bw_request(std::span<const uint32_t> cmd) {
    switch (cmd[0] & 0xFF) {
        case 1: return op_unit_request(cmd);
        case 65: return conv1x1_request(cmd);
        case 66: return ds_conv_request(cmd);
        case 67: return transpose_request(cmd);
        default: return std::nullopt;
    }
}

void BandwidthReport::record_cmds(const std::string& op_name, std::span<const uint32_t> cmd) {
    for (const bitloom::CmdSpan& span : bitloom::split_cmds(cmd, false)) {
        const auto one = cmd.subspan(span.pos, span.length);
        std::optional<CmdBwRequest> request = cmd_bw_request(one);
        if (!request) {
            std::string kind(bitloom::CmdAssist::get_cmd_name_by_id(span.type_id));
            if (span.type_id == 1) kind += fmt::format(" (proc_type {})", field(bitloom::cmd_layout(bitloom::CmdKind::Copy), one, "proc_type"));
            not_estimated_.push_back(fmt::format("{} of {}", kind, model_name(op_name)));
            continue;
        }
        request->attrs.set("name", op_name);
        bw_.record(request->op_type, request->attrs);
    }
}

std::string BandwidthReport::str() const {
    TextTable cmds({"cmd", "op", "estimate", "read", "write"});
    for (const char* column : {"op", "estimate", "read", "write"}) cmds.set_align(column, 'l');
    cmds.set_align("cmd", 'r');
    int64_t n = 0;
    for (const BW::Record& r : bw_.records()) {
        const std::string* name = std::get_if<std::string>(&r.key);
        cmds.add_row({std::to_string(n++), name ? model_name_text(*name) : "", r.op_info, region_list(r.bw_info.read),
                      region_list(r.bw_info.write)});
    }

    const BwInfo totals = bw_.statics();
    TextTable regions({"region", "read", "write"});
    regions.set_align("region", 'l');
    regions.set_align("read", 'r');
    regions.set_align("write", 'r');
    int64_t read_sum = 0, write_sum = 0;
    for (size_t i = 0; i < totals.read.size(); ++i) {
        regions.add_row({totals.read[i].first, std::to_string(totals.read[i].second), std::to_string(totals.write[i].second)});
        read_sum += totals.read[i].second;
        write_sum += totals.write[i].second;
    }
    regions.add_row({"total", std::to_string(read_sum), std::to_string(write_sum)});

    std::string text = "Estimated bandwidth per command (bytes):\n" + cmds.render() + "\n";
    if (!not_estimated_.empty())
        text += fmt::format("No bandwidth estimate for {} command(s): {}\n", not_estimated_.size(),
                            fmt::join(not_estimated_, "; "));
    return text + "Estimated bandwidth per memory region (bytes):\n" + regions.render();
}

}  // namespace velkor::v122::flowmeter
