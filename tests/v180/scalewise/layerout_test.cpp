// The layer-output methods and their entry, on small graphs run by the reference evaluator.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <numeric>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "support/typed_ops.h"
#include "support/cli.h"
#include "support/error_of.h"
#include "velkor/common/config.h"
#include "velkor/common/error.h"
#include "velkor/tf/graph_builder.h"
#include "velkor/v180/scalewise.h"
#include "velkor/v180/scalewise/layer_methods.h"

namespace velkor::v180::scalewise {
namespace {

using tf::DT_FLOAT;
using tf::GraphBuilder;

// out = x * factor
void scaled(GraphBuilder& b, const std::string& name, const std::string& x, double factor) {
    const auto c = b.constant(name + "/factor", DT_FLOAT, {}, {factor});
    b.op("Mul", name, {x, c}).attr("T", DT_FLOAT);
}

class LayerOut : public ::testing::Test {
protected:
    ScaleList run(LayerMethod method, const GraphBuilder& b, const std::string& features, const std::vector<OpsBase*>& ops,
                  const std::vector<std::string>& in_names = {"x:0"}, const std::vector<Shape>& in_shapes = {{1, 2}},
                  const std::vector<std::string>& out_names = {}) {
        const Samples samples = parse_features(features, "f", in_shapes[0]);
        return method(samples, b.graph(), in_names, out_names, in_shapes, ops);
    }
    void set(const std::string& key, const std::string& value) {
        cfg.set(key, value);
        scope.reset();  // the scope before restores the configuration it found
        scope = std::make_unique<ConfigScope>(cfg);
    }
    Config cfg;
    std::unique_ptr<ConfigScope> scope = std::make_unique<ConfigScope>(cfg);
    testing::OpMaker op;
};

// The work per helper thread while one of these lives.
struct WorkPerHelper {
    explicit WorkPerHelper(double ms) : before(set_work_per_helper(ms)) {}
    ~WorkPerHelper() { set_work_per_helper(before); }
    double before;
};

// Passes of these small graphs are far too light for helper threads; while one of these lives,
// helpers join every pass, as they would a heavy one.
struct EveryWorkerJoins : WorkPerHelper {
    EveryWorkerJoins() : WorkPerHelper(0) {}
};

TEST(LayerRunnerReplay, ReplaysTheKeptSamplesOnceAndNamesTheOthers) {
    GraphBuilder b;
    b.placeholder("x", DT_FLOAT, Shape{1, 2});
    scaled(b, "y", "x", 2);
    const Samples samples = parse_features("1,2\n3,4\n5,6\n7,8\n9,10\n11,12\n13,14\n15,16\n17,18\n19,20\n21,22\n", "f", {1, 2});
    LayerRunner runner(b.graph(), {"x:0"}, {}, {});
    // A light pass runs on the first worker alone.
    std::set<size_t> workers;
    runner.run(samples, {"y:0"}, [&](size_t w, size_t, std::span<const tf::Tensor>) { workers.insert(w); });
    EXPECT_EQ(workers, std::set<size_t>{0});
    const EveryWorkerJoins helpers;
    // Sample -> the values visited for it, by however many workers the run used.
    using Seen = std::map<size_t, std::vector<double>>;
    std::mutex lock;
    const auto collect = [&](Seen& seen) {
        return [&](size_t, size_t s, std::span<const tf::Tensor> outputs) {
            const std::lock_guard guard(lock);
            seen[s] = outputs[0].to_doubles();
        };
    };
    Seen ran, replayed;
    runner.keep_outputs(size_t{1} << 20);
    runner.run(samples, {"y:0"}, collect(ran));
    ASSERT_EQ(ran.size(), samples.size());
    EXPECT_EQ(ran[10], (std::vector<double>{42, 44}));
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(runner.replay(collect(replayed)), std::vector<size_t>{});
    EXPECT_EQ(replayed, ran);
    // The same progress lines as a run, and the outputs are given up once read.
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("  11/11 samples\n"), std::string::npos) << printed;
    EXPECT_FALSE(runner.replay(collect(replayed)));

