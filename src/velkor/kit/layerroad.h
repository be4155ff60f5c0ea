// The compile road of the drivers over the v150 op layer (`v180/runwright` and
// `v150/pilothouse`): from the model file to the op list (front end) and from the op list to
// memory, commands and reports (back end), as named steps. Such a driver derives from
// `DriverBase` and overrides the steps in which it differs. What every driver shares, the v100
// one included, is `kit/drivebase`; the v100 road includes nothing of this road.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "velkor/common/name_set.h"
#include "velkor/common/types.h"
#include "velkor/kit/drivebase.h"
#include "velkor/kit/drivecontract.h"
#include "velkor/tf/graph.pb.h"
#include "velkor/v122/graphpolish.h"
#include "velkor/v122/waitcount.h"
#include "velkor/v150/clockmarks.h"
#include "velkor/v150/layerset.h"
#include "velkor/v150/mcuslots.h"
#include "velkor/v150/memplan.h"
#include "velkor/v150/pack.h"
#include "velkor/v180/aliasbook.h"
#include "velkor/v180/bitloom.h"
#include "velkor/v180/foldrules.h"
#include "velkor/v180/numkit.h"

namespace velkor::kit::layerroad {

// The contract this road fulfils, under the names its drivers know.
using drivecontract::CompileDriver;
using drivecontract::DriverFactory;
using drivecontract::make_driver;
using drivecontract::Parcel;
using drivecontract::register_driver;

using v150::layerset::IoType;
using v150::layerset::OpArena;
using v150::layerset::OpsBase;
using OpList = std::vector<OpsBase*>;

class DriverBase : public CompileDriver {
public:
    explicit DriverBase(std::vector<const v180::foldrules::FoldBase*> rules);

    // The compile road: every step below, once each, in this order.
    void process_ops(const ArrayMap& input_data = {}) final;

    // ---- Front end ------------------------------------------------------------------------

    // Reads the model (see `model_reading`), then `rewrite_graph`; fills `graph_def`,
    // `sorted_input_ops` and, with `cal_md5`, `pb_md5`. The node-naming settings `road` reads
    // are checked against the graph as it is cut.
    void parse_pb(const std::string& pb_file, bool cal_md5 = true,
                  drivebase::NamingRoad road = drivebase::NamingRoad::LayerCompile);
    // Every node type has an op class, and the placeholders are the configured inputs; each
    // check prints its findings, then a TypeError stops the road.
    void check_model();
    bool check_ops_type(const google::protobuf::RepeatedPtrField<tf::NodeDef>& nodes) const;
    bool check_input_ops(const google::protobuf::RepeatedPtrField<tf::NodeDef>& nodes, const ShapeMap& input_ops) const;
    // The op list, built from the graph's nodes. With `release_constants` each constant node
    // lets go of its bytes as soon as its op holds its value, so that no value stands in memory
    // twice; only a road that never evaluates the graph may ask for it.
    void build_op_list(bool release_constants = false);
    // Shapes, folding and fusion.
    OpList& preprocess(OpList& graph_ops, const ShapeMap& input_ops, const ArrayMap& input_data,
                       const std::vector<std::string>& output_ops);
    void _fuse_ops(OpList& graph_ops);
    // A view (an op that reads another op's memory), and an op whose commands move another op's
    // codes unchanged, take that op's element format and scale: their own records cannot change
    // how the codes were written.
    void settle_views();
    // A constant laid out as weights by one op and read as it is by another: the latter reads a
    // copy of its own ("<constant>/plain"), in the same format and scale, since the constant
    // stores the image.
    void copy_plainly_read_weights();
    // Every tensor fits one memory region, known from the shapes before any weight is laid out.
    void check_memory_fit() const;
    void set_io_type(const OpList& ops_list, const ShapeMap& input_op_names,
                     const std::vector<std::string>& output_op_names) const;
    // Drops folded constants, records the tensor dependencies, drops ops nothing reads.
    void prune_ops();
    void _remove_unused_const_ops();
    void _gen_tensor_dependency();
    void _remove_no_dep_ops();

    // ---- Selections -----------------------------------------------------------------------

    OpList _get_input_ops(const OpList& ops) const;
    OpList _get_output_ops(const OpList& ops) const;
    OpList _get_const_ops(const OpList& ops) const;

