// The replacement rules of the v100 op list: a rule finds a pattern of ops in the list and puts
// other ops in its place. Softmax-then-Log and LogSoftmax become the log-softmax ops (a pre-pass
// and a main op on the NPU, or one MCU op), on the 64-bit unit with firmware loads only. The
// ops a rule makes are linked and placed, not yet shaped: the driver settles them afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "velkor/v100/ops.h"

namespace velkor::v100::swapbook {

using ops::CompileContext;
using ops::OpsBase;
using OpList = std::vector<OpsBase*>;

// The name of the op that takes a replaced op's place: the replaced op's name and
// "(Contain Softmax)".
std::string replacement_name(const std::string& replaced);

// A rule's two operations. `check` gives the position in `ops` of the op its pattern ends at,
// the first in list order, or -1; it changes nothing. `repalce` replaces the pattern `check` has
// just found at `index`, editing `ops` in place (the compile's arena makes the new ops), and
// returns the list to go on with; the op `check` found no longer stands in it.
using CheckFn = int64_t (*)(const OpList& ops, const CompileContext& ctx);
using RepalceFn = OpList& (*)(OpList& ops, int64_t index, CompileContext& ctx);

struct RuleEntry {
    CheckFn check;
    RepalceFn repalce;
};

class GraphReplaceManagement {
public:
    // The rules, in registration order: Softmax-then-Log, then LogSoftmax, then any added.
    static const std::vector<RuleEntry>& rules() { return RULES; }
    // Appends a rule for every later run; a pair registered twice runs twice.
    static void AddRule(CheckFn check, RepalceFn repalce);

    // Works on `ops` itself, not a copy.
    GraphReplaceManagement(OpList& ops, CompileContext& ctx) : _ops_list(&ops), ctx_(ctx) {}
    // Each rule in turn until its check finds nothing more; the list the last replacement
    // returned.
    OpList& run();

private:
    // One list for the process, filled before any run; rules hold no compile state.
    static std::vector<RuleEntry> RULES;

    OpList* _ops_list;
    CompileContext& ctx_;
};

// A Log whose input is a Softmax read by that Log alone (and no model output): the pair becomes
// the log-softmax ops at the Softmax's place in the list.
struct RuleSoftmaxAndLog {
    static int64_t check(const OpList& ops, const CompileContext& ctx);
    static OpList& repalce(OpList& ops, int64_t index, CompileContext& ctx);
};

// A LogSoftmax becomes the log-softmax ops at its place in the list.
struct RuleLogSoftmax {
    static int64_t check(const OpList& ops, const CompileContext& ctx);
    static OpList& repalce(OpList& ops, int64_t index, CompileContext& ctx);
};

}  // namespace velkor::v100::swapbook
