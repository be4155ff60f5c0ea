// Quantisation calibration of generation v180: weight scales, layer-output scales measured on
// calibration features (abs-max, KL divergence, ACIQ, and block-wise ranges that also cover the
// MAC array's partial sums), and scale tuning across ops that must share a scale. The layer-run
// loop and the KL calibrator here also serve the fixed-point quantiser of generation v120.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "velkor/common/error.h"
#include "velkor/common/types.h"
#include "velkor/tf/evaluator.h"
#include "velkor/tf/graph.h"
#include "velkor/tf/tensor.h"
#include "velkor/v150/layerset.h"
#include "velkor/v180/numkit.h"

namespace velkor::v180::scalewise {

using numkit::Format;
using numkit::ScaleRecord;
using v150::layerset::OpsBase;
using ScaleList = std::vector<ScaleRecord>;

// ---------------------------------------------------------------------------------------------
// Constants, scale helpers, zero state

// The MAC array's block geometry, from MAC_ROW_UNIT, MAC_COL_UNIT_16BIT and MAC_COL_UNIT_8BIT.
struct MacUnits {
    int64_t ROW_UNIT = 0;
    int64_t COL_UNIT_16BIT = 0;
    int64_t COL_UNIT_8BIT = 0;
};
MacUnits mac_units();

// The bound maps to the largest code: abs_max / 127 and abs_max / 32767.
inline double get_int8_scale(double abs_max) { return abs_max / 127; }
inline double get_int16_scale(double abs_max) { return abs_max / 32767; }
// The record of a layer output measured with bound `abs_max`, in the configured format
// (DATA_COMPRESS_ENABLE: int8, else int16). Prints "name bound scale" with VERBOSE.
ScaleRecord layer_record(const std::string& printed_name, const std::string& tensor_name, double abs_max, int64_t id);

// One tensor of double-precision zeros per shape, in order.
std::vector<tf::Tensor> init_state(const std::vector<Shape>& state_shapes);

// Records whose scale is still 0 after tuning (a weight or a layer that is zero everywhere)
// take the scale of a bound of 1, with a "[WARN] " line naming them: zero is exact in any
// scale, and the compile road divides by it. A record tied to others by tuning already holds
// the largest scale of its group.
void settle_zero_scales(ScaleList& scale_list);

// ---------------------------------------------------------------------------------------------
// Weight scales

// One record per op: the largest magnitude of its value, in the op's format ("int8" or
// "int16"; "[BUG] format <f> error" otherwise). With VERBOSE one line "name: format" per op.
ScaleList get_weight_scale(const std::vector<OpsBase*>& weight_ops);

// ---------------------------------------------------------------------------------------------
// Calibration features and the layer-run loop

// The tensors fed to a model's first inputs for one calibration sample.
using Sample = std::vector<tf::Tensor>;
using Samples = std::vector<Sample>;

// The calibration features file: one sample per line, its values comma-separated in row-major
// order, optionally followed by one more field that is not read (a trailing comma leaves it
// empty). Blank lines are skipped. "[ERROR] " naming the file and the line for a line of
// another length, a field that is no finite number, or a file without any sample.
Samples read_features(const std::string& fname, const Shape& shape, tf::DataType dtype = tf::DT_FLOAT);
Samples parse_features(std::string_view text, const std::string& source, const Shape& shape,
                       tf::DataType dtype = tf::DT_FLOAT);
// One field of a features file, surrounding blanks allowed, as a number that is finite in
// `dtype` (float32 or float64); nullopt for anything else.
std::optional<double> parse_feature_value(std::string_view field, tf::DataType dtype);

// Layers whose outputs one run fetches.
constexpr size_t layers_group_num = 50;

// Cuts `layers` into groups of `group_size`, announcing each ("Run layers: (i-j)/(n) ...")
// before `run_group` measures it; `start` is the group's first position in `layers`.
void for_each_group(const std::vector<std::string>& layers, size_t group_size,
                    const std::function<void(size_t start, std::span<const std::string> group)>& run_group);

// The tensor a layer name stands for: the name itself when it has a port, else port 0; and
// the record name of a tensor: the part before its first ":".
std::string get_layer_name(const std::string& layer);
std::string record_name(const std::string& tensor_name);

// The work (thread CPU ms) a pass, or the KL searches of a group of layers, must have left for
// each helper thread that joins its first worker; 0 lets every pass take all its workers.
// Process-wide; returns the value it replaces.
double set_work_per_helper(double ms);

// Runs calibration samples through a model. A sample feeds its tensors to the first inputs;
// the further inputs are state inputs, fed zeros at the first sample of every pass and then
// the state outputs of the sample before. Without state inputs the samples run on several
// threads when the pass is long enough (set_work_per_helper), each with its own evaluator; the
// caller keeps its reductions exact (or per sample) so that the result does not depend on the
// threads.
class LayerRunner {
public:
    // `in_names`: the first inputs, then the state inputs (`state_shapes` gives their shapes);
    // `state_names`: the state outputs, in the order of the state inputs. The runner's evaluator
    // keeps `graph_def` and takes the weights' bytes out of it: a caller done with the graph
    // moves it in rather than have it copied.
    LayerRunner(tf::GraphDef graph_def, std::vector<std::string> in_names, std::vector<std::string> state_names,
                const std::vector<Shape>& state_shapes);

