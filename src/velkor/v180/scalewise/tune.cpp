// Scale tuning: ops that pass a tensor on, concatenations and recurrent state pairs share the
// largest scale of their merged group.
#include <algorithm>
#include <map>
#include <unordered_map>

#include <fmt/format.h>

#include "velkor/v180/scalewise.h"

namespace velkor::v180::scalewise {

int64_t input_uid(const OpsBase& op, size_t k) {
    if (k >= op.input_ops().size()) error("{} op {} has no input {}", op.type(), op.name(), k);
    return op.input_ops()[k]->uid();
}

int64_t data_input_uid(const OpsBase& op) {
    for (const OpsBase* input : op.input_ops())
        if (op.reads_at_run_time(input)) return input->uid();
    error("{} op {} reads no input at run time", op.type(), op.name());
}

std::vector<int64_t> concat_value_uids(const OpsBase& op) {
    std::vector<int64_t> uids;
    for (const OpsBase* input : op.input_ops())
        if (op.reads_at_run_time(input)) uids.push_back(input->uid());
    return uids;
}

std::vector<const OpsBase*> select_ops(const std::vector<OpsBase*>& ops, const std::vector<std::string>& types) {
    std::vector<const OpsBase*> selected;
    for (const OpsBase* op : ops)
        if (std::find(types.begin(), types.end(), op->type()) != types.end()) selected.push_back(op);
    return selected;
}

std::vector<std::vector<int64_t>> merge_sublists(const std::vector<std::vector<int64_t>>& lists) {
    // Union-find over the uids; a group stands where its first list stood.
    std::unordered_map<int64_t, size_t> node_of;
    std::vector<size_t> parent;
    const auto find = [&](size_t n) {
        while (parent[n] != n) n = parent[n] = parent[parent[n]];
        return n;
    };
    std::vector<size_t> first_node(lists.size(), SIZE_MAX);  // a node of each list, none for an empty one
    for (size_t l = 0; l < lists.size(); ++l) {
        for (int64_t uid : lists[l]) {
            auto [it, added] = node_of.emplace(uid, parent.size());
            if (added) parent.push_back(parent.size());
            if (first_node[l] == SIZE_MAX) first_node[l] = it->second;
            else parent[find(it->second)] = find(first_node[l]);
        }
    }
    std::map<size_t, std::vector<int64_t>> by_root;
    for (const auto& [uid, node] : node_of) by_root[find(node)].push_back(uid);
    std::vector<std::vector<int64_t>> groups;
    std::vector<bool> placed(parent.size(), false);
    for (size_t l = 0; l < lists.size(); ++l) {
        if (first_node[l] == SIZE_MAX) {
            groups.emplace_back();  // an empty list overlaps nothing and stays a group of its own
            continue;
        }
        const size_t root = find(first_node[l]);
        if (placed[root]) continue;
        placed[root] = true;
        std::vector<int64_t>& group = groups.emplace_back(std::move(by_root[root]));
        std::sort(group.begin(), group.end());
    }
    return groups;
}

std::vector<int64_t> get_op_association(int64_t uid, const std::vector<std::vector<int64_t>>& uid_associations) {
    for (const auto& group : uid_associations)
        if (std::find(group.begin(), group.end(), uid) != group.end()) return group;
    return {uid};
}

ScaleList& tune_scale(ScaleList& scale_list, const std::vector<OpsBase*>& ops, const std::vector<StatePair>& state_ops) {
    const std::vector<std::string> SKIP_OPS = {"Identity", "Reshape", "Squeeze", "ExpandDims",
                                               "Enter",    "Exit",    "NextIteration"};
    const auto concat_op_list = select_ops(ops, {"Concat", "ConcatV2"});
    // Ops whose output is their data input's tensor passed on, cut or rearranged.
    const std::vector<std::vector<const OpsBase*>> data_input_lists = {
        select_ops(ops, {"StridedSlice"}), select_ops(ops, {"Split"}),     select_ops(ops, {"Slice"}),
        select_ops(ops, {"Pad"}),          select_ops(ops, {"Transpose"}), select_ops(ops, SKIP_OPS),
        select_ops(ops, {"Relu"}),
        // The output copy reports its type in lower case.
        select_ops(ops, {"Copy", "copy"}),
        // The ports of a Split record under the Split's name: they share its scale.
        select_ops(ops, {"SubSplit"}),
    };

    std::vector<std::vector<int64_t>> uid_associations;
    for (const auto& [input, output] : state_ops) uid_associations.push_back({input->uid(), output->uid()});
    for (const OpsBase* op : concat_op_list) {
        std::vector<int64_t>& association = uid_associations.emplace_back(concat_value_uids(*op));
        association.push_back(op->uid());
    }
    for (const auto& list : data_input_lists)
        for (const OpsBase* op : list) uid_associations.push_back({data_input_uid(*op), op->uid()});

    // The first record of each uid: the groups of a model of thousands of outputs each look up
    // their records.
    std::unordered_map<int64_t, ScaleRecord*> records;
    for (ScaleRecord& record : scale_list) records.emplace(record.id, &record);
    const auto record_of = [&](int64_t uid) -> ScaleRecord& {
        if (const auto found = records.find(uid); found != records.end()) return *found->second;
        const auto op = std::find_if(ops.begin(), ops.end(), [&](const OpsBase* o) { return o->uid() == uid; });
        error("{} (uid {}) must share its scale with its neighbours but has no scale record",
              op != ops.end() ? (*op)->name() : std::string("an op"), uid);
    };
    for (const auto& group : merge_sublists(uid_associations)) {
        // Every record of the group is found before any changes.
        std::vector<ScaleRecord*> ops_info;
        for (int64_t uid : group) ops_info.push_back(&record_of(uid));
        if (ops_info.empty()) continue;
        double scale_max = ops_info.front()->scale;
        for (const ScaleRecord* info : ops_info) scale_max = std::max(scale_max, info->scale);
        for (ScaleRecord* info : ops_info) info->scale = scale_max;
    }
    return scale_list;
}

}  // namespace velkor::v180::scalewise
