// Insight: what a run shows about itself besides its output, as the options
// ask: progress on standard error (Progress.h), the --stats report
// (RunStats.h) and the --explain trees (Explain.h).
//
// The Database tells it of phases and rows read, lends it the plans and the
// evaluator before evaluation and the relations after; the Evaluator tells it
// of rounds and rule applications through EvaluationWatch. All of that happens
// at coarse points on the working thread; the only other thread is the
// progress reporter's, which sees nothing but the ProgressCounters. What is
// not asked for is not kept or computed: without --explain no round is
// recorded, without --stats no clock is read during evaluation.
//
// Owned by main for the whole run; borrowed by the Database.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/Explain.h"
#include "app/Options.h"
#include "app/Progress.h"
#include "app/RunStats.h"
#include "base/Status.h"
#include "dist/RankTotals.h"
#include "rules/EvaluationWatch.h"
#include "rules/Evaluator.h"
#include "rules/Explanation.h"
#include "rules/ProgramPlan.h"

class Insight final : public EvaluationWatch {
public:
    // Starts the progress reporter when progress is to be shown:
    // options.progress, or standard error being a terminal, and not quiet.
    Insight(const Options& options, std::vector<ExplainQuery> queries, bool stderrIsTerminal);
    ~Insight() override;
    Insight(const Insight&) = delete;
    Insight& operator=(const Insight&) = delete;

    // Whether rows are to be explained: then every derived relation must keep
    // its rows in the order they were added (Evaluator's logAll).
    bool explaining() const { return !queries_.empty(); }

    // Phases and loading.
    void phase(Phase phase);
    // The sorting phase starts, over that many rows.
    void sorting(std::uint64_t rows) {
        if (reporter_) counters_.rowsSorting.store(rows, std::memory_order_relaxed);
        phase(Phase::Sorting);
    }
    void rowsRead(std::size_t rows) {
        if (reporter_) counters_.rowsRead.store(rows, std::memory_order_relaxed);
    }

    // Before evaluation: the rules, their plan, the evaluator that will run
    // it and every relation of the run in output order. All must stay put
    // until evaluated() returns.
    void evaluating(const std::vector<Rule>& rules, const ProgramPlan& plan, Evaluator& evaluator,
                    const std::vector<Relation*>& relations);
    // After evaluation, while the relations still hold their rows in the
    // order they were added: with --explain, writes the explanations to
    // standard output.
    void evaluated(CellPool& pool);
    // On several ranks, after evaluated(): the figures of every rank added
    // up (RankTotals.h says how), in the statistics' order of relations and
    // rules.
    void rankTotals(const RankTotals& totals);

    // EvaluationWatch.
    void roundStarting(std::size_t round) override;
    void roundDone(std::size_t round) override;
    void applying(const RulePlan& plan) override;
    void applied(const RulePlan& plan, std::size_t tried, std::size_t derived, std::size_t added) override;
    void inserted(std::size_t triedTotal, std::size_t addedTotal) override;

    // Runs write (which writes to standard error) with no progress line drawn.
    void aside(const std::function<void()>& write);

    // Whether writing the explanations failed (after evaluated()), and
    // whether they are being worked out now (for the message when memory
    // runs out).
    const Status& explained() const { return explained_; }
    bool explainingNow() const { return explainingNow_; }

    // Ends progress and hands over the statistics: the readable report to
    // standard error (--stats) and JSON to the --stats file, which is
    // replaced the way the output is (OutputFile.h): whole or not at all.
    Status finish();

private:
    using Clock = std::chrono::steady_clock;

    const Options& options_;
    std::vector<ExplainQuery> queries_;
    ProgressCounters counters_;
    std::unique_ptr<ProgressReporter> reporter_;

    // --stats
    bool stats_;
    RunStats runStats_;
    Clock::time_point start_, phaseStart_;
    Phase phase_ = Phase::Starting;
    Clock::time_point applyStart_;
    std::size_t round_ = 0;

    // --explain
    const std::vector<Rule>* rules_ = nullptr;
    const ProgramPlan* plan_ = nullptr;
    Evaluator* evaluator_ = nullptr;
    std::vector<Relation*> relations_;
    RoundEnds ends_;
    Status explained_;
    bool explainingNow_ = false;
};