    // Workers the next run uses for `samples`; a visitor's `worker` is below it.
    size_t workers(const Samples& samples) const;
    // One pass over the samples, fetching `fetches`. `visit(worker, sample, outputs)` sees the
    // fetched tensors of every sample, on the worker's thread. With ten samples or more a line
    // per tenth of them tells how far the pass is.
    using Visit = std::function<void(size_t worker, size_t sample, std::span<const tf::Tensor> outputs)>;
    void run(const Samples& samples, const std::vector<std::string>& fetches, const Visit& visit);
    // As run, but each fetched tensor is visited alone, `visit(worker, sample, fetch, value)`, as
    // soon as the evaluator has it, and let go after its last reader: a sample's outputs are not
    // all held at once. A run that carries a state or keeps its outputs holds them as run does.
    // A pass that fails may have visited samples run together with the one that failed it.
    using VisitEach = std::function<void(size_t worker, size_t sample, size_t fetch, const tf::Tensor& value)>;
    void run_each(const Samples& samples, const std::vector<std::string>& fetches, const VisitEach& visit);
    // Values of tensors that need no feed (the weights), from the first evaluator.
    std::vector<tf::Tensor> fetch_constants(const std::vector<std::string>& names);

    // The next run keeps the fetched outputs of its samples while they fit in `budget` bytes,
    // so that a second pass over the same samples and fetches can read them instead of
    // evaluating the model again. A run that carries a state keeps all of them or none.
    void keep_outputs(size_t budget);
    // Visits the kept outputs as run would have (worker 0, samples in order, a progress line per
    // tenth of them) and lets them go. Returns the samples whose outputs were not kept, which a
    // second pass still has to run; nullopt, visiting nothing, when the last run kept none.
    std::optional<std::vector<size_t>> replay(const Visit& visit);

private:
    // Either visit: a sample's outputs all at once, or each as it comes.
    void run_visiting(const Samples& samples, const std::vector<std::string>& fetches, const Visit* whole,
                      const VisitEach* each);
    tf::Evaluator& evaluator(size_t worker);
    // Keeps the outputs of `sample` when the budget allows; drops everything kept once not.
    void keep(size_t sample, std::vector<tf::Tensor>& outputs);

