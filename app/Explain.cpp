/*
 * Turns the text of --explain into queries and, once evaluation is done, writes derivation trees
 * for the rows that match them. parseExplainQuery fills a query before the run; explainQueries
 * later finds its relation by name, scans the stored rows, keeps the first few by cell id and asks
 * one Explainer for the tree of each. A tree arrives as a flat list of nodes with depths, parents
 * before children, which treeText prints as indented lines and treeJson as nested objects. Both
 * write through a Sink, whose finish() must come last because it flushes the rest and reports a
 * write error.
 */
#include "app/Explain.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/JsonText.h"
#include "rules/Atom.h"
#include "rules/ItemRuntime.h"
#include "values/Text.h"

namespace {

using nlohmann::json;

// Compares by cell contents, not by id, so the query's values need not be in the pool. A wildcard
// accepts whatever stands in its column. The type is tested first because it decides whether
// number or text is the field to compare.
bool matches(const ExplainQuery& query, const CellPool& pool, const CellId* row) {
    for (std::size_t c = 0; c < query.args.size(); ++c) {
        const ExplainQuery::Arg& a = query.args[c];
        if (a.wildcard) continue;
        const DataCell cell = pool.cell(row[c]);
        if (cell.type != a.type) return false;
        if (a.type == CellType::Number ? cell.number != a.number : cell.text != a.text) return false;
    }
    return true;
}

std::string rowText(const Relation& relation, std::uint32_t row, const CellPool& pool) {
    std::string out = relation.name() + "(";
    for (std::uint32_t c = 0; c < relation.arity(); ++c) {
        if (c != 0) out += ',';
        out += pool.cell(relation.rowData(row)[c]).printed();
    }
    return out + ")";
}

json valueJson(const DataCell& cell) {
    if (cell.type != CellType::Number) return jsonText(cell.text);
    return cell.number.isFloat() ? json(cell.number.asFloat()) : json(cell.number.asInteger());
}

// Trees deeper than this are not indented further; their deeper lines say
// their depth instead, so the text grows with the number of rows, not with
// the square of the depth.
constexpr std::size_t kMaxIndentLevels = 50;

// Text on its way to the output file, written whenever a block's worth is
// ready, so that a large tree never sits whole in memory as text. Remembers
// the first write error.
class Sink {
public:
    explicit Sink(std::FILE* out) : out_(out) {}
    void put(std::string_view text) {
        buffer_ += text;
        if (buffer_.size() >= (1 << 16)) flush();
    }
    void flush() {
        // After a failure nothing more is written, but the buffer is still emptied, so later put()
        // calls do not pile up text, and error_ keeps the first cause. EIO stands in when errno
        // gives none.
        if (!buffer_.empty() && error_ == 0 && std::fwrite(buffer_.data(), 1, buffer_.size(), out_) != buffer_.size())
            error_ = errno != 0 ? errno : EIO;
        buffer_.clear();
    }
    Status finish() {
        flush();
        // fwrite may leave bytes in the stdio buffer, so a full disk can show only here; without
        // this fflush, finish() could report success for lost output.
        if (error_ == 0 && std::fflush(out_) != 0) error_ = errno != 0 ? errno : EIO;
        if (error_ != 0) return Status::failure(std::string("cannot write the explanations: ") + std::strerror(error_));
        return Status::success();
    }

private:
    std::FILE* out_;
    std::string buffer_;
    int error_ = 0;
};

// A line of text output: as it is, or with control bytes escaped when the
// output is a terminal (values are data, and a file or pipe gets them whole).
void putLine(Sink& sink, std::string_view line, bool escape) {
    if (!escape) {
        sink.put(line);
        sink.put("\n");
        return;
    }
    std::string shown;
    appendShown(shown, line);
    shown += '\n';
    sink.put(shown);
}

// What a negated atom or an aggregate of a derivation says, as a line of the
// text tree: "!path(1,4)  holds: path has no row that matches" or
// "N=count:{edge(X,_)}  N=2, over 2 bindings with X=1".
std::string factText(const DerivationFact& fact, const RulePlan& plan, const ExplainContext& context) {
    const ItemPlan& item = *fact.item;
    std::string text;
    if (item.kind == ItemPlan::Kind::Negation) {
        const Relation& relation = *item.atom.relation;
        text = "!" + relation.name() + "(";
        for (std::size_t k = 0; k < fact.values.size(); ++k) {
            if (k != 0) text += ",";
            text += fact.values[k] == CellPool::kNone ? "_" : context.pool.cell(fact.values[k]).printed();
        }
        return text + ")  holds: no row of " + relation.name() + " matches";
    }
    const AggregatePlan& aggregate = plan.aggregates[item.aggregate];
    const std::uint32_t result = aggregateSlot(item);
    text = item.text + "  " + plan.slotNames[result] + "=" + context.pool.cell(fact.result).printed() + ", over " +
           std::to_string(fact.bindings) + (fact.bindings == 1 ? " binding" : " bindings");
    // values runs parallel to aggregate.group: entry k is the value of the variable in slot
    // group[k]. An aggregate without group variables adds nothing here.
    for (std::size_t k = 0; k < aggregate.group.size(); ++k)
        text += (k == 0 ? " with " : ", ") + plan.slotNames[aggregate.group[k]] + "=" +
                context.pool.cell(fact.values[k]).printed();
    return text;
}

// The values of a fact stand here without variable names: for a negation one per column, with null
// where factText prints _, and for an aggregate in the order of its group variables.
json factJson(const DerivationFact& fact, const RulePlan& plan, const ExplainContext& context) {
    const ItemPlan& item = *fact.item;
    json values = json::array();
    for (const CellId v : fact.values)
        values.push_back(v == CellPool::kNone ? json(nullptr) : valueJson(context.pool.cell(v)));
    if (item.kind == ItemPlan::Kind::Negation)
        return {{"item", jsonText(item.text)},
                {"kind", "negation"},
                {"relation", jsonText(item.atom.relation->name())},
                {"values", values}};
    (void)plan;
    return {{"bindings", fact.bindings},
            {"group", values},
            {"item", jsonText(item.text)},
            {"kind", "aggregate"},
            {"value", valueJson(context.pool.cell(fact.result))}};
}

void treeText(const std::vector<DerivationNode>& nodes, const ExplainContext& context, bool escape, Sink& sink) {
    std::string line;
    for (const DerivationNode& node : nodes) {
        // The root stands one level in, under the query's heading. At depth 49 the level is 50 and
        // the indent 100 spaces; at depth 50 the indent stays at 100 and the line goes on with
        // [depth 50].
        const std::size_t level = node.depth + 1;
        line.assign(2 * std::min(level, kMaxIndentLevels), ' ');
        if (level > kMaxIndentLevels) line += "[depth " + std::to_string(node.depth) + "] ";
        line += rowText(*node.relation, node.row, context.pool);
        // The order of the tests matters: a repeated row is only pointed to, even if it has a
        // rule, and round 0 is tested before the null plan so that a loaded row without a plan
        // reads as loaded.
        if (node.seeAbove >= 0) {
            line += "  (explained above)";
        } else if (node.round == 0) {
            line += "  loaded";
        } else if (node.plan == nullptr) {  // cannot happen after a complete evaluation
            line += "  round " + std::to_string(node.round) + ", no derivation found";
        } else {
            const RulePlan& plan = *node.plan;
            line += "  round " + std::to_string(node.round) + ", rule at line " + std::to_string(plan.line) + ": " +
                    context.rules[plan.number].text;
            for (std::size_t s = 0; s < plan.slotCount; ++s)
                line +=
                    (s == 0 ? "  with " : ", ") + plan.slotNames[s] + "=" + context.pool.cell(node.slots[s]).printed();
        }
        putLine(sink, line, escape);
        // Facts are indented like the body rows of the same node. Their text needs node.plan, so a
        // node may carry facts only when it has a plan.
        for (const DerivationFact& fact : node.facts) {
            const std::size_t under = level + 1;
            line.assign(2 * std::min(under, kMaxIndentLevels), ' ');
            line += factText(fact, *node.plan, context);
            putLine(sink, line, escape);
        }
    }
}

// One tree as nested JSON objects, written in document order without
// recursion: an object with body rows stays open (its "uses" list) while the
// trees under it are written, and what closes it (its values: keys are in
// name order) waits on a stack.
void treeJson(const std::vector<DerivationNode>& nodes, const ExplainContext& context, Sink& sink) {
    struct Pending {
        std::string close;
        bool any = false;  // a body row written already
    };
    std::vector<Pending> open;
    for (const DerivationNode& node : nodes) {
        // After this loop the stack holds just the ancestors of the node, one per depth, provided
        // that parents come before their children. With objects open at depths 0, 1 and 2, a node
        // at depth 1 closes the last two and then joins the "uses" list of the first.
        while (open.size() > node.depth) {
            sink.put(open.back().close);
            open.pop_back();
        }
        // exchange returns the old flag and sets it, so the first body row gets no comma and each
        // later one does. At depth 0 the stack is empty, and explainQueries writes the separators.
        if (!open.empty() && std::exchange(open.back().any, true)) sink.put(",");
        json values = json::array();
        for (std::uint32_t c = 0; c < node.relation->arity(); ++c)
            values.push_back(valueJson(context.pool.cell(node.relation->rowData(node.row)[c])));
        std::string text = "{";
        if (node.seeAbove >= 0) text += "\"explained_above\":true,";
        text += "\"relation\":" + jsonText(node.relation->name()).dump() + ",\"round\":" + std::to_string(node.round) +
                ",\"row\":" + jsonText(rowText(*node.relation, node.row, context.pool)).dump();
        const std::string close = ",\"values\":" + values.dump() + "}";
        // A node without a rule to show is complete at once and is not pushed, so no deeper node
        // may come directly after it: that one would land in the list of this node's parent.
        if (node.seeAbove >= 0 || node.plan == nullptr) {
            sink.put(text + close);
            continue;
        }
        const RulePlan& plan = *node.plan;
        json bindings = json::array();
        for (std::size_t s = 0; s < plan.slotCount; ++s)
            bindings.push_back(
                {{"variable", jsonText(plan.slotNames[s])}, {"value", valueJson(context.pool.cell(node.slots[s]))}});
        // dump() writes the keys of an object in name order, whatever the order here: bindings,
        // facts, line, text.
        json rule = {{"line", plan.line}, {"text", jsonText(context.rules[plan.number].text)}, {"bindings", bindings}};
        if (!node.facts.empty()) {
            json facts = json::array();
            for (const DerivationFact& fact : node.facts) facts.push_back(factJson(fact, plan, context));
            rule["facts"] = facts;
        }
        sink.put(text + ",\"rule\":" + rule.dump() + ",\"uses\":[");
        open.push_back(Pending{"]" + close});
    }
    // No later node closes what is still open after the last one, so it is closed here, innermost
    // first.
    while (!open.empty()) {
        sink.put(open.back().close);
        open.pop_back();
    }
}

}  // namespace

