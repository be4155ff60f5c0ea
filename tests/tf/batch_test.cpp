// Samples run together: the dense-row kernel against the one-sample product bit for bit, and
// batched evaluator runs against runs of one sample each, errors included.
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <random>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/error_of.h"
#include "velkor/common/error.h"
#include "velkor/tf/evaluator.h"
#include "velkor/tf/graph_builder.h"
#include "velkor/tf/kernels/nn_common.h"

namespace velkor::tf {
namespace {

// Ordinary values with `specials` of these put in at random: NaNs of both signs, infinities,
// signed zeros, denormals and values whose products are denormal.
std::vector<float> batch_values(size_t count, size_t specials, std::mt19937& random) {
    constexpr float kSpecial[] = {std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(),
                                  std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                                  -0.0f, 0.0f, 1e-40f, -3e-39f, 1e-20f, -2e-21f};
    std::normal_distribution<float> normal(0, 1);
    std::vector<float> values(count);
    for (float& v : values) v = normal(random);
    std::uniform_int_distribution<size_t> at(0, count - 1), which(0, std::size(kSpecial) - 1);
    for (size_t k = 0; k < specials; ++k) values[at(random)] = kSpecial[which(random)];
    return values;
}

// The bits of each value, every NaN as one: which of two NaNs an add or a multiply passes on
// depends on the order the compiler gives their operands, in Eigen's kernel as in ours, and
// nothing reads the sign or payload of a NaN.
std::vector<uint32_t> bits_of(std::span<const float> values) {
    std::vector<uint32_t> bits;
    for (const float v : values) bits.push_back(std::isnan(v) ? 0x7fc00000u : std::bit_cast<uint32_t>(v));
    return bits;
}

TEST(DenseRows, GiveTheBitsOfTheOneSampleProduct) {
    NodeDef matmul;
    matmul.set_name("mm");
    matmul.set_op("MatMul");
    struct Case {
        int64_t k, n;
    };
    // Blocks of the inner dimension: the whole of it below 128, then 16, or 4 once a weight row
    // reaches 8000 floats; outputs past the last whole vector of 8, 4 and 16 lanes.
    const Case kCases[] = {{17, 2}, {5, 14}, {1, 40}, {127, 9}, {128, 3}, {130, 33}, {250, 144}, {129, 7999}, {131, 8003}};
    std::vector<bool> lanes = {false};
    if (kernels::wide_lanes()) lanes.push_back(true);
    std::mt19937 random(7);
    for (const Case& c : kCases) {
        const Tensor w = Tensor::from_bytes(DT_FLOAT, {c.k, c.n}, [&] {
            const std::vector<float> v = batch_values(static_cast<size_t>(c.k * c.n), static_cast<size_t>(c.n / 3), random);
            return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float));
        }());
        for (size_t samples = 1; samples <= 9; ++samples) {
            std::vector<std::vector<float>> rows, out(samples, std::vector<float>(static_cast<size_t>(c.n)));
            std::vector<const float*> row_data;
            std::vector<float*> out_data;
            for (size_t s = 0; s < samples; ++s) {
                // Some samples meet a NaN or an infinity of their own.
                rows.push_back(batch_values(static_cast<size_t>(c.k), s % 3 == 1 ? 4 : 0, random));
                row_data.push_back(rows.back().data());
                out_data.push_back(out[s].data());
            }
            for (const bool wide : lanes) {
                ASSERT_TRUE(kernels::dense_rows(w.view<float>().data(), c.k, c.n, row_data, out_data, wide)) << c.k << "x" << c.n;
                for (size_t s = 0; s < samples; ++s) {
                    const Tensor a = Tensor::from_bytes(DT_FLOAT, {1, c.k},
                                                        std::string(reinterpret_cast<const char*>(rows[s].data()), rows[s].size() * sizeof(float)));
                    const Tensor one = run_node(matmul, {a, w}).front();
                    EXPECT_EQ(bits_of(out[s]), bits_of(one.view<float>()))
                        << c.k << "x" << c.n << ", sample " << s << " of " << samples << (wide ? ", AVX2" : ", SSE2");
                }
            }
        }
    }
    // Sizes Eigen sums in another order (coefficient by coefficient below 20, a dot product for
    // one output) or not at all (no inner dimension) are left to the one-sample product.
    const std::vector<float> x(64, 1.0f), weights(64 * 64, 1.0f);
    std::vector<float> y(64);
    const std::vector<const float*> xs = {x.data()};
    const std::vector<float*> ys = {y.data()};
    for (const Case& c : {Case{16, 2}, Case{4, 14}, Case{64, 1}, Case{0, 64}})
        EXPECT_FALSE(kernels::dense_rows(weights.data(), c.k, c.n, xs, ys, false)) << c.k << "x" << c.n;
}

