// Q tuning: ops that pass a tensor on unchanged, and state pairs, share one Q; Sigmoid and
// Tanh inputs keep enough fraction bits.
#include <algorithm>
#include <map>
#include <unordered_map>

#include <fmt/format.h>

#include "velkor/common/error.h"
#include "velkor/v120/binpoint.h"

namespace velkor::v120::binpoint {

namespace {

const std::vector<std::string> SKIP_OPS = {"Identity", "Reshape",       "Squeeze", "ExpandDims",
                                           "Enter",    "Exit",          "NextIteration", "SubSplit"};

int64_t input_uid(const OpsBase& op, size_t k) {
    if (k >= op.input_ops().size()) throw Error(fmt::format("[ERROR] {} op {} has no input {}", op.type(), op.name(), k));
    return op.input_ops()[k]->uid();
}

std::vector<const OpsBase*> select_ops(const std::vector<OpsBase*>& ops, const std::vector<std::string>& types) {
    std::vector<const OpsBase*> selected;
    for (const OpsBase* op : ops)
        if (std::find(types.begin(), types.end(), op->type()) != types.end()) selected.push_back(op);
    return selected;
}

}  // namespace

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

QList& tune_Q(QList& Q_list, const std::vector<OpsBase*>& ops, const std::vector<StatePair>& state_ops) {
    const auto addsub_op_list = select_ops(ops, {"Add", "AddV2", "BiasAdd", "Sub"});
    const auto sum_op_list = select_ops(ops, {"Sum"});
    const auto concat_op_list = select_ops(ops, {"Concat", "ConcatV2"});
    const auto pack_op_list = select_ops(ops, {"Pack"});
    const auto stridedslice_op_list = select_ops(ops, {"StridedSlice"});
    const auto transpose_op_list = select_ops(ops, {"Transpose"});
    const auto skip_op_list = select_ops(ops, SKIP_OPS);
    const auto relu_op_list = select_ops(ops, {"Relu"});
    const auto copy_op_list = select_ops(ops, {"Copy"});
    const auto activate_op_list = select_ops(ops, {"Sigmoid", "Tanh"});
    const auto selu_op_list = select_ops(ops, {"SeluNeg"});
    const auto split_op_list = select_ops(ops, {"Split"});

    std::vector<std::vector<int64_t>> uid_associations;
    for (const auto& [input, output] : state_ops) uid_associations.push_back({input->uid(), output->uid()});
    for (const OpsBase* op : addsub_op_list) uid_associations.push_back({input_uid(*op, 0), input_uid(*op, 1)});
    for (const OpsBase* op : sum_op_list) uid_associations.push_back({input_uid(*op, 0), op->uid()});
    // Every input but the last (the axis), for both concatenation types.
    for (const OpsBase* op : concat_op_list) {
        std::vector<int64_t>& association = uid_associations.emplace_back();
        for (size_t k = 0; k + 1 < op->input_ops().size(); ++k) association.push_back(op->input_ops()[k]->uid());
        association.push_back(op->uid());
    }
    for (const OpsBase* op : pack_op_list) {
        std::vector<int64_t>& association = uid_associations.emplace_back();
        for (const OpsBase* input : op->input_ops()) association.push_back(input->uid());
        association.push_back(op->uid());
    }
    for (const auto* list : {&stridedslice_op_list, &transpose_op_list, &skip_op_list, &relu_op_list, &copy_op_list})
        for (const OpsBase* op : *list) uid_associations.push_back({input_uid(*op, 0), op->uid()});
    for (const OpsBase* op : selu_op_list) uid_associations.push_back({input_uid(*op, 0), input_uid(*op, 1)});
    // The value input; input 0 is the axis.
    for (const OpsBase* op : split_op_list) uid_associations.push_back({input_uid(*op, 1), op->uid()});

    const auto groups = merge_sublists(uid_associations);

    const auto record_of = [&](int64_t uid) -> QRecord& {
        try {
            return get_info_by_id(uid, Q_list);
        } catch (const Error&) {
            const auto op = std::find_if(ops.begin(), ops.end(), [&](const OpsBase* o) { return o->uid() == uid; });
            throw Error(fmt::format("[ERROR] {} (uid {}) must share its Q with its neighbours but has no Q record",
                                    op != ops.end() ? (*op)->name() : std::string("an op"), uid));
        }
    };
    for (const auto& group : groups) {
        // Every record of the group is found before any changes.
        std::vector<QRecord*> ops_info;
        for (int64_t uid : group) ops_info.push_back(&record_of(uid));
        if (ops_info.empty()) continue;
        int64_t Q_min = ops_info.front()->Q;
        for (const QRecord* info : ops_info) Q_min = std::min(Q_min, info->Q);
        for (QRecord* info : ops_info) update_q(*info, Q_min);
    }

    for (const OpsBase* op : activate_op_list) {
        for (int64_t uid : get_op_association(input_uid(*op, 0), groups)) {
            QRecord& info = record_of(uid);
            if (op->type() == "Sigmoid" && info.Q < 12) update_q(info, 12);
            else if (op->type() == "Tanh" && info.Q < 13) update_q(info, 13);
        }
    }
    return Q_list;
}

}  // namespace velkor::v120::binpoint
