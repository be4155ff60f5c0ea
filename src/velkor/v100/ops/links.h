// Editing the links between ops: the op lists of inputs, readers and aliases. The ops that take
// the place of others (the merged ops, the replacement rules, the fused convolution) rewire
// their neighbours with these, so that every splice edits a list the same way.
#pragma once

#include <vector>

namespace velkor::v100::ops {

class OpsBase;

namespace links {

// Whether `list` holds `op`.
bool contains(const std::vector<OpsBase*>& list, const OpsBase* op);

// The first entry of `list` that is `from` becomes `to`; a list without it stays as it is.
void replace_first(std::vector<OpsBase*>& list, const OpsBase* from, OpsBase* to);

// Every entry of `list` that is `from` becomes `to`.
void replace_all(std::vector<OpsBase*>& list, const OpsBase* from, OpsBase* to);

// Every input slot of every reader of `from` that holds it holds `to` instead.
void repoint_readers(const OpsBase& from, OpsBase* to);

// Whether every reader of `op` is one of `readers` (true for an op nothing reads).
bool read_only_by(const OpsBase& op, const std::vector<OpsBase*>& readers);

}  // namespace links
}  // namespace velkor::v100::ops
