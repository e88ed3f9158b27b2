// Explanation: why a row holds, as a tree of derivations found after
// evaluation: the row, the rule that produced it with its variables bound, and
// the body rows the rule used, each explained the same way down to rows that
// were loaded.
//
// Nothing is recorded while the rules run except where each round's rows end
// in each relation (RoundEnds): rows are numbered in the order they were added,
// so a row's round follows from its number. A row of round k is explained by
// a derivation that uses rows of rounds before k only; one exists, since that
// is how semi-naive evaluation found the row, and so every tree is finite and
// no deeper than the rounds. The search is planned as the evaluator's joins
// are, for a known head row (planLookups, JoinPlan.h): the head's variables
// are bound first, each body atom is looked up through its relation's index
// on the columns known by then (Relation::index, the indexes evaluation made
// where they fit), and rows are tried oldest first, so that the tree stays
// shallow.
// Its items are decided by the function evaluation decides them with
// (decideItem, ItemRuntime.h). The join itself is the explainer's own: it
// stops at the first binding found, reads each relation only up to the
// round's rows (oldest first, through indexes over a prefix where
// evaluation made none) and keeps the row each atom used, where the
// evaluator's joins visit every binding with none of that in their loops.
//
// The tree is built without recursion (a stack of the rows being explained on
// the heap), so a derivation a million rounds deep needs no deeper a call
// stack than a shallow one; the nodes come in the order a reader meets them.
//
// An Explainer borrows the program plan and the relations it names, which
// must still hold all their rows in the order they were added (a store; for a
// derived relation, a log). It looks rows up through the relations' own
// indexes where evaluation made them; other lookups go through indexes of its
// own that hold only the oldest rows, as many as the searches so far needed
// (a row of round k looks at rows of rounds before k), grown on demand: a row
// of an early round needs a small index where an index of every row would
// cost as much as the relation (a row set over the 12.5 million rows of a
// 5,000-node chain is about 175 MB). Single-threaded.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "relational/Relation.h"
#include "rules/Evaluator.h"
#include "rules/JoinPlan.h"
#include "rules/ProgramPlan.h"
#include "rules/RulePlan.h"

// Per relation: its row count before round 1 (the loaded rows), then at the
// end of each round. A relation with no entry holds loaded rows only.
using RoundEnds = std::map<const Relation*, std::vector<std::size_t>>;

// What a negated atom or an aggregate contributed to a derivation, as its
// decision on the derivation's binding saw it: the item, the values of the
// negated atom's arguments (wildcards as CellPool::kNone), or the aggregate's
// group values and result with the bindings counted.
struct DerivationFact {
    const ItemPlan* item = nullptr;
    std::vector<CellId> values;
    CellId result = CellPool::kNone;
    std::uint64_t bindings = 0;
};

struct DerivationNode {
    const Relation* relation = nullptr;
    std::uint32_t row = 0;
    std::size_t depth = 0;              // 0: the row asked about; its body rows 1, and so on
    std::size_t round = 0;              // 0: loaded
    long seeAbove = -1;                 // the node that explains this row already, or -1
    const RulePlan* plan = nullptr;     // the rule used; null for a loaded row or a reference
    std::vector<CellId> slots;          // the rule's variables, bound
    std::vector<std::size_t> uses;      // nodes of the body rows, in body atom order
    std::vector<DerivationFact> facts;  // its negated atoms and aggregates
};

class Explainer {
public:
    // The evaluator that ran the program gives the aggregates' values.
    Explainer(const ProgramPlan& program, const RoundEnds& ends, CellPool& cells, Evaluator& evaluator);
    Explainer(const Explainer&) = delete;
    Explainer& operator=(const Explainer&) = delete;

    // The round in which the row was added; 0 for a loaded row.
    std::size_t roundOf(const Relation& relation, std::uint32_t row) const;

    // The tree for one row in depth-first order (a node, then the trees of its
    // body rows in body atom order), its root first; a row met again in the
    // tree is a node with seeAbove set and nothing under it.
    std::vector<DerivationNode> explain(const Relation& relation, std::uint32_t row);

private:
    // A node whose body rows are still being added: the rows its rule used,
    // and the next to add.
    struct Open {
        std::size_t node;
        std::vector<std::uint32_t> chosen;
        std::size_t next = 0;
    };
    // Adds the node of a row at `depth` and, when it was derived and is not
    // explained above, finds its derivation and opens it.
    void add(const Relation& relation, std::uint32_t row, std::size_t depth, std::vector<Open>& open);
    // Finds body rows of rounds before `round` from which the plan derives
    // the row; on success slots_ and chosen_ hold the binding and the rows.
    bool derive(const RulePlan& plan, const CellId* row, std::size_t round);
    bool join(const Variant& order, std::size_t stepNo);
    // What decideItem() (ItemRuntime.h) asks of explanation: the slots bound
    // so far, the negated atoms' lookups, the aggregates' values.
    struct ItemContext;
    // Whether the items hold on the binding so far, binding what they set;
    // notes what the negated atoms and aggregates saw in decided_.
    bool itemsHold(const RulePlan& plan, const std::vector<std::uint32_t>& items);
    bool bindSlot(const RulePlan& plan, std::uint32_t slot, CellId cell);
    // The rows of a relation looked up by `columns`, through its own index
    // or one of the explainer's over its first `limit` rows.
    const HashIndex& lookup(Relation& relation, const std::vector<std::uint32_t>& columns, std::size_t limit);
    // Rows of the relation that rounds before `round` added (loaded ones included).
    std::size_t rowsBefore(const Relation& relation, std::size_t round) const;
    // The search order of a rule, planned on first use.
    const Variant& orderOf(const RulePlan& plan);

    const std::vector<RulePlan>& plans_;
    const RoundEnds& ends_;
    CellPool& cells_;
    Evaluator& evaluator_;
    std::vector<std::optional<Variant>> orders_;  // per rule: its search order, once planned
    // Indexes of the explainer's own, over the first `rows` rows of a relation's store.
    struct PrefixIndex {
        std::unique_ptr<HashIndex> index;
        std::size_t rows = 0;
    };
    std::map<std::pair<const Relation*, std::vector<std::uint32_t>>, PrefixIndex> prefixIndexes_;
    std::vector<DerivationNode> nodes_;
    std::map<std::pair<const Relation*, std::uint32_t>, std::size_t> seen_;

    // The search in progress.
    std::size_t limitRound_ = 0;
    std::vector<CellId> slots_;
    std::vector<bool> bound_;              // slots the head row or an equality set
    std::vector<std::uint32_t> chosen_;    // per body atom
    std::vector<DerivationFact> decided_;  // per item: what its last decision saw (negated atoms, aggregates)
    std::vector<CellId> group_;            // an aggregate's group being decided
};
