// The settings that name nodes, against the model file and against the graph the compile keeps:
// a name that matches nothing would silently do nothing.
#include <algorithm>
#include <deque>
#include <iostream>
#include <limits>
#include <map>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "velkor/common/error.h"
#include "velkor/common/shown.h"
#include "velkor/tf/graph.h"
#include "velkor/v122/graphpolish.h"

namespace velkor::v122::graphpolish {

namespace {

bool is_batch_norm(const std::string& type) {
    return type == "BatchNormWithGlobalNormalization" || type == "FusedBatchNorm" || type == "FusedBatchNormV2" ||
           type == "FusedBatchNormV3";
}

bool is_weight(NodeKind kind) {
    return kind == NodeKind::MacWeight || kind == NodeKind::Conv2DWeight;
}

// The node types whose input 1 is a weight of `kind`.
bool weighs(NodeKind kind, const std::string& type) {
    switch (kind) {
    case NodeKind::MacWeight:
        // A depthwise filter is laid out as it stands: never pruned, plotted or compressed.
        return type == "Conv2D" || type == "MatMul" || type == "BatchMatMulV2";
    case NodeKind::Conv2DWeight:
        return type == "Conv2D";
    default:
        return false;
    }
}

const char* kind_text(NodeKind kind) {
    switch (kind) {
    case NodeKind::MacWeight:
        return "the weight of a Conv2D, MatMul or BatchMatMulV2";
    case NodeKind::Conv2DWeight:
        return "the weight of a Conv2D";
    case NodeKind::BatchNorm:
        return "a batch norm";
    case NodeKind::Mean:
        return "a Mean";
    case NodeKind::Any:
        break;
    }
    return "a node";
}

// The graph the compile keeps, as the settings see it: each node's type, and the types of the
// nodes that read each node as their input 1.
class UsedGraph {
public:
    explicit UsedGraph(const tf::GraphDef& graph) {
        for (const tf::NodeDef& node : graph.node()) {
            types_.emplace(node.name(), node.op());
            if (node.input_size() > 1 && !tf::is_control_input(node.input(1))) {
                std::string weight = tf::node_name_from_input(node.input(1));
                weight_readers_.emplace(weight, node.op());
                weights_.emplace(node.name(), std::move(weight));
            }
        }
    }
    // The weight that node `name` reads as its input 1, when it is one of `kind`; else empty.
    std::string weight_of(const std::string& name, NodeKind kind) const {
        const std::string* type = type_of(name);
        const auto weight = weights_.find(name);
        return type && weighs(kind, *type) && weight != weights_.end() ? weight->second : std::string();
    }
    const std::string* type_of(const std::string& name) const {
        const auto it = types_.find(name);
        return it == types_.end() ? nullptr : &it->second;
    }
    bool is_of(const std::string& name, NodeKind kind) const {
        const std::string* type = type_of(name);
        if (!type) return false;
        switch (kind) {
        case NodeKind::Any:
            return true;
        case NodeKind::BatchNorm:
            return is_batch_norm(*type);
        case NodeKind::Mean:
            return *type == "Mean";
        default:
            break;
        }
        const auto [first, last] = weight_readers_.equal_range(name);
        for (auto it = first; it != last; ++it)
            if (weighs(kind, it->second)) return true;
        return false;
    }

private:
    std::unordered_map<std::string, std::string> types_;
    std::unordered_multimap<std::string, std::string> weight_readers_;
    std::unordered_map<std::string, std::string> weights_;
};

// For each name, the first node of one kind that reads it through a chain of Identities of the
// file, as a search in breadth from the name finds it: the nearest first, and among the nearest
// the one whose chain takes the earlier reader (in the file's order of readers) where the chains
// part. Each node's answer is made once, from its readers' answers, so that every name of a
// chain costs what one does. An Identity has one input: the readers form trees, and a loop of
// Identities (which the compile cuts away) is a ring with trees hanging off it.
class NearestReaders {
public:
    NearestReaders(NodeKind kind, const FileNames& file, const UsedGraph& used) : kind_(kind), file_(file), used_(used) {}

    // The reader of `name`; empty when none is.
    std::string of(const std::string& name) {
        if (const auto it = found_.find(name); it != found_.end()) return it->second.node ? *it->second.node : std::string();
        if (on_ring(name)) {
            solve_ring(name);
            const Found& found = found_.at(name);
            return found.node ? *found.node : std::string();
        }
        const Found found = below(name);
        return found.node ? *found.node : std::string();
    }

private:
    using Readers = std::unordered_multimap<std::string, std::string>;
    static constexpr int64_t kNone = std::numeric_limits<int64_t>::max();

