// Scale files of the small models, written as rows: a record per op, numbered in the order given.
#pragma once

#include <string>
#include <vector>

#include "support/cli.h"
#include "velkor/v180/numkit.h"

namespace velkor::testing {

struct ScaleRow {
    std::string name;
    double step;
    double max;
    v180::numkit::Format format = v180::numkit::Format::Int8;
};

// Writes `dir`/scales.json: the rows' records, the first numbered 0.
void write_scale_rows(const TempDir& dir, const std::vector<ScaleRow>& rows);

}  // namespace velkor::testing
