"""Benchmark workload generators.

Every workload is a set of rules in deduce's rule syntax plus input relations.
All generators use a fixed seed, so a given (workload, size) always yields
byte-identical files.

Values are Python ints, floats or `Str` (written as single-quoted strings in
deduce's format, and as strings/atoms/text in the peers' languages).
"""

import random

SIZES = ["xs", "s", "m", "l"]


class Str(str):
    """A string value ('n123' in deduce's format)."""


TC_RULES = [
    "path(X,Y)<-edge(X,Y)",
    "path(X,Z)<-path(X,Y),edge(Y,Z)",
]

TC_NONLINEAR_RULES = [
    "path(X,Y)<-edge(X,Y)",
    "path(X,Z)<-path(X,Y),path(Y,Z)",
]

SG_RULES = [
    "sg(X,Y)<-par(X,P),par(Y,P)",
    "sg(X,Y)<-par(X,A),sg(A,B),par(Y,B)",
]

ANDERSEN_RULES = [
    "pt(V,O)<-new(V,O)",
    "pt(V,O)<-assign(V,W),pt(W,O)",
    "hpt(P,O)<-store(V,W),pt(V,P),pt(W,O)",
    "pt(V,O)<-load(V,W),pt(W,P),hpt(P,O)",
]

SELECT_RULES = [
    "hot(I)<-fact(I,3,V),V>900",
    "pair(A,B)<-fact(A,C,V),fact(B,C,W),V=7,W<30",
    "low(I,R)<-fact(I,C,V),dim(C,R),V<=20",
    "band(I,V)<-fact(I,C,V),dim(C,2),V>=400,V<410",
]

# Written in its worst order: both label atoms first pair every node with
# every node of the same label before edge filters the pairs.
LABEL_RULES = [
    "same(X,Y)<-label(X,N),label(Y,N),edge(X,Y)",
]

# Pairs of nodes that no path joins: negation over a recursive relation,
# read only once it is complete.
NEGATION_RULES = [
    "reach(X,Y)<-edge(X,Y)",
    "reach(X,Z)<-reach(X,Y),edge(Y,Z)",
    "unreach(X,Y)<-node(X),node(Y),!reach(X,Y)",
]

# Per node: out- and in-degree, total and least weight of its out-edges (a
# node without out-edges has degree 0, total 0 and no least weight).
AGGREGATE_RULES = [
    "outdeg(X,N)<-node(X),N=count:{wedge(X,_,_)}",
    "indeg(Y,N)<-node(Y),N=count:{wedge(_,Y,_)}",
    "total(X,S)<-node(X),S=sum W:{wedge(X,_,W)}",
    "lightest(X,M)<-node(X),M=min W:{wedge(X,_,W)}",
]

# From every source: each (node, length) of a walk of at most 6 edges, and
# each (node, weight) of a walk of weight at most 40. Every walk length and
# every weight under the bound is a row, not only the least.
ARITH_RULES = [
    "hops(S,Y,D)<-source(S),edge(S,Y,_),D=1",
    "hops(S,Y,D)<-hops(S,X,E),edge(X,Y,_),D=E+1,D<=6",
    "cost(S,Y,C)<-source(S),edge(S,Y,C)",
    "cost(S,Y,C)<-cost(S,X,B),edge(X,Y,W),C=B+W,C<=40",
]