    // A run that keeps nothing leaves nothing to replay.
    runner.run(samples, {"y:0"}, collect(ran));
    EXPECT_FALSE(runner.replay(collect(replayed)));
    // One that outgrows its budget keeps the samples that fit and names the others, which a
    // run of their own completes.
    const size_t one_sample = 2 * sizeof(float) + sizeof(tf::Tensor);
    runner.keep_outputs(3 * one_sample);
    runner.run(samples, {"y:0"}, collect(ran));
    replayed.clear();
    ::testing::internal::CaptureStdout();
    const auto missing = runner.replay(collect(replayed));
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(missing);
    EXPECT_EQ(replayed.size(), 3u);
    EXPECT_EQ(missing->size(), 8u);
    Seen all = replayed;
    for (const size_t s : *missing) {
        EXPECT_FALSE(replayed.count(s)) << s;
        Seen one;
        runner.run({samples[s]}, {"y:0"}, collect(one));
        all[s] = one[0];
    }
    EXPECT_EQ(all, ran);
    // Nor does a run that failed on a sample.
    runner.keep_outputs(size_t{1} << 20);
    EXPECT_THROW(runner.run(samples, {"y:0"},
                            [](size_t, size_t s, std::span<const tf::Tensor>) {
                                if (s == 5) error("sample 5");
                            }),
                 Error);
    EXPECT_FALSE(runner.replay(collect(replayed)));