// x [?, 4, 5] -> Reshape [1, 20] -> MatMul [20, 24] -> BiasAdd -> Relu -> MatMul [24, 3].
GraphBuilder dense_graph() {
    GraphBuilder b;
    std::mt19937 random(3);
    std::normal_distribution<double> normal(0, 1);
    const auto weights = [&](int64_t count) {
        std::vector<double> v(static_cast<size_t>(count));
        for (double& x : v) x = normal(random);
        return v;
    };
    b.placeholder("x", DT_FLOAT, Shape{-1, 4, 5});
    b.constant("shape", DT_INT32, {2}, {1, 20});
    b.op("Reshape", "flat", {"x", "shape"});
    b.constant("w1", DT_FLOAT, {20, 24}, weights(20 * 24));
    b.op("Identity", "w1r", {"w1"});
    b.op("MatMul", "fc1", {"flat", "w1r"});
    b.constant("b1", DT_FLOAT, {24}, weights(24));
    b.op("BiasAdd", "biased", {"fc1", "b1"});
    b.op("Relu", "relu", {"biased"});
    b.constant("w2", DT_FLOAT, {24, 3}, weights(24 * 3));
    b.op("MatMul", "fc2", {"relu", "w2"});
    return b;
}

// Values drawn from N(0, sigma^2).
Tensor normal_tensor(std::mt19937& random, double sigma, const Shape& shape, DataType dtype = DT_FLOAT) {
    std::vector<double> v(static_cast<size_t>(num_elements(shape)));
    for (double& x : v) x = std::normal_distribution<double>(0, sigma)(random);
    return Tensor::from_doubles(dtype, shape, v);
}

std::string message_of(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    }
}

TEST(EvaluatorBatch, RunsEachSampleAsARunOfItsOwn) {
    const GraphBuilder b = dense_graph();
    std::mt19937 random(5);
    const auto sample = [&](const Shape& shape, DataType dtype = DT_FLOAT) { return normal_tensor(random, 1, shape, dtype); };
    std::vector<FeedList> batch;
    for (int s = 0; s < 11; ++s) batch.push_back({{"x", sample({1, 4, 5})}});
    // A feed of the wrong type, one whose shape the placeholder refuses, and one the Reshape
    // refuses halfway through the run.
    batch[2] = {{"x", sample({1, 4, 5}, DT_INT32)}};
    batch[5] = {{"x", sample({1, 4})}};
    batch[6] = {{"x", sample({2, 4, 5})}};
    const std::vector<std::string> fetches = {"relu", "fc2", "fc1:0", "w1r"};
    for (const bool keep : {true, false}) {
        Evaluator batched(b.graph(), keep), single(b.graph(), keep);
        for (size_t size : {1, 4, 11}) {
            const auto outcomes = batched.run_batch(std::span(batch).first(size), fetches);
            ASSERT_EQ(outcomes.size(), size);
            for (size_t s = 0; s < size; ++s) {
                try {
                    const std::vector<Tensor> alone = single.run(batch[s], fetches);
                    ASSERT_FALSE(outcomes[s].error) << s << ": " << message_of(outcomes[s].error);
                    EXPECT_EQ(outcomes[s].outputs, alone) << s;
                } catch (const Error& e) {
                    ASSERT_TRUE(outcomes[s].error) << s;
                    EXPECT_EQ(message_of(outcomes[s].error), e.what()) << s;
                }
            }
            if (size == 11) {
                EXPECT_THAT(message_of(outcomes[2].error), ::testing::HasSubstr("placeholder x takes DT_FLOAT, fed DT_INT32"));
                EXPECT_THAT(message_of(outcomes[5].error), ::testing::HasSubstr("placeholder x has shape [?, 4, 5]"));
                EXPECT_THAT(message_of(outcomes[6].error), ::testing::HasSubstr("node flat"));
            }
        }
        // A fetch that names no node fails every sample, as it fails a run.
        const auto outcomes = batched.run_batch(std::span(batch).first(2), {"relu", "nothing"});
        for (const auto& outcome : outcomes) EXPECT_EQ(message_of(outcome.error), "[ERROR] the graph has no node named nothing");
        // A sample the dense layer refuses fails there alone; the others run through it, each
        // alone (the batch kernel takes rows of one width only).
        std::vector<FeedList> flat;
        for (int s = 0; s < 5; ++s) flat.push_back({{"flat", sample({1, s == 3 ? 19 : 20})}});
        const auto dense = batched.run_batch(flat, fetches);
        for (size_t s = 0; s < flat.size(); ++s) {
            if (s == 3) EXPECT_EQ(message_of(dense[s].error), testing::error_of([&] { single.run(flat[s], fetches); }));
            else EXPECT_EQ(dense[s].outputs, single.run(flat[s], fetches)) << s;
        }
        // A dense layer whose attributes its kernel refuses names each sample's error as a run
        // of it alone names it, the first step's error first.
        GraphBuilder odd = dense_graph();
        odd.op("MatMul", "fc3", {"relu", "w2"}).attr("transpose_a", 1);
        Evaluator odd_batched(odd.graph(), keep), odd_single(odd.graph(), keep);
        const std::vector<FeedList> two = {batch[2], batch[0], batch[1]};
        const std::vector<std::string> third = {"fc3"};
        const auto refused = odd_batched.run_batch(two, third);
        for (size_t s = 0; s < two.size(); ++s)
            EXPECT_EQ(message_of(refused[s].error), testing::error_of([&] { odd_single.run(two[s], third); })) << s;
        // Samples that feed different tensors still run, each alone.
        const std::vector<FeedList> mixed = {batch[0], {{"flat", sample({1, 20})}}};
        const std::vector<std::string> last = {"fc2"};
        const auto apart = batched.run_batch(mixed, last);
        EXPECT_EQ(apart[0].outputs, single.run(mixed[0], last));
        EXPECT_EQ(apart[1].outputs, single.run(mixed[1], last));
    }
}

