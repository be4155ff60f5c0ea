#include <fmt/format.h>

#include "velkor/common/error.h"
#include "velkor/kit/drivecontract.h"

namespace velkor::kit::drivecontract {

void InfoRecord::set(const std::string& key, InfoValue value) {
    for (auto& [name, stored] : entries_)
        if (name == key) {
            stored = std::move(value);
            return;
        }
    entries_.emplace_back(key, std::move(value));
}

bool InfoRecord::contains(const std::string& key) const {
    for (const auto& entry : entries_)
        if (entry.first == key) return true;
    return false;
}

const InfoValue& InfoRecord::at(const std::string& key) const {
    for (const auto& entry : entries_)
        if (entry.first == key) return entry.second;
    bug("info record has no key {}", key);
}

namespace {
template <typename T>
const T& typed(const InfoRecord& record, const std::string& key) {
    const T* value = std::get_if<T>(&record.at(key));
    if (!value) bug("info record key {} has the wrong type", key);
    return *value;
}
}  // namespace

int64_t InfoRecord::get_int(const std::string& key) const { return typed<int64_t>(*this, key); }
const std::string& InfoRecord::get_text(const std::string& key) const { return typed<std::string>(*this, key); }
const Bytes& InfoRecord::get_bytes(const std::string& key) const { return typed<Bytes>(*this, key); }
const std::vector<std::string>& InfoRecord::get_texts(const std::string& key) const {
    return typed<std::vector<std::string>>(*this, key);
}

void InfoRecord::require(const std::vector<std::string>& keys) const {
    for (const auto& key : keys) at(key);
}

}  // namespace velkor::kit::drivecontract
