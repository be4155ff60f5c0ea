// Writes the fitted coefficients of the v100 activation fit tables: for every segment whose
// coefficients the tables leave open, the least-squares polynomial of the named function over
// the segment's span, in ascending powers of x itself, each coefficient a float32. The output is
// the checked-in header src/velkor/v100/ops/fitted_coefficients.h; each segment's maximum error
// against the function (evaluated in double over an even grid of the span) goes beside it.
//
//   make_fit_tables > src/velkor/v100/ops/fitted_coefficients.h
//
// The error a fit keeps small is the one a floating-point result has: relative to the value,
// and absolute where the value is below binary16's smallest normal number (2^-14). So each
// sample is weighted by 1 / max(|f(x)|, 2^-14), and both the largest absolute and the largest
// such error are reported. The fit: Chebyshev polynomials in the span mapped to [-1, 1],
// sampled at Chebyshev points, solved by Eigen's column-pivoting QR, turned into powers of x in
// long double. Coefficients are rounded to float32 one at a time from the highest power, the
// lower ones fitted again to what the rounded ones leave, so that rounding costs little.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <Eigen/Dense>

namespace {

using Real = long double;

struct Segment {
    const char* name;  // of the array written
    double lo, hi;
    int count;  // coefficients
    std::function<double(double)> f;
    const char* what;  // the function, for the comment
};

constexpr int kSamples = 4000;
constexpr int kGrid = 100001;
// Below this a value counts absolutely: binary16's smallest normal number.
constexpr double kFloor = 6.103515625e-05;

double weight_of(double value) { return 1 / std::max(std::fabs(value), kFloor); }

// Sample points: Chebyshev points of the second kind, which hold the largest error down.
std::vector<Real> sample_points(double lo, double hi) {
    std::vector<Real> xs(kSamples);
    const Real mid = (Real(lo) + hi) / 2, half = (Real(hi) - lo) / 2;
    for (int j = 0; j < kSamples; ++j) xs[j] = mid + half * std::cos(M_PIl * j / (kSamples - 1));
    xs.front() = hi;
    xs.back() = lo;
    return xs;
}

// Weighted least squares of `ys` at `xs` by a polynomial of `count` coefficients, as powers of x.
std::vector<Real> fit_powers(const std::vector<Real>& xs, const std::vector<Real>& ys,
                             const std::vector<double>& weights, double lo, double hi, int count) {
    const Real alpha = 2 / (Real(hi) - lo), beta = -(Real(hi) + lo) / (Real(hi) - lo);
    Eigen::MatrixXd basis(xs.size(), count);
    Eigen::VectorXd target(xs.size());
    for (size_t j = 0; j < xs.size(); ++j) {
        const Real t = alpha * xs[j] + beta;
        Real t0 = 1, t1 = t;
        for (int k = 0; k < count; ++k) {
            basis(static_cast<Eigen::Index>(j), k) = static_cast<double>(k == 0 ? t0 : t1) * weights[j];
            if (k > 0) {
                const Real next = 2 * t * t1 - t0;
                t0 = t1;
                t1 = next;
            }
        }
        target(static_cast<Eigen::Index>(j)) = static_cast<double>(ys[j]) * weights[j];
    }
    const Eigen::VectorXd cheb = basis.colPivHouseholderQr().solve(target);
    // Chebyshev -> powers of t.
    std::vector<std::vector<Real>> T = {{1}, {0, 1}};
    while (static_cast<int>(T.size()) < count) {
        const auto& a = T[T.size() - 1];
        const auto& b = T[T.size() - 2];
        std::vector<Real> next(a.size() + 1, 0);
        for (size_t i = 0; i < a.size(); ++i) next[i + 1] += 2 * a[i];
        for (size_t i = 0; i < b.size(); ++i) next[i] -= b[i];
        T.push_back(next);
    }
    std::vector<Real> in_t(count, 0);
    for (int k = 0; k < count; ++k)
        for (size_t i = 0; i < T[k].size(); ++i) in_t[i] += Real(cheb(k)) * T[k][i];
    // t = alpha x + beta -> powers of x.
    std::vector<Real> in_x(count, 0);
    for (int k = 0; k < count; ++k) {
        Real binom = 1;
        for (int j = 0; j <= k; ++j) {
            in_x[j] += in_t[k] * binom * std::pow(alpha, j) * std::pow(beta, k - j);
            binom = binom * (k - j) / (j + 1);
        }
    }
    return in_x;
}

// The fit with float32 coefficients: the highest power is rounded first, the rest fitted again.
std::vector<float> fit_float32(const Segment& s) {
    const std::vector<Real> xs = sample_points(s.lo, s.hi);
    std::vector<Real> ys(xs.size());
    std::vector<double> weights(xs.size());
    for (size_t j = 0; j < xs.size(); ++j) {
        ys[j] = s.f(static_cast<double>(xs[j]));
        weights[j] = weight_of(static_cast<double>(ys[j]));
    }
    std::vector<float> coefficients(s.count, 0.0f);
    for (int fixed = s.count - 1; fixed >= 0; --fixed) {
        const std::vector<Real> powers = fit_powers(xs, ys, weights, s.lo, s.hi, fixed + 1);
        coefficients[fixed] = static_cast<float>(powers[fixed]);
        for (size_t j = 0; j < xs.size(); ++j) ys[j] -= Real(coefficients[fixed]) * std::pow(xs[j], fixed);
    }
    return coefficients;
}

double evaluate(const std::vector<float>& c, double x) {
    long double sum = 0;
    for (size_t k = c.size(); k-- > 0;) sum = sum * x + c[k];
    return static_cast<double>(sum);
}

struct Errors {
    double absolute = 0;  // the largest |p(x) - f(x)|
    double relative = 0;  // the largest |p(x) - f(x)| / max(|f(x)|, 2^-14)
};

// Over an even grid of the span, ends included.
Errors max_errors(const Segment& s, const std::vector<float>& c) {
    Errors worst;
    for (int i = 0; i < kGrid; ++i) {
        const double x = i == kGrid - 1 ? s.hi : s.lo + (s.hi - s.lo) * i / (kGrid - 1);
        const double f = s.f(x), error = std::fabs(evaluate(c, x) - f);
        worst.absolute = std::max(worst.absolute, error);
        worst.relative = std::max(worst.relative, error * weight_of(f));
    }
    return worst;
}

double exp_fn(double x) { return std::exp(x); }
double tanh_fn(double x) { return std::tanh(x); }
double sqrt_fn(double x) { return std::sqrt(x); }
double rsqrt_fn(double x) { return 1 / std::sqrt(x); }
// Past 11 the exponential leaves binary16 (the hardware float of float size 2) and, past 88.7,
// float32: no polynomial follows it there, so the last Exp segment holds it at binary16's
// largest value.
double exp_held_fn(double x) { return std::min(std::exp(x), 65504.0); }

}  // namespace

