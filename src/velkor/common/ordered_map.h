// A map that iterates its keys in the order of first insertion: assigning to a present key
// keeps its place; a key erased and inserted again goes to the end.
#pragma once

#include <list>
#include <unordered_map>
#include <utility>

namespace velkor {

template <class K, class V>
class OrderedMap {
public:
    using Entry = std::pair<K, V>;

    V* find(const K& key) {
        auto it = index_.find(key);
        return it == index_.end() ? nullptr : &it->second->second;
    }
    const V* find(const K& key) const {
        auto it = index_.find(key);
        return it == index_.end() ? nullptr : &it->second->second;
    }
    bool contains(const K& key) const { return index_.count(key) != 0; }

    // The entry of `key`, created at the end with a default value when it has none.
    V& operator[](const K& key) {
        if (V* v = find(key)) return *v;
        entries_.emplace_back(key, V{});
        index_[key] = std::prev(entries_.end());
        return entries_.back().second;
    }
    void erase(const K& key) {
        auto it = index_.find(key);
        if (it == index_.end()) return;
        entries_.erase(it->second);
        index_.erase(it);
    }

    size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    auto begin() { return entries_.begin(); }
    auto end() { return entries_.end(); }
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }

private:
    std::list<Entry> entries_;
    std::unordered_map<K, typename std::list<Entry>::iterator> index_;
};

}  // namespace velkor
