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
// the orders chosen, and those no longer used are freed. A later round's
// variant has two orders, one that starts with the round's new rows and one
// that looks them up by a key after scanning another atom: each round, on one
// rank, runs the one expected to yield fewer rows for the new rows it has,
// among those whose indexes exist. An optional
// EvaluationWatch, also borrowed, hears about progress at coarse points,
// always from the thread that called run(); with every relation logged, the
// round ends it hears of are what tells a row's round from its row number.
//
// Strata run one after another. Before a stratum's first round, the
// aggregates of its rules are computed, each in one pass over the matches of
// its braces (AggregateTable.h), and its negated atoms get an index on their
// bound columns over their complete relation; after its last round, the
// relations later strata read are frozen into stores (Relation::freeze).
// Rule items (comparisons, assignments, negated atoms, aggregates) run where
// the join plan placed them. A binding whose arithmetic fails goes on to the
// end of the join with the failed slots marked, and is counted as dropped
// when nothing else in the body is false; arithmeticReports() says how many
// per rule, with one example.
//
// What other ranks there are is the RoundExchange's business (RoundExchange.h):
// the evaluator asks it which rows of a first step this rank takes, hands it
// the head rows it derives, and ends each slice of rows, each round and the
// run through it; on one process it is a LocalExchange that changes nothing.
// Rows that other ranks send come back as rows of the round they were made
// in. run() is for one thread; the threads it uses are the pool's.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/WorkerPool.h"
#include "relational/PrefixSearch.h"
#include "relational/Relation.h"
#include "rules/AggregateTable.h"
#include "rules/EvaluationWatch.h"
#include "rules/Failure.h"
#include "rules/JoinEstimates.h"
#include "rules/JoinPlan.h"
#include "rules/ProgramPlan.h"
#include "rules/RoundExchange.h"
#include "rules/RulePlan.h"
#include "values/CellPool.h"

class Evaluator {
public:
    // Every id in the relations and plans is below cells.size(), which must
    // be ordered; computed numbers get their ids from it. `exchange`
    // (borrowed; null: a run on one process) speaks to the other ranks.
    Evaluator(const ProgramPlan& plan, CellPool& cells, WorkerPool& pool, RoundExchange* exchange = nullptr);
    Evaluator(const Evaluator&) = delete;
    Evaluator& operator=(const Evaluator&) = delete;
    // Fails only when the exchange does, speaking to other ranks; the
    // relations are then left half derived.
    Status run();

    // The watch to tell of progress, or null; set before run().
    void watch(EvaluationWatch* watch) { watch_ = watch; }

    // A relation this many times larger (or smaller) than when the variants
    // over it were planned gets them planned again; sizes below kReplanRows
    // count as that many.
    static constexpr double kReplanFactor = 4;
    // A later round's variant changes order when the other is expected to
    // cost this factor less.
    static constexpr double kSwitchFactor = 1.5;
    static constexpr std::size_t kReplanRows = 256;

    // Each variant as last planned, with the rows each of its steps yielded
    // in all (per body atom, since a new plan may place it elsewhere) and how
    // many times it was planned; strata not run yet have none. After run().
    struct PlannedVariant {
        const Variant* variant = nullptr;
        const std::vector<std::uint64_t>* rowsOutOfAtom = nullptr;
        std::size_t plans = 0;
        std::size_t orderChanges = 0;  // rounds that ran another order than the round before
    };
    std::vector<PlannedVariant> plannedVariants() const;

    // Per rule whose arithmetic failed: how many derivations were dropped,
    // and one of them told ("X*Y overflows 32 bits (X=65536, Y=65536)"),
    // with where the failing part stands in the rule's line. After run().
    struct ArithmeticReport {
        std::uint32_t rule = 0;
        std::uint64_t dropped = 0;
        std::size_t offset = 0, length = 0;
        std::string example;
    };
    std::vector<ArithmeticReport> arithmeticReports() const;

    // The value of an aggregate (by ItemPlan::id) for a group, or
    // CellPool::kNone for no row; for explanations, after run().
    // With `bindings`, also the number of bindings the group counted.
    CellId aggregateResult(std::uint32_t id, const AggregatePlan& aggregate, const CellId* group,
                           std::uint64_t* bindings = nullptr);
    // Each stratum's rounds, after run().
    const std::vector<std::size_t>& stratumRounds() const { return stratumRounds_; }
    // Per rule, after run(): the rows its joins' steps yielded on this rank,
    // and the rows of its head this rank added (those other ranks derived
    // included).
    const std::vector<std::uint64_t>& ruleTried() const { return ruleTried_; }
    const std::vector<std::uint64_t>& ruleAdded() const { return ruleAdded_; }

