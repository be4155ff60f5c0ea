#include "velkor/v150/layerset/op_set.h"

#include <algorithm>
#include <cstdint>

namespace velkor::v150::layerset {

namespace {
// Uids past this are kept by address, so that a stray uid never sizes the set.
constexpr int64_t kSlotsUpTo = int64_t{1} << 24;
}  // namespace

bool OpSet::insert(const OpsBase* op) {
    const int64_t uid = op->uid();
    if (uid >= 0 && uid < kSlotsUpTo) {
        const auto at = static_cast<size_t>(uid);
        if (at >= by_uid_.size()) by_uid_.resize(std::max(at + 1, by_uid_.size() * 2));
        const OpsBase*& slot = by_uid_[at];
        if (slot == op) return false;
        // Its slot may have come free after it went to the others.
        if (!slot && (others_.empty() || !others_.count(op))) {
            slot = op;
            ++size_;
            return true;
        }
    }
    const bool added = others_.insert(op).second;
    size_ += added;
    return added;
}

bool OpSet::erase(const OpsBase* op) {
    const int64_t uid = op->uid();
    if (uid >= 0 && uid < static_cast<int64_t>(by_uid_.size()) && by_uid_[static_cast<size_t>(uid)] == op) {
        by_uid_[static_cast<size_t>(uid)] = nullptr;
        --size_;
        return true;
    }
    const bool gone = others_.erase(op) != 0;
    size_ -= gone;
    return gone;
}

bool OpSet::contains(const OpsBase* op) const {
    const int64_t uid = op->uid();
    if (uid >= 0 && uid < static_cast<int64_t>(by_uid_.size()) && by_uid_[static_cast<size_t>(uid)] == op) return true;
    return !others_.empty() && others_.count(op) != 0;
}

}  // namespace velkor::v150::layerset