    std::vector<std::string> in_names_;
    std::vector<std::string> state_names_;
    std::vector<tf::Tensor> zero_states_;
    // One per worker; the first made with the runner, the others its twins.
    std::vector<std::unique_ptr<tf::Evaluator>> evaluators_;
    size_t keep_budget_ = 0;  // 0: the next run keeps nothing
    size_t kept_limit_ = 0;   // the budget of the last run
    std::mutex kept_mutex_;
    size_t kept_bytes_ = 0;
    std::atomic<bool> keeping_{false};  // while a run keeps its outputs
    bool kept_run_ = false;              // the last run kept outputs and ended well
    std::vector<std::vector<tf::Tensor>> kept_;  // by sample
    std::vector<bool> kept_flags_;               // by sample: whether kept_ holds its outputs
};

// Every element of a fetched tensor as a span of float or double, without a copy for the two
// floating types.
template <class F>
void with_values(const tf::Tensor& tensor, F&& f) {
    if (tensor.dtype() == tf::DT_FLOAT) return f(tensor.view<float>());
    if (tensor.dtype() == tf::DT_DOUBLE) return f(tensor.view<double>());
    const std::vector<double> widened = tensor.to_doubles();
    f(std::span<const double>(widened));
}

// The smallest and the largest value seen; NaN once any value was NaN.
// The least and greatest of `values`, or none when one is NaN (NaN orders with nothing); for no
// values, infinity and minus infinity. One pass, in vector registers where the processor has
// AVX2. An extreme of zero may carry either sign.
template <class T>
std::optional<std::pair<T, T>> extremes_without_nan(std::span<const T> values);

struct Range {
    double min_ = std::numeric_limits<double>::infinity();
    double max_ = -std::numeric_limits<double>::infinity();
    bool nan = false;

