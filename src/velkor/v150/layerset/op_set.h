// A set of the ops of one compile, kept by their uids: a long graph's passes ask about every op,
// and a hash set by address missed the cache on most of those questions and made a node per op.
#pragma once

#include <cstddef>
#include <unordered_set>
#include <vector>

#include "velkor/v150/layerset/ops_base.h"

namespace velkor::v150::layerset {

class OpSet {
public:
    OpSet() = default;
    template <typename It>
    OpSet(It first, It last) {
        for (; first != last; ++first) insert(*first);
    }

    // True when `op` was not in the set.
    bool insert(const OpsBase* op);
    // True when `op` was in the set.
    bool erase(const OpsBase* op);
    bool contains(const OpsBase* op) const;
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

private:
    // The op at its uid, checked on every question; an op whose uid another op holds (one of
    // another compile's context) stands in `others_`.
    std::vector<const OpsBase*> by_uid_;
    std::unordered_set<const OpsBase*> others_;
    size_t size_ = 0;
};

}  // namespace velkor::v150::layerset