    // The parcel of `info` and the model's inputs and outputs.
    std::unique_ptr<Parcel> make_parcel(v150::pack::InfoRecord info) const;

    // ---- Back end -------------------------------------------------------------------------

    // Scratch sizes, once every op has laid out its weights.
    void acquire_tmp_sizes();
    // Addresses of every block: the legacy resident layout or the allocator `choose_layout`
    // picks, then every reference at its target.
    void _process_memory();
    void place_mcu_records();
    void generate_cmd();

    // ---- Reports --------------------------------------------------------------------------

    // VERBOSE: the op dump; MEMINFO: the memory report.
    void report() const;
    virtual void ops_dump() const;
    virtual void print_mem_info() const;
    int64_t get_weights_num() const;
    int64_t get_costcount() const;
    void statistics() const;

    // ---- What the compile left behind -----------------------------------------------------

    const tf::GraphDef& graph_def() const { return graph_def_; }
    const std::string& pb_md5() const { return pb_md5_; }
    const OpList& ops() const { return ops_; }
    OpList& mutable_ops() { return ops_; }
    const std::vector<std::string>& sorted_input_ops() const { return sorted_input_ops_; }
    const v150::memplan::AddrManager& memplan() const { return *memplan_; }
    const v150::mcuslots::FWManager& mcuslots() const { return mcuslots_; }
    const v150::clockmarks::TimeManager& clockmarks() const { return clockmarks_; }
    const v122::waitcount::DepManager& waitcount() const { return waitcount_; }
    // What the ops of this compile share: their reference book, numbers, settings and arena.
    v150::layerset::OpContext& op_context() { return ops_ctx_; }
    v150::layerset::RefManager& aliasbook() { return ops_ctx_.aliasbook; }
    OpArena& arena() { return ops_ctx_.arena; }

    // The fusion rules, in the order they are applied.
    std::vector<const v180::foldrules::FoldBase*> fold_rules;

protected:
    // ---- The steps a generation overrides -------------------------------------------------

    // How the model file is read: the configured names, the decoding of its bytes, the
    // further checks of the parsed graph.
    virtual v122::graphpolish::ModelReading model_reading() const;
    // The rewrites after the training nodes are gone: batch-norm folding with FUSE_BN.
    virtual tf::GraphDef rewrite_graph(tf::GraphDef graph) const;
    // The element format of every op, before any op has a shape. None by default.
    virtual void set_formats() {}
    // Conversion ops behind the inputs, before shapes are known. None by default.
    virtual void insert_input_conversions() {}
    // After shapes and fusion: what the fusion rules made (a batch norm's own scale and
    // offset constants) takes its formats and scales from the scale file.
    virtual void settle_fused_ops() { apply_scales(); }
    // The ops that deliver the outputs (I/O type "separate_out"), behind the outputs.
    virtual void append_output_conversions() = 0;
    // The constants that stay after pruning get I/O type "const".
    virtual void mark_constants();
    // Every op lays out its weights; integer constants that no consumer laid out are then
    // stored quantised.
    virtual void update_weights();
    // Which constants and read-only blocks go to the weight cache. None by default: every
    // read-only block is marked for the weights, where it is placed and its command reads it.
    virtual void choose_weight_cache();
    // The allocator of the DATA region once the other regions are placed: the smaller of a
    // "NORMAL" and a "BUDDY" layout, a tie to "BUDDY". The chosen layout stays in `memplan_`.
    virtual void choose_layout();
    // The region of an op placed for the whole run, and of an op's read-only block.
    virtual v150::memplan::AddrRegion static_region(const OpsBase& op, bool is_weight) const;
    virtual v150::memplan::AddrRegion rodata_region(const OpsBase& op) const;

    // The scale and format of every op that SCALE_FILE has a record of; without the file,
    // nothing (the ops that need a scale say so, naming the file). The file is read once a
    // compile: the fused ops take their scales from the records the ops took theirs from.
    void apply_scales();
    // One "[WARN] " for a scale file calibrated under other settings than this compile's: an
    // integer format of the other DATA_COMPRESS_ENABLE, records of folded batch norms on either
    // side of FUSE_BN, bias adds recorded without the ops they read (FUSE_BIASADD true then,
    // false now, where the road reads the key). The compile goes on; what it cannot do without
    // the records it refuses, naming the op.
    void warn_of_stale_scales() const;
    // Behind each configured input, the op `convert` makes of it for the format it is fed in
    // (float32 where FP32_IN_OPS names it, else float16), none where it makes none; the input op
    // then holds its data as fed. The list is made again in one pass.
    void convert_fed_inputs(const std::function<OpsBase*(OpsBase& input, v180::numkit::Format fed)>& convert);

