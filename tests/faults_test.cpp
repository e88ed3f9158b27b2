// Runs of the built binary on inputs that once crashed it, lost data or gave
// a wrong result, each beside what it must do now.
#include <gtest/gtest.h>

#include <sstream>

#include "support/RunDeduce.h"

namespace {

// The rows of relation `name` in a whole output, one line each.
std::string blockOf(const std::string& output, const std::string& name) {
    // Every block follows an empty line; rule lines do not.
    const std::size_t at = output.find("\n\n" + name + "(");
    if (at == std::string::npos) return "<no block " + name + ">";
    const std::size_t start = output.find('\n', at + 2) + 1;
    const std::size_t end = output.find("\n\n", start - 1);
    return output.substr(start, end == std::string::npos ? std::string::npos : end + 1 - start);
}

// A recursive relation that grows past the point where its stratum's joins
// are planned again, in the stratum of a negated atom that probes an index
// of the same columns as a join step planned before.
TEST(Faults, ReplanningKeepsTheIndexesOfNegatedAtoms) {
    std::ostringstream in;
    in << "d(X)<-s(X)\nd(Y)<-d(X),n(X,Y)\nx(A)<-f(A,B),t(A,B)\nq(X)<-d(X),t(X,Y),!f(X,Y)\n\ns(a)\n0\n\nn(a,b)\n";
    for (int i = 0; i < 1100; ++i) in << i << ',' << i + 1 << '\n';
    in << "\nf(a,b)\n";
    for (int i = 0; i <= 1100; i += 2) in << i << ',' << i % 7 << '\n';
    in << "\nt(a,b)\n";
    for (int i = 0; i <= 1100; i += 3) in << i << ',' << i % 7 << '\n';
    // q: the multiples of three that f leaves out (the odd ones).
    std::ostringstream q;
    for (int i = 3; i <= 1100; i += 6) q << i << '\n';
    for (const char* jobs : {"1", "3"}) {
        SCOPED_TRACE(std::string("-j ") + jobs);
        const RunResult r = runDeduce({"-j", jobs, "-", "-"}, in.str());
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(blockOf(r.out, "q"), q.str());
    }
}

}  // namespace
