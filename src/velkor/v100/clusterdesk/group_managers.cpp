// The group managers and their factory.
#include <algorithm>
#include <utility>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "velkor/common/error.h"
#include "velkor/v100/clusterdesk.h"

namespace velkor::v100::clusterdesk {

std::unique_ptr<GroupManager> GroupManagerFactory::get_clusterdesk(std::string_view arith) {
    if (arith == "common") return std::make_unique<GroupManagerSimple>();
    if (arith == "dev") return std::make_unique<GroupManagerByDev>();
    return nullptr;
}

void GroupManagerSimple::assign_ops_to_group(const std::vector<OpsBase*>& ops) {
    if (groups_.empty()) groups_.push_back(new_group());
    Group& first = *groups_.front();
    for (OpsBase* op : ops) {
        op->set_group_id(first.index());
        first.ops().push_back(op);
    }
}

namespace {

// `groups` with each group once, where it first stands. An op reads a few inputs, whose groups
// are looked back over; a long list goes through a set.
std::vector<Group*> each_once(const std::vector<Group*>& groups) {
    constexpr size_t kLookBack = 16;
    std::vector<Group*> once;
    once.reserve(groups.size());
    if (groups.size() <= kLookBack) {
        for (Group* g : groups)
            if (std::find(once.begin(), once.end(), g) == once.end()) once.push_back(g);
        return once;
    }
    std::unordered_set<const Group*> seen;
    for (Group* g : groups)
        if (seen.insert(g).second) once.push_back(g);
    return once;
}

bool is_later_in_order(const OpsBase& input, const OpsBase& op) {
    const auto& order = op.ctx().OPS_SEQUENCE;
    const auto at_input = order.position(&input);
    const auto at_op = order.position(&op);
    return at_input && at_op && *at_input > *at_op;
}

}  // namespace

void GroupManagerByDev::assign_ops_to_group(const std::vector<OpsBase*>& ops) {
    struct Renumber {
        GroupManagerByDev& manager;
        ~Renumber() { manager.renumber(); }
    } renumber{*this};
    for (OpsBase* op : ops) _assign_op_to_group(op);
}

int64_t GroupManagerByDev::live_index(int64_t index) {
    int64_t live = index;
    while (live > 0 && live < static_cast<int64_t>(merged_into_.size()) && merged_into_[live]) live = merged_into_[live];
    // Every number on the way now points at the end of it.
    while (index != live && index > 0 && index < static_cast<int64_t>(merged_into_.size()) && merged_into_[index])
        index = std::exchange(merged_into_[index], live);
    return live;
}

void GroupManagerByDev::renumber() {
    for (const auto& g : groups_)
        for (OpsBase* op : g->ops())
            if (op->group_id() != g->index()) op->set_group_id(g->index());
}

Group* GroupManagerByDev::group_of_input(OpsBase* input) {
    if (input->group_id() != -1) input->set_group_id(live_index(input->group_id()));
    // Numbers are unique in the list; the group an input ends is as a rule among the last.
    const auto it = std::find_if(groups_.rbegin(), groups_.rend(), [&](const auto& g) { return g->index() == input->group_id(); });
    if (it == groups_.rend())
        bug("get input op group error: no group {} holds {}{}", input->group_id(), input->name(),
            input->group_id() == -1 ? ", which was never grouped" : "");
    Group* found = it->get();
    if (found->ops().empty() || found->ops().back() != input)
        bug("last group op is not equal to input_op: group {} ends past {}", found->index(), input->name());
    return found;
}

std::unique_ptr<Group> GroupManagerByDev::take(Group* group) {
    const auto it = std::find_if(groups_.rbegin(), groups_.rend(), [&](const auto& g) { return g.get() == group; });
    if (it == groups_.rend()) bug("group {} is not in the list of its manager", group->index());
    std::unique_ptr<Group> taken = std::move(*it);
    groups_.erase(std::next(it).base());
    return taken;
}

void GroupManagerByDev::_assign_op_to_group(OpsBase* op) {
    // Every input is checked before the list changes.
    std::vector<Group*> input_groups;
    for (OpsBase* input : op->input_ops()) {
        // The back edge of a while loop: the loop head reads an op that comes after it, which
        // joins a group of its own when its turn comes.
        if (input->group_id() == -1 && is_later_in_order(*input, *op)) continue;
        input_groups.push_back(group_of_input(input));
    }
    // An op that reads one input twice lists its group twice: it is one group.
    const std::vector<Group*> merge_groups = each_once(need_merge(input_groups, op));

    std::unique_ptr<Group> joined;
    if (merge_groups.size() == 1) {
        joined = take(merge_groups.front());
    } else if (merge_groups.size() > 1) {
        joined = merge(merge_groups);
        for (Group* g : merge_groups) take(g);
    } else {
        joined = new_group();
    }
    Group& group = *joined;
    groups_.push_back(std::move(joined));
    group.add(op);
    op->set_group_id(group.index());
}

std::vector<Group*> GroupManagerByDev::need_merge(const std::vector<Group*>& input_groups, const OpsBase* op) const {
    std::vector<Group*> joinable;
    for (Group* g : input_groups)
        if (g->extended() && (g->device() == ops::Device::Ignore || g->device() == op->device())) joinable.push_back(g);
    return joinable;
}

std::unique_ptr<Group> GroupManagerByDev::merge(const std::vector<Group*>& input_groups) {
    if (input_groups.empty()) bug("merge of no groups");
    std::unique_ptr<Group> merged = new_group();
    merged->set_device(input_groups.front()->device());
    const std::vector<Group*> distinct = each_once(input_groups);
    // The first group's list is taken over when it is the largest; any other order is copied.
    Group* kept = distinct.front();
    if (std::any_of(distinct.begin(), distinct.end(), [&](const Group* g) { return g->ops().size() > kept->ops().size(); }))
        kept = nullptr;
    std::vector<OpsBase*>& ops = merged->ops();
    if (kept) {
        ops = std::move(kept->ops());
        kept->ops().clear();
        if (merged_into_.size() <= static_cast<size_t>(merged->index())) merged_into_.resize(merged->index() + 1, 0);
        merged_into_[kept->index()] = merged->index();
    }
    for (Group* g : distinct) {
        if (g == kept) continue;
        ops.insert(ops.end(), g->ops().begin(), g->ops().end());
        for (OpsBase* member : g->ops()) member->set_group_id(merged->index());
    }
    return merged;
}

void GroupManagerByDev::simplify_groups() {
    int64_t kept_offs = -1;
    std::erase_if(groups_, [&](const auto& g) {
        if (g->device() == ops::Device::Ignore || g->npu_offs() == kept_offs) return true;
        kept_offs = g->npu_offs();
        return false;
    });
}

}  // namespace velkor::v100::clusterdesk
