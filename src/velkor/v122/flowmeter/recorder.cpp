// Bandwidth records, the region of an address, and the recorder that files and totals them.
#include <algorithm>

#include <fmt/format.h>

#include "velkor/common/error.h"
#include "velkor/v122/flowmeter.h"
#include "velkor/v150/memplan.h"

namespace velkor::v122::flowmeter {

namespace memplan = v150::memplan;

std::string get_addr_type_by_addr(int64_t addr) {
    const int64_t base = addr & 0xF0000000;
    const std::pair<int64_t, const char*> bases[] = {
        {memplan::BASE_DATA_ADDR, "DATA"},   {memplan::BASE_DATA_IN_ADDR, "DATA_IN"},
        {memplan::BASE_DATA_OUT_ADDR, "DATA_OUT"}, {memplan::BASE_CACHE_ADDR, "CACHE"},
        {memplan::BASE_WEIGHT_ADDR, "WEIGHT"}, {memplan::BASE_TMP_ADDR, "WEIGHT_CACHE"},
    };
    for (const auto& [region_base, name] : bases)
        if (base == region_base) return name;
    bug("address 0x{:x} lies in no region of the bandwidth model", addr);
}

BwInfo init_bw_info() { return {}; }

void set_bw(RegionBytes& bw_rw_info, const std::string& addr_type, int64_t bw) {
    const auto it = std::find_if(bw_rw_info.begin(), bw_rw_info.end(), [&](const auto& e) { return e.first == addr_type; });
    if (it == bw_rw_info.end())
        bw_rw_info.emplace_back(addr_type, bw);
    else
        it->second += bw;
}

int64_t get_bw(const RegionBytes& bw_rw_info, std::string_view addr_type) {
    for (const auto& [region, bytes] : bw_rw_info)
        if (region == addr_type) return bytes;
    return 0;
}

Estimate bw_wait_copy(const CmdAttrs&) { return {init_bw_info(), "wait_copy"}; }

BW::BW()
    : bw_funcs_{
          {"matmul", &bw_matmul},   {"trans_matmul", &bw_matmul}, {"mul", &bw_mul},
          {"add", &bw_add},         {"sub", &bw_sub},             {"rsub", &bw_rsub},
          {"relu", &bw_relu},       {"copy", &bw_copy},           {"transpose", &bw_transpose},
          {"ds_conv", &bw_dsconv},  {"conv1x1", &bw_conv1x1},     {"activate", &bw_activate},
          {"selu", &bw_activate},   {"copy_decompress", &bw_copy_decompress},
          {"wait_copy", &bw_wait_copy},
      } {}

void BW::record(const std::string& op_type, const CmdAttrs& attrs) {
    const auto func = std::find_if(bw_funcs_.begin(), bw_funcs_.end(), [&](const auto& f) { return f.first == op_type; });
    if (func == bw_funcs_.end()) bug("BW cmd name {} error", op_type);
    auto [bw_info, op_info] = func->second(attrs);
    RecordKey key = index_;
    if (attrs.contains("name")) key = attrs.get_text("name");
    ++index_;
    records_.push_back({std::move(key), std::move(bw_info), std::move(op_info)});
}

BwInfo BW::statics() const {
    BwInfo totals;
    for (std::string_view region : REGION_NAMES) {
        totals.read.emplace_back(region, 0);
        totals.write.emplace_back(region, 0);
    }
    for (const Record& r : records_)
        for (size_t i = 0; i < REGION_NAMES.size(); ++i) {
            totals.read[i].second += get_bw(r.bw_info.read, REGION_NAMES[i]);
            totals.write[i].second += get_bw(r.bw_info.write, REGION_NAMES[i]);
        }
    return totals;
}

}  // namespace velkor::v122::flowmeter
