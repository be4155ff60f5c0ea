#include "support/scale_rows.h"

#include "velkor/v180/ops.h"

namespace velkor::testing {

void write_scale_rows(const TempDir& dir, const std::vector<ScaleRow>& rows) {
    std::vector<v180::numkit::ScaleRecord> records;
    for (const ScaleRow& row : rows)
        records.push_back({row.name, static_cast<int64_t>(records.size()), row.step, row.max, row.format});
    v180::ops::write_scale_file((dir / "scales.json").string(), records);
}

}  // namespace velkor::testing