// Visited as they come, the fetched tensors are those the run returns, each once per sample and
// fetch; a visit that throws fails its sample unless the run itself failed it.
TEST(EvaluatorBatch, VisitsEachFetchAsTheRunHasIt) {
    const GraphBuilder b = dense_graph();
    std::mt19937 random(9);
    const auto sample = [&](const Shape& shape) { return normal_tensor(random, 40, shape); };
    std::vector<FeedList> batch;
    for (int s = 0; s < 6; ++s) batch.push_back({{"x", sample({1, 4, 5})}});
    batch[4] = {{"x", sample({2, 4, 5})}};  // refused by the Reshape, after x is visited
    // A fed tensor, a value read again after its fetch, a constant's read and a repeat.
    const std::vector<std::string> fetches = {"x", "fc1", "relu", "fc2", "w1r", "relu"};
    using Seen = std::map<std::pair<size_t, size_t>, Tensor>;
    for (const bool keep : {true, false}) {
        Evaluator visiting(b.graph(), keep), plain(b.graph(), keep);
        for (size_t size : {1, 6}) {
            Seen seen;
            const auto outcomes = visiting.run_batch(std::span(batch).first(size), fetches,
                                                     [&](size_t s, size_t f, const Tensor& value) {
                                                         EXPECT_TRUE(seen.emplace(std::pair(s, f), value).second) << s << " " << f;
                                                     });
            const auto expected = plain.run_batch(std::span(batch).first(size), fetches);
            ASSERT_EQ(outcomes.size(), size);
            for (size_t s = 0; s < size; ++s) {
                EXPECT_TRUE(outcomes[s].outputs.empty());
                if (expected[s].error) {
                    EXPECT_EQ(message_of(outcomes[s].error), message_of(expected[s].error)) << s;
                    continue;
                }
                ASSERT_FALSE(outcomes[s].error) << s << ": " << message_of(outcomes[s].error);
                for (size_t f = 0; f < fetches.size(); ++f) {
                    const auto it = seen.find({s, f});
                    ASSERT_NE(it, seen.end()) << s << " " << f;
                    EXPECT_EQ(it->second, expected[s].outputs[f]) << s << " " << fetches[f];
                }
            }
        }
        // The first visit that throws is the sample's error, and no visit follows it; a sample
        // whose run fails later reports the run's error.
        std::vector<size_t> visits(batch.size());
        const auto failed = visiting.run_batch(batch, fetches, [&](size_t s, size_t f, const Tensor&) {
            ++visits[s];
            if (f == 0 && s % 2 == 0) error("visit of sample {}", s);
        });
        for (size_t s = 0; s < batch.size(); ++s) {
            if (s == 4) EXPECT_THAT(message_of(failed[s].error), ::testing::HasSubstr("node flat")) << s;
            else if (s % 2 == 0) EXPECT_EQ(message_of(failed[s].error), fmt::format("[ERROR] visit of sample {}", s));
            else EXPECT_FALSE(failed[s].error) << s;
            EXPECT_EQ(visits[s], s % 2 == 0 ? 1u : fetches.size()) << s;
        }
        // Samples that feed different tensors run each alone, visited under their own places.
        const std::vector<FeedList> mixed = {batch[0], {{"flat", sample({1, 20})}}};
        Seen apart;
        visiting.run_batch(mixed, {"fc2"}, [&](size_t s, size_t f, const Tensor& value) { apart.emplace(std::pair(s, f), value); });
        ASSERT_EQ(apart.size(), 2u);
        EXPECT_EQ(apart.at({0, 0}), plain.run(mixed[0], "fc2"));
        EXPECT_EQ(apart.at({1, 0}), plain.run(mixed[1], "fc2"));
        // A run after a visiting one holds its fetches again.
        EXPECT_EQ(visiting.run(batch[0], fetches), plain.run(batch[0], fetches));
    }
}

}  // namespace
}  // namespace velkor::tf
