// Values and sets keyed by the ops of one compile, kept by their uids: a long graph's passes ask
// about every op, and a hash table by address missed the cache on most of those questions and
// made a node per op.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "velkor/v150/layerset/ops_base.h"

namespace velkor::v150::layerset {

// A value per op. Each op has the slot of its uid, checked against the op on every question; an
// op whose uid another op holds (one of another compile's context) stands among `others_`, and
// stays there even when that slot comes free, so an op is only ever in one place.
template <typename V>
class OpMap {
public:
    // The value of `op`, or null.
    V* find(const OpsBase* op) { return find_in(*this, op); }
    const V* find(const OpsBase* op) const { return find_in(*this, op); }
    // `value` for `op` unless it has one; whether it was added.
    bool insert(const OpsBase* op, V value) { return put(op, std::move(value), false); }
    // `value` for `op`, in place of any it had.
    void assign(const OpsBase* op, V value) { put(op, std::move(value), true); }
    // Whether `op` had a value.
    bool erase(const OpsBase* op) {
        if (Slot* slot = own_slot(*this, op)) {
            *slot = Slot{};
            --size_;
            return true;
        }
        const bool gone = others_.erase(op) != 0;
        size_ -= gone;
        return gone;
    }
    void clear() {
        if (size_ == 0) return;  // every slot is empty already
        std::fill(by_uid_.begin(), by_uid_.end(), Slot{});
        others_.clear();
        size_ = 0;
    }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

private:
    // Uids past this go among the others, so that a stray uid never sizes the slots.
    static constexpr int64_t kSlotsUpTo = int64_t{1} << 24;
    struct Slot {
        const OpsBase* op = nullptr;
        V value{};
    };
    // The slot of `op` when it holds `op`, for a map of either constness.
    template <typename Self>
    static auto own_slot(Self& self, const OpsBase* op) -> decltype(self.by_uid_.data()) {
        const int64_t uid = op->uid();
        if (uid < 0 || uid >= static_cast<int64_t>(self.by_uid_.size())) return nullptr;
        auto* slot = self.by_uid_.data() + uid;
        return slot->op == op ? slot : nullptr;
    }
    template <typename Self>
    static auto find_in(Self& self, const OpsBase* op) -> decltype(&self.by_uid_.data()->value) {
        if (auto* slot = own_slot(self, op)) return &slot->value;
        if (self.others_.empty()) return nullptr;
        const auto it = self.others_.find(op);
        return it == self.others_.end() ? nullptr : &it->second;
    }
    bool put(const OpsBase* op, V value, bool replace) {
        if (Slot* slot = own_slot(*this, op)) {
            if (replace) slot->value = std::move(value);
            return false;
        }
        const int64_t uid = op->uid();
        if (uid >= 0 && uid < kSlotsUpTo && (others_.empty() || !others_.count(op))) {
            const auto at = static_cast<size_t>(uid);
            if (at >= by_uid_.size()) by_uid_.resize(std::max(at + 1, by_uid_.size() * 2));
            Slot& slot = by_uid_[at];
            if (!slot.op) {
                slot = {op, std::move(value)};
                ++size_;
                return true;
            }
        }
        const bool added = replace ? others_.insert_or_assign(op, std::move(value)).second
                                   : others_.emplace(op, std::move(value)).second;
        size_ += added;
        return added;
    }

    std::vector<Slot> by_uid_;
    std::unordered_map<const OpsBase*, V> others_;
    size_t size_ = 0;
};

// A set of ops, on an OpMap.
class OpSet {
public:
    OpSet() = default;
    template <typename It>
    OpSet(It first, It last) {
        for (; first != last; ++first) insert(*first);
    }

    // True when `op` was not in the set.
    bool insert(const OpsBase* op) { return ops_.insert(op, true); }
    // True when `op` was in the set.
    bool erase(const OpsBase* op) { return ops_.erase(op); }
    bool contains(const OpsBase* op) const { return ops_.find(op) != nullptr; }
    size_t size() const { return ops_.size(); }
    bool empty() const { return ops_.empty(); }

private:
    OpMap<bool> ops_;
};

}  // namespace velkor::v150::layerset