# A small sales and staff analysis over float prices, 64-bit salaries and
# strings. Prices are multiples of 0.25 and every total stays far below
# 2^53, so every float sum is exact in any order of adding and every engine
# derives the same values; payrolls pass 2^32 by far.
VALUES_RULES = [
    # Revenue of an order line, per product, mean price per category and
    # the products priced at more than 1.5 times their category's mean.
    "line(O,P,R)<-sale(O,P,Q,_),product(P,_,_,_,Pr),R=Pr*Q",
    "revenue(P,S)<-product(P,_,_,_,_),S=sum R:{line(_,P,R)}",
    "catmean(C,M)<-category(C,_),M=mean Pr:{product(_,_,_,C,Pr)}",
    "premium(P)<-product(P,_,_,C,Pr),catmean(C,M),Pr>M*1.5",
    # Payroll and mean salary per department (a payroll is some 2.5e11).
    "payroll(D,S)<-dept(D,_),S=sum W:{employee(_,D,W)}",
    "avgpay(D,A)<-dept(D,_),A=mean W:{employee(_,D,W)}",
    "bigdept(D,N)<-payroll(D,S),dept(D,N),S>=250000000000",
    "wellpaid(E)<-employee(E,D,W),avgpay(D,A),W>A*1.25",
    # Strings built from parts and tested.
    "label(P,L)<-product(P,K,_,C,_),category(C,T),"
    "L=cat(upper(substr(T,0,3)),'-',substr(K,3,5),'-',to_string(P))",
    "longname(P,N)<-product(P,_,Nm,_,_),N=strlen(Nm),N>=24",
    "steel(P)<-product(P,_,Nm,_,_),contains('steel',lower(Nm))",
    "promo(P,R)<-revenue(P,R),product(P,K,_,_,_),match('K[1-3]-0.*-(bl|rd)',K),R>2000.0",
    "plain(P)<-product(P,K,Nm,_,_),!contains('steel',lower(Nm)),!match('K[1-3]-.*',K)",
    # Sales per city and category, grouped by a computed string key.
    "cityline(K,O,P,R)<-line(O,P,R),sale(O,P,_,S),store(S,City),product(P,_,_,C,_),"
    "K=cat(lower(City),'/',to_string(C))",
    "citykey(K)<-cityline(K,_,_,_)",
    "citysales(K,S,M)<-citykey(K),S=sum R:{cityline(K,_,_,R)},M=mean R:{cityline(K,_,_,R)}",
    # A reference string per order line.
    "ref(O,P,T)<-sale(O,P,Q,S),T=cat('o',to_string(O),'.',to_string(P),'x',to_string(Q),'@',to_string(S))",
]


class Workload:
    def __init__(self, rules, relations):
        self.rules = rules            # list of rule lines (deduce syntax)
        self.relations = relations    # list of (name, [colnames], [row tuples])


def random_digraph(rng, nodes, edges):
    """`edges` distinct edges over nodes 1..nodes, no self-loops."""
    seen = set()
    while len(seen) < edges:
        a = rng.randint(1, nodes)
        b = rng.randint(1, nodes)
        if a != b:
            seen.add((a, b))
    return sorted(seen)


def gen_tc_chain(size):
    n = {"xs": 60, "s": 500, "m": 1500, "l": 4000}[size]
    rows = [(i, i + 1) for i in range(1, n)]
    return Workload(TC_RULES, [("edge", ["a", "b"], rows)])


# xl: for runs on several ranks (bench/mpi.sh), larger than one machine's l.
TC_RANDOM_NODES = {"xs": 150, "s": 800, "m": 2000, "l": 5000, "xl": 10000}


