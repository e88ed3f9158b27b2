/*
 * Builds the statistics of a run from its rules, plans and evaluator, and renders them as a
 * readable report or as JSON. describeRules() makes one entry per planned rule, and
 * describePlans() then appends to those entries the variants that were run, finding each by its
 * rule's number, so it has to come second and get the same vector. describeStrata() stands apart
 * from both. The two renderers only read a filled RunStats; they share the names of the row
 * sources but not the number formats, since the JSON keeps raw values where the text rounds and
 * groups them.
 */
#include "app/RunStats.h"

#include <algorithm>
#include <cstdio>

#include "app/JsonText.h"
#include "values/Text.h"

namespace {

// These words go into both the text and the JSON, so changing one changes what readers of the JSON
// see.
const char* sourceName(Source source) {
    switch (source) {
        case Source::Old: return "older";
        case Source::Delta: return "new";
        case Source::Full: return "all";
    }
    return "";
}

// The comparisons with a constant of the rule on the variable of `slot`
// (those that narrow its interval).
std::vector<std::string> comparisonsOn(const Rule& rule, const RulePlan& plan, std::uint32_t slot) {
    // Conditions name their variable, plans number it, so the two are matched through slotNames. A
    // slot beyond that list has no name in the rule and gives an empty result.
    std::vector<std::string> out;
    for (const BodyItem& item : rule.body)
        if (const Condition* c = std::get_if<Condition>(&item);
            c != nullptr && slot < plan.slotNames.size() && c->variable == plan.slotNames[slot])
            out.push_back(c->text);
    return out;
}

std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string withUnit(std::size_t n, const char* word) { return grouped(n) + " " + word + (n == 1 ? "" : "s"); }

// Each unit starts at its full size: 1023 gives "1023 B" and 1536 gives "1.5 KiB". GiB keep a
// second decimal, because a tenth of one is already about 100 MiB.
std::string bytesText(std::uint64_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + " B";
    if (bytes < (std::uint64_t{1} << 20)) return fixed(static_cast<double>(bytes) / 1024, 1) + " KiB";
    if (bytes < (std::uint64_t{1} << 30)) return fixed(static_cast<double>(bytes) / (1 << 20), 1) + " MiB";
    return fixed(static_cast<double>(bytes) / (1 << 30), 2) + " GiB";
}

// An estimate as the report shows it: whole rows, or two significant digits below ten.
std::string estimateText(double rows) {
    // The bound is 9.5 and not 10 because 9.96 with one decimal would read "10.0", three digits.
    // So 9.6 gives "10", 9.44 gives "9.4" and 0.25 gives "0.25".
    if (rows >= 9.5) return grouped(static_cast<std::uint64_t>(rows + 0.5));
    return fixed(rows, rows >= 0.95 ? 1 : 2);
}

std::string variantTitle(const VariantStats& v) {
    // A negative number marks the variant of the first round, which has no atom limited to new
    // rows. Otherwise the atom is searched for by its index, since the steps are in join order and
    // not in body order.
    if (v.newRowsOf < 0) return "first round";
    for (const StepStats& s : v.steps)
        if (static_cast<int>(s.atomIndex) == v.newRowsOf) return "later rounds, new rows of " + s.atom;
    return "later rounds";
}

}  // namespace

std::vector<RuleStats> describeRules(const std::vector<Rule>& rules, const ProgramPlan& program) {
    // Entry i belongs to rule i of both the program and `rules`, so the two lists must run in
    // step.
    std::vector<RuleStats> out(program.rules.size());
    for (std::size_t i = 0; i < program.rules.size(); ++i) {
        const RulePlan& plan = program.rules[i];
        RuleStats& stats = out[i];
        stats.line = plan.line;
        stats.text = rules[i].text;
        stats.never = plan.never;
        // A preset slot has its value before the join starts, so the comparisons on its variable
        // are reported as settled and not as checks of a step.
        for (const auto& [slot, cell] : plan.preset) {
            (void)cell;
            for (std::string& text : comparisonsOn(rules[i], plan, slot)) stats.settled.push_back(std::move(text));
        }
        // Items that need no atom's variables run before the join.
        for (const std::uint32_t item : planVariant(plan, -1).before) stats.settled.push_back(plan.items[item].text);
    }
    return out;
}

std::vector<StratumStats> describeStrata(const ProgramPlan& program, const Evaluator& evaluator) {
    std::vector<StratumStats> out;
    for (std::size_t s = 0; s < program.strata.size(); ++s) {
        StratumStats stratum;
        for (const std::uint32_t r : program.strata[s].derives)
            stratum.relations.push_back(program.relations[r]->name());
        // The evaluator may hold rounds for fewer strata than the program has; the rest keep the
        // default of StratumStats.
        if (s < evaluator.stratumRounds().size()) stratum.rounds = evaluator.stratumRounds()[s];
        out.push_back(std::move(stratum));
    }
    return out;
}