    // A run that carries a state keeps all of its samples or none: a second pass could not
    // start in the middle.
    GraphBuilder r;
    r.placeholder("x", DT_FLOAT, Shape{1, 1});
    r.placeholder("s", DT_FLOAT, Shape{1, 1});
    r.op("Add", "s_out", {"s", "x"}).attr("T", DT_FLOAT);
    LayerRunner stateful(r.graph(), {"x:0", "s:0"}, {"s_out:0"}, {{1, 1}});
    const Samples three = parse_features("1\n2\n3\n", "f", {1, 1});
    const size_t one_state = sizeof(float) + sizeof(tf::Tensor);
    stateful.keep_outputs(2 * one_state);
    stateful.run(three, {"s_out:0"}, [](size_t, size_t, std::span<const tf::Tensor>) {});
    EXPECT_FALSE(stateful.replay(collect(replayed)));
    stateful.keep_outputs(3 * one_state);
    stateful.run(three, {"s_out:0"}, [](size_t, size_t, std::span<const tf::Tensor>) {});
    EXPECT_EQ(stateful.replay([](size_t, size_t, std::span<const tf::Tensor>) {}), std::vector<size_t>{});
}

// A KL pass whose calibrators' thresholds follow from the range alone (int16) evaluates each
// sample once and keeps nothing for a histogram pass; one whose searches read their
// histograms (int8) sees every sample twice. Both end with calibrators ready to calibrate.
TEST(KlPass, SettledCalibratorsSkipTheHistogramPass) {
    GraphBuilder b;
    b.placeholder("x", DT_FLOAT, Shape{1, 2});
    scaled(b, "y", "x", -2);
    const Samples samples = parse_features("1,2\n3,4\n5,6\n0.5,-7\n", "f", {1, 2});
    for (const int bits : {16, 8}) {
        SCOPED_TRACE(bits);
        LayerRunner runner(b.graph(), {"x:0"}, {}, {});
        std::vector<std::vector<KLCalibrate>> calibrators(runner.workers(samples), {KLCalibrate(bits)});
        size_t seen = 0;
        std::mutex lock;
        const auto count = [&](size_t, const tf::Tensor&) {
            const std::lock_guard guard(lock);
            ++seen;
        };
        ::testing::internal::CaptureStdout();
        run_kl_pass(runner, samples, {"y:0"}, calibrators, 0, count);
        run_kl_pass(runner, samples, {"y:0"}, calibrators, 1, count);
        ::testing::internal::GetCapturedStdout();
        const KLCalibrate& k = calibrators[0][0];
        EXPECT_EQ(seen, bits == 16 ? samples.size() : 2 * samples.size());
        EXPECT_EQ(k.epoch_num, 2);
        const std::vector<int64_t> hist = k.hist();
        EXPECT_EQ(hist.size(), 70000u);
        EXPECT_EQ(std::accumulate(hist.begin(), hist.end(), int64_t{0}), bits == 16 ? 0 : 8);
        if (bits == 16) EXPECT_DOUBLE_EQ(k.calibrate(), 14.0);
        else EXPECT_GT(k.calibrate(), 0.0);
        EXPECT_FALSE(runner.replay([](size_t, size_t, std::span<const tf::Tensor>) {}));
    }
}

TEST(LayerRunnerBatches, TheFirstFailingSampleNamesTheError) {
    // Samples run a few at a time: a bad sample in a batch stops the pass at itself, as it
    // would alone, and the earliest bad one names the error however many workers ran.
    GraphBuilder b;
    b.placeholder("x", DT_FLOAT, Shape{1, 2});
    scaled(b, "y", "x", 2);
    Samples samples = parse_features("1,2\n3,4\n5,6\n7,8\n9,10\n11,12\n13,14\n15,16\n17,18\n19,20\n21,22\n23,24\n", "f", {1, 2});
    samples[9][0] = tf::Tensor::from_doubles(DT_FLOAT, {1, 3}, {1, 2, 3});
    samples[11][0] = tf::Tensor::from_doubles(tf::DT_INT32, {1, 2}, {1, 2});
    const std::string expected = "[ERROR] placeholder x has shape [1, 2], fed DT_FLOAT [1, 3]";
    LayerRunner runner(b.graph(), {"x:0"}, {}, {});
    std::vector<size_t> visited;
    EXPECT_EQ(testing::error_of([&] {
                  runner.run(samples, {"y:0"}, [&](size_t, size_t s, std::span<const tf::Tensor>) { visited.push_back(s); });
              }),
              expected);
    EXPECT_EQ(visited, (std::vector<size_t>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
    // Visited output by output, the samples before the bad one are seen whole, each output once;
    // the error is the same. Those run together with the bad one may be seen too.
    const std::vector<std::string> fetches = {"y:0", "x:0"};
    std::map<std::pair<size_t, size_t>, std::vector<double>> each;
    EXPECT_EQ(testing::error_of([&] {
                  runner.run_each(samples, fetches, [&](size_t, size_t s, size_t f, const tf::Tensor& value) {
                      EXPECT_TRUE(each.emplace(std::pair(s, f), value.to_doubles()).second) << s << " " << f;
                  });
              }),
              expected);
    for (size_t s = 0; s < 9; ++s) {
        EXPECT_EQ((each[{s, 0}]), (std::vector<double>{4.0 * s + 2, 4.0 * s + 4})) << s;
        EXPECT_EQ((each[{s, 1}]), (std::vector<double>{2.0 * s + 1, 2.0 * s + 2})) << s;
    }
    const EveryWorkerJoins helpers;
    EXPECT_EQ(testing::error_of([&] { runner.run(samples, {"y:0"}, [](size_t, size_t, std::span<const tf::Tensor>) {}); }), expected);
    EXPECT_EQ(testing::error_of([&] { runner.run_each(samples, fetches, [](size_t, size_t, size_t, const tf::Tensor&) {}); }),
              expected);
    // A run that keeps its outputs visits them as they are kept, and they replay whole.
    samples.resize(9);
    std::mutex lock;
    std::map<std::pair<size_t, size_t>, std::vector<double>> kept;
    runner.keep_outputs(size_t{1} << 20);
    runner.run_each(samples, fetches, [&](size_t, size_t s, size_t f, const tf::Tensor& value) {
        const std::lock_guard guard(lock);
        kept[{s, f}] = value.to_doubles();
    });
    std::erase_if(each, [](const auto& seen) { return seen.first.first >= 9; });
    EXPECT_EQ(kept, each);
    size_t replayed = 0;
    EXPECT_EQ(runner.replay([&](size_t, size_t, std::span<const tf::Tensor> outputs) { replayed += outputs.size(); }),
              std::vector<size_t>{});
    EXPECT_EQ(replayed, 2 * samples.size());
}

TEST(ParallelFor, EachIndexOnceLightWorkOnTheCallerAndTheSmallestFailureReported) {
    // Light calls stay on the calling thread (light by any clock, under a tool that slows them
    // too); with helpers joining, every index still runs once and the smallest failing one
    // names the error, whichever thread met it.
    for (const bool helpers_join : {false, true}) {
        SCOPED_TRACE(helpers_join);
        const WorkPerHelper rule(helpers_join ? 0 : 1e12);
        std::mutex mutex;
        std::vector<int> runs(40, 0);
        std::set<std::thread::id> threads;
        EXPECT_EQ(testing::error_of([&] {
                      parallel_for(runs.size(), [&](size_t j) {
                          {
                              const std::lock_guard lock(mutex);
                              ++runs[j];
                              threads.insert(std::this_thread::get_id());
                          }
                          if (j == 7 || j == 31) error("index {} failed", j);
                      });
                  }),
                  "[ERROR] index 7 failed");
        EXPECT_EQ(runs, std::vector<int>(40, 1));
        if (!helpers_join) {
            EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});
        }
    }
    EXPECT_NO_THROW(parallel_for(0, [](size_t) { FAIL(); }));
}

TEST_F(LayerOut, AbsMaxInGroupsOfFiftyLayers) {
    GraphBuilder b;
    b.placeholder("x", DT_FLOAT, Shape{1, 2});
    std::vector<OpsBase*> ops;
    for (int k = 1; k <= 51; ++k) {
        scaled(b, "l" + std::to_string(k), "x", k);
        ops.push_back(op("Mul", "l" + std::to_string(k)));
    }
    ::testing::internal::CaptureStdout();
    const ScaleList records = run(_get_scale_by_abs_minmax, b, "1,-3,\n2,0.5,\n", ops);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Run layers: (0-50)/(51) ...\nRun layers: (50-51)/(51) ...\n");
    ASSERT_EQ(records.size(), 51u);
    for (int k = 1; k <= 51; ++k) {
        EXPECT_EQ(records[k - 1].name, "l" + std::to_string(k));
        EXPECT_EQ(records[k - 1].id, ops[k - 1]->uid());
        EXPECT_EQ(records[k - 1].max, 3.0 * k);
        EXPECT_EQ(records[k - 1].scale, 3.0 * k / 32767);
        EXPECT_EQ(records[k - 1].format, Format::Int16);
    }
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(run(_get_scale_by_abs_minmax, b, "1,1,\n", {}).empty());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

// Outputs in [-3, 2]; a zero layer; the second output of a split; int8 with VERBOSE lines.
TEST_F(LayerOut, AbsMaxBoundsFormatsAndTensorNames) {
    GraphBuilder b;
    b.placeholder("x", DT_FLOAT, Shape{1, 2});
    b.op("Identity", "id", {"x"}).attr("T", DT_FLOAT);
    scaled(b, "zero", "x", 0.0);
    const auto axis = b.constant("axis", tf::DT_INT32, {}, {1});
    b.op("Split", "split", {axis, "x"}).attr("T", DT_FLOAT).attr("num_split", 2);
    set("DATA_COMPRESS_ENABLE", "true");
    set("VERBOSE", "true");
    const std::vector<OpsBase*> ops = {op("Identity", "id"), op("Mul", "zero"), op("Split", "split:1"), op("Split", "split")};
    ::testing::internal::CaptureStdout();
    const ScaleList records = run(_get_scale_by_abs_minmax, b, "-3,2,\n1,-2,\n", ops);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Run layers: (0-4)/(4) ...\nid 3.0 0.023622047244094488\nzero 0.0 0.0\nsplit:1 2.0 0.015748031496062992\n"
              "split 3.0 0.023622047244094488\n");
    const std::vector<std::pair<std::string, double>> expected = {{"id", 3}, {"zero", 0}, {"split", 2}, {"split", 3}};
    ASSERT_EQ(records.size(), 4u);
    for (size_t k = 0; k < 4; ++k) {
        EXPECT_EQ(records[k].name, expected[k].first);
        EXPECT_EQ(records[k].max, expected[k].second);
        EXPECT_EQ(records[k].scale, expected[k].second / 127);
        EXPECT_EQ(records[k].format, Format::Int8);
    }
}

// A state input starts every pass at zero and then takes the state output of the sample before:
// s_out runs 1, 3, 6. The last output, y, is the model's own and feeds nothing.
TEST_F(LayerOut, StateFeedbackForEveryMethod) {
    GraphBuilder b;
    b.placeholder("x", DT_FLOAT, Shape{1, 1});
    b.placeholder("s", DT_FLOAT, Shape{1, 1});
    b.op("Add", "s_out", {"s", "x"}).attr("T", DT_FLOAT);
    scaled(b, "y", "s_out", 2);
    const std::vector<OpsBase*> ops = {op("Add", "s_out")};
    for (LayerMethod method : {&_get_scale_by_abs_minmax, &_get_scale_by_kld}) {
        ::testing::internal::CaptureStdout();
        const ScaleList records = run(method, b, "1,\n2,\n3,\n", ops, {"x:0", "s:0"}, {{1, 1}, {1, 1}}, {"s_out:0", "y:0"});
        ::testing::internal::GetCapturedStdout();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_DOUBLE_EQ(records[0].max, 6.0);  // 16 bits: the KL search keeps the whole range
    }
}

// State output k feeds state input k + 1 and the last output is no state: counts that differ
// pair nothing, whichever way they differ, before any sample runs.
TEST_F(LayerOut, UnpairedStateIsRefusedNamingBothLists) {
    GraphBuilder b;
    for (const char* name : {"a", "b", "c"}) b.placeholder(name, DT_FLOAT, Shape{1, 1});
    b.op("Add", "o1", {"a", "b"}).attr("T", DT_FLOAT);
    b.op("Add", "o2", {"o1", "c"}).attr("T", DT_FLOAT);
    const std::vector<OpsBase*> ops = {op("Add", "o1"), op("Add", "o2")};
    const struct {
        std::vector<std::string> in, out;
        const char* error;
    } cases[] = {
        {{"a:0", "b:0", "c:0"}, {"o1:0", "o2:0"},
         "[ERROR] the state inputs [b:0, c:0] (every input but the first) and the state outputs [o1:0] (every output but "
         "the last) differ in number: state output k feeds state input k + 1"},
        {{"a:0", "b:0"}, {"o1:0"},
         "[ERROR] the state inputs [b:0] (every input but the first) and the state outputs [] (every output but the last) "
         "differ in number: state output k feeds state input k + 1"},
        {{"a:0", "b:0"}, {"o1:0", "o2:0", "c:0"},
         "[ERROR] the state inputs [b:0] (every input but the first) and the state outputs [o1:0, o2:0] (every output but "
         "the last) differ in number: state output k feeds state input k + 1"},
    };
    for (const auto& c : cases)
        for (LayerMethod method : {&_get_scale_by_abs_minmax, &_get_scale_by_kld, &_get_scale_by_aciq}) {
            SCOPED_TRACE(c.error);
            const std::vector<Shape> shapes(c.in.size(), Shape{1, 1});
            ::testing::internal::CaptureStdout();
            EXPECT_EQ(testing::error_of([&] { run(method, b, "1,\n", ops, c.in, shapes, c.out); }), c.error);
            EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
        }
    // Without a state input the outputs before the last feed nothing, and nothing is refused.
    GraphBuilder plain;
    plain.placeholder("x", DT_FLOAT, Shape{1, 1});
    scaled(plain, "y", "x", 2);
    scaled(plain, "z", "x", 3);
    ::testing::internal::CaptureStdout();
    const ScaleList records = run(_get_scale_by_abs_minmax, plain, "1,\n", {op("Mul", "y")}, {"x:0"}, {{1, 1}}, {"y:0", "z:0"});
    ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].max, 2.0);
}