int main() {
    const std::vector<Segment> segments = {
        {"MPW_EXP_P0", -10000.0, -6.0, 12, exp_fn, "exp(x)"},
        {"MPW_EXP_P1", -6.0, 11.0, 12, exp_fn, "exp(x)"},
        {"MPW_EXP_P2", 11.0, 500.0, 9, exp_held_fn, "min(exp(x), 65504)"},
        {"MPW_TANH_P0", -10000.0, -6.0, 12, tanh_fn, "tanh(x)"},
        {"MPW_TANH_P1", -6.0, 6.0, 12, tanh_fn, "tanh(x)"},
        {"MPW_TANH_P2", 6.0, 10000.0, 12, tanh_fn, "tanh(x)"},
        {"MPW_SQRT_P0", 0.00001, 0.1, 7, sqrt_fn, "sqrt(x)"},
        {"MPW_SQRT_P1", 0.1, 1.0, 7, sqrt_fn, "sqrt(x)"},
        {"MPW_SQRT_P2", 1.0, 1000.0, 7, sqrt_fn, "sqrt(x)"},
        {"RSQRT_P0", 0.00001, 0.01, 9, rsqrt_fn, "1/sqrt(x)"},
        {"RSQRT_P1", 0.01, 1.0, 9, rsqrt_fn, "1/sqrt(x)"},
        {"RSQRT_P2", 1.0, 100000.0, 9, rsqrt_fn, "1/sqrt(x)"},
        {"NRE_TANH_P0", -6.52, -2.5, 9, tanh_fn, "tanh(x)"},
        {"NRE_TANH_P1", -2.5, 2.5, 12, tanh_fn, "tanh(x)"},
        {"NRE_TANH_P2", 2.5, 6.52, 9, tanh_fn, "tanh(x)"},
        {"NRE_SQRT_P0", 0.0001, 0.0106, 11, sqrt_fn, "sqrt(x)"},
        {"NRE_SQRT_P1", 0.0106, 1.066, 11, sqrt_fn, "sqrt(x)"},
        {"NRE_SQRT_P2", 1.066, 100.0, 11, sqrt_fn, "sqrt(x)"},
    };
    std::printf(
        "// Generated by tools/fit_tables (make_fit_tables): least-squares fits of the activation\n"
        "// fit tables, ascending powers of x, float32 values. Do not edit; run the generator.\n"
        "#pragma once\n\nnamespace velkor::v100::ops::fitted {\n");
    for (const Segment& s : segments) {
        const std::vector<float> c = fit_float32(s);
        const Errors error = max_errors(s, c);
        std::fprintf(stderr, "%-12s [%g, %g] %2d  max error %.3g, relative %.3g\n", s.name, s.lo, s.hi, s.count,
                     error.absolute, error.relative);
        std::printf("\n// %s on [%.17g, %.17g]: max error %.3g, relative %.3g\nconstexpr double %s[] = {\n", s.what,
                    s.lo, s.hi, error.absolute, error.relative, s.name);
        for (float v : c) std::printf("    %.17g,\n", static_cast<double>(v));
        std::printf("};\n");
    }
    std::printf("\n}  // namespace velkor::v100::ops::fitted\n");
    return 0;
}
