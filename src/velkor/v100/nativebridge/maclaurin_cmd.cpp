// The piecewise-polynomial command. A table goes into the image once per (type id, index):
// embedded behind the first command that uses it, referenced by every later one.
#include <algorithm>
#include <bit>
#include <vector>

#include "command.h"
#include "velkor/common/error.h"

namespace velkor::v100::nativebridge {

const FieldTable& MACLAURIN_CMD_LIST() {
    static const FieldTable table = cmd_fields({
        vector_fields("src", 2),
        address_fields("table", 4),  // NPU_ADDR
        vector_fields("dst", 5),
        word_field("use_limit", 7),
        word_field("block_words", 8),
    });
    return table;
}

// Words of an embedded table, in this order.
constexpr int64_t MACLAURIN_TABLE_WORDS = 4 + MACLARIN_SPAN_LEN + 3 * MACLARIN_PARA_LEN;

namespace {

// [type id, index (float32), para_len, reserved, break points (hardware floats), coefficients
// (float32), segment by segment].
std::vector<uint8_t> table_bytes(const MaclaurinPara& para) {
    std::vector<uint32_t> words = {static_cast<uint32_t>(para.type_id), scalar_bits(para.index),
                                   static_cast<uint32_t>(para.para_len), static_cast<uint32_t>(para.reserved)};
    words.reserve(MACLAURIN_TABLE_WORDS);
    words.insert(words.end(), para.span.begin(), para.span.end());
    for (float p : para.p_value) words.push_back(std::bit_cast<uint32_t>(p));
    std::vector<uint8_t> bytes;
    for (uint32_t w : words)
        for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<uint8_t>(w >> (8 * b)));
    return bytes;
}

bool table_is_zero(const MaclaurinPara& para) {
    return std::all_of(para.span.begin(), para.span.end(), [](uint32_t s) { return s == 0; }) &&
           std::all_of(para.p_value.begin(), para.p_value.end(), [](float p) { return p == 0.0f; });
}

}  // namespace

bool NativeImage::zudnn_cmd_has_maclaurin_para(const MaclaurinParaHead& head) const {
    return maclaurin_tables_.contains({head.type_id, head.index});
}

int64_t NativeImage::zudnn_maclaurin(const CmdVector& src, const MaclaurinPara& para, const CmdVector& dst,
                                     int64_t use_limit, const CmdContent& content) {
    CmdChain chain(*this, "zudnn_maclaurin", content);
    if (use_limit != 0 && use_limit != 1) bug("zudnn_maclaurin: use_limit {}", use_limit);
    if (para.para_len < 1 || para.para_len > MACLARIN_PARA_LEN)
        bug("zudnn_maclaurin: para_len {}, at most {}", para.para_len, MACLARIN_PARA_LEN);
    if (para.type_id < 0 || para.reserved < 0)
        bug("zudnn_maclaurin: type id {}, reserved {}", para.type_id, para.reserved);
    if (src.count != dst.count) bug("zudnn_maclaurin: {} elements into {}", src.count, dst.count);
    for (uint32_t s : para.span)
        if (float_size() < 4 && s >> (8 * float_size()) != 0)
            bug("zudnn_maclaurin: break point 0x{:x} is wider than a {}-byte float", s, float_size());
    const auto key = std::make_pair(para.type_id, para.index);
    const auto held = maclaurin_tables_.find(key);
    if (held != maclaurin_tables_.end()) {
        const MaclaurinPara& first = held->second.second;
        const bool same = para.span == first.span && para.p_value == first.p_value;
        if (para.para_len != first.para_len || !(same || table_is_zero(para)))
            bug("zudnn_maclaurin: another table for type {}, index {}", para.type_id, para.index);
    }

    Command& cmd = chain.add(CmdKind::Maclaurin);
    cmd.read("src", src);
    const int64_t table = held != maclaurin_tables_.end() ? held->second.first : cmd.embed(table_bytes(para));
    cmd.set("table_kind", NPU_ADDR);
    cmd.set("table_offs", table);
    cmd.write("dst", dst);
    cmd.set("use_limit", use_limit);
    const int64_t size = chain.write();
    if (held == maclaurin_tables_.end()) maclaurin_tables_.emplace(key, std::make_pair(table, para));
    return size;
}

}  // namespace velkor::v100::nativebridge