// Many samples run on several threads; the records are those of one thread.
TEST_F(LayerOut, ThreadsDoNotChangeTheRecords) {
    GraphBuilder b;
    b.placeholder("x", DT_FLOAT, Shape{1, 8});
    scaled(b, "y", "x", 1.5);
    b.op("Relu", "r", {"y"}).attr("T", DT_FLOAT);
    b.placeholder("unused_state", DT_FLOAT, Shape{1, 8});
    const std::vector<OpsBase*> ops = {op("Mul", "y"), op("Relu", "r")};
    const std::string features = velkor::testing::lcg_features(64, 8, 3);
    const EveryWorkerJoins helpers;
    for (const char* method : {"minmax", "kld", "aciq", "aciq_mse"}) {
        set("QUANT_METHOD", method);
        ::testing::internal::CaptureStdout();
        const ScaleList once = run(configured_method(), b, features, ops, {"x:0"}, {{1, 8}});
        const ScaleList again = run(configured_method(), b, features, ops, {"x:0"}, {{1, 8}});
        // One state input makes the same samples run in order on one thread.
        const ScaleList ordered =
            run(configured_method(), b, features, ops, {"x:0", "unused_state:0"}, {{1, 8}, {1, 8}}, {"y:0", "r:0"});
        ::testing::internal::GetCapturedStdout();
        for (size_t k = 0; k < ops.size(); ++k) {
            EXPECT_EQ(once[k].scale, again[k].scale) << method;
            EXPECT_EQ(once[k].scale, ordered[k].scale) << method;
            EXPECT_GT(once[k].scale, 0) << method;
        }
    }
}