    // A slot whose assignment failed holds this.
    static constexpr CellId kPoison = CellPool::kNone;

private:
    // Step i of a planned variant with what running it needs: its relation,
    // that relation's number in the plan, its index, and where its key goes.
    struct BoundStep {
        Relation* relation = nullptr;
        std::uint32_t relationNo = 0;
        HashIndex* index = nullptr;  // null: scan the range, or search the store
        // Set instead of an index where the key columns lead and the
        // relation's rows are all in its store, in order: looked up there.
        const PrefixSearch* search = nullptr;
        std::size_t keyAt = 0;  // the key's place in Worker::keys
        std::vector<Op> ops;    // the step's ops, on payload positions when it uses the index
        const std::vector<std::uint32_t>* items = nullptr;  // run after the ops; null: none
    };

    struct Runner {
        std::unique_ptr<Variant> variant;  // where it does not move, for the stats
        std::vector<BoundStep> steps;
        // A later round's other order, not bound: one that looks the new
        // rows up later when `variant` starts with them, or the reverse;
        // planned when first wanted (`otherPlanned`), and again after a
        // replan. Each round runs the order expected to cost less.
        std::unique_ptr<Variant> other;
        bool otherPlanned = false;
        std::size_t orderChanges = 0;
        AggregateTable* sink = nullptr;  // an aggregate's braces: bindings go here, not to a head
        const AggregatePlan* aggregate = nullptr;
        std::vector<std::uint64_t> rowsOutOfAtom;  // rows each body atom's step yielded, all rounds
        std::size_t plans = 0;
    };
    // A stratum's runners: its variants bound.
    struct StratumRunners {
        const Stratum* stratum = nullptr;
        std::vector<std::vector<std::uint32_t>> atomlessBefore;  // per atomless rule: its items in order
        std::vector<Runner> initial, deltas;
        // The rows of each relation a delta reads, when the deltas were last
        // planned for it, by relation number.
        std::unordered_map<std::uint32_t, std::size_t> plannedRows;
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
        std::vector<CellId> pending;  // derived rows not yet inserted into the head
        Own<std::uint64_t> stepRows;  // rows each step of the current variant yielded
        std::uint64_t innerRows = 0;  // and the joins of its correlated aggregates' braces
        // Why the last correlated aggregate's result could not be had (None: it could, or it has no row).
        ArithmeticFailure correlatedFailure = ArithmeticFailure::None;
        std::size_t derived = 0, added = 0;  // rows produced (repeats included) and rows new, so far
        Own<CellId> probe;                   // the key of a negated atom's lookup
        // Arithmetic: where the items failed in the binding being joined
        // (kBeforeSteps, a step's number + 1, or kNoFailure), that failure,
        // and the bindings dropped so far in the current application with
        // the least failure seen.
        std::uint32_t failedAt = kNoFailure;
        Failure failure, example;
        std::uint64_t dropped = 0;
        // Joining an aggregate's braces: their bindings go to `sink`, not to a head.
        AggregateTable* sink = nullptr;
        const AggregatePlan* aggregate = nullptr;
        std::unique_ptr<Worker> nested;  // for correlated aggregates, made on first use
        // On several ranks: the variant's first step takes only this rank's
        // rows (RoundExchange::takes()).
        bool ownedOnly = false;
    };

    // Where a failure was marked: before the steps, or at step k as k + 1.
    static constexpr std::uint32_t kNoFailure = 0xffffffffu;
    static constexpr std::uint32_t kBeforeSteps = 0;

    // What decideItem() (ItemRuntime.h) asks of evaluation: a worker's probes
    // of negated atoms and its aggregates' values.
    struct ItemContext;
    // Runs the items on the worker's slots; false when one is false. Where
    // arithmetic fails, marks the binding failed at `mark` and goes on.
    bool runItems(Worker& worker, const std::vector<std::uint32_t>& items, std::uint32_t mark);
    void noteFailure(Worker& worker, const ExprCode& code, ArithmeticFailure failure, std::uint32_t node,
                     std::uint32_t mark);
    // The end of a join: a head row, an aggregate's binding, or a dropped binding.
    template <bool Items>
    void complete(Worker& worker);
    void dropBinding(Worker& worker);
    void aggregateBinding(Worker& worker);
    // Adds the worker's dropped bindings of this application to the rule's.
    void collectDropped(Worker& worker, std::uint32_t rule);
    // A correlated aggregate's value for one group: its braces joined with the group bound.
    CellId correlatedResult(Worker& worker, const AggregatePlan& aggregate, std::uint32_t id, const CellId* group,
                            std::uint64_t* bindings = nullptr);
    // Computes the aggregates and sets up the negated atoms of a stratum.
    void prepareStratum(StratumRunners& stratum);