def gen_tc_random(size):
    n = TC_RANDOM_NODES[size]
    rng = random.Random(1001)
    rows = random_digraph(rng, n, n * 3 // 2)
    return Workload(TC_RULES, [("edge", ["a", "b"], rows)])


def gen_tc_nonlinear(size):
    n = {"xs": 100, "s": 300, "m": 600, "l": 1000}[size]
    rng = random.Random(1002)
    rows = random_digraph(rng, n, n * 3 // 2)
    return Workload(TC_NONLINEAR_RULES, [("edge", ["a", "b"], rows)])


def gen_sg(size):
    nodes, roots = {"xs": (500, 50), "s": (10000, 300),
                    "m": (40000, 600), "l": (100000, 500), "xl": (250000, 1250)}[size]
    rng = random.Random(1003)
    rows = [(c, rng.randint(1, c - 1)) for c in range(roots + 1, nodes + 1)]
    return Workload(SG_RULES, [("par", ["c", "p"], rows)])


def gen_andersen(size):
    nvars = {"xs": 600, "s": 3000, "m": 7000, "l": 12000}[size]
    # Proportions of the l size: 3000 objects, 9600 assign, 1800 load and
    # 1800 store rows for 12000 variables.
    nobj = nvars // 4
    nassign = nvars * 4 // 5
    nload = nvars * 3 // 20
    nstore = nvars * 3 // 20
    rng = random.Random(1004)
    new = [(rng.randint(1, nvars), 1000001 + o) for o in range(nobj)]

    def pairs(k):
        seen = set()
        while len(seen) < k:
            seen.add((rng.randint(1, nvars), rng.randint(1, nvars)))
        return sorted(seen)

    assign = pairs(nassign)
    load = pairs(nload)
    store = pairs(nstore)
    return Workload(ANDERSEN_RULES, [
        ("new", ["v", "o"], sorted(set(new))),
        ("assign", ["v", "w"], assign),
        ("load", ["v", "w"], load),
        ("store", ["v", "w"], store),
    ])


def gen_select(size):
    nfacts, ncats = {"xs": (2000, 20), "s": (30000, 50),
                     "m": (300000, 200), "l": (1500000, 500)}[size]
    rng = random.Random(1005)
    ri = rng.randint
    facts = [(i, ri(1, ncats), ri(1, 1000)) for i in range(1, nfacts + 1)]
    dim = [(c, ri(1, 10)) for c in range(1, ncats + 1)]
    return Workload(SELECT_RULES, [
        ("fact", ["i", "c", "v"], facts),
        ("dim", ["c", "r"], dim),
    ])


def gen_strings(size):
    # tc-random's generator at 0.8x the node count (4000 nodes, 6000 edges
    # at size l), every value written as a string.
    n = TC_RANDOM_NODES[size] * 4 // 5
    rng = random.Random(1006)
    rows = [(Str("n%d" % a), Str("n%d" % b))
            for a, b in random_digraph(rng, n, n * 3 // 2)]
    return Workload(TC_RULES, [("edge", ["a", "b"], rows)])


def gen_label(size):
    # Random edges over nodes with one of four labels each (100,000 edges
    # and 66,000 nodes at size m).
    edges = {"xs": 1000, "s": 10000, "m": 100000, "l": 1000000}[size]
    nodes = edges * 66 // 100
    rng = random.Random(1007)
    edge = sorted({(rng.randrange(nodes), rng.randrange(nodes)) for _ in range(edges)})
    label = [(n, rng.randrange(4)) for n in range(nodes)]
    return Workload(LABEL_RULES, [("edge", ["a", "b"], edge), ("label", ["x", "n"], label)])


def gen_negation(size):
    # A random graph as tc-random's (1.5 edges per node), all nodes
    # listed: about a third of the 6.25M pairs are reachable at size l.
    n = {"xs": 100, "s": 400, "m": 1200, "l": 2500}[size]
    rng = random.Random(1008)
    edge = random_digraph(rng, n, n * 3 // 2)
    node = [(i,) for i in range(1, n + 1)]
    return Workload(NEGATION_RULES, [("edge", ["a", "b"], edge),
                                     ("node", ["x"], node)])


def gen_aggregates(size):
    # Distinct edges with weights 1..1000, 20 per node on average; the
    # last tenth of the nodes has no out-edges.
    edges = {"xs": 2000, "s": 50000, "m": 500000, "l": 2000000}[size]
    nodes = edges // 20
    rng = random.Random(1009)
    seen = set()
    while len(seen) < edges:
        seen.add((rng.randint(1, nodes * 9 // 10), rng.randint(1, nodes)))
    wedge = [(a, b, rng.randint(1, 1000)) for a, b in sorted(seen)]
    node = [(i,) for i in range(1, nodes + 1)]
    return Workload(AGGREGATE_RULES, [("wedge", ["a", "b", "w"], wedge),
                                      ("node", ["x"], node)])


def gen_arith(size):
    # A random graph with 3 edges per node, weights 1..10, and evenly
    # spaced sources (300 of 50,000 nodes at size l).
    n, sources = {"xs": (500, 10), "s": (5000, 20), "m": (20000, 100),
                  "l": (50000, 300)}[size]
    rng = random.Random(1010)
    edge = [(a, b, rng.randint(1, 10)) for a, b in random_digraph(rng, n, 3 * n)]
    source = [(i,) for i in range(1, n + 1, n // sources)]
    return Workload(ARITH_RULES, [("edge", ["a", "b", "w"], edge),
                                  ("source", ["s"], source)])


CITIES = ["Lyon", "New York", "Oslo", "San Jose", "Porto", "Kyoto", "Cape Town", "Lima", "Graz", "Quebec City",
          "Tampere", "Ghent", "Bergen", "Austin", "Leeds", "Turin", "Malmo", "Brno", "Cork", "Perth"]
CATEGORY_WORDS = ["garden", "Kitchen", "tools", "Lighting", "bath", "Outdoor", "office", "Storage", "paint", "Hardware"]
ADJECTIVES = ["Heavy", "light", "Steel", "stainless steel", "STEEL", "Oak", "brass", "Blue", "red", "Compact",
              "folding", "Cordless", "Galvanized", "Steelwork", "copper"]
NOUNS = ["Bolt", "hinge", "Kettle", "lamp", "Shelf", "Drill", "Bracket", "Hose", "Ladder", "Toolbox", "Bucket",
         "Clamp", "Rake", "Faucet", "Mirror"]
SUFFIXES = ["", " Pro", " Mini", " XL", " Deluxe Edition", " 2-pack", " (refurbished)"]
COLORS = ["bl", "rd", "gr", "bk", "wh"]
DEPT_WORDS = ["Sales", "Research", "Support", "Finance", "Legal", "Design", "Operations", "Logistics"]


def gen_values(size):
    # Order lines (1 to 5 distinct products an order, one store an order),
    # a tenth as many products, and employees with salaries of 0.4e9 to
    # 1.6e9, about 250 to a department (1,000,000 lines, 100,000 products
    # and 250,000 employees at size l).
    lines = {"xs": 2000, "s": 20000, "m": 200000, "l": 1000000}[size]
    nstores = {"xs": 10, "s": 40, "m": 100, "l": 200}[size]
    nprod = lines // 10
    ncat = max(10, nprod // 200)
    nemp = lines // 4
    ndept = max(2, nemp // 250)
    rng = random.Random(1011)
    ri = rng.randint
    category = [(c, Str("%s %s" % (rng.choice(CATEGORY_WORDS), rng.choice(CATEGORY_WORDS))))
                for c in range(1, ncat + 1)]
    product = [(p, Str("K%d-%05d-%s" % (ri(1, 9), ri(0, 99999), rng.choice(COLORS))),
                Str("%s %s%s" % (rng.choice(ADJECTIVES), rng.choice(NOUNS), rng.choice(SUFFIXES))),
                ri(1, ncat), ri(1, 1600) / 4)
               for p in range(1, nprod + 1)]
    store = [(s, Str(rng.choice(CITIES))) for s in range(1, nstores + 1)]
    sale = []
    order = 0
    while len(sale) < lines:
        order += 1
        where = ri(1, nstores)
        for p in sorted(rng.sample(range(1, nprod + 1), ri(1, 5))):
            sale.append((order, p, ri(1, 12), where))
    del sale[lines:]
    dept = [(d, Str("%s %d" % (rng.choice(DEPT_WORDS), d))) for d in range(1, ndept + 1)]
    employee = [(e, ri(1, ndept), ri(400000000, 1600000000)) for e in range(1, nemp + 1)]
    return Workload(VALUES_RULES, [
        ("product", ["p", "sku", "name", "cat", "price"], product),
        ("category", ["c", "title"], category),
        ("store", ["s", "city"], store),
        ("sale", ["o", "p", "q", "s"], sale),
        ("dept", ["d", "name"], dept),
        ("employee", ["e", "d", "salary"], employee),
    ])


WORKLOADS = {
    "tc-chain": gen_tc_chain,
    "tc-random": gen_tc_random,
    "tc-nonlinear": gen_tc_nonlinear,
    "sg": gen_sg,
    "andersen": gen_andersen,
    "select": gen_select,
    "strings": gen_strings,
    "label": gen_label,
    "negation": gen_negation,
    "aggregates": gen_aggregates,
    "arith": gen_arith,
    "values": gen_values,
}


def fmt_value(v):
    if isinstance(v, Str):
        return "'" + v + "'"
    return repr(v) if isinstance(v, float) else str(v)


def write_deduce_input(wl, path):
    """Rule lines, an empty line, then the relation blocks separated by an
    empty line."""
    with open(path, "w") as f:
        for r in wl.rules:
            f.write(r + "\n")
        f.write("\n")
        for k, (name, cols, rows) in enumerate(wl.relations):
            if k:
                f.write("\n")
            f.write("%s(%s)\n" % (name, ",".join(cols)))
            f.writelines(",".join(map(fmt_value, row)) + "\n" for row in rows)