    template <class T>
    void add(std::span<const T> values);
    void add(double lo, double hi);
    void add(const Range& other);
    bool empty() const { return !nan && min_ > max_; }
    // The larger magnitude of the two ends (an "[ERROR] " naming `layer` for no value or NaN).
    double abs_max(const std::string& layer) const;
};

// ---------------------------------------------------------------------------------------------
// Layer-output methods: one record per op of `ops`, in order ("name" the measured tensor's
// name before its first ":", "id" the op's uid). `features` feeds in_names[0]; the inputs
// after it are state inputs fed from the first outputs. Each takes the graph as LayerRunner
// does.

using LayerMethod = ScaleList (*)(const Samples& features, tf::GraphDef graph_def,
                                  const std::vector<std::string>& in_names, const std::vector<std::string>& out_names,
                                  const std::vector<Shape>& in_shapes, const std::vector<OpsBase*>& ops);

// The largest magnitude each layer's output reaches over the samples.
ScaleList _get_scale_by_abs_minmax(const Samples& features, tf::GraphDef graph_def,
                                   const std::vector<std::string>& in_names, const std::vector<std::string>& out_names,
                                   const std::vector<Shape>& in_shapes, const std::vector<OpsBase*>& ops);
// The clipping bound of least KL divergence (a range pass and a histogram pass per group).
ScaleList _get_scale_by_kld(const Samples& features, tf::GraphDef graph_def,
                            const std::vector<std::string>& in_names, const std::vector<std::string>& out_names,
                            const std::vector<Shape>& in_shapes, const std::vector<OpsBase*>& ops);
// The analytical clipping range of a Gaussian fit (QUANT_METHOD picks the search).
ScaleList _get_scale_by_aciq(const Samples& features, tf::GraphDef graph_def,
                             const std::vector<std::string>& in_names, const std::vector<std::string>& out_names,
                             const std::vector<Shape>& in_shapes, const std::vector<OpsBase*>& ops);
// MAC ops by their block-wise partial-sum ranges, every other op by abs-max.
ScaleList _get_scale_by_abs_minmax_block(const Samples& features, tf::GraphDef graph_def,
                                         const std::vector<std::string>& in_names,
                                         const std::vector<std::string>& out_names,
                                         const std::vector<Shape>& in_shapes, const std::vector<OpsBase*>& ops);

// The layer-output entry: reads the features file for the first input, measures `ops` with the
// configured method (BLOCK_QUANT, else QUANT_METHOD "minmax", "kld", or ACIQ for "aciq" and
// "aciq_mse"), and raises the scale of every fused op to the largest scale of the ops folded
// into it.
ScaleList get_layerout_scale(const std::string& fname, tf::GraphDef graph_def,
                             const std::vector<std::string>& in_names, const std::vector<std::string>& out_names,
                             const std::vector<Shape>& in_shapes, const std::vector<OpsBase*>& ops);
// The method get_layerout_scale chooses for the configuration.
LayerMethod configured_method();

// ---------------------------------------------------------------------------------------------
// Scale tuning

// Disjoint groups: two uids share a group when a chain of lists, each sharing a uid with the
// next, links them. Groups come in the order of their first list; uids ascending inside.
std::vector<std::vector<int64_t>> merge_sublists(const std::vector<std::vector<int64_t>>& lists);
// The first group holding uid, else a group of uid alone.
std::vector<int64_t> get_op_association(int64_t uid, const std::vector<std::vector<int64_t>>& uid_associations);

// The ops of `ops` whose type is one of `types`, in order; the uid of input k of `op` ("[ERROR] "
// naming the op when it has none).
std::vector<const OpsBase*> select_ops(const std::vector<OpsBase*>& ops, const std::vector<std::string>& types);
int64_t input_uid(const OpsBase& op, size_t k);
// The uid of the tensor `op` passes on: its first input read at run time (a Split's axis
// stands before its data); "[ERROR] " naming the op when it reads none.
int64_t data_input_uid(const OpsBase& op);
// The uids of the values a concatenation joins, whichever end its axis input stands at.
std::vector<int64_t> concat_value_uids(const OpsBase& op);

// Two ops whose records carry one scale: a state input and the op whose output is fed back to
// it (the calibration road also pairs each input with its conversion op).
using StatePair = std::pair<const OpsBase*, const OpsBase*>;
// Ops that pass a tensor on, concatenations and state pairs share the largest scale of their
// merged group. Changes the records in place and returns the list.
ScaleList& tune_scale(ScaleList& scale_list, const std::vector<OpsBase*>& ops, const std::vector<StatePair>& state_ops);

// ---------------------------------------------------------------------------------------------
// KL calibrator

// Consecutive slices of `l`, `n` elements each, the last holding the rest; ValueError for n 0.
template <class T>
std::vector<std::span<const T>> chunks(std::span<const T> l, size_t n) {
    if (n == 0) bug<ValueError>("chunks: slice length of 0");
    std::vector<std::span<const T>> slices;
    for (size_t i = 0; i < l.size(); i += n) slices.push_back(l.subspan(i, std::min(n, l.size() - i)));
    return slices;
}

// Moving average over a box of `box_pts` points, the length kept as a "same" convolution keeps
// it: max(size of y, box_pts) values.
std::vector<double> smooth(std::span<const double> y, size_t box_pts);

// `origin` re-binned into chunks for `x` levels and spread back: each chunk keeps its mass,
// shared evenly by the bins that were not empty. ValueError when origin holds fewer than x bins.
std::vector<double> quantize_x(std::span<const double> origin, size_t x);

// The divergence of each scored window (start bin, end bin), in scoring order.
using KldMap = std::vector<std::pair<std::pair<int64_t, int64_t>, double>>;

// KL-divergence calibrator of one tensor: a range pass (epoch index 0) and a histogram pass
// (epoch index 1) over the same samples, then one clipping bound.
class KLCalibrate {
public:
    explicit KLCalibrate(int quant_bits, int64_t num_bins = 70000);

    // Pass 0 widens min_/max_; pass 1 adds a histogram over [-t, t], t the larger magnitude of
    // min_ and max_. Another index prints "epoch_index set failure" and records nothing.
    void record(std::span<const float> value, int64_t epoch_index = 0);
    void record(std::span<const double> value, int64_t epoch_index = 0);
    // Takes in what another calibrator of the same tensor recorded over other samples of the
    // same pass (the range, or the histogram over the same range).
    void merge(const KLCalibrate& other);

    // The larger magnitude of the two thresholds; ValueError "kl calibrate must traverse 2
    // times" before both passes.
    double calibrate() const;

