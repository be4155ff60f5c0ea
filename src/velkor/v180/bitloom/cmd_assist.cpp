// The field packer, the command-type look-ups, the chain forms and weight pruning.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "velkor/common/checked.h"
#include "velkor/common/config.h"
#include "velkor/common/error.h"
#include "velkor/v180/bitloom.h"
#include "velkor/v180/bitloom/cmd_writer.h"

namespace velkor::v180::bitloom {

FieldTable::FieldTable(std::span<const FieldRow> rows) {
    fields_.reserve(rows.size());
    for (const FieldRow& row : rows) fields_.emplace_back(std::string(row.name), row.field);
}

const Field* FieldTable::find(std::string_view name) const {
    for (const auto& [field_name, field] : fields_)
        if (same_name(field_name, name)) return &field;
    return nullptr;
}

namespace {

uint64_t field_mask(const Field& field) { return (uint64_t{1} << field.width()) - 1; }

const Field& lookup_field(const FieldTable& cmd_list, std::string_view domain_name) {
    const Field* domain = cmd_list.find(domain_name);
    if (!domain) bug("doamin {} error", domain_name);
    return *domain;
}

void check_word(std::string_view name, const Field& field, size_t cmd_size) {
    if (static_cast<size_t>(field.word) >= cmd_size)
        bug("field {} lies in word {} of a command of {} words", name, field.word, cmd_size);
}

}  // namespace

void pack_field(const FieldRow& row, int64_t value, std::vector<uint32_t>& cmd) {
    const Field& domain = row.field;
    check_word(row.name, domain, cmd.size());
    // Fields hold unsigned values: a negative one would spill into the bits above the field.
    if (value < 0) bug("{} cmd set negative value {}", row.name, value);
    const uint64_t mask = field_mask(domain);
    if (static_cast<uint64_t>(value) > mask)
        error("{} cmd set overflow! value 0x{:x}, bit ({}, {})", row.name, value, domain.end_bit + 1,
              domain.begin_bit);
    uint32_t& word = cmd[domain.word];
    word = static_cast<uint32_t>((word & ~(mask << domain.begin_bit)) |
                                 (static_cast<uint64_t>(value) << domain.begin_bit));
}

void CmdAssist::set_cmd_domain(const FieldTable& cmd_list, std::string_view domain_name, int64_t value,
                               std::vector<uint32_t>& cmd) {
    pack_field({domain_name, lookup_field(cmd_list, domain_name)}, value, cmd);
}

uint32_t CmdAssist::get_cmd_domain(const FieldTable& cmd_list, std::string_view domain_name,
                                   std::span<const uint32_t> cmd) {
    const Field& domain = lookup_field(cmd_list, domain_name);
    check_word(domain_name, domain, cmd.size());
    return static_cast<uint32_t>((cmd[domain.word] >> domain.begin_bit) & field_mask(domain));
}

int64_t CmdAssist::ceil_div(int64_t x, int64_t y) { return velkor::ceil_div(x, y); }

namespace {

template <typename Match>
const CmdInfo& find_cmd_info(Match match, const std::string& what) {
    for (const CmdInfo& info : CmdAssist::CMD_INFO())
        if (match(info)) return info;
    bug("command type {} unknown", what);
}

const CmdInfo& info_by_id(int64_t type_id) {
    return find_cmd_info([&](const CmdInfo& info) { return info.type_id == type_id; }, std::to_string(type_id));
}

}  // namespace

std::string_view CmdAssist::get_cmd_name_by_id(int64_t type_id) { return info_by_id(type_id).name; }

int64_t CmdAssist::get_cmd_length_by_name(std::string_view name) {
    return find_cmd_info([&](const CmdInfo& info) { return info.name == name; }, std::string(name)).ins_num;
}

int64_t CmdAssist::get_cmd_length_by_id(int64_t type_id) { return info_by_id(type_id).ins_num; }

namespace {

template <typename T>
void prune_numbers(std::span<T> value, double prune_ratio) {
    if (const std::string fault = prune_ratio_fault(prune_ratio); !fault.empty()) error("{}", fault);
    const auto prune_num = static_cast<size_t>(static_cast<double>(value.size()) * (prune_ratio / 100.0) + 0.5);
    if (prune_num >= value.size())
        error("prune ratio {} would prune {} of {} weights", prune_ratio, prune_num,
              value.size());
    if (prune_num == 0) return;  // the gate would be the smallest magnitude: nothing lies below it
    // Magnitudes at the numbers' own width: taking them is exact either way.
    std::vector<T> magnitudes(value.size());
    std::transform(value.begin(), value.end(), magnitudes.begin(), [](T v) { return std::fabs(v); });
    std::nth_element(magnitudes.begin(), magnitudes.begin() + static_cast<std::ptrdiff_t>(prune_num), magnitudes.end());
    const T gate = magnitudes[prune_num];
    for (T& v : value)
        if (std::fabs(v) < gate) v = 0;
}

}  // namespace

std::vector<double>& CmdAssist::prune(std::vector<double>& value, double prune_ratio) {
    prune_numbers(std::span<double>(value), prune_ratio);
    return value;
}
void CmdAssist::prune(std::span<float> value, double prune_ratio) { prune_numbers(value, prune_ratio); }
void CmdAssist::prune(std::span<double> value, double prune_ratio) { prune_numbers(value, prune_ratio); }

std::vector<CmdSpan> split_cmds(std::span<const uint32_t> cmd, bool compact) {
    std::vector<CmdSpan> spans;
    size_t pos = 0;
    while (pos < cmd.size()) {
        const int64_t type_id = cmd[pos] & 0xFF;
        const CmdInfo& info = info_by_id(type_id);
        if (((cmd[pos] & NEXT_ADDR_MODE_MASK) != 0) != compact)
            bug("{} command at word {} is not in the {} form", info.name, pos,
                compact ? "compact" : "full");
        const auto length = static_cast<size_t>(info.ins_num - (compact ? 1 : 0));
        if (pos + length > cmd.size())
            bug("{} command at word {} needs {} words, {} remain", info.name, pos, length,
                cmd.size() - pos);
        spans.push_back({pos, length, type_id});
        pos += length;
    }
    return spans;
}

std::vector<uint32_t> remove_next_addr(std::span<const uint32_t> cmd) {
    if (cmd.empty()) bug("remove_next_addr of an empty command list");
    std::vector<uint32_t> updated_cmd;
    updated_cmd.reserve(cmd.size());
    for (const CmdSpan& span : split_cmds(cmd, false)) {
        updated_cmd.push_back(cmd[span.pos] | NEXT_ADDR_MODE_MASK);
        updated_cmd.insert(updated_cmd.end(), cmd.begin() + span.pos + 2, cmd.begin() + span.pos + span.length);
    }
    return updated_cmd;
}

std::vector<uint32_t>& set_last_cmd(std::vector<uint32_t>& cmd, bool has_next_addr) {
    const std::vector<CmdSpan> spans = split_cmds(cmd, !has_next_addr);
    if (spans.empty()) bug("set_last_cmd of an empty command list");
    const size_t header = spans.back().pos;
    if (has_next_addr) {
        cmd[header + 1] = CMD_CHAIN_END;
    } else {
        cmd[header] &= ~NEXT_ADDR_MODE_MASK;
        cmd.insert(cmd.begin() + static_cast<std::ptrdiff_t>(header) + 1, CMD_CHAIN_END);
    }
    return cmd;
}

std::vector<std::pair<std::string, uint32_t>> decode_cmd(const FieldTable& table, std::span<const uint32_t> cmd) {
    std::vector<std::pair<std::string, uint32_t>> fields;
    fields.reserve(table.size());
    for (const auto& [name, field] : table) fields.emplace_back(name, CmdAssist::get_cmd_domain(table, name, cmd));
    return fields;
}

}  // namespace velkor::v180::bitloom
