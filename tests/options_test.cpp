// The checks of the options against one another, in process: which
// combinations checkOptions() refuses, with which message, and that it lets
// the others through. The messages as the user sees them, with the usage
// line, are the end-to-end tests' (insight_test.cpp, cli_test.cpp).
#include <gtest/gtest.h>

#include "app/Options.h"

namespace {

Options withOutput(const std::string& output) {
    Options options;
    options.input = "in.dl";
    options.output = output;
    return options;
}

TEST(OptionChecks, ExplainCannotShareStandardOutputWithOutput) {
    Options options = withOutput("-");
    options.explain = {"path(1,_)"};
    Status status = checkOptions(options, true);
    EXPECT_EQ(status.message(), "--explain prints to standard output, so OUTPUT cannot be '-'");
    // A path that leads to standard output is named, and said to be it.
    options.output = "/dev/stdout";
    status = checkOptions(options, true);
    EXPECT_EQ(status.message(),
              "--explain prints to standard output, so OUTPUT cannot be '/dev/stdout' (it is standard output)");
    // Whether it leads there is the caller's finding, not the name's.
    EXPECT_TRUE(checkOptions(options, false).ok());
    options.explain.clear();
    EXPECT_TRUE(checkOptions(options, true).ok());
}

TEST(OptionChecks, StatsToStandardOutputCannotShareItWithOutput) {
    Options options = withOutput("-");
    options.statsFile = "-";
    EXPECT_EQ(checkOptions(options, true).message(), "--stats=- writes to standard output, which OUTPUT is already");
    EXPECT_TRUE(checkOptions(withOutput("out.dl"), false).ok());
    options.output = "out.dl";
    EXPECT_TRUE(checkOptions(options, false).ok());
    // A report to a file goes beside OUTPUT on standard output.
    options = withOutput("-");
    options.statsFile = "run.json";
    EXPECT_TRUE(checkOptions(options, true).ok());
    // --stats alone reports to standard error.
    options.statsFile.clear();
    options.stats = true;
    EXPECT_TRUE(checkOptions(options, true).ok());
}

TEST(OptionChecks, ExplainIsReportedBeforeStats) {
    Options options = withOutput("-");
    options.explain = {"p(_)"};
    options.statsFile = "-";
    EXPECT_EQ(checkOptions(options, true).message(), "--explain prints to standard output, so OUTPUT cannot be '-'");
}

TEST(OptionChecks, NoOutputIsNoConflict) {
    // With -D and no OUTPUT, standard output is free for the trees and the report.
    Options options;
    options.input = "in.dl";
    options.outputDir = "out";
    options.explain = {"p(_)"};
    options.statsFile = "-";
    EXPECT_TRUE(checkOptions(options, false).ok());
}

}  // namespace
