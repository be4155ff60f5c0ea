// A set of names that many others are looked up in one by one, as each op's name is against the
// configured inputs or outputs. The few names most configurations give are compared in turn,
// which costs a lookup less than hashing the name looked up; more are hashed, so that a lookup
// costs the same whatever their count. The set holds views: what they view outlives it.
#pragma once

#include <cstddef>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace velkor {

class NameSet {
public:
    NameSet() = default;
    template <class It>
    NameSet(It first, It last) {
        for (; first != last; ++first) insert(*first);
    }

    void insert(std::string_view name) {
        if (!hashed_.empty()) {
            hashed_.insert(name);
        } else if (!contains(name)) {
            if (listed_.size() < kListed) return listed_.push_back(name);
            hashed_.insert(listed_.begin(), listed_.end());
            hashed_.insert(name);
            listed_.clear();
        }
    }

    bool contains(std::string_view name) const {
        if (!hashed_.empty()) return hashed_.contains(name);
        for (const std::string_view listed : listed_)
            if (listed == name) return true;
        return false;
    }

    size_t size() const { return hashed_.empty() ? listed_.size() : hashed_.size(); }

private:
    static constexpr size_t kListed = 8;
    std::vector<std::string_view> listed_;         // while they are few
    std::unordered_set<std::string_view> hashed_;  // once more than kListed
};

}  // namespace velkor
