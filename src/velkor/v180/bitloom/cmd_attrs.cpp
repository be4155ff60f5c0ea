#include "velkor/v180/bitloom.h"

#include <fmt/format.h>

#include "velkor/common/error.h"

namespace velkor::v180::bitloom {

CmdAttrs::CmdAttrs(std::initializer_list<std::pair<std::string, CmdValue>> entries) {
    for (const auto& [key, value] : entries) set(key, value);
}

void CmdAttrs::set(const std::string& key, CmdValue value) {
    for (auto& [name, stored] : entries_)
        if (name == key) {
            stored = std::move(value);
            return;
        }
    entries_.emplace_back(key, std::move(value));
}

void CmdAttrs::erase(const std::string& key) {
    std::erase_if(entries_, [&](const auto& entry) { return entry.first == key; });
}

bool CmdAttrs::contains(const std::string& key) const {
    for (const auto& entry : entries_)
        if (entry.first == key) return true;
    return false;
}

const CmdValue& CmdAttrs::at(const std::string& key) const {
    for (const auto& entry : entries_)
        if (entry.first == key) return entry.second;
    bug("command attribute {} missing", key);
}

namespace {
template <typename T>
const T& typed(const CmdAttrs& attrs, const std::string& key) {
    const T* value = std::get_if<T>(&attrs.at(key));
    if (!value) bug("command attribute {} has the wrong kind", key);
    return *value;
}
}  // namespace

int64_t CmdAttrs::get_int(const std::string& key) const {
    if (const bool* b = std::get_if<bool>(&at(key))) return *b ? 1 : 0;
    return typed<int64_t>(*this, key);
}
double CmdAttrs::get_double(const std::string& key) const {
    if (const int64_t* i = std::get_if<int64_t>(&at(key))) return static_cast<double>(*i);
    return typed<double>(*this, key);
}
bool CmdAttrs::get_bool(const std::string& key) const { return typed<bool>(*this, key); }
const std::string& CmdAttrs::get_text(const std::string& key) const { return typed<std::string>(*this, key); }
Format CmdAttrs::get_format(const std::string& key) const { return typed<Format>(*this, key); }
const std::vector<int64_t>& CmdAttrs::get_ints(const std::string& key) const {
    return typed<std::vector<int64_t>>(*this, key);
}
const std::vector<double>& CmdAttrs::get_doubles(const std::string& key) const {
    return typed<std::vector<double>>(*this, key);
}
LentValues CmdAttrs::get_values(const std::string& key) const {
    if (const auto* doubles = std::get_if<std::vector<double>>(&at(key))) return {std::span<const double>(*doubles)};
    return typed<LentValues>(*this, key);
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
