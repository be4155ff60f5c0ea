// The layer-run loop: groups of layers, samples fed with the recurrent state carried from one
// to the next, and the reductions the layer-output methods share.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <iostream>
#include <mutex>
#include <thread>
#include <time.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <fmt/format.h>

#include "velkor/common/cpu.h"
#include "velkor/common/error.h"
#include "velkor/v180/scalewise.h"
#include "velkor/v180/scalewise/layer_methods.h"

namespace velkor::v180::scalewise {

namespace {

// More threads than this cost more CPU time per sample than they save in waiting, on a
// machine whose cores are shared.
constexpr size_t kMaxWorkers = 4;
// Samples run on a helper thread take a quarter to a half more CPU time than on the first
// (a core of its own, cold caches, a sibling busy on a shared machine): a helper joins for each
// 40 ms of work left, so that a light pass stays on one thread, finishing a few tens of
// milliseconds later, and a heavy one takes every worker.
std::atomic<double> work_per_helper_ms{40};
// The first worker runs samples alone for this long to learn what one costs.
constexpr double kProbeMs = 2;
// Samples run together, node by node, so that a dense layer reads its weights once for several
// of them: at most this many ...
constexpr size_t kMaxBatch = 8;
// ... and no more than keep their fetched outputs within about a core's cache, where visiting
// them finds them. A model of large activations runs sample by sample.
constexpr size_t kBatchBytes = size_t{256} << 10;

double thread_cpu_ms() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// The helpers a rule allows for `work_left` ms of work, at most `most`; the quotient is bounded
// before it becomes a count.
size_t helpers_for(double work_left, double per_helper, size_t most) {
    return static_cast<size_t>(std::min(work_left / per_helper, static_cast<double>(most)));
}

// Starts `count` threads running f(w) for w from 1: as many as the system gives, as the calling
// thread then takes whatever work the others do not.
template <class F>
std::vector<std::thread> start_helpers(size_t count, const F& f) {
    std::vector<std::thread> threads;
    threads.reserve(count);
    for (size_t w = 1; w <= count; ++w) {
        try {
            threads.emplace_back(f, w);
        } catch (...) {
            break;
        }
    }
    return threads;
}

// A line per tenth of the samples of a pass; none for fewer than ten samples.
class Progress {
public:
    explicit Progress(size_t total) : total_(total) {}
    void done() {
        if (total_ < 10) return;
        const std::lock_guard lock(mutex_);
        ++done_;
        if (done_ * 10 / total_ != (done_ - 1) * 10 / total_)
            std::cout << fmt::format("  {}/{} samples", done_, total_) << std::endl;
    }

private:
    size_t total_;
    size_t done_ = 0;
    std::mutex mutex_;
};

// The start values of the state inputs: zeros in the element type each input takes.
std::vector<tf::Tensor> typed_zero_states(const tf::GraphDef& graph_def, std::span<const std::string> state_in_names,
                                          const std::vector<Shape>& state_shapes) {
    std::vector<tf::Tensor> states = init_state(state_shapes);
    const auto nodes = tf::map_nodes(graph_def);
    for (size_t k = 0; k < states.size() && k < state_in_names.size(); ++k) {
        const auto node = nodes.find(tf::parse_tensor_ref(state_in_names[k]).node);
        const tf::DataType dtype =
            node != nodes.end() ? tf::get_attr_type(*node->second, "dtype", tf::DT_FLOAT) : tf::DT_FLOAT;
        if (dtype != states[k].dtype()) states[k] = tf::Tensor(dtype, states[k].shape());
    }
    return states;
}

}  // namespace

double set_work_per_helper(double ms) { return work_per_helper_ms.exchange(ms); }

void for_each_group(const std::vector<std::string>& layers, size_t group_size,
                    const std::function<void(size_t start, std::span<const std::string> group)>& run_group) {
    const std::span<const std::string> all(layers);
    for (size_t i = 0; i < layers.size(); i += group_size) {
        const auto group = all.subspan(i, std::min(group_size, layers.size() - i));
        std::cout << fmt::format("Run layers: ({}-{})/({}) ...", i, i + group.size(), layers.size()) << std::endl;
        run_group(i, group);
    }
}

void parallel_for(size_t n, const std::function<void(size_t)>& f) {
    std::vector<std::exception_ptr> errors(n);
    std::atomic<size_t> next{0};
    const auto work = [&](size_t) {
        for (size_t j; (j = next++) < n;) {
            try {
                f(j);
            } catch (...) {
                errors[j] = std::current_exception();
            }
        }
    };
    // Each helper faults in the memory of its first call afresh, which can cost more than the
    // call: by the threshold of a pass of samples, estimated from f(0) alone, a helper joins for
    // each work_per_helper_ms of work left.
    const double began = thread_cpu_ms();
    if (n > 0) {
        try {
            f(next++);
        } catch (...) {
            errors[0] = std::current_exception();
        }
    }
    const size_t left = n - std::min(next.load(), n);
    const size_t cores = std::max<size_t>(1, std::thread::hardware_concurrency());
    size_t helpers = std::min({cores, kMaxWorkers, std::max<size_t>(left, 1)}) - 1;
    if (const double per_helper = work_per_helper_ms.load(); per_helper > 0) {
        const double work_left = (thread_cpu_ms() - began) * static_cast<double>(left);
        helpers = helpers_for(work_left, per_helper, helpers);
    }
    std::vector<std::thread> threads = start_helpers(helpers, work);
    work(0);
    for (auto& t : threads) t.join();
    for (const auto& e : errors)
        if (e) std::rethrow_exception(e);
}

std::string get_layer_name(const std::string& layer) {
    return layer.find(':') != std::string::npos ? layer : layer + ":0";
}

std::string record_name(const std::string& tensor_name) { return tensor_name.substr(0, tensor_name.find(':')); }

LayerRunner::LayerRunner(tf::GraphDef graph_def, std::vector<std::string> in_names,
                         std::vector<std::string> state_names, const std::vector<Shape>& state_shapes)
    : in_names_(std::move(in_names)), state_names_(std::move(state_names)) {
    const size_t states = std::min(state_shapes.size(), in_names_.size());
    zero_states_ = typed_zero_states(graph_def, std::span(in_names_).last(states), state_shapes);
    evaluators_.push_back(std::make_unique<tf::Evaluator>(std::move(graph_def), true));
}

tf::Evaluator& LayerRunner::evaluator(size_t worker) {
    return *evaluators_[worker];
}

size_t LayerRunner::workers(const Samples& samples) const {
    // A state carried from sample to sample orders them.
    if (!state_names_.empty() || !zero_states_.empty() || samples.size() < 2) return 1;
    const size_t cores = std::max<size_t>(1, std::thread::hardware_concurrency());
    return std::min({cores, kMaxWorkers, samples.size()});
}

std::vector<tf::Tensor> LayerRunner::fetch_constants(const std::vector<std::string>& names) {
    return evaluators_.front()->run({}, names);
}

void LayerRunner::keep_outputs(size_t budget) { keep_budget_ = budget; }

void LayerRunner::keep(size_t sample, std::vector<tf::Tensor>& outputs) {
    size_t bytes = 0;
    for (const tf::Tensor& t : outputs) bytes += t.bytes().size() + sizeof(tf::Tensor);
    const std::lock_guard lock(kept_mutex_);
    if (!keeping_) return;
    if (kept_bytes_ + bytes > kept_limit_) {
        keeping_ = false;
        // Without a state every sample runs alone, so the samples kept so far can be read
        // back and the others run again; with one, a run must start from the first sample.
        if (!state_names_.empty() || !zero_states_.empty()) {
            std::vector<std::vector<tf::Tensor>>().swap(kept_);
            kept_flags_.assign(kept_flags_.size(), false);
        }
        return;
    }
    kept_bytes_ += bytes;
    kept_[sample] = std::move(outputs);
    kept_flags_[sample] = true;
}

std::optional<std::vector<size_t>> LayerRunner::replay(const Visit& visit) {
    std::vector<std::vector<tf::Tensor>> kept;
    kept.swap(kept_);
    std::vector<bool> flags;
    flags.swap(kept_flags_);
    const bool any = kept_run_ && std::find(flags.begin(), flags.end(), true) != flags.end();
    kept_run_ = false;
    if (!any) return std::nullopt;
    std::vector<size_t> missing;
    for (size_t s = 0; s < flags.size(); ++s)
        if (!flags[s]) missing.push_back(s);
    Progress progress(flags.size() - missing.size());
    for (size_t s = 0; s < kept.size(); ++s) {
        if (!flags[s]) continue;
        visit(0, s, kept[s]);
        std::vector<tf::Tensor>().swap(kept[s]);
        progress.done();
    }
    return missing;
}

void LayerRunner::run(const Samples& samples, const std::vector<std::string>& fetches, const Visit& visit) {
    run_visiting(samples, fetches, &visit, nullptr);
}

void LayerRunner::run_each(const Samples& samples, const std::vector<std::string>& fetches, const VisitEach& visit) {
    run_visiting(samples, fetches, nullptr, &visit);
}

void LayerRunner::run_visiting(const Samples& samples, const std::vector<std::string>& fetches, const Visit* whole,
                               const VisitEach* each) {
    std::vector<std::string> all = fetches;
    all.insert(all.end(), state_names_.begin(), state_names_.end());
    const size_t workers = this->workers(samples);
    while (evaluators_.size() < workers) evaluators_.push_back(std::make_unique<tf::Evaluator>(evaluators_.front()->twin()));
    Progress progress(samples.size());
    // Outputs kept for a replay: those of this run only, and only once it has ended well.
    kept_bytes_ = 0;
    kept_limit_ = keep_budget_;
    keeping_ = kept_limit_ > 0;
    kept_run_ = false;
    kept_.assign(keeping_ ? samples.size() : 0, {});
    kept_flags_.assign(keeping_ ? samples.size() : 0, false);
    keep_budget_ = 0;
    // Outputs kept, or a state carried, need a sample's outputs whole: each is then visited in turn.
    const bool stream = each && !keeping_ && state_names_.empty() && zero_states_.empty();
    const Visit each_in_turn = [&](size_t w, size_t s, std::span<const tf::Tensor> outputs) {
        for (size_t k = 0; k < outputs.size(); ++k) (*each)(w, s, k, outputs[k]);
    };
    const Visit& visit = whole ? *whole : each_in_turn;

    // Inputs and values are paired from the first until either list ends.
    const auto feeds_of = [&](tf::FeedList& feeds, const Sample& sample, std::vector<tf::Tensor>& states) {
        feeds.clear();
        const size_t fed = std::min(in_names_.size(), sample.size() + states.size());
        for (size_t k = 0; k < fed; ++k)
            feeds.emplace_back(in_names_[k], k < sample.size() ? sample[k] : std::move(states[k - sample.size()]));
    };

    // A state carried from sample to sample orders them: they run one at a time.
    if (!state_names_.empty() || !zero_states_.empty()) {
        std::vector<tf::Tensor> states = zero_states_;
        tf::FeedList feeds;
        for (size_t s = 0; s < samples.size(); ++s) {
            feeds_of(feeds, samples[s], states);
            std::vector<tf::Tensor> out_data = evaluator(0).run(feeds, all);
            states.assign(std::make_move_iterator(out_data.begin() + static_cast<std::ptrdiff_t>(fetches.size())),
                          std::make_move_iterator(out_data.end()));
            out_data.resize(fetches.size());
            visit(0, s, out_data);
            if (keeping_) keep(s, out_data);
            progress.done();
        }
        kept_run_ = kept_limit_ > 0;
        return;
    }

    std::atomic<size_t> next{0};
    std::mutex error_mutex;
    size_t error_sample = SIZE_MAX;
    std::exception_ptr error;
    const auto fail = [&](size_t s) {
        // The error of the earliest failing sample, whichever thread met it first.
        const std::lock_guard lock(error_mutex);
        if (s < error_sample) {
            error_sample = s;
            error = std::current_exception();
        }
        next = samples.size();
    };
    // Set by the first sample, from the size of its outputs.
    size_t batch_size = 1;
    // Samples [first, first + count) run together, node by node; each is visited in order, up
    // to the first that failed (output by output as they come, when streamed).
    const auto run_samples = [&](size_t w, size_t first, size_t count, std::vector<tf::FeedList>& batch) {
        size_t s = first;
        try {
            batch.resize(count);
            std::vector<tf::Tensor> no_states;
            for (size_t i = 0; i < count; ++i) feeds_of(batch[i], samples[first + i], no_states);
            size_t first_bytes = 1;  // what the first sample fetches sets the batch size
            const std::span<const tf::FeedList> feeds(batch.data(), count);
            std::vector<tf::Evaluator::Outcome> outcomes =
                stream ? evaluator(w).run_batch(feeds, all,
                                                [&](size_t lane, size_t fetch, const tf::Tensor& value) {
                                                    if (first + lane == 0) first_bytes += value.bytes().size();
                                                    (*each)(w, first + lane, fetch, value);
                                                })
                       : evaluator(w).run_batch(feeds, all);
            for (tf::Evaluator::Outcome& outcome : outcomes) {
                if (outcome.error) std::rethrow_exception(outcome.error);
                if (s == 0) {
                    for (const tf::Tensor& t : outcome.outputs) first_bytes += t.bytes().size();
                    batch_size = std::clamp<size_t>(kBatchBytes / first_bytes, 1, kMaxBatch);
                }
                if (!stream) {
                    visit(w, s, outcome.outputs);
                    if (keeping_) keep(s, outcome.outputs);
                }
                progress.done();
                ++s;
            }
        } catch (...) {
            fail(s);
        }
    };
    const auto work = [&](size_t w) {
        std::vector<tf::FeedList> batch;
        for (size_t s; (s = next.fetch_add(batch_size)) < samples.size();) run_samples(w, s, std::min(batch_size, samples.size() - s), batch);
    };
    // This thread is the first worker: it runs the first sample alone, which also decodes the
    // weights, then learns what a sample costs before any helper starts.
    std::vector<tf::FeedList> batch;
    if (!samples.empty()) run_samples(0, next++, 1, batch);
    size_t helpers = workers - 1;
    if (const double per_helper = work_per_helper_ms.load(); per_helper > 0 && helpers > 0) {
        const double began = thread_cpu_ms();
        double spent = 0;
        size_t probed = 0;
        for (size_t s; spent < kProbeMs && (s = next.fetch_add(batch_size)) < samples.size();) {
            const size_t count = std::min(batch_size, samples.size() - s);
            run_samples(0, s, count, batch);
            probed += count;
            spent = thread_cpu_ms() - began;
        }
        const size_t left = samples.size() - std::min(next.load(), samples.size());
        const double work_left = probed ? spent / static_cast<double>(probed) * static_cast<double>(left) : 0;
        // A helper with no batch of its own to take would start only to stop.
        const size_t batches = (left + batch_size - 1) / batch_size;
        helpers = helpers_for(work_left, per_helper, std::min(helpers, batches > 0 ? batches - 1 : 0));
    }
    std::vector<std::thread> threads = start_helpers(helpers, work);
    work(0);
    for (auto& t : threads) t.join();
    if (error) std::rethrow_exception(error);
    kept_run_ = kept_limit_ > 0;
}

namespace {

// Both extremes and whether a NaN is among the values, in one pass from `first` on, the extremes
// folded into lo and hi. Which zero an extreme of zero carries is left open: callers take
// magnitudes, and Eigen's reduction gave either, by the buffer's alignment.
template <class T>
bool fold_extremes(const T* values, size_t first, size_t n, T& lo, T& hi) {
    bool nan = false;
    for (size_t i = first; i < n; ++i) {
        const T v = values[i];
        nan |= v != v;
        lo = v < lo ? v : lo;
        hi = v > hi ? v : hi;
    }
    return nan;
}

#if defined(__x86_64__) && defined(__GNUC__)
// The first multiple of 16 values at eight a time, in two chains each (a min, a max and an
// unordered compare per value). The count folded.
__attribute__((target("avx2"))) size_t wide_extremes(const float* values, size_t n, float& lo, float& hi, bool& nan) {
    const size_t whole = n / 16 * 16;
    if (whole == 0) return 0;
    __m256 lo0 = _mm256_set1_ps(lo), lo1 = lo0, hi0 = _mm256_set1_ps(hi), hi1 = hi0;
    __m256 odd = _mm256_setzero_ps();
    for (size_t i = 0; i < whole; i += 16) {
        const __m256 a = _mm256_loadu_ps(values + i), b = _mm256_loadu_ps(values + i + 8);
        odd = _mm256_or_ps(odd, _mm256_or_ps(_mm256_cmp_ps(a, a, _CMP_UNORD_Q), _mm256_cmp_ps(b, b, _CMP_UNORD_Q)));
        lo0 = _mm256_min_ps(lo0, a);
        lo1 = _mm256_min_ps(lo1, b);
        hi0 = _mm256_max_ps(hi0, a);
        hi1 = _mm256_max_ps(hi1, b);
    }
    alignas(32) float los[8], his[8];
    _mm256_store_ps(los, _mm256_min_ps(lo0, lo1));
    _mm256_store_ps(his, _mm256_max_ps(hi0, hi1));
    nan = _mm256_movemask_ps(odd) != 0;
    for (int k = 0; k < 8; ++k) {
        lo = los[k] < lo ? los[k] : lo;
        hi = his[k] > hi ? his[k] : hi;
    }
    return whole;
}
#endif

}  // namespace

template <class T>
std::optional<std::pair<T, T>> extremes_without_nan(std::span<const T> values) {
    T lo = std::numeric_limits<T>::infinity(), hi = -std::numeric_limits<T>::infinity();
    size_t done = 0;
    bool nan = false;
#if defined(__x86_64__) && defined(__GNUC__)
    if constexpr (std::is_same_v<T, float>)
        if (has_avx2()) done = wide_extremes(values.data(), values.size(), lo, hi, nan);
#endif
    if (fold_extremes(values.data(), done, values.size(), lo, hi) || nan) return std::nullopt;
    return std::pair{lo, hi};
}
template std::optional<std::pair<float, float>> extremes_without_nan(std::span<const float>);
template std::optional<std::pair<double, double>> extremes_without_nan(std::span<const double>);

template <class T>
void Range::add(std::span<const T> values) {
    if (values.empty()) return;
    // With a NaN among the values the extremes are never read (abs_max refuses the layer), so
    // they are left as they were.
    const auto extremes = extremes_without_nan(values);
    if (!extremes) {
        nan = true;
        return;
    }
    add(static_cast<double>(extremes->first), static_cast<double>(extremes->second));
}
template void Range::add(std::span<const float>);
template void Range::add(std::span<const double>);

void Range::add(double lo, double hi) {
    if (std::isnan(lo) || std::isnan(hi)) nan = true;
    min_ = std::min(min_, lo);
    max_ = std::max(max_, hi);
}

void Range::add(const Range& other) {
    nan = nan || other.nan;
    min_ = std::min(min_, other.min_);
    max_ = std::max(max_, other.max_);
}

double Range::abs_max(const std::string& layer) const {
    if (nan) error("layer {} outputs NaN on the calibration features: no scale fits it", layer);
    if (empty()) error("layer {} has no output value to calibrate", layer);
    const double m = std::max(std::abs(min_), std::abs(max_));
    if (!std::isfinite(m))
        error("layer {} outputs {} on the calibration features: no scale fits it", layer,
              float_text(m));
    return m;
}

}  // namespace velkor::v180::scalewise
