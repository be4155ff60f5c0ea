// Q tuning: ops that pass a tensor on unchanged, and state pairs, share one Q; Sigmoid and
// Tanh inputs keep enough fraction bits.
#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "velkor/common/error.h"
#include "velkor/v120/binpoint.h"

namespace velkor::v120::binpoint {

namespace {

const std::vector<std::string> SKIP_OPS = {"Identity", "Reshape",       "Squeeze", "ExpandDims",
                                           "Enter",    "Exit",          "NextIteration", "SubSplit"};

using v180::scalewise::concat_value_uids;
using v180::scalewise::input_uid;
using v180::scalewise::select_ops;

}  // namespace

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
    for (const OpsBase* op : concat_op_list) {
        std::vector<int64_t>& association = uid_associations.emplace_back(concat_value_uids(*op));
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

    // The first record of each uid, and the group of each uid: a model of thousands of inputs
    // and outputs has as many groups.
    std::unordered_map<int64_t, QRecord*> records;
    for (QRecord& record : Q_list) records.emplace(record.id, &record);
    const auto record_of = [&](int64_t uid) -> QRecord& {
        if (const auto found = records.find(uid); found != records.end()) return *found->second;
        const auto op = std::find_if(ops.begin(), ops.end(), [&](const OpsBase* o) { return o->uid() == uid; });
        error("{} (uid {}) must share its Q with its neighbours but has no Q record",
              op != ops.end() ? (*op)->name() : std::string("an op"), uid);
    };
    std::unordered_map<int64_t, const std::vector<int64_t>*> group_of;
    for (const auto& group : groups)
        for (const int64_t uid : group) group_of.emplace(uid, &group);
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
        const int64_t input = input_uid(*op, 0);
        const auto group = group_of.find(input);
        for (int64_t uid : group != group_of.end() ? *group->second : std::vector<int64_t>{input}) {
            QRecord& info = record_of(uid);
            if (op->type() == "Sigmoid" && info.Q < 12) update_q(info, 12);
            else if (op->type() == "Tanh" && info.Q < 13) update_q(info, 13);
        }
    }
    return Q_list;
}

}  // namespace velkor::v120::binpoint
