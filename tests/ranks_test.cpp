// Runs over several ranks whose ranks are threads of the test process
// (support/RankedRun.h), against the same program in one process: the
// output byte for byte, the warnings, and the counts that do not depend on
// the ranks (rows added, rounds and derivations per rule), at 2 to 4 ranks
// with one and two workers each, every rank writing its part of OUTPUT or
// rank 0 writing it all. These reach the round exchange, the placement of
// rows, rebalancing and the ranked output on every test run.
#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "support/RankedRun.h"
#include "support/RunDeduce.h"

namespace {

// A block of `rows` random pairs over `nodes` numbers.
std::string edges(const std::string& header, int nodes, int rows, unsigned seed) {
    std::mt19937 random(seed);
    std::ostringstream s;
    s << header << '\n';
    for (int i = 0; i < rows; ++i)
        s << static_cast<int>(random() % nodes) << ',' << static_cast<int>(random() % nodes) << '\n';
    return s.str();
}

struct Program {
    std::string name;
    std::string input;
};

std::vector<Program> programs() {
    const std::string graph = edges("edge(a,b)", 300, 900, 1);
    std::ostringstream names;
    names << "name(n,l)\n";
    for (int i = 0; i < 300; ++i) names << i << ",'n" << i % 17 << "'\n";
    return {
        {"closure", "path(X,Y)<-edge(X,Y)\npath(X,Z)<-path(X,Y),edge(Y,Z)\n\n" + graph},
        {"nonlinear closure", "path(X,Y)<-edge(X,Y)\npath(X,Z)<-path(X,Y),path(Y,Z)\n\n" + graph},
        {"same generation", "sg(X,Y)<-edge(P,X),edge(P,Y),X!=Y\nsg(X,Y)<-edge(A,X),sg(A,B),edge(B,Y)\n\n" +
                                edges("edge(a,b)", 200, 400, 2)},
        {"strings",
         "lab(Y,L)<-start(S),edge(S,Y),name(Y,L)\nlab(Y,L)<-lab(X,_),edge(X,Y),name(Y,L)\n\nstart(s)\n1\n\n" + graph +
             "\n" + names.str()},
        {"computed numbers",
         "hops(Y,N)<-start(S),edge(S,Y),N=1000000\nhops(Y,N)<-hops(X,M),edge(X,Y),N=M+1,N<1000009\n\nstart(s)\n1\n\n" +
             graph},
        {"strata, negation and arithmetic",
         "reach(Y)<-start(S),edge(S,Y)\nreach(Y)<-reach(X),edge(X,Y)\ntail(Y)<-reach(Y),!start(Y)\n"
         "back(Y)<-tail(Y)\nback(Y)<-back(X),edge(Y,X)\ntwice(N)<-back(Y),N=Y*2\n\nstart(s)\n7\n\n" +
             graph},
        {"aggregates",
         "deg(X,N)<-edge(X,_),N=count:{edge(X,_)}\ntop(M)<-M=max D:{deg(_,D)}\n"
         "sum(S)<-S=sum B:{edge(_,B)}\n\n" +
             graph},
        // No rank reports the dropped arithmetic of a rule that never applies.
        {"a rule that never applies",
         "r(S)<-nosuch(_),S=sum W*2:{w(W)}\nq(S)<-S=sum W*2:{w(W)}\n\nw(a)\n9223372036854775807\n1\n"},
        {"sums out of range",
         "c(S)<-S=sum V:{v(V)}\nd(X,S)<-k(X),S=sum V:{w(X,V)}\n\nv(a)\n9223372036854775807\n1\n\n"
         "k(a)\n1\n2\n\nw(a,b)\n1,9223372036854775807\n1,5\n2,3\n"},
        // Built strings travel by their bytes, and join with loaded ones.
        {"computed strings and floats",
         "tag(Y,T)<-lab(Y,L),T=cat(L,'.',to_string(Y/2.0))\nlab(Y,L)<-start(S),edge(S,Y),name(Y,L)\n"
         "lab(Y,L)<-lab(X,_),edge(X,Y),name(Y,L)\nsame(Y)<-tag(Y,T),name(_,N),N=substr(T,0,strlen(N))\n"
         "first(M)<-M=min T:{tag(_,T)}\n\nstart(s)\n1\n\n" +
             graph + "\n" + names.str()},
        {"rules without atoms and dropped arithmetic",
         "one(X)<-X=1\nbig(Z)<-edge(X,Y),Z=X*10000000+Y\nr(X)<-one(X)\n\n" + graph},
    };
}

TEST(ThreadRanks, SameOutputCountsAndWarningsAsOneProcess) {
    TempDir dir;
    for (const Program& program : programs()) {
        const RankedRun single = runOnRanks(dir.path(), program.input, 0);
        ASSERT_TRUE(single.ok) << program.name << ": " << single.error;
        for (int ranks : {2, 3, 4})
            for (unsigned jobs : {1u, 2u})
                for (bool merged : {false, true}) {
                    SCOPED_TRACE(program.name + " at " + std::to_string(ranks) + " ranks, -j " + std::to_string(jobs) +
                                 (merged ? ", merged" : ""));
                    const RankedRun run = runOnRanks(dir.path(), program.input, ranks, jobs, merged);
                    ASSERT_TRUE(run.ok) << run.error;
                    EXPECT_EQ(run.output, single.output);
                    EXPECT_EQ(run.warnings, single.warnings);
                    EXPECT_EQ(rankFreeCounts(run.stats), rankFreeCounts(single.stats));
                }
    }
}

// Every row of a one-source closure has the same first column, its split
// key, so all would sit on one rank until that key's bucket is split: the
// rows per rank even out, and the output and counts stay the single
// process's (rows that move keep their standing).
TEST(ThreadRanks, SkewedKeysEvenOut) {
    TempDir dir;
    const int nodes = 20000;
    const std::string input = "reach(S,Y)<-start(S),edge(S,Y)\nreach(S,Y)<-reach(S,X),edge(X,Y)\n\nstart(s)\n1\n\n" +
                              edges("edge(a,b)", nodes, 3 * nodes, 7);
    const RankedRun single = runOnRanks(dir.path(), input, 0);
    ASSERT_TRUE(single.ok) << single.error;
    for (int ranks : {2, 3}) {
        SCOPED_TRACE(std::to_string(ranks) + " ranks");
        const RankedRun run = runOnRanks(dir.path(), input, ranks, 2);
        ASSERT_TRUE(run.ok) << run.error;
        EXPECT_EQ(run.output, single.output);
        EXPECT_EQ(rankFreeCounts(run.stats), rankFreeCounts(single.stats));
        const nlohmann::json& held = run.stats["ranks"];
        EXPECT_GT(held["mean_rows_per_rank"].get<double>(), 0);
        EXPECT_LE(held["max_rows_per_rank"].get<double>(), 1.5 * held["mean_rows_per_rank"].get<double>());
    }
}

// A rank whose copy of INPUT differs from rank 0's stops the run on every
// rank, with a message naming it, before anything is evaluated.
TEST(ThreadRanks, RanksThatReadOtherInputsStopTheRun) {
    TempDir dir;
    const std::string input = "path(X,Y)<-edge(X,Y)\npath(X,Z)<-path(X,Y),edge(Y,Z)\n\nedge(a,b)\n1,2\n2,3\n3,4\n";
    struct Case {
        std::string name, other;
        int ranks;
        std::string how;  // beside the byte counts
    };
    const std::string bytes = std::to_string(input.size());
    const std::vector<Case> cases = {
        {"fewer rows", "path(X,Y)<-edge(X,Y)\npath(X,Z)<-path(X,Y),edge(Y,Z)\n\nedge(a,b)\n1,2\n2,3\n", 2, ""},
        {"the same rows with other values",
         "path(X,Y)<-edge(X,Y)\npath(X,Z)<-path(X,Y),edge(Y,Z)\n\nedge(a,b)\n1,2\n2,3\n3,5\n", 3,
         bytes + " bytes each, not the same"},
        {"another program", "q(X)<-edge(X,_)\n\nedge(a,b)\n1,2\n", 2, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RankedRun run = runOnRanks(dir.path(), input, c.ranks, 1, false, {c.other});
        ASSERT_FALSE(run.ok);
        // Every rank stops with the same message.
        const std::string message =
            "in.dl: rank 1 read other bytes than rank 0 (" +
            (c.how.empty() ? std::to_string(c.other.size()) + " bytes, rank 0 " + bytes : c.how) +
            "); every rank must read the same input and data files";
        std::string expected;
        for (int r = 0; r < c.ranks; ++r) expected += "rank " + std::to_string(r) + ": " + message + "\n";
        EXPECT_EQ(run.error, expected);
    }
}

}  // namespace