void describePlans(std::vector<RuleStats>& stats, const std::vector<Rule>& rules, const ProgramPlan& program,
                   const std::vector<Evaluator::PlannedVariant>& variants) {
    // One VariantStats is added per planned variant. Calling this twice with the same `stats`
    // would list the variants twice.
    for (const Evaluator::PlannedVariant& planned : variants) {
        const Variant& variant = *planned.variant;
        const RulePlan& plan = *variant.plan;
        const Rule& rule = rules[plan.number];
        // The relations that the rule's own stratum derives, the ones that can gain rows while the
        // rule is applied over and over.
        const std::vector<std::uint32_t>& grown = program.strata[program.stratumOfRule[plan.number]].derives;
        // A step's atom number counts the positive atoms only, not all items of the body, so it
        // indexes this list and not rule.body.
        const std::vector<const BodyAtom*> atoms = positiveAtoms(rule.body);
        VariantStats v;
        v.newRowsOf = variant.deltaAtom;
        v.plans = planned.plans;
        v.orderChanges = planned.orderChanges;
        for (const Step& step : variant.steps) {
            StepStats s;
            s.atomIndex = step.atom;
            s.atom = atoms[step.atom]->text;
            // Older rows differ from all rows only for a relation that grows in this stratum. For
            // one that does not, the report says "all", which is what the step reads in effect.
            s.rows = step.source == Source::Old && std::find(grown.begin(), grown.end(), step.relation) == grown.end()
                         ? Source::Full
                         : step.source;
            s.lookupColumns = step.keyColumns;
            // Kept parallel to lookupColumns: entry c of one is the argument at the column in
            // entry c of the other, and statsText() walks both with one index.
            for (const std::uint32_t c : step.keyColumns) s.lookupArguments.push_back(atoms[step.atom]->args[c].text);
            // Only an operation that binds a variable within a limited range has comparisons to
            // report; the others leave no check.
            for (const Op& op : step.ops)
                if (op.kind == Op::Kind::Bind && op.limited)
                    for (std::string& text : comparisonsOn(rule, plan, op.value)) s.checks.push_back(std::move(text));
            for (const std::uint32_t item : step.items) s.items.push_back(plan.items[item].text);
            s.estimate = step.estimate;
            // Row counts are kept by atom and not by step position, so they still belong to the
            // right atom after the join order has changed.
            s.rowsOut = (*planned.rowsOutOfAtom)[step.atom];
            v.steps.push_back(std::move(s));
        }
        stats[plan.number].variants.push_back(std::move(v));
    }
    // The first round's variant first, then the others in body order.
    for (RuleStats& rule : stats)
        std::stable_sort(rule.variants.begin(), rule.variants.end(),
                         [](const VariantStats& a, const VariantStats& b) { return a.newRowsOf < b.newRowsOf; });
}

// Text from the input as the readable report shows it: it goes to a
// terminal, where a control byte in a name could act (set the title, move
// the cursor), so those bytes are escaped as in the diagnostics.
std::string shown(std::string_view text) {
    std::string out;
    appendShown(out, text);
    return out;
}

