// The shapes of the space/batch reshuffles, which both op layers give but neither computes.
#include <cmath>

#include <fmt/ranges.h>

#include "velkor/common/checked.h"
#include "velkor/common/error.h"
#include "velkor/kit/opkit.h"

namespace velkor::kit::opkit {

Shape reshuffle_shape(const AttrSource& node, bool space_to_batch, const ReshuffleOperands& in,
                      std::string_view pairs_name, bool exact) {
    if (!in.known)
        error("{} {} block_shape op and {} op must be prepared!", node.name, node.type, pairs_name);
    if (in.block_shape.size() != 1 || in.pairs_shape.empty() || in.block_shape[0] != in.pairs_shape[0] ||
        in.pairs_shape.size() != 2 || in.pairs_shape[1] != 2)
        error("{} {} block_shape op or {} op shape error!", node.name, node.type, pairs_name);
    const auto m = static_cast<size_t>(in.block_shape[0]);
    const Shape& data = in.data;
    if (in.block.size() != m || in.pairs.size() != 2 * m)
        error("{} {}: block_shape holds {} values and {} {} values for {} spatial dimensions", node.name, node.type,
              in.block.size(), pairs_name, in.pairs.size(), m);
    if (data.size() < m + 1)
        error("{} {}: data of rank {} has no {} spatial dimensions", node.name, node.type, data.size(), m);
    // Each value and each size made of them is an integer that fits: anything else overflows.
    const auto fit = [&](std::optional<int64_t> value) {
        if (!value)
            error("{} {}: block_shape [{}] and {} [{}] of data {} overflow a 64-bit size", node.name, node.type,
                  fmt::join(in.block, ", "), pairs_name, fmt::join(in.pairs, ", "), shape_text(data));
        return *value;
    };
    std::vector<int64_t> blocks, amounts;
    for (double b : in.block) {
        if (!(b >= 1) || !std::isfinite(b)) error("{} {}: block size {} must be at least 1", node.name, node.type, b);
        blocks.push_back(fit(integral_value(b)));
    }
    for (double p : in.pairs) {
        if (!(p >= 0) || !std::isfinite(p))
            error("{} {}: {} value {} must not be negative", node.name, node.type, pairs_name, p);
        amounts.push_back(fit(integral_value(p)));
    }
    Shape shape = data;
    int64_t batch_factor = 1;
    for (size_t i = 0; i < m; ++i) {
        const int64_t before = amounts[2 * i], after = amounts[2 * i + 1];
        if (space_to_batch) {
            const int64_t padded = fit(checked_add(fit(checked_add(data[i + 1], before)), after));
            if (exact && padded % blocks[i] != 0)
                error("{} {}: padded size {} of dimension {} is not a multiple of block size {}", node.name, node.type,
                      padded, i + 1, blocks[i]);
            shape[i + 1] = padded / blocks[i];
        } else {
            const int64_t expanded = fit(checked_mul(data[i + 1], blocks[i]));
            // Crops that take more than the whole expanded dimension leave nothing to shape.
            if (before > expanded || after > expanded - before)
                error("{} {} crops {} and {} exceed dimension {} of {} elements", node.name, node.type, before, after,
                      i + 1, expanded);
            shape[i + 1] = expanded - before - after;
        }
        batch_factor = fit(checked_mul(batch_factor, blocks[i]));
    }
    if (space_to_batch) {
        shape[0] = fit(checked_mul(shape[0], batch_factor));
    } else {
        if (exact && shape[0] % batch_factor != 0)
            error("{} {}: batch {} is not a multiple of the block product {}", node.name, node.type, shape[0],
                  batch_factor);
        shape[0] /= batch_factor;
    }
    return shape;
}

}  // namespace velkor::kit::opkit
