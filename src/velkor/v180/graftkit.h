// Editing the links of a built op graph: an op put behind another, a fused op put in the
// place of a matched chain. Links only: the caller edits its op list itself.
#pragma once

#include <vector>

namespace velkor::v150::layerset {
class OpsBase;
}

namespace velkor::v180::graftkit {

using v150::layerset::OpsBase;

class OpsOper {
public:
    OpsOper() = delete;

    // is_separate false: `op` takes the place of `src_op` as the producer of every input that
    // read `src_op`, and `src_op` feeds `op` alone. is_separate true: `op` becomes one more
    // consumer of `src_op`. Either way `op` reads `src_op` alone and takes its format.
    static void append_op(OpsBase* src_op, OpsBase* op, bool is_separate);

    // Puts `fused_op` in the place of the chain `ops`: producers in `input_ops` and consumers in
    // `output_ops` name it where they named a chain op, at the same position. Refused, before
    // anything changes, when a chain op feeds an op that is neither in the chain nor in
    // `output_ops`, or when a neighbour does not list the chain op it should.
    static void replace_ops(const std::vector<OpsBase*>& ops, const std::vector<OpsBase*>& input_ops,
                            const std::vector<OpsBase*>& output_ops, OpsBase* fused_op);
};

}  // namespace velkor::v180::graftkit
