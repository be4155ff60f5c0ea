// The group managers and their factory.
#include <algorithm>
#include <unordered_set>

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

void GroupManagerByDev::assign_ops_to_group(const std::vector<OpsBase*>& ops) {
    for (OpsBase* op : ops) _assign_op_to_group(op);
}

Group* GroupManagerByDev::group_of_input(const OpsBase* input) const {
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
    for (const OpsBase* input : op->input_ops()) input_groups.push_back(group_of_input(input));
    std::vector<Group*> merge_groups = need_merge(input_groups, op);
    // An op that reads one input twice lists its group twice: it is one group.
    std::unordered_set<const Group*> seen;
    std::erase_if(merge_groups, [&](const Group* g) { return !seen.insert(g).second; });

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
    std::unordered_set<const Group*> seen;
    for (Group* g : input_groups) {
        if (!seen.insert(g).second) continue;
        merged->ops().insert(merged->ops().end(), g->ops().begin(), g->ops().end());
        for (OpsBase* member : g->ops()) member->set_group_id(merged->index());
    }
    return merged;
}

void GroupManagerByDev::simplify_groups() {
    int64_t kept_offs = -1;
    std::vector<Group*> dropped;
    for (const auto& g : groups_) {
        if (g->device() == ops::Device::Ignore || g->npu_offs() == kept_offs)
            dropped.push_back(g.get());
        else
            kept_offs = g->npu_offs();
    }
    for (Group* g : dropped) take(g);
}

}  // namespace velkor::v100::clusterdesk
