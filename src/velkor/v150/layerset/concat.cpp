#include <charconv>

#include <fmt/format.h>

#include "velkor/common/error.h"
#include "velkor/v150/layerset.h"

namespace velkor::v150::layerset {

OpsSubSplit::OpsSubSplit(std::string name, AttrMap attrs, RefManager& aliasbook)
    : OpsPending<OpsBase>("SubSplit", std::move(name), std::move(attrs), aliasbook) {
    input_num_ = 1;
    device_ = "ignore";
    auto colon = name_.find(':');
    if (colon == std::string::npos) return;
    const char* first = name_.data() + colon + 1;
    const char* last = name_.data() + name_.size();
    auto [end, ec] = std::from_chars(first, last, aux_);
    if (ec != std::errc() || end != last || first == last)
        error<ValueError>("{}: output index \"{}\" is not an integer", name_, std::string(first, last));
}

}  // namespace velkor::v150::layerset