TEST_F(LayerOut, AciqRecordsTheCalibratorsRange) {
    GraphBuilder b;
    b.placeholder("x", DT_FLOAT, Shape{1, 4});
    scaled(b, "y", "x", 2.0);
    set("QUANT_METHOD", "aciq");
    const std::string features = velkor::testing::lcg_features(20, 4, 11);
    ::testing::internal::CaptureStdout();
    const ScaleList records = run(_get_scale_by_aciq, b, features, {op("Mul", "y")}, {"x:0"}, {{1, 4}});
    ::testing::internal::GetCapturedStdout();
    ACIQCalibrate calibrator(16, "gaussian", "aciq");
    for (const auto& sample : parse_features(features, "f", {1, 4})) {
        std::vector<double> doubled;
        for (const double v : sample[0].to_doubles()) doubled.push_back(static_cast<float>(2 * static_cast<float>(v)));
        calibrator.load_data_for_minmax(std::span<const double>(doubled));
    }
    const auto [lo, hi] = calibrator.aciq_find_min_max();
    EXPECT_NEAR(records[0].max, std::max(std::abs(lo), std::abs(hi)), 1e-9);
    EXPECT_LT(records[0].max, 4.0);  // clipped inside the range
}

TEST_F(LayerOut, NonFiniteOutputsAreNamed) {
    GraphBuilder b;
    b.placeholder("x", DT_FLOAT, Shape{1, 2});
    scaled(b, "inf", "x", std::numeric_limits<double>::infinity());
    for (const char* method : {"minmax", "kld", "aciq"}) {
        set("QUANT_METHOD", method);
        ::testing::internal::CaptureStdout();
        try {
            run(configured_method(), b, "0,1,\n1,1,\n", {op("Mul", "inf")});
            ADD_FAILURE() << method;
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()).find("[ERROR] layer inf "), 0u) << e.what();
        }
        ::testing::internal::GetCapturedStdout();
    }
}