    struct Found {
        int64_t depth = kNone;  // readers between the name and the node, the node counted
        const std::string* node = nullptr;
    };
    // What a reader offers the node it reads: itself when it is of the kind, else its own answer,
    // one step further.
    Found through(const std::string& reader, const Found& below_reader) const {
        if (used_.is_of(reader, kind_)) return {1, &reader};
        if (!below_reader.node) return {};
        return {below_reader.depth + 1, below_reader.node};
    }

    // The answer of a node on no ring, from the answers of its readers, none of which is on a
    // ring either; made without recursion, as chains are long.
    Found below(const std::string& name) {
        struct Frame {
            const std::string* node;
            Readers::const_iterator next, last;
            Found best;
        };
        std::vector<Frame> stack;
        const auto open = [&](const std::string& node) {
            const auto [first, last] = file_.readers.equal_range(node);
            stack.push_back({&node, first, last, {}});
        };
        open(name);
        Found done;
        while (!stack.empty()) {
            Frame& frame = stack.back();
            if (frame.next == frame.last) {
                done = frame.best;
                found_.emplace(*frame.node, done);
                stack.pop_back();
                if (!stack.empty()) {
                    Frame& parent = stack.back();
                    const Found offered = through(parent.next->second, done);
                    if (offered.depth < parent.best.depth) parent.best = offered;
                    ++parent.next;
                }
                continue;
            }
            const std::string& reader = frame.next->second;
            const auto known = found_.find(reader);
            if (known == found_.end() && !used_.is_of(reader, kind_)) {
                open(reader);
                continue;
            }
            const Found offered = through(reader, known == found_.end() ? Found{} : known->second);
            if (offered.depth < frame.best.depth) frame.best = offered;
            ++frame.next;
        }
        return done;
    }

    // Whether `name` lies on a ring of Identities; the rings are found once, by walking each
    // Identity's input until a node already walked.
    bool on_ring(const std::string& name) {
        if (!rings_found_) {
            find_rings();
            rings_found_ = true;
        }
        return on_ring_.count(name) > 0;
    }
    void find_rings() {
        for (const auto& [read, reader] : file_.readers) input_of_.emplace(reader, &read);
        std::unordered_map<std::string_view, size_t> walk_of;  // the walk that met each node
        size_t walk = 0;
        for (const auto& [start, first_input] : input_of_) {
            if (walk_of.count(start)) continue;
            ++walk;
            std::string_view at = start;
            for (;;) {
                const auto [met, fresh] = walk_of.emplace(at, walk);
                if (!fresh) {
                    // Back at a node of this walk: from it, the walk went round a ring.
                    if (met->second == walk)
                        for (std::string_view on = at; on_ring_.emplace(on).second;) on = *input_of_.at(on);
                    break;
                }
                const auto input = input_of_.find(at);
                if (input == input_of_.end()) break;
                at = *input->second;
            }
        }
    }

    // The answers of every node of the ring through `name`. From a node of a ring the search goes
    // round the whole ring, taking the trees that hang off it on the way, up to the node before
    // it; the node's answer is the best place of the ring's next L - 1 nodes, and one pass over
    // the ring twice round, keeping the places that may still win, gives every node's.
    void solve_ring(const std::string& name) {
        // The ring in the order its nodes read each other: ring[k + 1] reads ring[k].
        std::vector<const std::string*> ring;
        const std::string* at = &name;
        do {
            ring.push_back(at);
            at = input_of_.at(*at);
        } while (*at != name);
        ring.front() = at;  // the file's own text of the name, which outlives the setting's
        std::reverse(ring.begin() + 1, ring.end());
        const size_t length = ring.size();
        // Per node of the ring: the best of its other readers' answers, and whether that reader
        // comes before its reader on the ring; whether its reader on the ring is of the kind.
        struct Place {
            Found tree;
            bool tree_first = false;
            bool next_is_of = false;
        };
        std::vector<Place> places(length);
        for (size_t k = 0; k < length; ++k) {
            const std::string& next = *ring[(k + 1) % length];
            Place& place = places[k];
            bool next_seen = false;
            const auto [first, last] = file_.readers.equal_range(*ring[k]);
            for (auto it = first; it != last; ++it) {
                if (it->second == next) {
                    next_seen = true;
                    place.next_is_of = used_.is_of(next, kind_);
                    continue;
                }
                const Found offered = through(it->second, used_.is_of(it->second, kind_) ? Found{} : below(it->second));
                if (offered.depth < place.tree.depth) place.tree = offered, place.tree_first = !next_seen;
            }
        }
        // A candidate of the pass: a node `key` readers after ring[0] at the first turn; among
        // candidates as near, one that is `first` wins over those further round the ring, any
        // other loses to them.
        struct Candidate {
            size_t at = 0;  // place in the pass, 0 to 2 * length - 1
            int64_t key = kNone;
            const std::string* node = nullptr;
            bool first = false;
        };
        const auto beats = [](const Candidate& a, const Candidate& b) {  // a before b on the ring
            return a.key < b.key || (a.key == b.key && a.first);
        };
        // What place `at` offers when the search goes on past it, and when it is the last place.
        const auto offered = [&](size_t at, bool last) {
            const Place& place = places[at % length];
            Candidate tree{at, place.tree.node ? static_cast<int64_t>(at) + place.tree.depth : kNone, place.tree.node,
                           place.tree_first};
            if (last || !place.next_is_of) return tree;
            Candidate next{at, static_cast<int64_t>(at) + 1, ring[(at + 1) % length], true};
            return tree.node && beats(tree, next) ? tree : next;
        };
        std::deque<Candidate> window;
        size_t pushed = 0;
        for (size_t i = 0; i < length; ++i) {
            // The places i to i + length - 2, then the last one, i + length - 1.
            for (; pushed + 1 < i + length; ++pushed) {
                const Candidate c = offered(pushed, false);
                if (!c.node) continue;
                while (!window.empty() && !beats(window.back(), c)) window.pop_back();
                window.push_back(c);
            }
            while (!window.empty() && window.front().at < i) window.pop_front();
            Candidate best = offered(i + length - 1, true);
            if (!window.empty() && (!best.node || beats(window.front(), best))) best = window.front();
            found_[*ring[i]] = best.node ? Found{best.key - static_cast<int64_t>(i), best.node} : Found{};
        }
    }