// Builds the report in one string, top down: the table of relations, the rules with their
// variants, the strata, then the totals. Text that came from the input passes through shown() or
// appendShown() on its way in.
std::string statsText(const RunStats& stats) {
    std::string out = "statistics\n";
    std::vector<std::string> names;
    std::vector<std::size_t> widths;
    // Eight is the length of the heading "relation", the least the column can be.
    std::size_t nameWidth = 8;
    for (const RelationStats& r : stats.relations) {
        names.emplace_back();
        // The width returned is used for the padding in place of the string's size, as the two can
        // differ once a name holds bytes that are escaped or wider characters.
        widths.push_back(appendShown(names.back(), r.name));
        nameWidth = std::max(nameWidth, widths.back());
    }
    char line[512];
    std::snprintf(line, sizeof line, "  %-*s %14s %14s %12s\n", static_cast<int>(nameWidth), "relation", "rows loaded",
                  "rows derived", "bytes held");
    out += line;
    for (std::size_t i = 0; i < stats.relations.size(); ++i) {
        const RelationStats& r = stats.relations[i];
        // Padded by hand from the recorded width, since printf's field width counts bytes. With a
        // column of 12 and a name 5 wide, 7 blanks follow.
        out += "  " + names[i] + std::string(nameWidth - widths[i], ' ');
        std::snprintf(line, sizeof line, " %14s %14s %12s\n", grouped(r.rowsLoaded).c_str(),
                      grouped(r.rowsDerived).c_str(), bytesText(r.bytesHeld).c_str());
        out += line;
    }
    for (const RuleStats& r : stats.rules) {
        out += "  rule at line " + std::to_string(r.line) + ": " + shown(r.text) + "\n";
        // A rule that was never applied has no counts or variants worth showing, so the rest of
        // its block is skipped.
        if (r.never) {
            out += "    never applied: its body can match nothing\n";
            continue;
        }
        out += "    added " + withUnit(r.rowsAdded, "row") + " in " + withUnit(r.rounds, "round") + ", " +
               withUnit(r.derivations, "derivation") + " tried, " + fixed(r.seconds, 3) + " s\n";
        for (const std::string& s : r.settled) out += "    " + shown(s) + ": settled before the join\n";
        // Without atoms there is no join and so no variant to list; the line takes the place of
        // the plans.
        if (r.variants.empty()) out += "    no atoms: applied once, in the first round\n";
        for (const VariantStats& v : r.variants) {
            out += "    " + variantTitle(v) + ":";
            for (std::size_t k = 0; k < v.steps.size(); ++k) {
                const StepStats& s = v.steps[k];
                out += k == 0 ? " " : "; ";
                out += shown(s.atom) + " " + sourceName(s.rows) + " rows";
                // A step without lookup columns goes through the rows of its source; the others
                // name the arguments they look rows up by.
                if (s.lookupColumns.empty()) {
                    out += " scanned";
                } else {
                    out += " looked up by";
                    for (std::size_t c = 0; c < s.lookupColumns.size(); ++c)
                        out += (c == 0 ? " " : ", ") + shown(s.lookupArguments[c]);
                }
                if (!s.checks.empty()) {
                    out += ", checking";
                    for (std::size_t c = 0; c < s.checks.size(); ++c) out += (c == 0 ? " " : ", ") + shown(s.checks[c]);
                }
                if (!s.items.empty()) {
                    out += ", then";
                    for (std::size_t c = 0; c < s.items.size(); ++c) out += (c == 0 ? " " : ", ") + shown(s.items[c]);
                }
                // In the first round the estimate and the count are both totals and can be
                // compared directly.
                if (v.newRowsOf < 0) {
                    out += " (expected " + estimateText(s.estimate) + ", yielded " + grouped(s.rowsOut) + ")";
                } else {
                    // Per new row, whatever the rounds' sizes: the estimate's terms.
                    const std::uint64_t newRows = v.steps.front().rowsOut;
                    out += " (expected " + estimateText(s.estimate) + " per new row, yielded " + grouped(s.rowsOut);
                    // With no new rows there is nothing to divide by, so only the total of 0 or
                    // more is shown.
                    if (newRows != 0)
                        out += ": " + estimateText(static_cast<double>(s.rowsOut) / static_cast<double>(newRows)) +
                               " per new row";
                    out += ")";
                }
            }
            // A single plan is the plain case and is not mentioned, and neither is an order that
            // stayed the same.
            if (v.plans > 1) out += "; planned " + std::to_string(v.plans) + " times as sizes changed";
            if (v.orderChanges > 0)
                out += "; its order changed " + plural(v.orderChanges, "time") +
                       " with the new rows (steps as last run, rows over all rounds)";
            out += "\n";
        }
    }
    // With one stratum the block would only repeat the total number of rounds. Strata are numbered
    // from 1 here, while the JSON lists them in order without a number.
    if (stats.strata.size() > 1)
        for (std::size_t k = 0; k < stats.strata.size(); ++k) {
            const StratumStats& stratum = stats.strata[k];
            out += "  stratum " + std::to_string(k + 1) + ":";
            for (std::size_t r = 0; r < stratum.relations.size(); ++r)
                out += (r == 0 ? " " : ", ") + shown(stratum.relations[r]);
            out += " (" + withUnit(stratum.rounds, "round") + ")\n";
        }
    out += "  " + withUnit(stats.rounds, "round") + "; seconds:";
    // phaseSeconds is read by the index of the name, so a phase added to kPhaseNames needs its
    // time at the same place.
    for (std::size_t p = 0; p < std::size(RunStats::kPhaseNames); ++p)
        out += std::string(p == 0 ? " " : ", ") + RunStats::kPhaseNames[p] + " " + fixed(stats.phaseSeconds[p], 3);
    out += ", total " + fixed(stats.totalSeconds, 3) + "; peak memory " + bytesText(stats.peakMemoryBytes) + "\n";
    // A run on one rank sends no rows to others, so these figures are left out, here as in the
    // JSON.
    if (stats.ranks > 1)
        out += "  " + std::to_string(stats.ranks) + " ranks; rows held per rank: max " +
               grouped(stats.mostRowsPerRank) + ", mean " + grouped(stats.meanRowsPerRank) +
               " (of the relations split over the ranks); " + bytesText(stats.bytesSent) + " of rows sent in " +
               grouped(stats.exchanges) + " exchanges; peak memory of rank 0\n";
    return out;
}

