// The compile driver of generation v180: from the model file to the op list (front end), and
// from the op list to memory, commands, reports and the image record (back end).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "velkor/common/driver.h"
#include "velkor/tf/graph.pb.h"
#include "velkor/v122/waitcount.h"
#include "velkor/v150/clockmarks.h"
#include "velkor/v150/layerset.h"
#include "velkor/v150/mcuslots.h"
#include "velkor/v150/memplan.h"
#include "velkor/v150/pack.h"
#include "velkor/v180/aliasbook.h"
#include "velkor/v180/foldrules.h"

namespace velkor::v180::runwright {

using v150::layerset::OpArena;
using v150::layerset::OpsBase;
using OpList = std::vector<OpsBase*>;

class OpsManager : public CompileDriver {
public:
    OpsManager();

    // The compile road.
    void process_ops(const ArrayMap& input_data = {}) override;
    std::unique_ptr<v150::pack::Parcel> pack_into_parcel() override;
    std::vector<numkit::ScaleRecord> quant_ops(const ArrayMap& input_data = {}) override;
    void close() override {}

    // Model and configuration checks.
    bool check_ops_type(const google::protobuf::RepeatedPtrField<tf::NodeDef>& nodes) const;
    bool check_input_ops(const google::protobuf::RepeatedPtrField<tf::NodeDef>& nodes, const ShapeMap& input_ops) const;
    void check_input_config(const ShapeMap& input_ops) const;
    void check_output_config(const std::vector<std::string>& output_ops) const;
    // FP32_IN_OPS, INPUT_DATA and DEBUG_TIME_OPS name configured inputs and ops of the model.
    void check_name_config() const;
    void parse_pb(const std::string& pb_file, bool cal_md5 = true);
    OpList get_exclude_in_ops(const OpList& in_ops, const OpList& ops) const;

    // Shapes, folding and fusion.
    OpList& preprocess(OpList& graph_ops, const ShapeMap& input_ops, const ArrayMap& input_data,
                       const std::vector<std::string>& output_ops);
    void _fuse_ops(OpList& graph_ops);
    // Every tensor fits one memory region, known from the shapes before any weight is laid out.
    void check_memory_fit() const;

    // Marking, selection, pruning and dependencies.
    void set_io_type(const OpList& ops_list, const ShapeMap& input_op_names,
                     const std::vector<std::string>& output_op_names) const;
    OpList _get_input_ops(const OpList& ops) const;
    OpList _get_output_ops(const OpList& ops) const;
    OpList _get_const_ops(const OpList& ops) const;
    void _remove_unused_const_ops();
    void _gen_tensor_dependency();
    void _remove_no_dep_ops();

    // Back end.
    void _process_memory();
    void generate_cmd();
    void print_mem_info() const;

    // Reports.
    void ops_dump() const;
    int64_t get_weights_num() const;
    int64_t get_costcount() const;
    void statistics() const;

    // What the compile left behind.
    const tf::GraphDef& graph_def() const { return graph_def_; }
    const std::string& pb_md5() const { return pb_md5_; }
    const OpList& ops() const { return ops_; }
    OpList& mutable_ops() { return ops_; }
    const std::vector<std::string>& sorted_input_ops() const { return sorted_input_ops_; }
    const v150::memplan::AddrManager& memplan() const { return *memplan_; }
    const v150::mcuslots::FWManager& mcuslots() const { return mcuslots_; }
    const v150::clockmarks::TimeManager& clockmarks() const { return clockmarks_; }
    const v122::waitcount::DepManager& waitcount() const { return waitcount_; }
    aliasbook::RefManager& aliasbook() { return aliasbook_; }
    OpArena& arena() { return arena_; }

    // The fusion rules (the fusion family's list unless a test sets its own).
    std::vector<const foldrules::FoldBase*> fold_rules;

private:
    void _process_ops_static_data_memory(const OpList& ops, v150::memplan::AddrManager& memplan, bool is_weight = false);
    void _process_ops_rodata_memory(const OpList& ops, v150::memplan::AddrManager& memplan);
    void _process_ops_dynamic_data_memory(const OpList& ops, v150::memplan::AddrManager& memplan);
    void place_groups(v150::memplan::AddrManager& memplan, bool legacy);
    // The ops that are no input, output, constant or reference: the DATA region's tensors.
    OpList _get_other_ops(const OpList& input_ops, const OpList& output_ops, const OpList& const_ops) const;
    // A conversion op behind every input, named after the input followed by `suffix`.
    void insert_input_conversions(const std::string& suffix);
    void append_output_conversions();
    void place_mcu_records();
    void apply_scales();

    tf::GraphDef graph_def_;
    std::string pb_md5_;
    OpArena arena_;
    OpList ops_;
    v122::waitcount::DepManager waitcount_;
    aliasbook::RefManager aliasbook_;
    std::unique_ptr<v150::memplan::AddrManager> memplan_;
    v150::mcuslots::FWManager mcuslots_;
    v150::clockmarks::TimeManager clockmarks_;
    bitloom::EncoderContext encoder_ctx_;
    std::vector<std::string> sorted_input_ops_;
};

// Makes the v180 driver the session's driver for "v180".
void register_driver();

}  // namespace velkor::v180::runwright
