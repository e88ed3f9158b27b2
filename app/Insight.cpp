/*
 * Gathers what a run reports about itself: phase times, counts per rule and relation, live
 * progress and the data that explanations need. evaluating() must come before the rules are
 * applied, as it records the starting sizes and registers this object with the evaluator; the
 * round and rule callbacks then add to those records, and evaluated() completes them and writes
 * the explanations. finish() comes last and ends the progress display before it prints the
 * statistics.
 */
#include "app/Insight.h"

#include <sys/resource.h>
#include <unistd.h>

#include "app/OutputFile.h"

namespace {

// The slot of a phase in RunStats::phaseSeconds, or -1 for one not timed.
int phaseSlot(Phase phase) {
    // Time spent in a phase with slot -1 is dropped, so the slots need not add up to totalSeconds.
    switch (phase) {
        case Phase::Reading: return 0;
        case Phase::Checking: return 1;
        case Phase::Sorting: return 2;
        case Phase::Evaluating: return 3;
        case Phase::Writing: return 4;
        default: return -1;
    }
}

}  // namespace

Insight::Insight(const Options& options, std::vector<ExplainQuery> queries, bool stderrIsTerminal)
    : options_(options),
      queries_(std::move(queries)),
      stats_(options.stats || !options.statsFile.empty()),
      start_(Clock::now()),
      phaseStart_(start_) {
    if (!options.quiet && (options.progress || stderrIsTerminal))
        reporter_ = std::make_unique<ProgressReporter>(
            counters_, STDERR_FILENO,
            options.progress ? ProgressReporter::Style::Lines : ProgressReporter::Style::Redraw);
}

Insight::~Insight() = default;

// Charges the time since the last call to the phase being left, so a phase gets its time only when
// the next one starts, and the last one through finish(). A phase entered twice adds up.
void Insight::phase(Phase phase) {
    const Clock::time_point now = Clock::now();
    if (const int slot = phaseSlot(phase_); slot >= 0)
        runStats_.phaseSeconds[slot] += std::chrono::duration<double>(now - phaseStart_).count();
    phase_ = phase;
    phaseStart_ = now;
    if (reporter_) {
        counters_.phase.store(static_cast<int>(phase), std::memory_order_relaxed);
        reporter_->phaseChanged(phase);
    }
}

void Insight::evaluating(const std::vector<Rule>& rules, const ProgramPlan& plan, Evaluator& evaluator,
                         const std::vector<Relation*>& relations) {
    // These three are borrowed, not copied: they must stay alive until evaluated() has returned.
    rules_ = &rules;
    plan_ = &plan;
    evaluator_ = &evaluator;
    relations_ = relations;
    if (stats_) {
        runStats_.rules = describeRules(rules, plan);
        // The size now is taken as the loaded rows, so this must run before a rule adds any;
        // evaluated() subtracts it to get the derived rows.
        for (const Relation* r : relations) runStats_.relations.push_back(RelationStats{r->name(), r->size(), 0, 0});
    }
    // The first entry of a relation is the end of round 0, the loaded rows, and roundDone()
    // appends one per round: 3 loaded rows and 2 added in round 1 give 3, 5.
    if (!queries_.empty())
        for (const Relation* r : relations) ends_[r].push_back(r->storedRows());
    evaluator.watch(this);
}

void Insight::evaluated(CellPool& pool) {
    if (stats_ && evaluator_ != nullptr) {
        describePlans(runStats_.rules, *rules_, *plan_, evaluator_->plannedVariants());
        runStats_.strata = describeStrata(*plan_, *evaluator_);
    }
    if (stats_)
        for (std::size_t i = 0; i < relations_.size(); ++i) {
            RelationStats& r = runStats_.relations[i];
            r.rowsDerived = relations_[i]->size() - r.rowsLoaded;
            r.bytesHeld = relations_[i]->bytesHeld();
        }
    if (!queries_.empty() && plan_ != nullptr) {
        const ExplainContext context{relations_, *plan_, *rules_, pool, ends_, *evaluator_};
        explainingNow_ = true;
        explained_ = explainQueries(queries_, context, options_.explainJson, stdout);
        explainingNow_ = false;
    }
}

// Replaces the counts of this process with the totals instead of adding to them. A later
// evaluated() would overwrite the row and byte counts again.
void Insight::rankTotals(const RankTotals& totals) {
    if (!stats_) return;
    for (std::size_t i = 0; i < runStats_.relations.size() && i < totals.rows.size(); ++i) {
        RelationStats& r = runStats_.relations[i];
        r.rowsDerived = totals.rows[i] - r.rowsLoaded;
        r.bytesHeld = totals.bytes[i];
    }
    for (std::size_t i = 0; i < runStats_.rules.size() && i < totals.tried.size(); ++i) {
        runStats_.rules[i].derivations = totals.tried[i];
        runStats_.rules[i].rowsAdded = totals.added[i];
        runStats_.rules[i].rounds = totals.rounds[i];
    }
    runStats_.ranks = totals.ranks;
    runStats_.mostRowsPerRank = totals.mostRows;
    runStats_.meanRowsPerRank = totals.meanRows;
    runStats_.bytesSent = totals.bytesSent;
    runStats_.exchanges = totals.exchanges;
}

void Insight::roundStarting(std::size_t round) {
    round_ = round;
    if (reporter_) counters_.round.store(round, std::memory_order_relaxed);
}

void Insight::roundDone(std::size_t round) {
    runStats_.rounds = round;
    if (!queries_.empty())
        for (const Relation* r : relations_) ends_[r].push_back(r->storedRows());
}

void Insight::applying(const RulePlan&) {
    if (stats_) applyStart_ = Clock::now();
}

void Insight::applied(const RulePlan& plan, std::size_t tried, std::size_t, std::size_t added) {
    if (!stats_) return;
    RuleStats& rule = runStats_.rules[plan.number];
    // applyStart_ is a single field, so applying() and applied() must come in pairs that do not
    // overlap.
    rule.seconds += std::chrono::duration<double>(Clock::now() - applyStart_).count();
    rule.derivations += tried;
    rule.rowsAdded += added;
    // Counts the rounds in which the rule added rows, not its applications: two applications that
    // both add rows in round 3 count once.
    if (added != 0 && rule.lastRound != round_) {
        ++rule.rounds;
        rule.lastRound = round_;
    }
}

void Insight::inserted(std::size_t triedTotal, std::size_t addedTotal) {
    if (!reporter_) return;
    counters_.rowsDerived.store(addedTotal, std::memory_order_relaxed);
    counters_.derivations.store(triedTotal, std::memory_order_relaxed);
}

void Insight::aside(const std::function<void()>& write) {
    if (reporter_)
        reporter_->aside(write);
    else
        write();
}

Status Insight::finish() {
    phase(Phase::Done);
    reporter_.reset();
    if (!stats_) return Status::success();
    runStats_.totalSeconds = std::chrono::duration<double>(Clock::now() - start_).count();
    rusage usage{};
    // On Linux ru_maxrss counts kilobytes, hence the factor 1024. If the call fails, the field
    // keeps its earlier value and the statistics are still written.
    if (getrusage(RUSAGE_SELF, &usage) == 0)
        runStats_.peakMemoryBytes = static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
    if (options_.stats) {
        const std::string text = statsText(runStats_);
        std::fputs(text.c_str(), stderr);
    }
    if (options_.statsFile.empty()) return Status::success();
    // "-" is standard output, as for OUTPUT.
    OutputFile file;
    if (Status status = file.open(options_.statsFile); !status.ok()) return status;
    file.write(statsJson(runStats_));
    return file.commit();
}
