/*
 * Turns the rules into a graph with an edge from each derived relation to every derived relation
 * its rules read, and computes from it the evaluation level of each relation. computeStrata
 * numbers the relations, collects the edges, and has components() group relations that depend on
 * each other. That grouping then serves twice: a negative edge inside a group becomes a cycle
 * message, and edges between groups set the levels. Both uses index the same node numbers, so the
 * graph must be complete before components() runs and stay unchanged afterwards.
 */
#include "rules/Strata.h"

#include <algorithm>
#include <deque>
#include <set>

#include "values/Text.h"

namespace {

struct Edge {
    std::size_t to;
    bool negative;
    // Also used as an index into the rules vector when a message gathers line numbers, so
    // Rule::number must be the rule's position in the vector given to computeStrata.
    std::uint32_t rule;
    std::size_t offset, length;  // the item that reads `to`
    std::string label;           // how the path shows it: q, !q, count:{q}
};

const char* aggregateName(Aggregate::Kind kind) {
    switch (kind) {
        case Aggregate::Kind::Count: return "count";
        case Aggregate::Kind::Sum: return "sum";
        case Aggregate::Kind::Mean: return "mean";
        case Aggregate::Kind::Min: return "min";
        default: return "max";
    }
}

// Strongly connected components, iteratively (programs may chain very many
// relations): component[v] for every node, numbered so that a component's
// dependencies come before it.
std::vector<std::size_t> components(const std::vector<std::vector<Edge>>& graph, std::size_t& count) {
    // Tarjan's algorithm: index is the order of first visit, and low the smallest index known to
    // be reachable among nodes still on the stack. The vector calls replaces recursion, so a long
    // chain uses heap instead of call stack.
    const std::size_t n = graph.size();
    constexpr std::size_t kUnseen = static_cast<std::size_t>(-1);
    std::vector<std::size_t> index(n, kUnseen), low(n, 0), component(n, kUnseen);
    std::vector<bool> onStack(n, false);
    std::vector<std::size_t> stack;
    std::vector<std::pair<std::size_t, std::size_t>> calls;  // node, next edge
    std::size_t next = 0;
    count = 0;
    for (std::size_t root = 0; root < n; ++root) {
        if (index[root] != kUnseen) continue;
        calls.emplace_back(root, 0);
        while (!calls.empty()) {
            // Both names refer into calls, and emplace_back below may reallocate it. The edge
            // counter is therefore advanced before the push, and neither name is used between the
            // push and the next turn of the loop.
            auto& [v, e] = calls.back();
            if (e == 0 && index[v] == kUnseen) {
                index[v] = low[v] = next++;
                stack.push_back(v);
                onStack[v] = true;
            }
            if (e < graph[v].size()) {
                const std::size_t w = graph[v][e++].to;
                if (index[w] == kUnseen)
                    calls.emplace_back(w, 0);
                else if (onStack[w])
                    low[v] = std::min(low[v], index[w]);
                continue;
            }
            // Nothing reachable from v leads above it, so v and everything stacked after it form
            // one component. Components that v depends on were closed earlier and have smaller
            // numbers.
            if (low[v] == index[v]) {
                for (;;) {
                    const std::size_t w = stack.back();
                    stack.pop_back();
                    onStack[w] = false;
                    component[w] = count;
                    if (w == v) break;
                }
                ++count;
            }
            // Copied because v refers to the element that pop_back destroys. The caller's low is
            // folded in only here, once the callee's value is final.
            const std::size_t done = v;
            calls.pop_back();
            if (!calls.empty()) low[calls.back().first] = std::min(low[calls.back().first], low[done]);
        }
    }
    return component;
}

}  // namespace

