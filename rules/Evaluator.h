// Evaluator: runs compiled rules to their fixpoint, semi-naively.
//
// The first round applies every rule to the relations as they stand. Each
// later round only looks at combinations that use at least one row added in
// the round before, through the rule's variants (JoinPlan.h). Rows are
// numbered in the order they were added, so "older", "new" and "full" are
// ranges of row numbers; a relation's indexes hold the rows that were there
// when the round began (Relation::nextRound), and so does its log.
//
// Work within a round is shared out over the workers of a WorkerPool: each
// variant's first step, a scan of rows, is cut into chunks that idle workers
// claim, and every worker joins rows on its own (slots, key buffers, a batch
// of derived rows) and inserts them into the head concurrently
// (Relation::insertManyShared). Relations and indexes are only read
// meanwhile; the round's new rows join them at the round's end, so the rows of
// every round, and with them the fixpoint, are the same for any number of
// workers. Variants whose first step is a lookup, or that scan few rows, run on
// the calling thread.
//
// The evaluator borrows the program plan (ProgramPlan.h), its relations and
// the pool. It makes every relation the plan derives into one that rules
// derive into (Relation::startDeriving), with the log the plan asks for. The
// join order of each variant comes from the data (JoinPlan.h, with
// JoinEstimates): at the start of each stratum, and again, between two
// rounds, for the variants over a relation whose size has changed by a large
// factor since they were planned (kReplanFactor); the indexes are made for
// the orders chosen, and those no longer used are freed. An optional
// EvaluationWatch, also borrowed, hears about progress at coarse points,
// always from the thread that called run(); with every relation logged, the
// round ends it hears of are what tells a row's round from its row number.
// run() is for one thread; the threads it uses are the pool's.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "base/WorkerPool.h"
#include "relational/Relation.h"
#include "rules/EvaluationWatch.h"
#include "rules/JoinEstimates.h"
#include "rules/JoinPlan.h"
#include "rules/ProgramPlan.h"
#include "rules/RulePlan.h"
#include "values/CellPool.h"

class Evaluator {
public:
    // Every id in the relations and plans is below idLimit.
    Evaluator(const ProgramPlan& plan, CellId idLimit, WorkerPool& pool);
    Evaluator(const Evaluator&) = delete;
    Evaluator& operator=(const Evaluator&) = delete;
    void run();

    // The watch to tell of progress, or null; set before run().
    void watch(EvaluationWatch* watch) { watch_ = watch; }

    // A relation this many times larger (or smaller) than when the variants
    // over it were planned gets them planned again; sizes below kReplanRows
    // count as that many.
    static constexpr double kReplanFactor = 4;
    static constexpr std::size_t kReplanRows = 256;

    // Each variant as last planned, with the rows each of its steps yielded
    // in all (per body atom, since a new plan may place it elsewhere) and how
    // many times it was planned; strata not run yet have none. After run().
    struct PlannedVariant {
        const Variant* variant = nullptr;
        const std::vector<std::uint64_t>* rowsOutOfAtom = nullptr;
        std::size_t plans = 0;
    };
    std::vector<PlannedVariant> plannedVariants() const;

private:
    // Step i of a planned variant with what running it needs: its relation,
    // that relation's number in the plan, its index, and where its key goes.
    struct BoundStep {
        Relation* relation = nullptr;
        std::uint32_t relationNo = 0;
        HashIndex* index = nullptr;  // null: scan the range
        std::size_t keyAt = 0;       // the key's place in Worker::keys
        std::vector<Op> ops;         // the step's ops, on payload positions when it uses the index
    };

    struct Runner {
        std::unique_ptr<Variant> variant;  // where it does not move, for the stats
        std::vector<BoundStep> steps;
        std::vector<std::uint64_t> rowsOutOfAtom;  // rows each body atom's step yielded, all rounds
        std::size_t plans = 0;
    };
    // A stratum's runners: its variants bound.
    struct StratumRunners {
        const Stratum* stratum = nullptr;
        std::vector<Runner> initial, deltas;
        std::vector<std::size_t> plannedRows;  // per delta: its relations' rows when it was planned
    };

