// The fit tables of the polynomial activations: the records the revisions fixed, reproduced as
// given; our fits of the open ones within their stated error; the record an op takes when it is
// built.
#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/error_of.h"
#include "velkor/v100/ops.h"

namespace velkor::v100::ops {
namespace {

using velkor::testing::error_of;

const FitRecord& record_of(const std::vector<FitRecord>& table, std::string_view name) {
    const auto it = std::find_if(table.begin(), table.end(), [&](const FitRecord& r) { return r.name == name; });
    if (it == table.end()) throw std::runtime_error("no record " + std::string(name));
    return *it;
}

std::vector<size_t> counts_of(const FitRecord& record) {
    return {record.p_value[0].size(), record.p_value[1].size(), record.p_value[2].size()};
}

bool same_values(const FitRecord& a, const FitRecord& b) {
    for (size_t i = 0; i < 3; ++i)
        if (!std::equal(a.p_value[i].begin(), a.p_value[i].end(), b.p_value[i].begin(), b.p_value[i].end()))
            return false;
    return a.span == b.span && a.para_len == b.para_len;
}

TEST(FitTables, RecordsInTableOrderWithTheirSpansAndCounts) {
    struct Row {
        const char* name;
        std::array<double, 4> span;
        std::vector<size_t> counts;
        int64_t para_len;
    };
    const double H = 65500;
    const Row mpw[] = {
        {"Sigmoid", {-10000.0, -6.0, 6.0, 10000.0}, {12, 12, 12}, 12},
        {"Softmax", {-10000.0, -6.0, 11.0, 500.0}, {12, 12, 9}, 12},
        {"Exp", {-10000.0, -6.0, 11.0, 500.0}, {12, 12, 9}, 12},
        {"Tanh", {-10000.0, -6.0, 6.0, 10000.0}, {12, 12, 12}, 12},
        {"Relu", {-H, 0.0, 0.0, H}, {1, 2, 2}, 2},
        {"Relu6", {-H, 0.0, 6.0, H}, {1, 2, 1}, 2},
        {"Sqrt", {0.00001, 0.1, 1, 1000}, {7, 7, 7}, 7},
        {"Rsqrt", {0.00001, 0.01, 1, 100000}, {9, 9, 9}, 9},
        {"Log", {4.5399929762484854e-05, 0.36787944117144233, 2.718281828459045, 403.4287934927351}, {12, 12, 12}, 12},
        {"Abs", {-H, 0.0, 0.0, H}, {2, 2, 2}, 2},
        {"Selu", {-10.0, -5.0, 0.0, H}, {9, 9, 9}, 9},
    };
    const Row nre[] = {
        {"Softmax", {-10.35, -0.95, 4.99, 11}, {12, 9, 9}, 12},
        {"Exp", {-10.35, -0.95, 4.99, 11}, {12, 9, 9}, 12},
        {"Sigmoid", {-10.35, -4.481, 0.266111, 7}, {9, 9, 11}, 12},
        {"Tanh", {-6.52, -2.5, 2.5, 6.52}, {9, 12, 9}, 12},
        {"Sqrt", {0.0001, 0.0106, 1.066, 100}, {11, 11, 11}, 12},
        mpw[7],
        mpw[8],
        mpw[4],
        mpw[5],
        mpw[9],
        mpw[10],
    };
    auto check = [](const std::vector<FitRecord>& table, const auto& rows) {
        ASSERT_EQ(table.size(), std::size(rows));
        for (size_t i = 0; i < table.size(); ++i) {
            SCOPED_TRACE(rows[i].name);
            EXPECT_EQ(table[i].name, rows[i].name);
            // Bit for bit: the Log spans are the platform's exponentials of -10, -1, 1 and 6.
            EXPECT_EQ(table[i].span, rows[i].span);
            EXPECT_EQ(counts_of(table[i]), rows[i].counts);
            EXPECT_EQ(table[i].para_len, rows[i].para_len);
        }
    };
    check(OpsMaclaurinSeries::mpw_fitting_params(), mpw);
    check(OpsMaclaurinSeries::nre_fitting_params(), nre);
}

TEST(FitTables, GivenCoefficientsAsWritten) {
    const auto& mpw = OpsMaclaurinSeries::mpw_fitting_params();
    const auto& nre = OpsMaclaurinSeries::nre_fitting_params();
    using Values = std::vector<double>;
    auto values = [](const FitRecord& r, size_t i) { return Values(r.p_value[i].begin(), r.p_value[i].end()); };
    // First and last coefficient of each given list, and whole lists where they are short.
    struct Ends {
        const FitRecord& record;
        size_t segment;
        double first, last;
    };
    const Ends ends[] = {
        {record_of(mpw, "Sigmoid"), 0, 0.0000371386, 4.01262e-44},
        {record_of(mpw, "Sigmoid"), 1, 0.5, -7.81498e-9},
        {record_of(mpw, "Sigmoid"), 2, 0.999963, 4.01262e-44},
        {record_of(nre, "Sigmoid"), 0, 0.6040239334106445, 7.689146208633701e-09},
        {record_of(nre, "Sigmoid"), 1, 0.4999839663505554, 7.331634151341859e-06},
        {record_of(nre, "Sigmoid"), 2, 0.5009151697158813, -4.691845489901425e-08},
        {record_of(mpw, "Log"), 0, -6.30513, 2.47391e9},
        {record_of(mpw, "Log"), 1, -2.99725, 0.00583383},
        {record_of(mpw, "Log"), 2, 0.70391, 8.80562e-25},
        {record_of(mpw, "Selu"), 0, -1.4596678869826236, 0.0},
        {record_of(mpw, "Selu"), 1, -2.1246796864118927e-05, 4.213718188093301e-06},
        {record_of(nre, "Softmax"), 2, 550613.9375, 0.0929790809750557},
    };
    for (const Ends& e : ends) {
        SCOPED_TRACE(std::string(e.record.name) + " segment " + std::to_string(e.segment));
        EXPECT_EQ(e.record.p_value[e.segment].front(), e.first);
        EXPECT_EQ(e.record.p_value[e.segment].back(), e.last);
    }
    EXPECT_EQ(values(record_of(mpw, "Sigmoid"), 1)[6], -9.10341e-17);
    EXPECT_EQ(values(record_of(nre, "Sigmoid"), 2)[3], -0.029449960216879845);
    EXPECT_EQ(values(record_of(mpw, "Log"), 0)[5], 3.26514e7);
    EXPECT_EQ(values(record_of(mpw, "Selu"), 2), (Values{0.0, 1.0507009873554804934193349852946, 0, 0, 0, 0, 0, 0, 0}));
    for (const auto* table : {&mpw, &nre}) {
        EXPECT_EQ(values(record_of(*table, "Relu"), 0), Values{0.0});
        EXPECT_EQ(values(record_of(*table, "Relu"), 2), (Values{0.0, 1.0}));
        EXPECT_EQ(values(record_of(*table, "Relu6"), 2), Values{6.0});
        EXPECT_EQ(values(record_of(*table, "Abs"), 0), (Values{0.0, -1.0}));
        // Softmax and Exp hold one polynomial; only the command's limit flag tells them apart.
        EXPECT_TRUE(same_values(record_of(*table, "Softmax"), record_of(*table, "Exp")));
    }
    // The records both revisions share, and the log-softmax exponential as the newer revision's.
    for (const char* shared : {"Relu", "Relu6", "Rsqrt", "Log", "Abs", "Selu"})
        EXPECT_TRUE(same_values(record_of(mpw, shared), record_of(nre, shared))) << shared;
    for (const char* differing : {"Sigmoid", "Softmax", "Tanh", "Sqrt"})
        EXPECT_FALSE(same_values(record_of(mpw, differing), record_of(nre, differing))) << differing;
    const FitRecord& fittint = OpsSoftmaxAndLog::FITTINT_MAP;
    EXPECT_EQ(fittint.name, "Softmax");
    EXPECT_TRUE(same_values(fittint, record_of(nre, "Softmax")));
    EXPECT_NE(&fittint, &record_of(nre, "Softmax"));
    EXPECT_EQ(fittint.p_value[0][11], 2.3308414226486107e-11);
    EXPECT_EQ(fittint.p_value[1][0], 0.9958279728889465);
    // Every coefficient of it is a float32 value.
    for (const auto& list : fittint.p_value)
        for (double c : list) EXPECT_EQ(static_cast<double>(static_cast<float>(c)), c);
}

// Our fits: each segment within its stated largest error against the function in double, both
// absolute and relative to the value (absolute below binary16's smallest normal, 2^-14), over an
// even grid of the span; every coefficient a float32 value.
TEST(FitTables, FittedSegmentsWithinTheirStatedError) {
    const auto exp_fn = [](double x) { return std::exp(x); };
    // Past 11 the exponential leaves binary16: the fit holds it at binary16's largest value.
    const auto exp_held = [](double x) { return std::min(std::exp(x), 65504.0); };
    const auto tanh_fn = [](double x) { return std::tanh(x); };
    const auto sqrt_fn = [](double x) { return std::sqrt(x); };
    const auto rsqrt_fn = [](double x) { return 1 / std::sqrt(x); };
    struct Case {
        bool nre;
        const char* name;
        size_t segment;
        std::function<double(double)> f;
        double absolute, relative;  // stated largest errors
    };
    const Case cases[] = {
        {false, "Exp", 0, exp_fn, 0.0025, 1.0},      {false, "Exp", 1, exp_fn, 3100, 0.052},
        {false, "Exp", 2, exp_held, 5000, 0.084},    {false, "Tanh", 0, tanh_fn, 1.2e-5, 1.2e-5},
        {false, "Tanh", 1, tanh_fn, 0.057, 0.088},   {false, "Tanh", 2, tanh_fn, 1.2e-5, 1.2e-5},
        {false, "Sqrt", 0, sqrt_fn, 0.012, 0.67},    {false, "Sqrt", 1, sqrt_fn, 2.7e-4, 6.6e-4},
        {false, "Sqrt", 2, sqrt_fn, 0.74, 0.25},     {false, "Rsqrt", 0, rsqrt_fn, 203, 0.65},
        {false, "Rsqrt", 1, rsqrt_fn, 1.7, 0.17},    {false, "Rsqrt", 2, rsqrt_fn, 0.97, 0.97},
        {true, "Tanh", 0, tanh_fn, 1.1e-6, 1.1e-6},  {true, "Tanh", 1, tanh_fn, 0.0011, 0.0016},
        {true, "Tanh", 2, tanh_fn, 1.1e-6, 1.1e-6},  {true, "Sqrt", 0, sqrt_fn, 1.8e-4, 0.012},
        {true, "Sqrt", 1, sqrt_fn, 0.0017, 0.011},   {true, "Sqrt", 2, sqrt_fn, 0.015, 0.0095},
    };
    constexpr int kGrid = 100001;
    constexpr double kFloor = 6.103515625e-05;
    for (const Case& c : cases) {
        const auto& table = c.nre ? OpsMaclaurinSeries::nre_fitting_params() : OpsMaclaurinSeries::mpw_fitting_params();
        const FitRecord& record = record_of(table, c.name);
        SCOPED_TRACE(std::string(c.nre ? "nre " : "mpw ") + c.name + " segment " + std::to_string(c.segment));
        const std::span<const double> p = record.p_value[c.segment];
        for (double coefficient : p) EXPECT_EQ(static_cast<double>(static_cast<float>(coefficient)), coefficient);
        const double lo = record.span[c.segment], hi = record.span[c.segment + 1];
        double absolute = 0, relative = 0;
        for (int i = 0; i < kGrid; ++i) {
            const double x = i == kGrid - 1 ? hi : lo + (hi - lo) * i / (kGrid - 1);
            long double value = 0;
            for (size_t k = p.size(); k-- > 0;) value = value * x + p[k];
            const double f = c.f(x), error = std::fabs(static_cast<double>(value) - f);
            absolute = std::max(absolute, error);
            relative = std::max(relative, error / std::max(std::fabs(f), kFloor));
        }
        EXPECT_LE(absolute, c.absolute);
        EXPECT_LE(relative, c.relative);
    }
}

// The table is chosen when an op is built, by the compile's NRE setting; an op type without a
// record stops there.
TEST(FitTables, RecordChosenWhenTheOpIsBuilt) {
    for (bool nre : {true, false}) {
        Settings settings;
        settings.NRE = nre;
        CompileContext ctx(settings);
        const auto* sigmoid = ctx.make<OpsSigmoid>("s");
        const auto* rsqrt = ctx.make<OpsRsqrt>("r");
        const auto& table = nre ? OpsMaclaurinSeries::nre_fitting_params() : OpsMaclaurinSeries::mpw_fitting_params();
        EXPECT_EQ(&sigmoid->fitting_params(), &table);
        EXPECT_EQ(&sigmoid->fitting_map(), &record_of(table, "Sigmoid"));
        EXPECT_EQ(&rsqrt->fitting_map(), &record_of(table, "Rsqrt"));
        EXPECT_EQ(sigmoid->fitting_map().span[0], nre ? -10.35 : -10000.0);
        EXPECT_FALSE(sigmoid->resident_mem());
    }

    class OpsCosh : public OpsMaclaurinSeries {
    public:
        static const OpTraits& traits() {
            static const OpTraits t{"Cosh", 1, Device::Npu, ""};
            return t;
        }
        OpsCosh(std::string name, AttrMap attrs, CompileContext& ctx)
            : OpsMaclaurinSeries(traits(), std::move(name), std::move(attrs), ctx) {}
    };
    CompileContext ctx;
    EXPECT_EQ(error_of([&] { ctx.make<OpsCosh>("c"); }), "[BUG] no fit record for Cosh");
}

}  // namespace
}  // namespace velkor::v100::ops
