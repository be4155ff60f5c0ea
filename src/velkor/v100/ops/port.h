// The per-output op of a multi-output op (Split, Unpack): one for each output a consumer reads,
// made by the graph builder from the class the whole op names. Included by the families that
// have such ops.
#pragma once

#include "velkor/v100/ops/ops_base.h"

namespace velkor::v100::ops {

// One output of a whole op: its block of the whole's buffer, the `aux()`-th. `Base` is where the
// output lives (an alias of the whole, or an op of its own); `Kind` names the port. Each port
// defines its traits and its shape rule; the rest is shared.
template <class Base, class Kind>
class OpsPortOf : public Base {
public:
    static const OpTraits TRAITS;
    OpsPortOf(std::string name, AttrMap attrs, CompileContext& ctx);
    bool gen_shape() override;
    void prepare_content() override;
    void _calc_common_addr(bool need_append) override;

    int64_t aux() const { return aux_; }

private:
    int64_t aux_;
};

using OpsSplit_1 = OpsPortOf<OpsRefBase, struct SplitPort>;
template <> const OpTraits OpsSplit_1::TRAITS;
template <> bool OpsSplit_1::gen_shape();
using OpsUnpack_1 = OpsPortOf<OpsBase, struct UnpackPort>;
template <> const OpTraits OpsUnpack_1::TRAITS;
template <> bool OpsUnpack_1::gen_shape();

}  // namespace velkor::v100::ops
