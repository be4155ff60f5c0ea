// Group managers of generation v100: they put the ops of one compile into device groups and
// stamp each op with the number of its group. One manager per compile; its groups are numbered
// from 1.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "velkor/v100/group.h"

namespace velkor::v100::clusterdesk {

using group::Group;
using ops::OpsBase;
using GroupList = std::vector<std::unique_ptr<Group>>;

class GroupManager {
public:
    virtual ~GroupManager() = default;

    // The manager's own list: a caller may set the groups' fields through it.
    GroupList& groups() { return groups_; }
    const GroupList& groups() const { return groups_; }
    // Puts `ops`, in order, into groups; calls add to the same list.
    virtual void assign_ops_to_group(const std::vector<OpsBase*>& ops) {}
    // Thins the list once the groups' offsets are set.
    virtual void simplify_groups() {}

protected:
    // A new empty group with the next number; not yet in the list.
    std::unique_ptr<Group> new_group() { return std::make_unique<Group>(++INDEX_); }

    GroupList groups_;

private:
    int64_t INDEX_ = 0;  // the number of the last group made
};

// Every op in one group, whatever its device.
class GroupManagerSimple : public GroupManager {
public:
    void assign_ops_to_group(const std::vector<OpsBase*>& ops) override;
};

// Linked ops of one device in one group: an op joins the open group its input ends, several
// such groups merge into a new one, else it starts a group. Each op must come after all of its
// inputs.
class GroupManagerByDev : public GroupManager {
public:
    void assign_ops_to_group(const std::vector<OpsBase*>& ops) override;
    // Drops the groups of device "ignore" and every group whose NPU offset repeats that of the
    // group kept before it.
    void simplify_groups() override;

    void _assign_op_to_group(OpsBase* op);
    // The groups of `input_groups` that `op` may join, in order, repeats kept.
    std::vector<Group*> need_merge(const std::vector<Group*>& input_groups, const OpsBase* op) const;
    // A new group holding the ops of the given groups (each once), its ops renumbered (those of
    // the first group, when it is the largest, as the assignment ends); the manager's list is
    // left alone.
    std::unique_ptr<Group> merge(const std::vector<Group*>& input_groups);

private:
    // The group of `input`, which must end with it; "[BUG] " otherwise.
    Group* group_of_input(OpsBase* input);
    // Takes `group` out of the list; the caller holds it then.
    std::unique_ptr<Group> take(Group* group);
    // The number of the group that now holds the ops of group `index`.
    int64_t live_index(int64_t index);
    // Gives every op in the list its group's number.
    void renumber();

    // A merge takes the ops of its largest group over as they are: in a long chain the merged
    // group grows with every op, and copying or renumbering it each time would cost the square
    // of its length. Those ops keep a retired number until renumber, found through this table:
    // the number each retired group was merged into, 0 for one that was not.
    std::vector<int64_t> merged_into_;
};

class GroupManagerFactory {
public:
    // "common" (the default): a GroupManagerSimple; "dev": a GroupManagerByDev; any other name
    // none, which the caller refuses.
    static std::unique_ptr<GroupManager> get_clusterdesk(std::string_view arith = "common");
};

}  // namespace velkor::v100::clusterdesk