    // Binds a planned variant to its relations and their indexes.
    void bind(Runner& runner, Variant variant);
    // Before a later round runs `runner`: binds the order of its variant
    // expected to cost less for the new rows the round has; returns whether
    // it changed.
    bool chooseOrder(Runner& runner);
    // Indexes by relation number and key columns.
    using IndexKeys = std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>>;
    static void keysOf(const std::vector<Runner>& runners, IndexKeys& keys);
    // Frees the indexes among `made` that no variant of the stratum's rounds
    // to come, negated atom or correlated aggregate looks up through.
    void dropUnused(const StratumRunners& stratum, const IndexKeys& made);
    // Plans and binds the stratum's variants from the relations as they stand.
    void planStratum(StratumRunners& stratum);
    // Plans again the deltas over a relation whose size has changed by
    // kReplanFactor since they were planned, and frees the indexes that no
    // delta uses any more.
    void replanChanged(StratumRunners& stratum, const std::vector<std::uint32_t>& grew);
    // These fail as the exchange does.
    Status runStratum(StratumRunners& stratum, std::size_t& round);
    void runAtomless(const RulePlan& plan, const std::vector<std::uint32_t>& before);
    Status runVariant(Runner& runner);
    // Makes plan the rule the worker applies, with its equalities' slots set.
    void begin(Worker& worker, const RulePlan& plan);
    // The rows step `stepNo` of the runner scans (workers may share out
    // those of step 0), or 0 when it looks them up through an index.
    std::size_t scannedRows(const Runner& runner, std::size_t stepNo) const;
    // Runs step `stepNo` on its rows [from, to), counted as scannedRows() does.
    // Items: whether the rule has items (or the join feeds an aggregate),
    // which the joins of plain rules need not look for per row.
    template <bool Items>
    void scan(const Runner& runner, Worker& worker, std::size_t stepNo, std::size_t from, std::size_t to);
    template <bool Items>
    void execute(const Runner& runner, Worker& worker, std::size_t stepNo);
    template <bool Items>
    bool apply(Worker& worker, const BoundStep& step, const CellId* row, std::size_t stepNo);
    // A lookup step's key, built from the worker's slots, and its range of rows.
    const CellId* lookupKey(const BoundStep& bound, const Step& step, Worker& worker, std::size_t& lo,
                            std::size_t& hi) const;
    // On several ranks: a first step that looks rows up, taking only the rows
    // that fall to this rank.
    template <bool Items>
    void lookUpOwned(const Runner& runner, Worker& worker);
    void emit(Worker& worker);
    void flush(Worker& worker);
    // Notes that the relation got rows in this round.
    void touch(std::uint32_t relationNo);
    // Runs the variant on the rows [from, to) of its first step, or, when
    // that step looks rows up, on all of them if `lookups`.
    void runRows(Runner& runner, std::size_t from, std::size_t to, bool lookups);

    WorkerPool& pool_;
    CellPool& cells_;
    const std::vector<Relation*>& relations_;  // the plan's, by number
    std::vector<std::size_t> oldEnd_, end_;    // per relation: the current round's ranges
    std::vector<StratumRunners> strata_;
    std::vector<std::uint32_t> touched_;  // relations that got rows in this round
    std::vector<bool> touchedMark_;
    std::vector<bool> moveMark_;  // per relation: a round's end is being moved past it
    std::vector<Worker> workers_;
    std::size_t keyCells_ = 0;  // the most key cells a runner may need
    std::size_t maxSteps_ = 0;  // the most atoms of a rule's body
    JoinEstimates estimates_;
    EvaluationWatch* watch_ = nullptr;
    std::size_t tried_ = 0, added_ = 0;  // totals of finished applications: rows of every step, rows new

    // A negated atom's lookup: an index on its bound columns over its
    // complete relation (null when it binds none: then it holds when the
    // relation is empty).
    // A negated atom's probe: its complete relation's rows searched by
    // their leading cells where its bound columns lead and the rows are in
    // order, else an index on its bound columns; neither when none is bound.
    struct Probe {
        const Relation* relation = nullptr;
        const HashIndex* index = nullptr;
        const PrefixSearch* search = nullptr;
        std::vector<ArgPlan> key;
    };
    std::vector<Probe> probes_;                            // by ItemPlan::id
    std::vector<std::unique_ptr<AggregateTable>> tables_;  // by ItemPlan::id
    std::vector<std::unique_ptr<Runner>> correlated_;      // by ItemPlan::id: the braces' join of a correlated one
    std::size_t slotCells_ = 0;
    std::size_t probeCells_ = 0;
    std::vector<RoundExchange::Dropped> dropped_;  // per rule
    std::vector<std::size_t> stratumRounds_;

    std::vector<std::uint64_t> ruleTried_, ruleAdded_;  // per rule
    std::vector<std::uint32_t> headOf_;                 // per rule: its head's relation number
    LocalExchange local_;
    RoundExchange& exchange_;
    RoundExchange::Arrivals arrivals_;  // rows from other ranks: into their heads, as this round's
};
