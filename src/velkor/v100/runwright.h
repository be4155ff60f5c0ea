// The compile driver of generation v100: from the configured model to the images the runtime
// loads. Its ops book their own memory and write their own commands while the driver walks them
// in order; the driver settles them, writes them level by level, chains their commands and
// fills the patch holes of their op-info records. Each step is a member a test can call.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "velkor/common/types.h"
#include "velkor/kit/opkit.h"
#include "velkor/tf/graph.pb.h"
#include "velkor/v100/clusterdesk.h"
#include "velkor/v100/ops.h"
#include "velkor/kit/drivecontract.h"

namespace velkor::v100::runwright {

using ops::CompileContext;
using ops::OpsBase;
using kit::drivecontract::Parcel;

class OpsManager : public kit::drivecontract::CompileDriver {
public:
    OpsManager() = default;

    // The session's call: INPUT_OPS and OUTPUT_OPS from the configuration.
    void process_ops(const ArrayMap& input_data) override;
    // The compile road, every step once, in order.
    void process_ops(const ShapeMap& input_ops, const std::vector<std::string>& output_ops,
                     const ArrayMap& input_data);
    std::unique_ptr<Parcel> pack_into_parcel() override;
    // "[ERROR] generation v100 has no calibration road".
    std::vector<v180::numkit::ScaleRecord> quant_ops(const ArrayMap& input_data) override;

    // ---- The steps, in the order of the road ----

    // A fresh compile context from the configuration.
    void start_compile();
    // Reads, checks and strips the model; folds batch norms with FUSE_BN.
    void load_model(const ShapeMap& input_ops, const std::vector<std::string>& output_ops);
    // Every node type has a v100 op class; the placeholders are the configured inputs.
    void check_model(const ShapeMap& input_ops) const;
    // The graph before any op exists: while loops that can end, predicates of one truth value,
    // tensor arrays within their bounds, reshapes to a list of extents (validate.cpp).
    void validate_graph(const ArrayMap& input_data) const;
    // The op list, in the op order; each constant node lets go of its bytes once its op holds
    // them.
    void build_op_list(const std::vector<std::string>& output_ops);
    // Passes over the ops until each has its execution state, its shape (an input's from
    // `input_ops` and `input_data`) and one folding step; a pass that settles nothing more is a
    // "[BUG] " after the pending ops are named.
    void settle(const ShapeMap& input_ops, const ArrayMap& input_data);
    // Sub-graphs that become one op: each op is tried as the begin of a merged class's
    // sub-graph, then as one that merges with its neighbour. The absorbed ones leave the order
    // and every link.
    void merge_ops();
    // The replacement rules of the op list: the ops they replace leave the order and stay alive
    // in the compile; the ops they make are settled afterwards. A model output they replace is
    // read from the op that took its place.
    void apply_rules();
    // Each settled Softmax the NPU still computes by its chain, not folded, gets its input's row
    // maximum subtracted first (a Max over the last axis, kept, and a broadcast Sub, ops of their
    // own in front of it): the chain's exponentials then see no value above 0, which their table
    // spans. The new ops are settled afterwards.
    void subtract_softmax_row_max();
    // Helper ops, made by the ops that need them, each op asked once, the new ones settled, until
    // none asks.
    void expand_ops(const ShapeMap& input_ops, const ArrayMap& input_data);
    // Model inputs and outputs; an output that passes another op's data on marks that op too.
    void mark_io(const ShapeMap& input_ops, const std::vector<std::string>& output_ops);
    // The ops of each while-loop frame, from its first Enter to its last Exit.
    void mark_in_loop();
    void confirm_cpu_addr_type();
    // Helper ops their creators hand back leave the order; their links are restored.
    void remove_unused_ops();
    // The order each conditional decided at run time can be chained in, before any address is
    // booked; an op it cannot place stops the compile.
    void order_branches();
    void analyze_cmd_level();
    // With NRE the public firmware first; then each op's records by its level, its blocks
    // released once it is done. "[ERROR] model produces no NPU commands" when none wrote one.
    void write_ops();
    // One chain from offset 0: the ops' commands linked, the firmware loads spliced in.
    void link_commands();
    // The holes of the op-info records, once every record and link is written.
    void fill_vacancy();
    // Device groups of the ops, thinned.
    void group_ops();
    // VERBOSE: every op, then the groups.
    void report() const;

    // ---- What the compile left behind ----

    CompileContext& ctx() { return *ctx_; }
    const CompileContext& ctx() const { return *ctx_; }
    const std::vector<OpsBase*>& ops() const { return ctx_->OPS_SEQUENCE.ops(); }
    const tf::GraphDef& graph_def() const { return graph_def_; }
    const clusterdesk::GroupManager* groups() const { return groups_.get(); }

private:
    // The ops `merged` took the place of leave the order and every list, but those it reads;
    // the producers that fed them feed `merged`.
    void drop_material(OpsBase* merged, const std::vector<OpsBase*>& material);
    // `op` leaves the graph: its readers read its first input again, its producers feed its
    // readers, its aliases move to that input.
    void restore_links(OpsBase* op);
    // The ops of the order by name, for lookups while the order stays as it is: the last op of
    // each name, the rules' stand-ins as they stand when asked.
    class NamedOps {
    public:
        NamedOps(const std::vector<OpsBase*>& order, const std::unordered_map<std::string, OpsBase*>& stand_ins);
        // The last op of the order named `name`, else the op a rule put in its place; none
        // without either.
        OpsBase* find_op(const std::string& name) const;
        // The op whose buffer holds the model output `name`.
        OpsBase* output_op(const std::string& name) const;

    private:
        std::unordered_map<std::string_view, OpsBase*> last_;
        const std::unordered_map<std::string, OpsBase*>& stand_ins_;
    };
    NamedOps named_ops() const { return NamedOps(ops(), stand_ins_); }
    // Marks the model outputs that have no mark yet, for the rewrites, which keep them; the
    // marked ops, whose mark the caller takes back.
    std::vector<OpsBase*> mark_outputs_for_rewrite();

    std::unique_ptr<CompileContext> ctx_;
    tf::GraphDef graph_def_;
    std::string pb_md5_;
    std::vector<std::string> sorted_input_ops_;
    std::vector<std::string> output_names_;
    // Replaced op's name -> the op a rule put in its place.
    std::unordered_map<std::string, OpsBase*> stand_ins_;
    // How far each op has settled.
    struct Settled {
        bool exe = false;
        bool shape = false;
        bool prepared = false;
    };
    kit::opkit::OpMap<OpsBase, Settled> settled_;
    std::unique_ptr<clusterdesk::GroupManager> groups_;
};

// Makes the v100 driver the session's driver for "v100".
void register_driver();

}  // namespace velkor::v100::runwright
