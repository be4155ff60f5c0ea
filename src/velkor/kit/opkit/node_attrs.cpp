#include <fmt/format.h>

#include "velkor/common/error.h"
#include "velkor/kit/opkit.h"

namespace velkor::kit::opkit {

const ProtoAttrMap& AttrMap::empty() {
    static const auto* map = new ProtoAttrMap;  // never destroyed: ops may outlive main
    return *map;
}

namespace {

[[noreturn]] void attr_error(const AttrSource& node, const char* key, const char* what) {
    error("{} ({}): attribute \"{}\" {}", node.name, node.type, key, what);
}

// The attribute, or null when the node lacks it and `has_fallback`.
const tf::AttrValue* find_or_fallback(const AttrSource& node, const char* key, bool has_fallback) {
    const auto it = node.attrs.find(key);
    const tf::AttrValue* attr = it == node.attrs.end() ? nullptr : &it->second;
    if (!attr && !has_fallback) attr_error(node, key, "is missing");
    return attr;
}

}  // namespace

int64_t attr_int(const AttrSource& node, const char* key, std::optional<int64_t> fallback) {
    const tf::AttrValue* attr = find_or_fallback(node, key, fallback.has_value());
    if (!attr) return *fallback;
    if (attr->value_case() != tf::AttrValue::kI) attr_error(node, key, "must be an integer");
    return attr->i();
}

std::vector<int64_t> attr_ints(const AttrSource& node, const char* key, std::optional<std::vector<int64_t>> fallback) {
    const tf::AttrValue* attr = find_or_fallback(node, key, fallback.has_value());
    if (!attr) return *fallback;
    // An empty list is written either way.
    if (attr->value_case() == tf::AttrValue::VALUE_NOT_SET) return {};
    if (attr->value_case() != tf::AttrValue::kList || attr->list().f_size() || attr->list().s_size())
        attr_error(node, key, "must be a list of integers");
    return std::vector<int64_t>(attr->list().i().begin(), attr->list().i().end());
}

bool attr_bool(const AttrSource& node, const char* key, std::optional<bool> fallback) {
    const tf::AttrValue* attr = find_or_fallback(node, key, fallback.has_value());
    if (!attr) return *fallback;
    if (attr->value_case() != tf::AttrValue::kB) attr_error(node, key, "must be a boolean");
    return attr->b();
}

std::string attr_text(const AttrSource& node, const char* key, std::optional<std::string> fallback) {
    const tf::AttrValue* attr = find_or_fallback(node, key, fallback.has_value());
    if (!attr) return *fallback;
    if (attr->value_case() != tf::AttrValue::kS) attr_error(node, key, "must be a text");
    return attr->s();
}

tf::DataType attr_type(const AttrSource& node, const char* key, std::optional<tf::DataType> fallback) {
    const tf::AttrValue* attr = find_or_fallback(node, key, fallback.has_value());
    if (!attr) return *fallback;
    if (attr->value_case() != tf::AttrValue::kType || attr->type() == tf::DT_INVALID)
        attr_error(node, key, "must be a data type");
    return attr->type();
}

}  // namespace velkor::kit::opkit