Strata computeStrata(const std::vector<Rule>& rules) {
    Strata strata;
    // Nodes: the relations rules derive, in the order of their first rule.
    std::map<std::string, std::size_t> node;
    std::vector<std::string> names;
    // A repeated head name fails to insert and keeps its first number. Rules without a head name
    // get no node and are skipped again when edges are built.
    for (const Rule& rule : rules)
        if (!rule.headName.empty() && node.emplace(rule.headName, names.size()).second) names.push_back(rule.headName);
    std::vector<std::vector<Edge>> graph(names.size());
    for (const Rule& rule : rules) {
        auto from = node.find(rule.headName);
        if (from == node.end()) continue;
        auto add = [&](const BodyAtom& atom, bool negative, std::string label, std::size_t offset, std::size_t length) {
            auto to = node.find(atom.name);
            // A relation that no rule derives is complete from the start, so reading it, even
            // negated, adds no edge and raises no level.
            if (to == node.end()) return;
            graph[from->second].push_back(Edge{to->second, negative, rule.number, offset, length, std::move(label)});
        };
        // The edges' order picks the path a cycle's message shows. Every
        // relation read in an aggregate's braces is read negatively, at the
        // aggregate.
        forEachReadAtom(rule.body, [&](const BodyAtom& a, bool negated, const Aggregate* braces) {
            std::string label = negated ? "!" + a.name : a.name;
            if (braces == nullptr)
                add(a, negated, std::move(label), a.offset, a.text.size());
            else
                add(a, true, aggregateName(braces->kind) + (":{" + label + "}"), braces->offset, braces->text.size());
        });
    }
    std::size_t componentCount = 0;
    const std::vector<std::size_t> component = components(graph, componentCount);

    // Cycles through a negative dependency: one message per component.
    std::vector<bool> reported(componentCount, false);
    for (std::size_t u = 0; u < graph.size(); ++u)
        for (const Edge& edge : graph[u]) {
            if (!edge.negative || component[edge.to] != component[u] || reported[component[u]]) continue;
            reported[component[u]] = true;
            // The way back from edge.to to u within the component, breadth first.
            std::vector<const Edge*> via(names.size(), nullptr);
            std::vector<std::size_t> viaFrom(names.size(), 0);
            std::vector<bool> seen(names.size(), false);
            std::deque<std::size_t> queue{edge.to};
            seen[edge.to] = true;
            // When a relation negates itself, u is seen at once and the path is the single edge:
            // "p <- !p". Otherwise u is surely found, since both ends share a component.
            while (!queue.empty() && !seen[u]) {
                const std::size_t v = queue.front();
                queue.pop_front();
                for (const Edge& e : graph[v])
                    if (component[e.to] == component[u] && !seen[e.to]) {
                        seen[e.to] = true;
                        via[e.to] = &e;
                        viaFrom[e.to] = v;
                        queue.push_back(e.to);
                    }
            }
            // Walk back from u to edge.to, collecting the edges.
            std::vector<const Edge*> path{&edge};
            std::vector<const Edge*> back;
            // The edges come out last first, hence the reverse. If p reads !q, q reads r and r
            // reads p, back holds the edges to p and r, and the chain becomes "p <- !q <- r <- p".
            for (std::size_t v = u; v != edge.to && via[v] != nullptr; v = viaFrom[v]) back.push_back(via[v]);
            std::reverse(back.begin(), back.end());
            path.insert(path.end(), back.begin(), back.end());
            std::string chain = names[u];
            std::set<std::size_t> lines;
            for (const Edge* e : path) {
                chain += " <- " + e->label;
                lines.insert(rules[e->rule].line);
            }
            std::string lineText;
            std::size_t k = 0;
            for (const std::size_t line : lines) {
                lineText += (k == 0 ? "" : k + 1 == lines.size() ? " and " : ", ") + std::to_string(line);
                ++k;
            }
            // Only the edge that opens the path decides the wording, by the ":{" its label was
            // given above.
            const bool aggregate = edge.label.find(":{") != std::string::npos;
            strata.cycles.push_back(Strata::Cycle{edge.rule, edge.offset, edge.length,
                                                  "relation " + quoted(names[u]) + " depends on itself through " +
                                                      (aggregate ? "an aggregate" : "negation") + ": " + chain +
                                                      " (line" + (lines.size() == 1 ? " " : "s ") + lineText +
                                                      "); a relation must be complete before a rule " +
                                                      (aggregate ? "aggregates over it" : "negates it")});
        }

    // Strata: components come dependencies first, so one pass settles them.
    std::vector<std::size_t> level(componentCount, 0);
    std::vector<std::vector<std::size_t>> members(componentCount);
    for (std::size_t v = 0; v < names.size(); ++v) members[component[v]].push_back(v);
    // If a reads !b, b reads !c and c reads no derived relation, the levels are c 0, b 1, a 2.
    // Edges inside a component are skipped, even negative ones, so relations of a reported cycle
    // still get one shared stratum; it is no valid order for them.
    for (std::size_t c = 0; c < componentCount; ++c)
        for (const std::size_t v : members[c])
            for (const Edge& e : graph[v])
                if (component[e.to] != c) level[c] = std::max(level[c], level[component[e.to]] + (e.negative ? 1 : 0));
    for (std::size_t v = 0; v < names.size(); ++v) {
        strata.stratumOf[names[v]] = level[component[v]];
        // Levels start at 0, so the count is the highest plus one, and stays 0 when no rule
        // derives anything.
        strata.count = std::max(strata.count, level[component[v]] + 1);
    }
    return strata;
}