// A layer's range over output arrays long enough for the vector registers, with the odd value
// at the start, in the middle and in the tail left after the last full register.
TEST(LayerRange, ExtremesAndNonFiniteValuesAnywhereInTheArray) {
    const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
    struct Case {
        size_t at;
        double odd;
        std::string abs_max;  // or the error
    };
    const Case cases[] = {
        {0, -7.5, "7.5"},   {16, 9.25, "9.25"}, {36, -7.5, "7.5"}, {0, nan, "NaN"},
        {17, nan, "NaN"}, {36, nan, "NaN"},   {21, inf, "inf"}, {36, -inf, "-inf"},
    };
    for (const Case& c : cases) {
        std::vector<double> values(37);
        for (size_t i = 0; i < values.size(); ++i) values[i] = std::sin(static_cast<double>(i)) * 3;
        values[c.at] = c.odd;
        const std::vector<float> floats(values.begin(), values.end());
        Range of_doubles, of_floats, merged;
        of_doubles.add(std::span<const double>(values));
        of_floats.add(std::span<const float>(floats));
        merged.add(of_floats);
        for (const Range* range : {&of_doubles, &merged}) {
            const std::string got = testing::error_of([&] { (void)range->abs_max("L"); });
            if (c.abs_max == "NaN")
                EXPECT_EQ(got, "[ERROR] layer L outputs NaN on the calibration features: no scale fits it") << c.at;
            else if (c.abs_max.find("inf") != std::string::npos)
                EXPECT_EQ(got, "[ERROR] layer L outputs inf on the calibration features: no scale fits it") << c.at;
            else
                EXPECT_EQ(range->abs_max("L"), std::stod(c.abs_max)) << c.at;
        }
    }
    EXPECT_EQ(testing::error_of([] { (void)Range().abs_max("L"); }), "[ERROR] layer L has no output value to calibrate");
    // Both extremes exactly, the odd value at every position: each lane of the registers and
    // every value of the tail.
    for (size_t at = 0; at < 37; ++at) {
        std::vector<float> floats(37);
        for (size_t i = 0; i < floats.size(); ++i) floats[i] = static_cast<float>(std::sin(static_cast<double>(i)) * 3);
        for (const float odd : {-7.5f, 9.25f}) {
            floats[at] = odd;
            const auto extremes = extremes_without_nan(std::span<const float>(floats));
            ASSERT_TRUE(extremes) << at;
            EXPECT_EQ(extremes->first, *std::min_element(floats.begin(), floats.end())) << at;
            EXPECT_EQ(extremes->second, *std::max_element(floats.begin(), floats.end())) << at;
        }
        floats[at] = std::nanf("");
        EXPECT_FALSE(extremes_without_nan(std::span<const float>(floats))) << at;
    }
}

