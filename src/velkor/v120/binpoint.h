// The fixed-point (Q format) quantiser of generation v120: every weight and every layer output
// gets the number of fraction bits of its signed 8-bit or 16-bit format, derived from the
// largest magnitude the tensor reaches, and ops that must share a format share one Q.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "velkor/common/types.h"
#include "velkor/tf/graph.h"
#include "velkor/tf/tensor.h"
#include "velkor/v150/layerset.h"
#include "velkor/v180/scalewise.h"

namespace velkor::v120::binpoint {

using v150::layerset::OpsBase;

// The fraction bits of one tensor: a stored integer is the real value times 2^Q.
struct QRecord {
    std::string name;  // op name, without a port suffix
    int64_t Q = 0;
    double max = 0.0;  // the absolute maximum Q was derived from
    int bits = 16;     // 8 or 16
    int64_t id = 0;    // uid of the op
    bool operator==(const QRecord&) const = default;
};
using QList = std::vector<QRecord>;

// The largest Q for which abs_max * 2^Q does not exceed 2^(bits - 1); bits - 1 for a maximum of
// 0. "bits %d error" for a width other than 8 or 16; ValueError for a maximum that gives no
// finite Q (NaN, negative, infinite, or so small that the quotient overflows).
int64_t get_bits_Q(double abs_max, int bits);

// The earliest record whose "name" / "id" equals the argument; the record itself. Error when
// none does.
QRecord& get_info_by_name(const std::string& name, QList& q_list);
QRecord& get_info_by_id(int64_t id_, QList& Q_list);
// Sets the record's Q; whether it changed.
bool update_q(QRecord& info, int64_t q_min);

// A weight op as the weight pass reads it: the op's name, the width it declares, its values
// and its uid.
struct WeightOp {
    std::string name;
    int bits = 16;
    std::span<const double> value;
    int64_t uid = 0;
};
// One record per op, in order. With VERBOSE one line per op; a boxed warning for every 8-bit
// op whose values leave [-1, 1].
QList get_weight_Q(const std::vector<WeightOp>& weight_ops);

// Calibration samples: one tensor per input line of a sample, float32, in input order.
using v180::scalewise::Sample;
using v180::scalewise::Samples;
// Reads a features file: one line per tensor, its values in row-major order each followed by
// ","; a sample is shapes.size() consecutive lines, line k shaped as shapes[k]. "[ERROR] "
// naming the file and the line for a field that is no finite number, a line whose count does
// not fit its shape, a last sample that is short, or a file without any sample.
Samples read_features(const std::string& fname, const std::vector<Shape>& shapes);
Samples parse_features(std::string_view text, const std::string& source, const std::vector<Shape>& shapes);

// Consecutive slices of n elements, the last holding the rest.
template <class T>
std::vector<std::span<const T>> chunked_iterable(std::span<const T> iterable, size_t n) {
    return v180::scalewise::chunks(iterable, n);
}

// An op as the layer-output pass reads it: name, uid and the graph nodes folded into it.
struct LayerOp {
    std::string name;
    int64_t uid = 0;
    std::vector<std::string> inner_ops;
};

// The layer-run loop is the v180 calibration's.
using v180::scalewise::get_layer_name;
using v180::scalewise::layers_group_num;
using v180::scalewise::record_name;
using v180::scalewise::with_values;

// Layer-output Q: one 16-bit record per op, in op order, from the largest magnitude each
// op's output reaches over the samples of `fname`; a fused op then takes the smallest Q among
// its own and its folded nodes'. The last states_len inputs are state inputs, fed zeros at
// the start of every group of layers and then the first states_len outputs of the sample
// before.
QList get_layerout_Q(const std::string& fname, const tf::GraphDef& graph_def, const std::vector<std::string>& in_names,
                     const std::vector<std::string>& out_names, const std::vector<Shape>& in_shapes,
                     const std::vector<LayerOp>& ops, size_t nonstate_input_len, size_t states_len);

// One absolute-maximum pass over `layers`, 50 per evaluator run; one record per layer, "id"
// from `ids`. A sample feeds its tensors to the first inputs, the states to the next ones.
QList _get_Q_by_abs_minmax(const Samples& samples, const tf::GraphDef& graph_def,
                           const std::vector<std::string>& in_names, const std::vector<std::string>& out_names,
                           const std::vector<Shape>& in_shapes, const std::vector<std::string>& layers,
                           const std::vector<int64_t>& ids, size_t states_len);

// This module's KL calibrator: the v180 one, made here with the quantiser's widths.
class KLCalibrate : public v180::scalewise::KLCalibrate {
public:
    explicit KLCalibrate(int quant_bits, int64_t num_bins = 70000)
        : v180::scalewise::KLCalibrate(quant_bits, num_bins) {}
};

// Layer-output Q by KL divergence, 16 bits: each sample is one tensor for in_names[0], the
// further inputs are state inputs fed from the first outputs.
QList _get_Q_by_kld(const Samples& samples, const tf::GraphDef& graph_def, const std::vector<std::string>& in_names,
                    const std::vector<std::string>& out_names, const std::vector<Shape>& in_shapes,
                    const std::vector<std::string>& layers, const std::vector<int64_t>& ids);

// Ties of state pairs and of the ops that pass a tensor on unchanged, merged into groups; each
// group takes its smallest Q, then the input group of a Sigmoid is raised to at least 12 and
// of a Tanh to at least 13. Changes Q_list in place and returns it.
using v180::scalewise::StatePair;
QList& tune_Q(QList& Q_list, const std::vector<OpsBase*>& ops, const std::vector<StatePair>& state_ops);

// The grouping is the v180 tuning's.
using v180::scalewise::get_op_association;
using v180::scalewise::merge_sublists;

// The calibration road of generation v120: reads the configured model and IN_FEATS_FILE and
// returns the tuned Q records of every weight and every layer output.
QList quant_ops();
// quant_ops, then the records as JSON to SCALE_FILE.
void quant();
// Q records as a JSON list of {"name", "Q", "max", "bits", "id"}, written atomically.
void write_q_file(const std::string& path, const QList& records);

}  // namespace velkor::v120::binpoint