    // The lower and the upper clipping threshold, in the units of the recorded values.
    std::pair<double, double> find_min_max_kld() const;
    // The windows the upper scan of find_min_max_kld scores: 1 for int16, 274 for int8.
    int64_t upper_windows() const {
        return num_bins < num_quantized_bins ? 0 : (num_bins - num_quantized_bins) / num_quantized_bins + 1;
    }
    // Whether each scan has a single window to score, which it chooses whatever the histogram
    // holds: the thresholds then follow from the range pass alone (int16 over 70000 bins).
    bool settled_by_range() const { return upper_windows() == 1; }
    // Divergences of the windows [j, i): end bins i from start_bin_max to end_bin_max and start
    // bins j from start_bin_min to end_bin_min, both in steps of num_quantized_bins.
    KldMap calc_kld(std::span<const double> P, int64_t start_bin_max, int64_t end_bin_max, int64_t start_bin_min,
                    int64_t end_bin_min) const;

    double max_ = -std::numeric_limits<double>::infinity();
    double min_ = std::numeric_limits<double>::infinity();
    // Sum of the pass-1 histograms; empty until the first one.
    std::vector<int64_t> hist() const;
    int64_t num_bins;
    int64_t num_quantized_bins;
    int64_t epoch_num = 0;
    // Values the histogram counts in 32 bits (at most 2^32 - 1), where it stays in cache while
    // it fills; past them it counts in 64.
    uint64_t narrow_limit = std::numeric_limits<uint32_t>::max();
    // Values a histogram keeps as a list of their bins (at most a quarter of its bins) before it
    // counts them in an array: a small layer's histogram then touches no page of its own.
    uint64_t few_values = std::numeric_limits<uint64_t>::max();

private:
    template <class T>
    void record_values(std::span<const T> value, int64_t epoch_index);
    bool narrow_fits(uint64_t more) const;
    uint64_t few_limit() const;
    bool listed() const { return counts_.empty() && wide_counts_.empty(); }
    void count_listed();
    void widen();

    bool hist_started_ = false;
    std::vector<int32_t> few_bins_;     // while at most few_limit() values are recorded
    std::vector<uint32_t> counts_;      // then, while at most narrow_limit values are counted
    std::vector<int64_t> wide_counts_;  // then
    uint64_t counted_ = 0;
};

// The histogram pass of one calibrator, fed many samples at a time. A histogram of 70000 bins
// falls out of cache while the other layers of a run record theirs, so each value would cost a
// cache miss; held back until enough of them fill it together, they cost far less. Counts do
// not depend on the order of the values, so several feeds (one per worker) may fill one
// calibrator, each holding `lock` while it records.
class HistogramFeed {
public:
    explicit HistogramFeed(KLCalibrate& into, std::mutex* lock = nullptr) : into_(&into), lock_(lock) {}
    template <class T>
    void record(std::span<const T> values);
    // Records what is held back; before the calibrator is merged or read.
    void flush();

private:
    template <class T>
    void record_now(std::span<const T> values);

