// Failures of speaking between ranks come back as Statuses, not exceptions:
// from the Comm itself, which stays failed, and through every caller that
// speaks (evaluation and its round exchange, writing the output, gathering
// rows, the checks and totals of the ranks), each stopping at the call that
// failed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "app/Database.h"
#include "app/LineReader.h"
#include "app/OutputFile.h"
#include "base/WorkerPool.h"
#include "dist/Comm.h"
#include "dist/RankTotals.h"
#include "dist/RankedOutput.h"
#include "dist/SameInput.h"
#include "dist/StandardInput.h"
#include "relational/Catalog.h"
#include "support/RunDeduce.h"
#include "values/CellPool.h"

namespace {

const char* const kLost = "rank 0: the link to rank 1 is lost";

// One rank of two whose link to the other is down: every call that speaks
// fails, and is counted.
class BrokenComm final : public Comm {
public:
    explicit BrokenComm(int rank) : rank_(rank) {}
    int rank() const override { return rank_; }
    int size() const override { return 2; }
    Status exchange(const Words&, const std::vector<std::size_t>&, Words&, std::vector<std::size_t>&) override {
        return broken();
    }
    Status sum(std::uint64_t, std::uint64_t&) override { return broken(); }
    Status max(std::uint64_t, std::uint64_t&) override { return broken(); }
    Status allGather(const Words&, std::vector<Words>&) override { return broken(); }
    Status broadcast(Words&, int) override { return broken(); }
    Status send(int, const Words&) override { return broken(); }
    Status receive(int, Words&) override { return broken(); }
    // Ending the run is the caller's (main's), never the code under test's.
    [[noreturn]] void abort(int) override { std::abort(); }

    int calls = 0;

private:
    Status broken() {
        ++calls;
        return failed(Status::failure(kLost));
    }
    int rank_;
};

TEST(Comm, OneProcessHasNoRankToSpeakToAndStaysFailedAfterTrying) {
    LocalComm comm;
    EXPECT_TRUE(comm.failure().ok());
    std::uint64_t most = 0;
    EXPECT_TRUE(comm.max(7, most).ok());
    EXPECT_EQ(most, 7u);
    EXPECT_EQ(comm.firstFailure(Status::failure("cannot open in")).message(), "cannot open in");

    const Status sent = comm.send(1, Comm::Words{1, 2});
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.message(), "a run on one process has no rank to send to");
    EXPECT_EQ(comm.failure().message(), sent.message());
    // Every call after fails with the same Status, the first failure included.
    Comm::Words words;
    EXPECT_EQ(comm.receive(1, words).message(), sent.message());
    EXPECT_EQ(comm.max(7, most).message(), sent.message());
    EXPECT_EQ(comm.firstFailure(Status::success()).message(), sent.message());
    EXPECT_EQ(comm.firstFailure(Status::failure("cannot open in")).message(), sent.message());

    LocalComm other;
    const Status received = other.receive(0, words);
    EXPECT_EQ(received.message(), "a run on one process has no rank to receive from");
}

TEST(Comm, AFailureToSpeakComesBeforeWhatTheRanksWouldAgreeOn) {
    BrokenComm comm(0);
    EXPECT_EQ(comm.firstFailure(Status::failure("cannot open in")).message(), kLost);
    EXPECT_EQ(comm.calls, 1);
    // The failed Comm speaks to no one again.
    EXPECT_EQ(comm.firstFailure(Status::success()).message(), kLost);
    EXPECT_EQ(comm.calls, 1);
    bool any = true;
    EXPECT_EQ(comm.any(false, any).message(), kLost);
    EXPECT_EQ(comm.failure().message(), kLost);
}

// Evaluation on a rank whose link is down returns the Comm's failure from
// its first exchange (after the first round's atomless rules), throwing
// nothing and making no call after it.
TEST(Comm, EvaluationStopsAtTheExchangeThatFails) {
    TempDir dir;
    writeFile(dir.file("in"), "path(X,Y)<-edge(X,Y)\npath(X,Z)<-path(X,Y),edge(Y,Z)\n\nedge(from,to)\n1,2\n2,3\n3,4\n");
    for (const unsigned workers : {1u, 3u}) {
        for (const int rank : {0, 1}) {
            BrokenComm comm(rank);
            Database database(workers);
            database.distribute(comm, false);
            const int fd = ::open(dir.file("in").c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            LineReader reader(fd);
            ASSERT_TRUE(database.load(reader));
            ::close(fd);
            Status status;
            EXPECT_NO_THROW(status = database.evaluate());
            EXPECT_EQ(status.message(), kLost) << "rank " << rank << ", " << workers << " workers";
            EXPECT_EQ(comm.calls, 1);
        }
    }
}

// A finished relation of the rows {1,2}, {2,3}, {3,4}.
struct Finished {
    WorkerPool workers{1};
    CellPool cells;
    Catalog catalog;
    Relation* relation = nullptr;

    Finished() {
        std::vector<CellId> ids;
        for (const std::int32_t number : {1, 2, 3, 4})
            ids.push_back(cells.intern(DataCell{CellType::Number, Number::integer(number), {}}));
        const std::vector<CellId> map = cells.orderByValue();
        relation = &catalog.createDerived("path", {"from", "to"});
        catalog.appendToOrder(*relation);
        relation->startDeriving(false, static_cast<CellId>(cells.size()));
        for (std::size_t i = 0; i + 1 < ids.size(); ++i) {
            const CellId row[2] = {map[ids[i]], map[ids[i + 1]]};
            EXPECT_EQ(relation->insertMany(row, 1), 1u);
        }
        relation->finish(workers);
    }
};

// Writing a split relation: with rank 0 writing it all, rank 0 stops at the
// first chunk it cannot receive and another rank at the first it cannot
// send; else every rank stops at the broadcast of rank 0's file. Gathering
// the rows to rank 0, the checks of the input and sharing standard input
// stop at their first call.
TEST(Comm, WritingAndGatheringStopAtTheCallThatFails) {
    Finished run;
    TempDir dir;
    for (const bool merged : {true, false}) {
        for (const int rank : {0, 1}) {
            BrokenComm comm(rank);
            const SplitOutput ranks{&comm, {run.relation}};
            OutputFile output;
            ASSERT_TRUE(output.open(dir.file("out")).ok());
            Status status;
            EXPECT_NO_THROW(status = writeRankedOutput({"path(X,Y)<-edge(X,Y)"}, run.catalog, run.cells, run.workers,
                                                       output, {}, ranks, merged));
            EXPECT_EQ(status.message(), kLost) << "rank " << rank << (merged ? ", merged" : "");
            EXPECT_EQ(comm.calls, 1);
            output.abandon();
        }
    }
    // Nothing reached the output's place.
    EXPECT_FALSE(fileExists(dir.file("out")));

    BrokenComm gathering(1);
    EXPECT_EQ(gatherToRoot(run.catalog, run.workers, SplitOutput{&gathering, {run.relation}}).message(), kLost);
    EXPECT_EQ(gathering.calls, 1);
    BrokenComm numbering(0);
    EXPECT_EQ(shareNewValues(numbering, run.cells).message(), kLost);
    BrokenComm checking(1);
    EXPECT_EQ(checkSameInput(checking, {FileChecksum{"in.dl", 10, 1234, true}}).message(), kLost);
    EXPECT_EQ(checking.calls, 1);
    // Rank 1 reads no standard input of its own, only rank 0's broadcast.
    BrokenComm sharing(1);
    Status spoke;
    EXPECT_EQ(shareStandardInput(sharing, spoke), -1);
    EXPECT_EQ(spoke.message(), kLost);
}

}  // namespace
