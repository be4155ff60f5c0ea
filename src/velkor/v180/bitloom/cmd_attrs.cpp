#include "velkor/v180/bitloom.h"

#include <mutex>
#include <ostream>
#include <string>
#include <unordered_set>

#include <fmt/format.h>

#include "velkor/common/error.h"
#include "velkor/v180/bitloom/cmd_writer.h"

namespace velkor::v180::bitloom {

namespace {

// The names made at run time, each kept once for the program's life: a node-based set keeps its
// texts where they are as it grows.
struct KeyTable {
    std::mutex lock;
    std::unordered_set<std::string> names;
};

KeyTable& key_table() {
    static KeyTable* table = new KeyTable;  // never destroyed: attributes may outlive main
    return *table;
}

}  // namespace

CmdKey::CmdKey(std::string_view text) {
    KeyTable& table = key_table();
    std::lock_guard hold(table.lock);
    text_ = *table.names.emplace(text).first;
}

std::ostream& operator<<(std::ostream& out, CmdKey key) { return out << key.text(); }

CmdAttrs::CmdAttrs(std::initializer_list<std::pair<CmdKey, CmdValue>> entries) {
    entries_.reserve(entries.size());
    for (const auto& [key, value] : entries) set(key, value);
}

void CmdAttrs::set(CmdKey key, CmdValue value) {
    for (auto& [name, stored] : entries_)
        if (same_name(name, key)) {
            stored = std::move(value);
            return;
        }
    entries_.emplace_back(key, std::move(value));
}

void CmdAttrs::erase(std::string_view key) {
    std::erase_if(entries_, [&](const auto& entry) { return same_name(entry.first, key); });
}

const CmdValue* CmdAttrs::find(std::string_view key) const {
    for (const auto& entry : entries_)
        if (same_name(entry.first, key)) return &entry.second;
    return nullptr;
}

bool CmdAttrs::contains(std::string_view key) const { return find(key) != nullptr; }

const CmdValue& CmdAttrs::at(std::string_view key) const {
    if (const CmdValue* value = find(key)) return *value;
    bug("command attribute {} missing", key);
}

namespace {
// The value of `key` as a T; `key` names it in the message.
template <typename T>
const T& typed(const CmdValue& value, std::string_view key) {
    const T* typed_value = std::get_if<T>(&value);
    if (!typed_value) bug("command attribute {} has the wrong kind", key);
    return *typed_value;
}
}  // namespace

// Each reading looks its name up once: an encoder reads dozens of an op's attributes, and the
// search over them is most of what a reading costs.
int64_t CmdAttrs::get_int(std::string_view key) const {
    const CmdValue& value = at(key);
    if (const bool* b = std::get_if<bool>(&value)) return *b ? 1 : 0;
    return typed<int64_t>(value, key);
}
double CmdAttrs::get_double(std::string_view key) const {
    const CmdValue& value = at(key);
    if (const int64_t* i = std::get_if<int64_t>(&value)) return static_cast<double>(*i);
    return typed<double>(value, key);
}
bool CmdAttrs::get_bool(std::string_view key) const { return typed<bool>(at(key), key); }
const std::string& CmdAttrs::get_text(std::string_view key) const { return typed<std::string>(at(key), key); }
Format CmdAttrs::get_format(std::string_view key) const { return typed<Format>(at(key), key); }
const std::vector<int64_t>& CmdAttrs::get_ints(std::string_view key) const {
    return typed<std::vector<int64_t>>(at(key), key);
}
const std::vector<double>& CmdAttrs::get_doubles(std::string_view key) const {
    return typed<std::vector<double>>(at(key), key);
}
LentValues CmdAttrs::get_values(std::string_view key) const {
    const CmdValue& value = at(key);
    if (const auto* doubles = std::get_if<std::vector<double>>(&value)) return {std::span<const double>(*doubles)};
    return typed<LentValues>(value, key);
}

bool LentValues::operator==(const LentValues& other) const {
    return numbers.index() == other.numbers.index() &&
           std::visit(
               [&](auto s) {
                   const auto o = std::get<decltype(s)>(other.numbers);
                   return s.data() == o.data() && s.size() == o.size();
               },
               numbers);
}

}  // namespace velkor::v180::bitloom