    KLCalibrate* into_;
    std::mutex* lock_;
    std::vector<float> floats_;
    std::vector<double> doubles_;
    bool fed_ = false;
};

// One pass of the KL calibrators of a group of layers over the samples. The range pass: worker
// w records the output of fetch j into calibrators[w][j], and the rows are merged into the first
// at the end. The histogram pass: every worker feeds calibrators[0][j] (over the range of all
// samples, which the first row then holds), so that each layer has one histogram. `check(j, output)`, when given, sees every
// output before it is recorded.
//
// The range pass keeps its outputs while they fit in kKeptKlOutputs bytes; the histogram pass
// then reads them instead of evaluating the model a second time, and evaluates only the samples
// whose outputs did not fit. Where every calibrator of the first row is settled by its range,
// no histogram can change a threshold: the histogram pass evaluates nothing and the range pass
// keeps nothing.
constexpr size_t kKeptKlOutputs = size_t{64} << 20;
template <class Calibrator>
void run_kl_pass(LayerRunner& runner, const Samples& samples, const std::vector<std::string>& fetches,
                 std::vector<std::vector<Calibrator>>& calibrators, int64_t epoch_index,
                 const std::function<void(size_t, const tf::Tensor&)>& check = {}) {
    // Without a histogram to read, the histogram pass only marks itself done, as recording the
    // first sample's outputs would.
    const bool histograms_read =
        std::any_of(calibrators[0].begin(), calibrators[0].end(), [](const Calibrator& c) { return !c.settled_by_range(); });
    if (epoch_index == 1 && !histograms_read) {
        if (!samples.empty())
            for (Calibrator& calibrator : calibrators[0]) calibrator.record(std::span<const float>(), 1);
        return;
    }
    std::vector<std::mutex> locks(fetches.size());
    std::vector<std::vector<HistogramFeed>> feeds(calibrators.size());
    for (auto& row : feeds)
        for (size_t j = 0; j < fetches.size(); ++j) row.emplace_back(calibrators[0][j], &locks[j]);
    const auto record = [&](size_t w, size_t j, const tf::Tensor& output) {
        if (check) check(j, output);
        with_values(output, [&](auto values) {
            if (epoch_index == 1) feeds[w][j].record(values);
            else calibrators[w][j].record(values, epoch_index);
        });
    };
    const LayerRunner::Visit visit = [&](size_t w, size_t, std::span<const tf::Tensor> outputs) {
        for (size_t j = 0; j < fetches.size(); ++j) record(w, j, outputs[j]);
    };
    const LayerRunner::VisitEach each = [&](size_t w, size_t, size_t j, const tf::Tensor& output) { record(w, j, output); };
    if (epoch_index == 0 && histograms_read) runner.keep_outputs(kKeptKlOutputs);
    const std::optional<std::vector<size_t>> missing = epoch_index == 1 ? runner.replay(visit) : std::nullopt;
    if (!missing) {
        runner.run_each(samples, fetches, each);
    } else if (!missing->empty()) {
        // The samples whose outputs did not fit run again; the histogram does not depend on
        // the order of the samples.
        Samples rest;
        rest.reserve(missing->size());
        for (const size_t s : *missing) rest.push_back(samples[s]);
        runner.run_each(rest, fetches, each);
    }
    for (auto& row : feeds)
        for (auto& feed : row) feed.flush();
    if (epoch_index == 0)
        for (size_t w = 1; w < calibrators.size(); ++w)
            for (size_t j = 0; j < fetches.size(); ++j) calibrators[0][j].merge(calibrators[w][j]);
}

// ---------------------------------------------------------------------------------------------
// ACIQ calibrator

// Statistics of one batch of values, as ACIQCalibrate merges them.
struct BatchStats {
    double min_ = 0, max_ = 0, mean = 0, squared_sum = 0, median = 0, abs_deviation_sum = 0;
    int64_t n = 0;

    // ValueError for an empty batch.
    template <class T>
    static BatchStats of(std::span<const T> data);
};

// Analytical clipping of one tensor: running statistics of every value loaded, a Gaussian or
// Laplace model of them, and a clipping threshold alpha that minimises the modelled mean squared
// error of clipping plus quantisation (or, for the Gaussian, the closed form from the range).
class ACIQCalibrate {
public:
    ACIQCalibrate(int quant_bits, std::string distribution, std::string quant_method);

    template <class T>
    void load_data_for_minmax(std::span<const T> data) {
        merge(BatchStats::of(data));
    }
    void merge(const BatchStats& batch);
    // The clipped range (lower, upper).
    std::pair<double, double> aciq_find_min_max() const;

    double _find_optimal_alpha() const;
    double _gaussian_mse(double alpha, double sigma) const;
    double _laplace_mse(double alpha, double b) const;
    std::pair<double, double> _get_clipped_range(double alpha) const;
    // Threshold of the least modelled error for a unit Gaussian at `quant_bits` bits.
    static double gaussian_clip_ratio(int quant_bits);

