// Which constants and read-only operand blocks live in the weight cache.
#include <algorithm>
#include <string>
#include <unordered_set>

#include "velkor/common/error.h"
#include "velkor/v150/pilothouse/cache_image_report.h"

namespace velkor::v150::pilothouse {

using layerset::OpsBase;

namespace {

// The consumer types of each constant group, in the order the groups are tried; the last
// group takes every other constant.
enum Group { MatMulWeights, Conv2DWeights, DepthwiseWeights, OtherConsts };
struct GroupRow {
    Group group;
    std::vector<std::string> consumer_types;
};
const GroupRow kGroups[] = {
    {MatMulWeights, {"MatMul", "BatchMatMulV2", "MatMulBiasAdd"}},
    {Conv2DWeights, {"Conv2D", "Conv2DBiasAdd"}},
    {DepthwiseWeights, {"DepthwiseConv2dNative", "DepthwiseConv2dBiasAdd"}},
};

Group group_of(const OpsBase& op) {
    // Every constant left at this point has a consumer: the front end drops the others.
    if (op.output_ops().empty()) bug("constant {} has no consumer", op.name());
    const std::string& consumer_type = op.output_ops().front()->type();
    for (const GroupRow& row : kGroups)
        if (std::ranges::find(row.consumer_types, consumer_type) != row.consumer_types.end()) return row.group;
    return OtherConsts;
}

// Tries `sorted_ops` in order; an op is admitted when what it is charged is smaller than the
// space left (a constant of no bytes never is). Returns the space left.
int64_t get_cache_ops(std::unordered_set<const OpsBase*>& cache_ops, const OpList& sorted_ops,
                      int64_t free_cache_size, bool is_ro) {
    for (const OpsBase* op : sorted_ops) {
        const int64_t charged = is_ro ? op->ro_size : op->size();
        const bool admitted = is_ro ? charged < free_cache_size : charged < free_cache_size && charged > 0;
        if (!admitted) continue;
        free_cache_size -= charged;
        cache_ops.insert(op);
    }
    return free_cache_size;
}

// Largest first; equal sizes keep their order.
OpList largest_first(OpList ops, bool is_ro) {
    std::ranges::stable_sort(ops, std::greater<>(), [is_ro](const OpsBase* op) { return is_ro ? op->ro_size : op->size(); });
    return ops;
}

}  // namespace

void set_const_op_cache_type(const OpList& ops, const OpList& const_ops, int64_t free_cache_size) {
    OpList groups[OtherConsts + 1];
    for (OpsBase* op : const_ops) groups[group_of(*op)].push_back(op);
    OpList ro_ops;
    for (OpsBase* op : ops)
        if (op->ro_size > 0) ro_ops.push_back(op);

    // The priority between the kinds is absolute: a later pass only fills what the earlier
    // ones left. A constant that also owns a read-only block is admitted per role: each mark
    // stands for bytes that were charged, so the cache never holds more than it has.
    std::unordered_set<const OpsBase*> cached_consts, cached_ro;
    free_cache_size = get_cache_ops(cached_consts, largest_first(groups[MatMulWeights], false), free_cache_size, false);
    free_cache_size = get_cache_ops(cached_ro, largest_first(ro_ops, true), free_cache_size, true);
    for (Group group : {Conv2DWeights, DepthwiseWeights, OtherConsts})
        free_cache_size = get_cache_ops(cached_consts, largest_first(groups[group], false), free_cache_size, false);

    for (OpsBase* op : const_ops) op->set_io_type(cached_consts.count(op) ? memplan::IoType::ConstCache : memplan::IoType::Const);
    for (OpsBase* op : ro_ops) op->ro_type = cached_ro.count(op) ? memplan::IoType::ConstCache : memplan::IoType::Const;
}

}  // namespace velkor::v150::pilothouse