// A fused op's scale covers the ops folded into it; records are matched by op, so names with
// ":" and shared names do no harm.
TEST_F(LayerOut, FusedOpsTakeTheLargestScaleOfTheirParts) {
    GraphBuilder b;
    b.placeholder("x", DT_FLOAT, Shape{1, 2});
    for (const auto& [name, factor] : {std::pair{"a", 5.0}, {"c", 40.0}, {"e", 2.0}, {"g", 20.0}}) scaled(b, name, "x", factor);
    const auto axis = b.constant("axis", tf::DT_INT32, {}, {1});
    b.op("Split", "s", {axis, "g"}).attr("T", DT_FLOAT).attr("num_split", 2);
    OpsBase* g = op("Mul", "g");
    g->inner_ops = {op("Mul", "a"), op("Mul", "c")};
    OpsBase* s1 = op("Split", "s:1");
    s1->inner_ops = {op("Mul", "e")};
    const std::string fname = (std::filesystem::temp_directory_path() / "layerout_fused.csv").string();
    { std::ofstream(fname) << "1,1,\n"; }
    ::testing::internal::CaptureStdout();
    const ScaleList records = get_layerout_scale(fname, b.graph(), {"x:0"}, {}, {{1, 2}}, {g, s1});
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Run layers: (0-5)/(5) ...\n");
    std::filesystem::remove(fname);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].scale, 40.0 / 32767);  // raised by c
    EXPECT_EQ(records[0].max, 20.0);            // its own bound stays
    EXPECT_EQ(records[1].name, "s");
    EXPECT_EQ(records[1].scale, 20.0 / 32767);  // its own is larger than e's
}

// The block-wise method measures MAC ops on their partial sums and the others by abs-max, and
// answers in the order of the ops.
TEST_F(LayerOut, BlockWiseAnswersInOpOrder) {
    GraphBuilder b;
    b.placeholder("x", DT_FLOAT, Shape{1, 3});
    const auto w = b.constant("w", DT_FLOAT, {3, 1}, {1, 1, -5});
    b.op("MatMul", "mm", {"x", w}).attr("T", DT_FLOAT);
    b.op("Relu", "r", {"mm"}).attr("T", DT_FLOAT);
    set("MAC_ROW_UNIT", "2");
    set("MAC_COL_UNIT_16BIT", "1");
    OpsBase* x = op("Placeholder", "x");
    OpsBase* wop = op("Const", "w");
    const std::vector<OpsBase*> ops = {op("Relu", "r"), op("MatMul", "mm", {x, wop}), op("Identity", "x")};
    ::testing::internal::CaptureStdout();
    const ScaleList records = run(_get_scale_by_abs_minmax_block, b, "1,2,3,\n", ops, {"x:0"}, {{1, 3}});
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("The code took "), std::string::npos);
    ASSERT_EQ(records.size(), 3u);
    // Block products 3 and -15: the partial sum -15 widens the output's -12.
    EXPECT_EQ(records[0].name, "r");
    EXPECT_EQ(records[0].max, 0.0);
    EXPECT_EQ(records[1].name, "mm");
    EXPECT_EQ(records[1].max, 15.0);
    EXPECT_EQ(records[2].max, 3.0);
    for (size_t k = 0; k < 3; ++k) EXPECT_EQ(records[k].id, ops[k]->uid());
}

}  // namespace
}  // namespace velkor::v180::scalewise
