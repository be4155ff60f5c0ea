// The rules' edits of the op list: with the places a fusion pass keeps (holes, an index of long
// lists) they leave the list as the plain edits do.
#include <gtest/gtest.h>

#include "fold_fixture.h"
#include "velkor/v180/foldrules/splice.h"

namespace velkor::v180::foldrules {
namespace {

using tf::DT_FLOAT;

class SpliceTest : public FoldTest {
protected:
    // An op list of `count` ops (a placeholder, then Relus); only their places matter here.
    void load_ops(int count) {
        tf::GraphBuilder b;
        std::string last = b.placeholder("r0", DT_FLOAT, Shape{1, 4});
        for (int i = 1; i < count; ++i) {
            const std::string name = "r" + std::to_string(i);
            b.op("Relu", name, {last}).attr("T", DT_FLOAT);
            last = name;
        }
        load(b, {last}, {{"r0", {1, 4}}});
        ASSERT_EQ(list.size(), static_cast<size_t>(count));
    }
    // A new op, as a rule would make one (under the name of the op it stands for).
    OpsBase* fused_op() {
        const FoldContext context{list, driver.op_context(), driver.arena()};
        return make_fused_op(context, "Relu", *list.back(), list.back()->attrs());
    }
};

TEST_F(SpliceTest, AListWithPlacesEndsAsThePlainEditsLeaveIt) {
    struct Case {
        const char* what;
        std::vector<int> taken_before;  // ops taken out first, leaving holes in the kept list
        std::vector<int> ops;           // the ops the fused op replaces
        int index;                      // the op whose place the fused op is given
        int producer;                   // the op the fused op reads
    };
    const std::vector<Case> cases = {
        {"the usual fold: two ops, the fused one in the first's place", {}, {6, 5}, 5, 4},
        {"after holes left by earlier folds", {2, 3}, {8, 7}, 7, 6},
        {"an op that goes stands before the place", {}, {3, 6}, 6, 2},
        {"the producer stands behind the place", {}, {6, 5}, 5, 8},
        {"the op at the place stays", {1}, {6}, 5, 2},
        {"the producer goes too", {}, {6, 5}, 5, 5},
        {"an op that is not in the list", {4}, {4, 7}, 7, 6},
        {"the place past the end", {}, {9}, 40, 2},
    };
    for (const int count : {12, 600}) {  // searched, and indexed
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(count) + " ops");
            list.clear();
            graphs.clear();
            load_ops(count);
            const OpList original = list;
            OpsBase* extra = fused_op();
            // Places the way position_in gives them: in the list without holes for the plain
            // edits, with the holes counted for the places.
            const auto at = [&](const OpList& l, int i) -> size_t {
                if (i >= count) return static_cast<size_t>(i);
                return static_cast<size_t>(std::find(l.begin(), l.end(), original[static_cast<size_t>(i)]) - l.begin());
            };
            const auto members = [&](const std::vector<int>& indices) {
                OpList ops;
                for (const int i : indices) ops.push_back(original[static_cast<size_t>(i)]);
                return ops;
            };

            OpList plain = original;
            const FoldContext plain_context{plain, driver.op_context(), driver.arena()};
            for (OpsBase* gone : members(c.taken_before)) remove_from_list(plain_context, gone);
            splice_into_list(plain_context, members(c.ops), extra, at(plain, c.index), original[static_cast<size_t>(c.producer)]);

            {
                OpPlaces places(list);
                const FoldContext context{list, driver.op_context(), driver.arena(), &places};
                for (OpsBase* gone : members(c.taken_before)) remove_from_list(context, gone);
                splice_into_list(context, members(c.ops), extra, at(list, c.index), original[static_cast<size_t>(c.producer)]);
            }
            EXPECT_EQ(list, plain) << "places: " << ::testing::PrintToString(names(list)) << "\nplain: " << ::testing::PrintToString(names(plain));
        }
    }
}

TEST_F(SpliceTest, PlacesFollowAListEditedAnotherWay) {
    load_ops(600);
    const OpList original = list;
    OpPlaces places(list);
    const FoldContext context{list, driver.op_context(), driver.arena(), &places};
    EXPECT_EQ(position_in(context, original[300]), 300u);  // indexes the list
    list.erase(list.begin() + 10);                         // behind the index's back
    EXPECT_EQ(position_in(context, original[300]), 299u);
    insert_into_list(context, 0, original[599]);
    EXPECT_EQ(position_in(context, original[300]), 300u);
    EXPECT_EQ(position_in(context, original[599]), 0u);
    remove_from_list(context, original[10]);  // no longer there: nothing changes
    EXPECT_FALSE(places.has_holes());
    EXPECT_THROW(position_in(context, original[10]), Bug);
}

// Ops of another driver's context share uids with the list's own: each is still found at its
// place, and edits of one leave the other where it is.
TEST_F(SpliceTest, OpsWhoseUidsCoincideKeepTheirOwnPlaces) {
    load_ops(600);
    runwright::OpsManager other;
    tf::GraphBuilder b;
    std::string last = b.placeholder("s0", DT_FLOAT, Shape{1, 4});
    for (const char* name : {"s1", "s2", "s3"}) last = b.op("Relu", name, {last}).attr("T", DT_FLOAT).name();
    const tf::GraphDef& kept = graphs.emplace_back(b.graph());
    const OpList strangers = v122::meshweave::GGOpsGraph(kept.node(), {last}, other.op_context(), other.arena()).ops();
    ASSERT_EQ(strangers.size(), 4u);
    const OpList original = list;
    const auto same_uid = std::find_if(original.begin(), original.end(),
                                       [&](const OpsBase* op) { return op->uid() == strangers[1]->uid(); });
    ASSERT_NE(same_uid, original.end());
    for (size_t i = 0; i < strangers.size(); ++i) list[300 + i] = strangers[i];

    OpPlaces places(list);
    const FoldContext context{list, driver.op_context(), driver.arena(), &places};
    for (size_t i = 0; i < list.size(); ++i) EXPECT_EQ(position_in(context, list[i]), i) << list[i]->name();
    const auto own_place = static_cast<size_t>(same_uid - original.begin());
    remove_from_list(context, strangers[1]);
    EXPECT_EQ(position_in(context, *same_uid), own_place);
    EXPECT_THROW(position_in(context, strangers[1]), Bug);
    remove_from_list(context, *same_uid);
    EXPECT_EQ(position_in(context, strangers[2]), 302u);
}

// A rule that folds each match's input into it, failing at the match named `fail_at`.
class FoldInputRule : public FoldBase {
public:
    explicit FoldInputRule(std::string fail_at) : fail_at_(std::move(fail_at)) {}
    const Pattern& pattern() const override { return pattern_; }
    OpsBase* replace_func(const FoldContext& context, OpsBase* match_op) const override {
        if (match_op->name() == fail_at_) error("{} refused", match_op->name());
        OpsBase* input = match_op->input_ops()[0];
        remove_from_list(context, input);
        return nullptr;
    }

private:
    Pattern pattern_ = Pattern::node("Relu", {Pattern::leaf("Relu")});
    std::string fail_at_;
};

TEST_F(SpliceTest, APassThatFailsLeavesNoHoles) {
    load_ops(8);
    FoldInputRule rule("r5");
    EXPECT_EQ(fuse_error(rule), "[ERROR] r5 refused");
    // r2, r3 and r4 read a Relu before r5 failed: their inputs went, and so did their holes.
    EXPECT_EQ(names(list), (std::vector<std::string>{"r0", "r4", "r5", "r6", "r7"}));
}

}  // namespace
}  // namespace velkor::v180::foldrules
