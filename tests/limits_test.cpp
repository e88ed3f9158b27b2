// Inputs whose size once made the program crash, slow down more than in
// proportion, or wrap its 32-bit ids: very long rule bodies, long chains of
// rules, many relations, and the checks that guard the id limits.
#include <gtest/gtest.h>

#include <string>

#include "support/RunDeduce.h"
#include "values/Limits.h"

namespace {

std::string body(const std::string& atom, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += (i == 0 ? "" : ",") + atom;
    return text;
}

// A body longer than the limit is a rule error like any other, found before
// any planning, however long the body is; a body at the limit is evaluated.
TEST(Limits, LongRuleBodies) {
    struct Case {
        std::string input;
        int status;
        std::string errPart;
        std::string output;
    };
    const std::string tooMany = "the body has ";
    const std::vector<Case> cases = {
        {"h(X)<-" + body("p(X)", 80000) + "\n\np(a)\n1\n", 1, tooMany + "80,000 atoms; a rule may have at most 256",
         ""},
        {"h(X)<-" + body("h(X)", 3000) + "\n\nh(a)\n1\n", 1, tooMany + "3,000 atoms; a rule may have at most 256", ""},
        {"h(X)<-" + body("h(X)", 256) + "\nh(X)<-p(X)\n\np(a)\n1\n2\n", 0, "", "\np(a)\n1\n2\n\nh(X)\n1\n2\n\n"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        writeFile(dir.file("in"), c.input);
        const RunResult r = runDeduce({dir.file("in"), dir.file("out")});
        EXPECT_EQ(r.status, c.status);
        if (c.status != 0) {
            EXPECT_NE(r.err.find(c.errPart), std::string::npos) << r.err.substr(0, 300);
            EXPECT_FALSE(fileExists(dir.file("out")));
        } else {
            const std::string out = readFile(dir.file("out"));
            ASSERT_GE(out.size(), c.output.size());
            EXPECT_EQ(out.substr(out.size() - c.output.size()), c.output);
        }
    }
}

// Rules chained in reverse order take one round per rule; each round must
// touch only what changed. Many one-row relations must each cost little.
TEST(Limits, LongRuleChainsAndManyRelations) {
    TempDir dir;
    const std::size_t rules = 30000;
    std::string input;
    for (std::size_t i = 0; i < rules; ++i)
        input += "r" + std::to_string(i) + "(X)<-" + (i + 1 < rules ? "r" + std::to_string(i + 1) : "base") + "(X)\n";
    input += "\nbase(a)\n7\n";
    for (std::size_t i = 0; i < 20000; ++i) input += "\nq" + std::to_string(i) + "(a,b)\n" + std::to_string(i) + ",1\n";
    writeFile(dir.file("in"), input);
    const RunResult r = runDeduce({dir.file("in"), dir.file("out")});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string out = readFile(dir.file("out"));
    EXPECT_NE(out.find("\nr0(X)\n7\n\n"), std::string::npos);
    EXPECT_NE(out.find("\nq19999(a,b)\n19999,1\n\n"), std::string::npos);
}

TEST(Limits, IdAndRowLimitsAreChecked) {
    EXPECT_NO_THROW(checkIdRoom(kMaxIds - 1));
    EXPECT_THROW(checkIdRoom(kMaxIds), LimitExceeded);
    EXPECT_NO_THROW(checkRowRoom(kMaxRowNumbers - 1, "p"));
    try {
        checkRowRoom(kMaxRowNumbers, "p");
        FAIL() << "no limit";
    } catch (const LimitExceeded& e) {
        EXPECT_EQ(std::string(e.what()),
                  "relation \"p\" would hold more than 4,294,967,294 rows, the most one relation can hold");
    }
}

}  // namespace
