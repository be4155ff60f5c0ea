#include "velkor/v150/layerset/node_attrs.h"

#include "velkor/common/error.h"

namespace velkor::v150::layerset {

namespace {

const tf::AttrValue* find_attr(const OpsBase& op, const char* key) {
    const auto it = op.attrs().find(key);
    return it == op.attrs().end() ? nullptr : &it->second;
}

[[noreturn]] void attr_error(const OpsBase& op, const char* key, const char* what) {
    error("{} ({}): attribute \"{}\" {}", op.name(), op.type(), key, what);
}

// The attribute, or null when the node lacks it and `has_fallback`.
const tf::AttrValue* find_or_fallback(const OpsBase& op, const char* key, bool has_fallback) {
    const tf::AttrValue* attr = find_attr(op, key);
    if (!attr && !has_fallback) attr_error(op, key, "is missing");
    return attr;
}

}  // namespace

int64_t attr_int(const OpsBase& op, const char* key, std::optional<int64_t> fallback) {
    const tf::AttrValue* attr = find_or_fallback(op, key, fallback.has_value());
    if (!attr) return *fallback;
    if (attr->value_case() != tf::AttrValue::kI) attr_error(op, key, "must be an integer");
    return attr->i();
}

std::vector<int64_t> attr_ints(const OpsBase& op, const char* key, std::optional<std::vector<int64_t>> fallback) {
    const tf::AttrValue* attr = find_or_fallback(op, key, fallback.has_value());
    if (!attr) return *fallback;
    // An empty list is written either way.
    if (attr->value_case() == tf::AttrValue::VALUE_NOT_SET) return {};
    if (attr->value_case() != tf::AttrValue::kList || attr->list().f_size() || attr->list().s_size())
        attr_error(op, key, "must be a list of integers");
    return std::vector<int64_t>(attr->list().i().begin(), attr->list().i().end());
}

bool attr_bool(const OpsBase& op, const char* key, std::optional<bool> fallback) {
    const tf::AttrValue* attr = find_or_fallback(op, key, fallback.has_value());
    if (!attr) return *fallback;
    if (attr->value_case() != tf::AttrValue::kB) attr_error(op, key, "must be a boolean");
    return attr->b();
}

std::string attr_text(const OpsBase& op, const char* key, std::optional<std::string> fallback) {
    const tf::AttrValue* attr = find_or_fallback(op, key, fallback.has_value());
    if (!attr) return *fallback;
    if (attr->value_case() != tf::AttrValue::kS) attr_error(op, key, "must be a text");
    return attr->s();
}

}  // namespace velkor::v150::layerset
