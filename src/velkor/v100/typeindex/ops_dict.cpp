// Lookups over the op-type id table (velkor/v100/typeindex.h).
#include <algorithm>
#include <array>

#include "velkor/v100/typeindex.h"

namespace velkor::v100::typeindex {

namespace {

// Ids above this run on a private firmware image.
constexpr int64_t PRIVATE_FIRMWARE_ID_FLOOR = 10000;

constexpr bool rows_are_distinct() {
    for (size_t i = 0; i < std::size(OP_TYPE_IDS); ++i)
        for (size_t j = i + 1; j < std::size(OP_TYPE_IDS); ++j)
            if (OP_TYPE_IDS[i].name == OP_TYPE_IDS[j].name || OP_TYPE_IDS[i].id == OP_TYPE_IDS[j].id) return false;
    return true;
}
static_assert(std::size(OP_TYPE_IDS) == 130 && rows_are_distinct(), "130 rows, every name and every id distinct");

}  // namespace

const std::vector<OpTypeRow>& OpsDict::OPS_MAP() {
    static const std::vector<OpTypeRow> rows(std::begin(OP_TYPE_IDS), std::end(OP_TYPE_IDS));
    return rows;
}

std::optional<int64_t> OpsDict::get_op_type_id(std::string_view name) {
    // Sorted as the program is compiled (a process has nothing to build before its first lookup),
    // by length first: most steps of a search then compare two lengths, not two texts.
    constexpr auto before = [](std::string_view a, std::string_view b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    };
    static constexpr auto by_name = [&] {
        std::array<OpTypeRow, std::size(OP_TYPE_IDS)> rows{};
        std::copy(std::begin(OP_TYPE_IDS), std::end(OP_TYPE_IDS), rows.begin());
        std::sort(rows.begin(), rows.end(), [&](const OpTypeRow& a, const OpTypeRow& b) { return before(a.name, b.name); });
        return rows;
    }();
    const auto it = std::lower_bound(by_name.begin(), by_name.end(), name,
                                     [&](const OpTypeRow& row, std::string_view key) { return before(row.name, key); });
    if (it == by_name.end() || it->name != name) return std::nullopt;
    return it->id;
}

std::vector<std::string> OpsDict::get_private_firmware_ops() {
    std::vector<std::string> names;
    for (const OpTypeRow& row : OP_TYPE_IDS)
        if (row.id > PRIVATE_FIRMWARE_ID_FLOOR) names.emplace_back(row.name);
    return names;
}

}  // namespace velkor::v100::typeindex