    // ---- Placement passes -----------------------------------------------------------------

    // Inputs, outputs and constants resident, read-only blocks, then the other ops resident
    // (`legacy`) or by liveness.
    void place_groups(v150::memplan::AddrManager& memplan, bool legacy);
    void _process_ops_static_data_memory(const OpList& ops, v150::memplan::AddrManager& memplan, bool is_weight = false);
    void _process_ops_rodata_memory(const OpList& ops, v150::memplan::AddrManager& memplan);
    void _process_ops_dynamic_data_memory(const OpList& ops, v150::memplan::AddrManager& memplan);
    // The ops that are no input, output, constant or reference: the DATA region's tensors.
    OpList _get_other_ops(const OpList& input_ops, const OpList& output_ops, const OpList& const_ops) const;

    tf::GraphDef graph_def_;
    std::string pb_md5_;
    v150::layerset::OpContext ops_ctx_;
    OpList ops_;
    v122::waitcount::DepManager waitcount_;
    std::unique_ptr<v150::memplan::AddrManager> memplan_;
    v150::mcuslots::FWManager mcuslots_;
    v150::clockmarks::TimeManager clockmarks_;
    // What the encoders read of the configuration, taken once at the start of the road.
    v180::bitloom::EncoderContext encoder_ctx_;
    std::vector<std::string> sorted_input_ops_;
    // SCALE_FILE's records by name (none without the file), from the formats until the fused
    // ops are settled.
    std::optional<v180::numkit::ScaleIndex> scales_;
};

// The parcel of `info` with one entry per input and output op, as the runtime sees it: shaped,
// placed, and in the element type the boundary settings (FP32_IN_OPS, FP16_OUT_OPS) give it.
std::unique_ptr<Parcel> make_parcel(v150::pack::InfoRecord info, const OpList& inputs, const OpList& outputs);

// Membership by identity.
bool contains(const OpList& ops, const OpsBase* op);
// The names `input_ops` configures, viewed in it.
NameSet configured_inputs(const ShapeMap& input_ops);
// The position of the first of each name in `names`, viewed in it.
std::unordered_map<std::string_view, size_t> first_positions(const std::vector<std::string>& names);

// The ops of `ops` that carry the outputs `names`, in op order: of the ops a name names, the
// last (an output "y" of a multi-output op is the sub-op of its port 0, which shares its name).
OpList output_carriers(const OpList& ops, const std::vector<std::string>& names);

// ---- What the drivers' images and reports share -----------------------------------------------

// The command image: the words of every op's `cmd`, ops in ascending `cmd_addr` (ops with one
// offset keep their list order), each word 32-bit little-endian.
v150::pack::Bytes cmd_image(const OpList& ops);
// The constants of `consts` in ascending `data_addr`, then the read-only blocks of `ro_blocks`
// in ascending `ro_addr`, equal offsets in list order, each where the image ends so far: the
// image offsets are the region offsets, with no gap and no overlap. A constant elsewhere is
// "[BUG] <op name> <const_addr_error>", a read-only block "[BUG] <op name> ro addr error".
// The image keeps the blocks as pieces that it writes out without gathering them; the
// constants hand their stored codes over to it: reading them later is a "[BUG] ".
v150::pack::BlockImage weight_blocks(OpList consts, OpList ro_blocks, const char* const_addr_error);

// A weight section of the memory report: `banner`, the headers with `unit` as the size's name,
// and one line per op: its end offset and its size, each rounded up to 4 bytes.
void print_weight_section(std::ostream& out, const std::string& banner, const std::string& unit, const OpList& ops);
// The data section of the memory report over `other_ops`: the running high-water mark of data
// and scratch blocks, and the running sum of command bytes.
void print_data_section(std::ostream& out, const OpList& other_ops);

}  // namespace velkor::kit::layerroad
