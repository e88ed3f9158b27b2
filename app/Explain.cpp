#include "app/Explain.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "app/JsonText.h"
#include "rules/Atom.h"

namespace {

using nlohmann::json;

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

json valueJson(const DataCell& cell) { return cell.type == CellType::Number ? json(cell.number) : jsonText(cell.text); }

void nodeText(const std::vector<DerivationNode>& nodes, std::size_t at, std::size_t depth,
              const ExplainContext& context, std::string& out) {
    const DerivationNode& node = nodes[at];
    out.append(2 * depth, ' ');
    out += rowText(*node.relation, node.row, context.pool);
    if (node.seeAbove >= 0) {
        out += "  (explained above)\n";
        return;
    }
    if (node.round == 0) {
        out += "  loaded\n";
        return;
    }
    if (node.plan == nullptr) {  // cannot happen after a complete evaluation
        out += "  round " + std::to_string(node.round) + ", no derivation found\n";
        return;
    }
    const RulePlan& plan = *node.plan;
    out += "  round " + std::to_string(node.round) + ", rule at line " + std::to_string(plan.line) + ": " +
           context.rules[plan.number].text;
    for (std::size_t s = 0; s < plan.slotCount; ++s)
        out += (s == 0 ? "  with " : ", ") + plan.slotNames[s] + "=" + context.pool.cell(node.slots[s]).printed();
    out += "\n";
    for (const std::size_t use : node.uses) nodeText(nodes, use, depth + 1, context, out);
}

json nodeJson(const std::vector<DerivationNode>& nodes, std::size_t at, const ExplainContext& context) {
    const DerivationNode& node = nodes[at];
    json values = json::array();
    for (std::uint32_t c = 0; c < node.relation->arity(); ++c)
        values.push_back(valueJson(context.pool.cell(node.relation->rowData(node.row)[c])));
    json out = {{"relation", jsonText(node.relation->name())},
                {"values", values},
                {"row", jsonText(rowText(*node.relation, node.row, context.pool))},
                {"round", node.round}};
    if (node.seeAbove >= 0) {
        out["explained_above"] = true;
        return out;
    }
    if (node.plan == nullptr) return out;
    const RulePlan& plan = *node.plan;
    json bindings = json::array();
    for (std::size_t s = 0; s < plan.slotCount; ++s)
        bindings.push_back(
            {{"variable", jsonText(plan.slotNames[s])}, {"value", valueJson(context.pool.cell(node.slots[s]))}});
    json uses = json::array();
    for (const std::size_t use : node.uses) uses.push_back(nodeJson(nodes, use, context));
    out["rule"] = {{"line", plan.line}, {"text", jsonText(context.rules[plan.number].text)}, {"bindings", bindings}};
    out["uses"] = std::move(uses);
    return out;
}

}  // namespace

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
            arg.text = std::string(value.cell.text);
        }
        query.args.push_back(std::move(arg));
    }
    return Status::success();
}

std::string explainQueries(const std::vector<ExplainQuery>& queries, const ExplainContext& context, bool asJson) {
    Explainer explainer(context.plan, context.ends);
    std::string text;
    json all = json::array();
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
        std::partial_sort(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(kept), rows.end(),
                          [&](std::uint32_t a, std::uint32_t b) {
                              return std::lexicographical_compare(relation->rowData(a), relation->rowData(a) + arity,
                                                                  relation->rowData(b), relation->rowData(b) + arity);
                          });
        rows.resize(kept);

        if (asJson) {
            json trees = json::array();
            for (const std::uint32_t r : rows) trees.push_back(nodeJson(explainer.explain(*relation, r), 0, context));
            json entry = {
                {"query", jsonText(query.text)}, {"matched", matched}, {"explained", rows.size()}, {"trees", trees}};
            if (!problem.empty()) entry["problem"] = jsonText(problem);
            all.push_back(std::move(entry));
            continue;
        }
        if (!text.empty()) text += "\n";
        text += query.text + ": ";
        if (!problem.empty())
            text += "does not hold: " + problem + "\n";
        else if (matched == 0)
            text += "does not hold\n";
        else if (matched == 1)
            text += "1 row holds\n";
        else
            text += std::to_string(matched) + " rows hold" +
                    (matched > rows.size() ? ", the first " + std::to_string(rows.size()) + " explained" : "") + "\n";
        for (const std::uint32_t r : rows) {
            const std::vector<DerivationNode> nodes = explainer.explain(*relation, r);
            nodeText(nodes, 0, 1, context, text);
        }
    }
    // On one line: deep trees indented would grow with the square of their depth.
    if (asJson) return json{{"explanations", all}}.dump() + "\n";
    return text;
}