// Assembles the report from the inside out: steps into variants, variants into rules, and the
// finished arrays into one object. dump() throws on a string that is not valid UTF-8, so each
// string taken from the input goes through jsonText(), as a new field of that kind should too. The
// library sorts an object's keys by default, so the order written here is not the order printed.
std::string statsJson(const RunStats& stats) {
    using nlohmann::json;
    json phases = json::object();
    for (std::size_t p = 0; p < std::size(RunStats::kPhaseNames); ++p)
        phases[RunStats::kPhaseNames[p]] = stats.phaseSeconds[p];
    // The total sits in the same object as the phases, so no phase may be named "total".
    phases["total"] = stats.totalSeconds;

    // Made as an array from the start, here and below, because an untouched json value is null: a
    // run without relations gives [] and not null.
    json relations = json::array();
    for (const RelationStats& r : stats.relations)
        relations.push_back({{"name", jsonText(r.name)},
                             {"rows_loaded", r.rowsLoaded},
                             {"rows_derived", r.rowsDerived},
                             {"bytes_held", r.bytesHeld}});

    json rules = json::array();
    for (const RuleStats& r : stats.rules) {
        json variants = json::array();
        for (const VariantStats& v : r.variants) {
            json steps = json::array();
            for (const StepStats& s : v.steps) {
                json arguments = json::array(), checks = json::array(), items = json::array();
                for (const std::string& a : s.lookupArguments) arguments.push_back(jsonText(a));
                for (const std::string& c : s.checks) checks.push_back(jsonText(c));
                for (const std::string& c : s.items) items.push_back(jsonText(c));
                steps.push_back({{"atom", jsonText(s.atom)},
                                 {"atom_index", s.atomIndex},
                                 {"rows", sourceName(s.rows)},
                                 {"lookup_columns", s.lookupColumns},
                                 {"lookup_arguments", arguments},
                                 {"checks", checks},
                                 {"items", items},
                                 {"estimated_rows", s.estimate},
                                 {"rows_out", s.rowsOut}});
            }
            // The first round has no atom to name and gives null, so that a reader does not take
            // -1 for an index. Both branches are spelled as json because the conditional needs one
            // common type.
            variants.push_back({{"new_rows_of", v.newRowsOf < 0 ? json(nullptr) : json(v.newRowsOf)},
                                {"plans", v.plans},
                                {"order_changes", v.orderChanges},
                                {"steps", steps}});
        }
        json settled = json::array();
        for (const std::string& s : r.settled) settled.push_back(jsonText(s));
        rules.push_back({{"line", r.line},
                         {"text", jsonText(r.text)},
                         {"never_applied", r.never},
                         {"rounds_adding_rows", r.rounds},
                         {"rows_added", r.rowsAdded},
                         {"derivations", r.derivations},
                         {"seconds", r.seconds},
                         {"settled_before_join", settled},
                         {"variants", variants}});
    }
    json strata = json::array();
    // Listed even when there is only one stratum, unlike in the text, so that a program reading
    // the report finds the key in either case.
    for (const StratumStats& stratum : stats.strata) {
        json names = json::array();
        for (const std::string& name : stratum.relations) names.push_back(jsonText(name));
        strata.push_back({{"relations", names}, {"rounds", stratum.rounds}});
    }
    json report = {{"rounds", stats.rounds}, {"strata", strata},
                   {"seconds", phases},      {"peak_memory_bytes", stats.peakMemoryBytes},
                   {"relations", relations}, {"rules", rules}};
    // The key "ranks" is absent for a run on one rank; a reader has to test for it.
    if (stats.ranks > 1)
        report["ranks"] = {{"count", stats.ranks},
                           {"max_rows_per_rank", stats.mostRowsPerRank},
                           {"mean_rows_per_rank", stats.meanRowsPerRank},
                           {"bytes_sent", stats.bytesSent},
                           {"exchanges", stats.exchanges}};
    return report.dump(2) + "\n";
}
