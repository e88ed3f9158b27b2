// RunStats: the figures --stats reports for one run, and the text and JSON
// forms of the report.
//
// Per relation: rows loaded, rows derived, bytes held at the end of evaluation
// (rows, row set and indexes). Per rule: the rounds in which it added rows,
// rows added, derivations tried (every row its joins produced, repeats
// included), time spent applying it, and its plan: for each variant, the
// atoms in join order, which rows each reads, the columns it looks up, the
// comparisons checked there, and the rows the planner expected out of each
// step against the rows it yielded. Totals: rounds, seconds per phase, peak memory.
//
// Plain data, filled by Insight on the working thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "rules/Evaluator.h"
#include "rules/JoinPlan.h"
#include "rules/ProgramPlan.h"
#include "rules/Rule.h"
#include "rules/RulePlan.h"

struct StepStats {
    std::string atom;                          // as written in the rule
    std::uint32_t atomIndex = 0;               // its place in the body, from 0
    Source rows = Source::Full;                // which of its rows it reads
    std::vector<std::uint32_t> lookupColumns;  // from 0; empty: a scan
    std::vector<std::string> lookupArguments;  // the arguments in those columns, as written
    std::vector<std::string> checks;           // comparisons checked as this atom binds their variable
    std::vector<std::string> items;            // comparisons, assignments, negated atoms, aggregates run after it
    double estimate = 0;                       // rows the planner expected out of it (later rounds: per new row)
    std::uint64_t rowsOut = 0;                 // rows it yielded, all applications together
};

struct VariantStats {
    int newRowsOf = -1;     // the body atom whose rows new in the round before it reads; -1: the first round
    std::size_t plans = 1;  // times its order was chosen: once per stratum, and again as sizes changed
    // Rounds that ran the other order of a later round (new rows looked up
    // after another relation, or back) than the round before: the steps
    // shown are the last order's, the rows counted those of all rounds.
    std::size_t orderChanges = 0;
    std::vector<StepStats> steps;
};

struct RuleStats {
    std::size_t line = 0;
    std::string text;
    bool never = false;                // the body can match nothing, so the rule is never applied
    std::vector<std::string> settled;  // comparisons settled before any atom is read
    std::vector<VariantStats> variants;
    std::size_t rounds = 0;  // rounds in which it added rows
    std::size_t rowsAdded = 0;
    std::size_t derivations = 0;
    double seconds = 0;
    std::size_t lastRound = 0;  // the last round counted in `rounds`
};

struct RelationStats {
    std::string name;
    std::size_t rowsLoaded = 0;
    std::size_t rowsDerived = 0;
    std::size_t bytesHeld = 0;
};

struct StratumStats {
    std::vector<std::string> relations;  // the relations its rules derive
    std::size_t rounds = 0;
};

struct RunStats {
    // Seconds per phase, in the order of kPhaseNames.
    static constexpr const char* kPhaseNames[] = {"reading", "checking", "sorting", "evaluating", "writing"};
    double phaseSeconds[5] = {};
    double totalSeconds = 0;
    std::size_t rounds = 0;
    std::uint64_t peakMemoryBytes = 0;
    std::vector<RelationStats> relations;
    std::vector<RuleStats> rules;
    std::vector<StratumStats> strata;  // in evaluation order
    // On several ranks: how many, and the rows of split relations each held
    // (the most on one rank, and the mean).
    unsigned ranks = 1;
    std::uint64_t mostRowsPerRank = 0, meanRowsPerRank = 0;
    std::uint64_t bytesSent = 0, exchanges = 0;  // derived rows sent between ranks, in so many exchanges
};

// Fills each rule's line, text and what is settled before its join.
std::vector<RuleStats> describeRules(const std::vector<Rule>& rules, const ProgramPlan& program);
// Fills the strata: their relations from the plan, their rounds from the evaluator.
std::vector<StratumStats> describeStrata(const ProgramPlan& program, const Evaluator& evaluator);
// Fills each rule's variants from the plans the evaluator used last. A step
// that reads the older rows of a relation its stratum does not grow (loaded,
// or completed by an earlier stratum) reads all of them, and says so.
void describePlans(std::vector<RuleStats>& stats, const std::vector<Rule>& rules, const ProgramPlan& program,
                   const std::vector<Evaluator::PlannedVariant>& variants);

// The readable report, for a terminal: control bytes in names and rule text
// are escaped (values/Text.h).
std::string statsText(const RunStats& stats);
// The JSON report (schema in the README), with a final line feed.
std::string statsJson(const RunStats& stats);