    NodeKind kind_;
    const FileNames& file_;
    const UsedGraph& used_;
    std::unordered_map<std::string, Found> found_;
    bool rings_found_ = false;
    std::unordered_map<std::string_view, const std::string*> input_of_;  // Identity -> the node it reads
    std::unordered_set<std::string_view> on_ring_;
};

}  // namespace

FileNames file_names(const tf::GraphDef& file, const std::vector<NamedSetting>& settings) {
    FileNames names;
    std::set<std::string_view> wanted;
    for (const NamedSetting& setting : settings) wanted.insert(setting.names.begin(), setting.names.end());
    if (wanted.empty()) return names;
    for (const tf::NodeDef& node : file.node()) {
        if (wanted.count(node.name())) names.present.insert(node.name());
        if (node.op() == "Identity" && node.input_size() > 0 && !tf::is_control_input(node.input(0)))
            names.readers.emplace(tf::node_name_from_input(node.input(0)), node.name());
    }
    return names;
}

void check_named_settings(const std::vector<NamedSetting>& settings, const FileNames& file, const tf::GraphDef& used_graph) {
    bool any = false;
    for (const NamedSetting& setting : settings) any |= !setting.names.empty();
    if (!any) return;
    const UsedGraph used(used_graph);
    std::map<NodeKind, NearestReaders> readers;
    for (const NamedSetting& setting : settings) {
        std::set<std::string> told;
        for (size_t entry = 0; entry < setting.names.size(); ++entry) {
            const std::string& name = setting.names[entry];
            if (!told.insert(name).second) continue;
            const auto named = [&] { return setting.config ? setting.config->told_entry(setting.key, entry) : Told{shown(name), ""}; };
            if (!file.present.count(name) && !used.type_of(name)) {
                const Told at = named();
                error("config {} error, no op called {}{}", setting.key, at.name, at.place);
            }
            if (used.is_of(name, setting.kind)) continue;
            // A frozen variable is read through an Identity, and the weight goes by the reader's name.
            if (const std::string reader =
                    is_weight(setting.kind) ? readers.try_emplace(setting.kind, setting.kind, file, used).first->second.of(name) : "";
                !reader.empty()) {
                const Told at = named();
                error("config {} error, {} is read as \"{}\", the name its op knows the weight by: write \"{}\"{}", setting.key,
                      at.name, model_name(reader), model_name(reader), at.place);
            }
            const std::string* type = used.type_of(name);
            // The settings of weights go by the weight's name, not by its op's.
            const std::string weight = used.weight_of(name, setting.kind);
            const Told at = named();
            if (type)
                std::cout << fmt::format("[WARN] config {}: {} is a {} node, not {}; the setting does nothing for it{}{}",
                                         setting.key, at.name, model_name(*type), kind_text(setting.kind),
                                         weight.empty() ? "" : fmt::format(" (its weight is \"{}\")", model_name(weight)), at.place)
                          << std::endl;
            else
                std::cout << fmt::format("[WARN] config {}: {} is not in the compiled graph (cut away by INPUT_OPS "
                                         "and OUTPUT_OPS, or folded); the setting does nothing for it{}",
                                         setting.key, at.name, at.place)
                          << std::endl;
        }
    }
}

}  // namespace velkor::v122::graphpolish
