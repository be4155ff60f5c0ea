// The op-type table and the op factory: the one place that knows the type strings.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "velkor/common/text_table.h"
#include "velkor/v150/layerset/ops_base.h"

namespace velkor::v150::layerset {

// Creates a new op of a registered class from (name, attribute map, reference manager).
using OpCreator = std::unique_ptr<OpsBase> (*)(std::string name, AttrMap attrs, RefManager& aliasbook);

struct OpsMapRow {
    std::string type;  // the node type, matched exactly
    OpCreator obj;
    bool is_tf_op;           // false: a type the compiler itself creates
    const OpTraits* traits;  // of the class `obj` creates
    // The constraints a user must know, "" for none: the class's note.
    std::string_view note() const { return traits->note; }
};

class OpsFactory {
public:
    OpsFactory() = delete;

    // In table order.
    static const std::vector<OpsMapRow> OPS_MAP;

    // The creator registered for `op_type`, nullptr when it has none.
    static OpCreator get_op_by_type(const std::string& op_type);
    // The operator-note table of the TensorFlow types, unrendered.
    static TextTable get_ops_note();
    // Writes the operator-information report "orta_op_info.yaml" in the working directory.
    static void dump_layerset();
    // The report's text.
    static std::string layerset_yaml();
};

}  // namespace velkor::v150::layerset