// On a bad atom query is left as it was, but on a bad argument it already holds the new name and
// the arguments before the bad one, so it must not be used after a failure.
Status parseExplainQuery(const std::string& text, ExplainQuery& query) {
    const AtomParse parsed = parseAtom(text);
    if (!parsed.status.ok()) return Status::failure(parsed.status.message());
    query.text = text;
    query.name = parsed.atom.name;
    query.args.clear();
    for (const std::string& argument : parsed.atom.texts) {
        ExplainQuery::Arg arg;
        if (argument == "_") {
            arg.wildcard = true;
        } else {
            const ValueParse value = parseValueText(argument);
            if (!isConstant(argument) || !value.status.ok())
                return Status::failure("argument \"" + argument + "\" is neither a value nor _");
            arg.type = value.cell.type;
            arg.number = value.cell.number;
            // The bytes are copied because query outlives the parse results of this loop.
            arg.text = std::string(value.cell.text);
        }
        query.args.push_back(std::move(arg));
    }
    return Status::success();
}

Status explainQueries(const std::vector<ExplainQuery>& queries, const ExplainContext& context, bool asJson,
                      std::FILE* out) {
    Explainer explainer(context.plan, context.ends, context.pool, context.evaluator);
    Sink sink(out);
    // Only text output uses this; in JSON, dump() escapes control bytes wherever the output goes.
    const bool escape = ::isatty(::fileno(out)) == 1;
    if (asJson) sink.put("{\"explanations\":[");
    bool first = true;
    for (const ExplainQuery& query : queries) {
        const Relation* relation = nullptr;
        for (const Relation* r : context.relations)
            if (r->name() == query.name) relation = r;
        std::string problem;
        if (relation == nullptr)
            problem = "no relation is named \"" + query.name + "\"";
        else if (query.args.size() > relation->arity())
            problem = "relation \"" + query.name + "\" has " + std::to_string(relation->arity()) + " column" +
                      (relation->arity() == 1 ? "" : "s");

        // The matching rows in output order, that is in id order.
        std::vector<std::uint32_t> rows;
        if (problem.empty())
            for (std::uint32_t r = 0; r < relation->storedRows(); ++r)
                if (matches(query, context.pool, relation->rowData(r))) rows.push_back(r);
        const std::size_t matched = rows.size();
        const std::uint32_t arity = relation == nullptr ? 0 : relation->arity();
        const std::size_t kept = std::min(rows.size(), kMaxExplained);
        // Only the kept rows need sorting: of 25 matches the 10 smallest move to the front in
        // order, and the resize drops the rest. Rows compare by cell id, column by column. Without
        // a relation rows is empty, so the lambda never uses the null pointer.
        std::partial_sort(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(kept), rows.end(),
                          [&](std::uint32_t a, std::uint32_t b) {
                              return std::lexicographical_compare(relation->rowData(a), relation->rowData(a) + arity,
                                                                  relation->rowData(b), relation->rowData(b) + arity);
                          });
        rows.resize(kept);

        if (asJson) {
            // The keys are written by hand in name order, as dump() would: explained, matched,
            // problem, query, trees. A query with a problem still gets its object, with both
            // counts 0 and an empty list of trees.
            std::string head = first ? "{" : ",{";
            head += "\"explained\":" + std::to_string(rows.size()) + ",\"matched\":" + std::to_string(matched);
            if (!problem.empty()) head += ",\"problem\":" + jsonText(problem).dump();
            head += ",\"query\":" + jsonText(query.text).dump() + ",\"trees\":[";
            sink.put(head);
            for (std::size_t i = 0; i < rows.size(); ++i) {
                if (i != 0) sink.put(",");
                treeJson(explainer.explain(*relation, rows[i]), context, sink);
            }
            sink.put("]}");
            first = false;
            continue;
        }
        if (!first) sink.put("\n");
        std::string head = query.text + ": ";
        if (!problem.empty())
            head += "does not hold: " + problem;
        else if (matched == 0)
            head += "does not hold";
        else if (matched == 1)
            head += "1 row holds";
        else
            head += std::to_string(matched) + " rows hold" +
                    (matched > rows.size() ? ", the first " + std::to_string(rows.size()) + " explained" : "");
        putLine(sink, head, escape);
        first = false;
        for (const std::uint32_t r : rows) treeText(explainer.explain(*relation, r), context, escape, sink);
    }
    if (asJson) sink.put("]}\n");
    return sink.finish();
}
