// Command layouts declared in code, and the writer of one command. A layout's rows are known
// when compiling: layouts are joined from shared fragments (the opening rows every command
// has), and an encoder names a field through a handle of its layout, so a name the layout lacks
// stops the build instead of failing a compile at run time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velkor/v180/bitloom.h"
#include "velkor/v180/numkit.h"

namespace velkor::v180::bitloom {

// Whether two attribute or field names are one. Names are most often the same literal, and
// names of one length most often differ in their first letter: both are settled before the
// letters are compared.
inline bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    if (a.data() == b.data() || a.empty()) return true;
    return a[0] == b[0] && a == b;
}

// Marks an encoder; holds nothing.
struct BaseCmd {};

// Declared, never defined: reached only while compiling a handle whose name its layout lacks,
// where, being no constant expression, it stops the build and names the field.
[[noreturn]] void field_not_in_layout(std::string_view name);

// Rows of a layout, or of a fragment of one, in the order its table reads.
template <size_t N>
struct FieldList {
    std::array<FieldRow, N> rows;

    constexpr bool has(std::string_view name) const {
        for (const FieldRow& row : rows)
            if (row.name == name) return true;
        return false;
    }
    // The row of `name`; a name the list lacks does not compile.
    consteval const FieldRow& operator[](std::string_view name) const {
        for (const FieldRow& row : rows)
            if (row.name == name) return row;
        field_not_in_layout(name);
    }
};

// name -> {word, high bit, low bit}, as a table reads.
template <size_t N>
consteval FieldList<N> field_rows(const FieldRow (&rows)[N]) {
    FieldList<N> list{};
    for (size_t i = 0; i < N; ++i) list.rows[i] = rows[i];
    return list;
}

// Fragments one after another.
template <size_t... Ns>
consteval FieldList<(Ns + ...)> join_rows(const FieldList<Ns>&... parts) {
    FieldList<(Ns + ...)> list{};
    size_t at = 0;
    const auto append = [&](const auto& part) {
        for (const FieldRow& row : part.rows) list.rows[at++] = row;
    };
    (append(parts), ...);
    return list;
}

// The opening rows every command has: the chain-form flags the chain functions set, then the
// kind's cache flags (none, one, or one per input), then the type code in bits 7..0 of word 0,
// and the next command's address in word 1.
inline constexpr auto CHAIN_MODE_ROWS = field_rows({
    {"next_addr_mode", {0, 17, 17}},
    {"addr_mode", {0, 16, 16}},
});
inline constexpr auto TYPE_AND_NEXT_ROWS = field_rows({
    {"op_type", {0, 7, 0}},
    {"next_cmd_addr", {1, 31, 0}},
});
inline constexpr auto CMD_HEADER_NO_CACHE = join_rows(CHAIN_MODE_ROWS, TYPE_AND_NEXT_ROWS);
inline constexpr auto CMD_HEADER =
    join_rows(CHAIN_MODE_ROWS, field_rows({{"clr_cache", {0, 8, 8}}}), TYPE_AND_NEXT_ROWS);
inline constexpr auto CMD_HEADER_TWO_CACHES = join_rows(
    CHAIN_MODE_ROWS, field_rows({{"clr_cache1", {0, 9, 9}}, {"clr_cache0", {0, 8, 8}}}), TYPE_AND_NEXT_ROWS);

// A command layout whose rows `Fields` are known when compiling; its writer checks names then.
template <const auto& Fields>
struct LayoutOf : CmdLayout {
    LayoutOf(std::string_view name, int64_t type_id, int64_t ins_num) : CmdLayout(name, type_id, ins_num, Fields.rows) {}
};

// One command being built: zero words of its layout's length, written field by field, with the
// header filled from the layout.
template <const auto& Fields>
class CmdWriter {
public:
    // A field of this writer's layout, found when compiling.
    class Handle {
    public:
        consteval Handle(const char* name) : row_(Fields[name]) {}
        consteval Handle(std::string_view name) : row_(Fields[name]) {}
        const FieldRow& row() const { return row_; }

    private:
        FieldRow row_;
    };

    // Command `index` of a run of commands of `layout` that starts at `cmd_addr`: its type code,
    // the full form, the cache cleared on the run's first command (where the layout has the
    // flag), and the address right behind the command as the next one.
    CmdWriter(const LayoutOf<Fields>& layout, int64_t cmd_addr, int64_t index = 0)
        : layout_(layout), words_(static_cast<size_t>(layout.ins_num), 0) {
        set("op_type", layout.type_id);
        set("next_addr_mode", 0);
        set("addr_mode", 0);
        if constexpr (Fields.has("clr_cache")) set("clr_cache", index == 0 ? 1 : 0);
        set("next_cmd_addr", cmd_addr + layout.ins_num * numkit::UINT_SIZE * (index + 1));
    }

    void set(Handle field, int64_t value) { pack_field(field.row(), value, words_); }
    std::vector<uint32_t> take() { return std::move(words_); }
    // The command as an encoder returns it: its type name and its words.
    CmdResult result() { return {{std::string(layout_.name)}, take()}; }

private:
    const CmdLayout& layout_;
    std::vector<uint32_t> words_;
};

}  // namespace velkor::v180::bitloom