    // Cells on cache lines of their own: a worker writes its slots for every
    // row it reads, and two workers' slots on one line would send it back and
    // forth between their cores (measured: twice the work on andersen at -j 2).
    // The step counters likewise: a worker counts every row a step yields.
    template <class T>
    struct LineFree {
        void operator()(T* p) const { ::operator delete[](p, std::align_val_t{64}); }
    };
    template <class T>
    using Own = std::unique_ptr<T[], LineFree<T>>;
    // `count` values of T on whole cache lines of their own, zeroed.
    template <class T>
    static Own<T> ownLines(std::size_t count) {
        const std::size_t bytes = (count * sizeof(T) + 63) / 64 * 64 + 64;
        Own<T> own(static_cast<T*>(::operator new[](bytes, std::align_val_t{64})));
        std::fill(own.get(), own.get() + bytes / sizeof(T), T{});
        return own;
    }

    // What one worker needs to apply a rule: its own variable slots, key
    // buffers and batch of derived rows. Aligned so that workers do not
    // share cache lines.
    struct alignas(64) Worker {
        unsigned number = 0;
        bool shared = false;  // other workers insert at the same time
        const RulePlan* plan = nullptr;
        Own<CellId> cells;  // the slots, then the keys
        CellId* slots = nullptr;
        CellId* keys = nullptr;
        std::vector<CellId> pending;         // derived rows not yet inserted into the head
        Own<std::uint64_t> stepRows;         // rows each step of the current variant yielded
        std::size_t derived = 0, added = 0;  // rows produced (repeats included) and rows new, so far
    };

    // Binds a planned variant to its relations and their indexes.
    void bind(Runner& runner, Variant variant);
    // Plans and binds the stratum's variants from the relations as they stand.
    void planStratum(StratumRunners& stratum);
    // Plans again the deltas over a relation whose size has changed by
    // kReplanFactor since they were planned, and frees the indexes that no
    // delta uses any more.
    void replanChanged(StratumRunners& stratum);
    void runStratum(StratumRunners& stratum, std::size_t& round);
    void runAtomless(const RulePlan& plan);
    void runVariant(Runner& runner);
    // Makes plan the rule the worker applies, with its equalities' slots set.
    void begin(Worker& worker, const RulePlan& plan);
    // The rows step `stepNo` of the runner scans (workers may share out
    // those of step 0), or 0 when it looks them up through an index.
    std::size_t scannedRows(const Runner& runner, std::size_t stepNo) const;
    // Runs step `stepNo` on its rows [from, to), counted as scannedRows() does.
    void scan(const Runner& runner, Worker& worker, std::size_t stepNo, std::size_t from, std::size_t to);
    void execute(const Runner& runner, Worker& worker, std::size_t stepNo);
    static bool apply(Worker& worker, const std::vector<Op>& ops, const CellId* row, std::size_t stepNo);
    void emit(Worker& worker);
    void flush(Worker& worker);
    // Notes that the relation got rows in this round.
    void touch(std::uint32_t relationNo);

    WorkerPool& pool_;
    const std::vector<Relation*>& relations_;  // the plan's, by number
    std::vector<std::size_t> oldEnd_, end_;    // per relation: the current round's ranges
    std::vector<StratumRunners> strata_;
    std::vector<std::uint32_t> touched_;  // relations that got rows in this round
    std::vector<bool> touchedMark_;
    std::vector<Worker> workers_;
    std::size_t keyCells_ = 0;  // the most key cells a runner may need
    std::size_t maxSteps_ = 0;  // the most atoms of a rule's body
    JoinEstimates estimates_;
    EvaluationWatch* watch_ = nullptr;
    std::size_t tried_ = 0, added_ = 0;  // totals of finished applications: rows of every step, rows new
};