    double max_ = -std::numeric_limits<double>::infinity();
    double min_ = std::numeric_limits<double>::infinity();
    double mean = 0.0;
    double squared_sum = 0.0;  // sum of squared deviations from the mean
    int64_t total_num = 0;
    std::string distribution;
    int quant_bits;
    std::string quant_method;
    double median = 0.0;  // of the latest batch
    double abs_deviation_sum = 0.0;
};

// ---------------------------------------------------------------------------------------------
// Block-wise ranges of the MAC array

// Receives the smallest and the largest value of every block product and running partial sum,
// in the order the MAC array forms them.
using RangeSink = std::function<void(double lo, double hi)>;

// One row `x` (K values) times the K x N matrix `w` (row-major): per column block of `col_unit`
// columns, the product of each block of `row_unit` rows and the running sum over the row
// blocks. `bias` (N values, or empty) enters the first row block's product.
void blockwise_matrix_multiply_ranges(std::span<const float> x, std::span<const float> w, int64_t N,
                                      std::span<const float> bias, int64_t row_unit, int64_t col_unit,
                                      const RangeSink& sink);

// MatMul / MatMulBiasAdd: every input row of `input_data` [batch, K] times the weight [K, N].
void _get_blockwise_fc_output_minmax(const OpsBase& op, const tf::Tensor& input_data, const tf::Tensor& weight_value,
                                     int64_t row_unit, int64_t col_unit, bool has_bias, const RangeSink& sink);
// Conv2D / Conv2DBiasAdd: per filter tap and output position, the input pixel under the tap
// times the tap's filter matrix; the bias enters tap (0, 0) only.
void _get_blockwise_conv2d_output_minmax(const OpsBase& op, const tf::Tensor& input_data,
                                         const tf::Tensor& weight_value, int64_t row_unit, int64_t col_unit,
                                         bool has_bias, const RangeSink& sink);

// Output shape [N, H, W, C] and pads (top, bottom, left, right) of a "Conv2D" or
// "DepthwiseConv2dNative" from its shapes, "SAME" or "VALID" and its dilations: the convolution
// ops' own geometry, without their limits. "[BUG] Unsupported conv2d type" for another type.
v150::layerset::Conv2DInfo gen_conv2d_info(const Shape& data_shape, const Shape& weight_shape,
                                           const std::vector<int64_t>& strides, const std::string& padding,
                                           const std::vector<int64_t>& dilations, const std::string& conv2d_type);

// The cutting of one axis of a depthwise convolution into the tiles the NPU works through.
struct AxisTiling {
    int64_t in_unit = 0, in_last = 0, in_stride_unit = 0, out_unit = 0, out_last = 0, out_stride_unit = 0,
            loop_num = 0;
    bool operator==(const AxisTiling&) const = default;
};
// Tiles of `in_unit` inputs over `data_length` (padding included) for a filter of
// `filter_length` at `stride`; a width tile is shrunk so that its stride-1 outputs are a whole
// multiple of bitloom::MAC_NUM. ValueError when a tile would hold no output.
AxisTiling get_ds_conv2d_params(int64_t in_unit, int64_t data_length, int64_t filter_length, int64_t stride,
                                bool is_width);
// DepthwiseConv2dNative / DepthwiseConv2dBiasAdd: the smallest and largest output of every
// tile, the tiles convolved one by one from the padded input.
void _get_blockwise_depthwise_output_minmax(const OpsBase& op, const tf::Tensor& input_data,
                                            const tf::Tensor& weight_value, int64_t row_unit, int64_t col_unit,
                                            bool has_bias, const RangeSink& sink);

// Whether an op type runs on the MAC array, and its range function by type.
bool is_block_op(const std::string& type);
void _get_blockwise_output_minmax(const OpsBase& op, const tf::Tensor& input_data, const tf::Tensor& weight_value,
                                  const RangeSink& sink);

// The MAC ops' records: each op's bound covers its outputs and every block product and partial
// sum over all samples; 20 ops per group.
ScaleList _get_block_ops_scale_by_abs_minmax(const Samples& features, tf::GraphDef graph_def,
                                             const std::vector<std::string>& in_names,
                                             const std::vector<std::string>& out_names,
                                             const std::vector<Shape>& in_shapes, const std::vector<OpsBase*>& ops);

}  // namespace velkor::v180::scalewise
