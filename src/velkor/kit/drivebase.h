// What every generation's driver shares, whatever its op layer: the checks of a model against
// the configuration, the graph rewrite FUSE_BN asks for, and the closing keys of the info
// record. No op layer, encoder or packer stands below it, so the v100 road takes it as the
// roads over the v150 op layer do (`kit/layerroad` holds what those two share besides).
#pragma once

#include <cstdint>
#include <ctime>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "velkor/common/types.h"
#include "velkor/kit/drivecontract.h"
#include "velkor/tf/graph.pb.h"
#include "velkor/v122/graphpolish.h"

namespace velkor {
class Config;
}

namespace velkor::kit::drivebase {

// ---- The model against the configuration ----------------------------------------------------

// OUTPUT_OPS of `cfg`, which a road needs at least one of; Error naming the key when empty.
const std::vector<std::string>& configured_outputs(const Config& cfg);
// Prints "[ERROR] <type> is not supported!" for each node type, in name order, that
// `has_class` refuses (the empty type as "" with the first node of it); true when it refuses
// none.
bool check_ops_type(const google::protobuf::RepeatedPtrField<tf::NodeDef>& nodes,
                    const std::function<bool(const std::string&)>& has_class);
// Prints an "[ERROR] " line for placeholders INPUT_OPS lacks and for configured inputs the model
// lacks; true when neither.
bool check_input_ops(const google::protobuf::RepeatedPtrField<tf::NodeDef>& nodes, const ShapeMap& input_ops);
// Refuses, naming the op, an output of `shape` whose elements of `element_bytes` bytes cannot fit
// one memory region of `limit` bytes: checked once its shape is known, before its value is
// folded or its commands written.
void check_output_fits(const std::string& name, const std::string& type, const Shape& shape, int64_t element_bytes,
                       int64_t limit);
// Refuses the output `output`, whose data are those of the model input `input`.
[[noreturn]] void refuse_output_of_input(const std::string& output, const std::string& input);
// Called with the refusal of the op of node `op_name`: when that node has a control input
// ("^name"), whose producer the op list takes as one more input, the refusal is restated naming
// it, with what to do. Returns for a node without one.
void name_control_input(const tf::GraphDef& graph, const std::string& op_name, const std::exception& refusal);

// The roads as the settings that name nodes see them: which of those settings each reads.
// Every road folds batch norms; the roads over the v150 op layer time ops (their calibrations
// take the compile's names) and their compiles prepare weights; the v100 compile shrinks means.
enum class NamingRoad { Calibration, LayerCompile, V100Compile };
// The node-naming settings `road` reads, as `cfg` sets them, for the model loader to check
// against the graph.
std::vector<v122::graphpolish::NamedSetting> named_settings(const Config& cfg, NamingRoad road);

// ---- The graph ------------------------------------------------------------------------------

// With FUSE_BN, the graph with its batch norms folded into the convolutions before them.
tf::GraphDef fold_configured_batch_norms(tf::GraphDef graph);
// Empties the value of a constant node, keeping its type and shape: once its op is built it
// holds the value, and the bytes need not stay twice.
void release_constant_value(tf::NodeDef& node);
// `flag` raised (or set to `value`) while the op list is built, down again however that ends:
// one of the op context's flags that tell a constant op how it may keep its node's bytes
// (constants_take_bytes, constants_view_bytes).
class ScopedFlag {
public:
    explicit ScopedFlag(bool& flag, bool value = true) : flag_(flag) { flag_ = value; }
    ~ScopedFlag() { flag_ = false; }
    ScopedFlag(const ScopedFlag&) = delete;
    ScopedFlag& operator=(const ScopedFlag&) = delete;

private:
    bool& flag_;
};

// ---- The info record ------------------------------------------------------------------------

// The info record's closing keys, from the sizes already in it: "npu_size" (command, data, MCU,
// weight-cache and weight bytes), "total_size" (with the input and output regions), then
// "mcu_types" (the firmware types the device runs) and "model_info": `model_info`, a space and
// the time stamp of `local`, or the stamp alone when `model_info` is empty.
void close_info_record(drivecontract::InfoRecord& info, const std::vector<std::string>& mcu_types,
                       const std::string& model_info, const std::tm& local);
// The local time now.
std::tm local_now();

}  // namespace velkor::kit::drivebase
