"""Facts from data found on a Debian machine, as bench workloads.

Each extractor returns a `workloads.Workload`: the rules (deduce's syntax)
and the input relations, every relation's rows sorted and distinct, so
that the same data on the machine always gives the same files.

  debian   - the package graph of the apt lists (`apt-cache dumpavail`)
             and the installed packages (/var/lib/dpkg/status)
  pycalls  - functions, calls and assignments of the Python standard
             library (Debian's python3), read with the `ast` module
  wordnet  - WordNet's synsets, lemmas and hypernyms (wordnet-base)

Strings hold no quote, comma, backslash, tab or line feed, so that every
engine's format holds them as they are: such characters are never in
package or Python names, and the one WordNet uses (the apostrophe of
"Adam's_apple") is written as a backquote, which WordNet does not use.
"""

import ast
import glob
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from workloads import Str, Workload  # noqa: E402


def rel(name, cols, rows):
    return (name, cols, sorted(set(rows)))


# ---------------------------------------------------------------- debian

DEBIAN_RULES = [
    # A dependency on a real package is an edge to it; one on a virtual
    # package (no package of that name) is an edge to each provider.
    "edge(P,D)<-depends(P,D),pkg(D)",
    "edge(P,Q)<-depends(P,V),!pkg(V),provides(Q,V)",
    "reach(P,Q)<-edge(P,Q)",
    "reach(P,R)<-reach(P,Q),edge(Q,R)",
    # Conflicts and Breaks between two packages, through the providers of
    # a virtual one too (a package that provides and conflicts with the
    # same name, to be the only one installed, does not clash with itself).
    "clash(A,B)<-conflicts(A,B),pkg(B),A!=B",
    "clash(A,B)<-conflicts(A,V),!pkg(V),provides(B,V),A!=B",
    # Packages whose closure holds two packages that clash (or that clash
    # with the package itself).
    "broken(P,A,B)<-reach(P,A),clash(A,B),reach(P,B)",
    "broken(P,P,B)<-clash(P,B),reach(P,B)",
    # Dependencies that nothing satisfies, and the packages that need one.
    "missing(P,D)<-depends(P,D),!pkg(D),!provides(_,D)",
    "unmet(P)<-missing(P,_)",
    "unmet(P)<-reach(P,Q),missing(Q,_)",
    # Size of every package's closure and number of packages that need it.
    "closure(P,N)<-pkg(P),N=count:{reach(P,_)}",
    "rdeps(Q,N)<-pkg(Q),N=count:{reach(_,Q)}",
    # What the installed packages pull in, and what of it is not installed.
    "pulled(Q)<-installed(P),reach(P,Q)",
    "absent(Q)<-pulled(Q),!installed(Q)",
]


def stanzas(text):
    """Field dictionaries of a Debian control file (continuation lines are
    joined to their field)."""
    for block in text.split("\n\n"):
        fields, key = {}, None
        for line in block.split("\n"):
            if not line or line.startswith("#"):
                continue
            if line[0] in " \t":
                if key is not None:
                    fields[key] += " " + line.strip()
                continue
            key, _, value = line.partition(":")
            fields[key] = value.strip()
        if "Package" in fields:
            yield fields


def dep_names(field):
    """The package names of a dependency field, one list of alternatives
    per clause: versions, architecture lists, build profiles and
    architecture qualifiers (`python3:any`) dropped."""
    out = []
    for clause in field.split(","):
        alts = []
        for alt in clause.split("|"):
            alt = re.sub(r"\(.*?\)|\[.*?\]|<.*?>", "", alt).strip()
            alt = alt.split(":")[0]
            if alt:
                alts.append(alt)
        if alts:
            out.append(alts)
    return out


def apt_packages():
    """The text of `apt-cache dumpavail`: one stanza per package of the apt
    lists (the version apt would install)."""
    return subprocess.run(["apt-cache", "dumpavail"], check=True,
                          capture_output=True, text=True).stdout


def debian(status="/var/lib/dpkg/status"):
    packages = {}
    for f in stanzas(apt_packages()):
        packages.setdefault(f["Package"], f)
    if not packages:
        raise SystemExit("apt-cache dumpavail lists no package: run apt-get update")
    pkg, depends, provides, conflicts, installed = [], [], [], [], []
    for name, f in packages.items():
        pkg.append((Str(name),))
        for key in ("Depends", "Pre-Depends"):
            # The first alternative of each clause: the one apt picks
            # unless told otherwise.
            depends += [(Str(name), Str(alts[0]))
                        for alts in dep_names(f.get(key, ""))]
        provides += [(Str(name), Str(a)) for alts in dep_names(f.get("Provides", ""))
                     for a in alts]
        for key in ("Conflicts", "Breaks"):
            conflicts += [(Str(name), Str(a)) for alts in dep_names(f.get(key, ""))
                          for a in alts]
    with open(status, encoding="utf-8", errors="replace") as fh:
        for f in stanzas(fh.read()):
            if f.get("Status", "").endswith(" installed"):
                installed.append((Str(f["Package"]),))
    return Workload(DEBIAN_RULES, [
        rel("pkg", ["p"], pkg),
        rel("installed", ["p"], installed),
        rel("depends", ["p", "d"], depends),
        rel("provides", ["p", "v"], provides),
        rel("conflicts", ["p", "c"], conflicts),
    ])


# ---------------------------------------------------------------- pycalls

PYCALLS_RULES = [
    # A call resolves by name: to every function of that name, and a call
    # of a class's name to its __init__ methods.
    "calls(U,N)<-site(_,U,N)",
    "callee(S,F)<-site(S,_,N),fname(F,N)",
    "callee(S,F)<-site(S,_,N),classname(K,N),method(F,K),fname(F,'__init__')",
    "target(U,F)<-site(S,U,_),callee(S,F)",
    # What the runnable modules (those with a __main__ block) reach, and
    # the functions that nothing reached calls.
    "reached(U)<-entry(U)",
    "reached(F)<-reached(U),target(U,F)",
    "dead(F)<-defs(F,_),!reached(F)",
    "deadcount(M,N)<-module(M),N=count:{defs(F,M),!reached(F)}",
    "callers(F,N)<-defs(F,_),N=count:{target(_,F)}",
    # Andersen's points-to analysis, field-sensitive and context-insensitive:
    # arguments flow to parameters (by position, or by keyword), results to
    # the variables that receive them, over the calls that resolve to few
    # functions (a name that at most three functions have, a class's name);
    # through every function named __init__ or get, everything would flow
    # everywhere.
    "name(N)<-fname(_,N)",
    "ndefs(N,K)<-name(N),K=count:{fname(_,N)}",
    "linked(S,F)<-site(S,_,N),ndefs(N,K),K<=3,fname(F,N)",
    "linked(S,F)<-site(S,_,N),classname(C,N),method(F,C),fname(F,'__init__')",
    "flow(P,A)<-actual(S,I,A),linked(S,F),formal(F,I,P)",
    "flow(P,A)<-keyword(S,K,A),linked(S,F),pname(F,K,P)",
    "flow(V,R)<-result(S,V),linked(S,F),returns(F,R)",
    "pt(V,O)<-new(V,O)",
    "pt(V,O)<-assign(V,W),pt(W,O)",
    "pt(V,O)<-flow(V,W),pt(W,O)",
    "hpt(O,F,P)<-store(V,F,W),pt(V,O),pt(W,P)",
    "pt(V,P)<-load(V,W,F),pt(W,O),hpt(O,F,P)",
    # Objects per variable.
    "ptsize(V,N)<-var(V),N=count:{pt(V,_)}",
]

# Builtin types whose call makes a new object.
PY_BUILTIN_TYPES = {"list", "dict", "set", "frozenset", "tuple", "object", "bytearray",
                    "type", "super", "property", "staticmethod", "classmethod"}

ELEM = "[]"   # the field that holds the elements of a container


def stdlib_dir():
    """The standard library of Debian's python3 (/usr/bin/python3), else
    of the interpreter running this."""
    try:
        out = subprocess.run(["/usr/bin/python3", "-c",
                              "import sysconfig; print(sysconfig.get_paths()['stdlib'])"],
                             check=True, capture_output=True, text=True).stdout.strip()
        if os.path.isdir(out):
            return out
    except (OSError, subprocess.CalledProcessError):
        pass
    import sysconfig
    return sysconfig.get_paths()["stdlib"]


def stdlib_modules(root):
    """(module name, path) of every .py file of the standard library, in
    order, without site-packages, dist-packages and test suites."""
    out = []
    for path in glob.glob(os.path.join(root, "**", "*.py"), recursive=True):
        relp = os.path.relpath(path, root)
        parts = relp.split(os.sep)
        if parts[0] in ("site-packages", "dist-packages") or any(
                p in ("test", "tests", "idle_test") for p in parts[:-1]):
            continue
        if not all(re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", p) for p in parts[:-1] + [parts[-1][:-3]]):
            continue
        name = ".".join(parts)[:-3]
        if name.endswith(".__init__"):
            name = name[:-9]
        out.append((name, path))
    return sorted(out)


class Scope:
    """A function, class body or module: the names it binds and the names
    it declares global."""

    def __init__(self, kind, ident, parent, node):
        self.kind, self.ident, self.parent = kind, ident, parent
        self.globals = set()
        self.bound = set()
        body = node.body if not isinstance(node, ast.Lambda) else [node.body]
        if kind == "function":
            a = node.args
            for arg in a.posonlyargs + a.args + a.kwonlyargs + [a.vararg, a.kwarg]:
                if arg is not None:
                    self.bound.add(arg.arg)
        for stmt in body:
            self._collect(stmt)
        self.bound -= self.globals

    def _collect(self, node):
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
            self.bound.add(node.name)
            for d in node.decorator_list:
                self._collect(d)
            return
        if isinstance(node, ast.Lambda):
            return
        if isinstance(node, (ast.Global, ast.Nonlocal)):
            self.globals.update(node.names)
        elif isinstance(node, ast.Name) and isinstance(node.ctx, (ast.Store, ast.Del)):
            self.bound.add(node.id)
        elif isinstance(node, (ast.Import, ast.ImportFrom)):
            for a in node.names:
                self.bound.add((a.asname or a.name).split(".")[0])
        elif isinstance(node, ast.ExceptHandler) and node.name:
            self.bound.add(node.name)
        for child in ast.iter_child_nodes(node):
            self._collect(child)

    def module(self):
        s = self
        while s.parent is not None:
            s = s.parent
        return s

    def var(self, name):
        """The variable a name read or written here stands for: a local of
        this function or of an enclosing one, else the module's."""
        if name in self.bound:
            return "%s/%s" % (self.ident, name)
        s = self.parent
        while s is not None and s.parent is not None:
            if s.kind == "function" and name in s.bound:
                return "%s/%s" % (s.ident, name)
            s = s.parent
        return "%s/%s" % (self.module().ident, name)


class PyFacts:
    def __init__(self):
        self.r = {k: set() for k in (
            "module", "defs", "fname", "method", "classname", "site", "entry",
            "actual", "keyword", "formal", "pname", "result", "returns",
            "new", "assign", "load", "store", "var")}
        self.sites = 0
        self.classnames = set()

    def add(self, name, *row):
        self.r[name].add(tuple(Str(v) if isinstance(v, str) else v for v in row))
        for v in row:
            if isinstance(v, str) and "/" in v:
                self.r["var"].add((Str(v),))


class UnitWalker:
    """The facts of one code unit (a module's top level or a function):
    its calls and the assignments of its own statements; nested functions
    are units of their own, class bodies run as part of this unit."""

    def __init__(self, facts, unit, scope, class_scopes):
        self.f, self.unit, self.scope = facts, unit, scope
        self.class_scopes = class_scopes
        self.temps = 0

    def temp(self):
        self.temps += 1
        return "%s/$%d" % (self.unit, self.temps)

    def site(self):
        self.f.sites += 1
        return self.f.sites

    # -- expressions: value(e) is the variable that holds e's value (None
    # for values that hold no object: numbers, strings, arithmetic).

    def value(self, e):
        if isinstance(e, ast.Name):
            return self.scope.var(e.id)
        if isinstance(e, (ast.Starred, ast.Await)):
            return self.value(e.value)
        if isinstance(e, ast.NamedExpr):
            v = self.value(e.value)
            t = self.scope.var(e.target.id)
            if v is not None:
                self.f.add("assign", t, v)
            return t
        t = self.temp()
        return t if self.into(t, e) else None

    def into(self, t, e):
        """Facts for `t = e`; whether t may hold an object."""
        f = self.f
        if isinstance(e, ast.Name):
            f.add("assign", t, self.scope.var(e.id))
        elif isinstance(e, ast.Attribute):
            base = self.value(e.value)
            if base is None:
                return False
            f.add("load", t, base, e.attr)
        elif isinstance(e, ast.Subscript):
            base = self.value(e.value)
            self.walk(e.slice)
            if base is None:
                return False
            f.add("load", t, base, ELEM)
        elif isinstance(e, ast.Call):
            self.call(e, t)
        elif isinstance(e, (ast.List, ast.Tuple, ast.Set)):
            f.add("new", t, self.site())
            for x in e.elts:
                v = self.value(x)
                if v is not None:
                    f.add("store", t, ELEM, v)
        elif isinstance(e, ast.Dict):
            f.add("new", t, self.site())
            for k, x in zip(e.keys, e.values):
                if k is not None:
                    self.walk(k)
                v = self.value(x)
                if v is not None:
                    f.add("store", t, ELEM, v)
        elif isinstance(e, (ast.ListComp, ast.SetComp, ast.DictComp, ast.GeneratorExp, ast.Lambda)):
            f.add("new", t, self.site())
            self.walk(e)
        elif isinstance(e, (ast.IfExp, ast.BoolOp)):
            if isinstance(e, ast.IfExp):
                self.walk(e.test)
                options = [e.body, e.orelse]
            else:
                options = e.values
            held = False
            for x in options:
                v = self.value(x)
                if v is not None:
                    f.add("assign", t, v)
                    held = True
            return held
        elif isinstance(e, (ast.Starred, ast.Await, ast.NamedExpr)):
            v = self.value(e)
            if v is None:
                return False
            f.add("assign", t, v)
        else:
            self.walk(e)
            return False
        return True

    def call(self, e, result):
        func = e.func
        if isinstance(func, ast.Name):
            name, receiver = func.id, None
        elif isinstance(func, ast.Attribute):
            name, receiver = func.attr, self.value(func.value)
        else:
            name, receiver = None, None
            self.walk(func)
        s = self.site()
        if name is not None:
            self.f.add("site", s, self.unit, name)
        if receiver is not None:
            self.f.add("actual", s, 0, receiver)
        for i, a in enumerate(e.args):
            v = self.value(a)
            if v is not None and not isinstance(a, ast.Starred):
                self.f.add("actual", s, i + 1, v)
        for k in e.keywords:
            v = self.value(k.value)
            if v is not None and k.arg is not None:
                self.f.add("keyword", s, k.arg, v)
        if result is not None:
            self.f.add("result", s, result)
            if isinstance(func, ast.Name) and (name in self.f.classnames or name in PY_BUILTIN_TYPES):
                self.f.add("new", result, s)

    def walk(self, node):
        """Every call and container inside an expression whose value is not
        kept."""
        if isinstance(node, ast.Call):
            self.call(node, None)
        elif isinstance(node, ast.Lambda):
            self.walk(node.body)
        elif isinstance(node, ast.expr) and not isinstance(node, (ast.Name, ast.Constant)):
            for child in ast.iter_child_nodes(node):
                self.walk(child)
        elif isinstance(node, ast.comprehension):
            it = self.value(node.iter)
            self.target(node.target, it, elem=True)
            for c in node.ifs:
                self.walk(c)
        elif isinstance(node, (ast.keyword, ast.arguments)):
            for child in ast.iter_child_nodes(node):
                self.walk(child)

    # -- statements

    def target(self, tgt, v, elem=False):
        """Facts for assigning the object in v to a target (its elements
        when `elem`: a for loop, a comprehension, unpacking)."""
        f = self.f
        if v is not None and elem:
            t = self.temp()
            f.add("load", t, v, ELEM)
            v = t
        if isinstance(tgt, ast.Name):
            if v is not None:
                f.add("assign", self.scope.var(tgt.id), v)
        elif isinstance(tgt, ast.Attribute):
            base = self.value(tgt.value)
            if base is not None and v is not None:
                f.add("store", base, tgt.attr, v)
        elif isinstance(tgt, ast.Subscript):
            base = self.value(tgt.value)
            self.walk(tgt.slice)
            if base is not None and v is not None:
                f.add("store", base, ELEM, v)
        elif isinstance(tgt, (ast.Tuple, ast.List)):
            for x in tgt.elts:
                self.target(x, v, elem=True)
        elif isinstance(tgt, ast.Starred):
            self.target(tgt.value, v)

    def stmts(self, body):
        for s in body:
            self.stmt(s)

    def stmt(self, s):
        f = self.f
        if isinstance(s, (ast.FunctionDef, ast.AsyncFunctionDef)):
            for d in s.decorator_list:
                self.walk(d)
            for d in s.args.defaults + [d for d in s.args.kw_defaults if d is not None]:
                self.walk(d)
            return
        if isinstance(s, ast.ClassDef):
            for x in s.bases + s.decorator_list:
                self.walk(x)
            inner = UnitWalker(f, self.unit, self.class_scopes[s], self.class_scopes)
            inner.temps = self.temps
            inner.stmts(s.body)
            self.temps = inner.temps
            return
        if isinstance(s, ast.Assign):
            if len(s.targets) == 1 and isinstance(s.targets[0], ast.Name):
                t = self.scope.var(s.targets[0].id)
                self.into(t, s.value)
                return
            v = self.value(s.value)
            for tgt in s.targets:
                self.target(tgt, v)
        elif isinstance(s, (ast.AnnAssign, ast.AugAssign)):
            if s.value is not None:
                self.target(s.target, self.value(s.value))
        elif isinstance(s, (ast.For, ast.AsyncFor)):
            self.target(s.target, self.value(s.iter), elem=True)
            self.stmts(s.body)
            self.stmts(s.orelse)
        elif isinstance(s, (ast.With, ast.AsyncWith)):
            for w in s.items:
                v = self.value(w.context_expr)
                if w.optional_vars is not None:
                    self.target(w.optional_vars, v)
            self.stmts(s.body)
        elif isinstance(s, ast.Return):
            if s.value is not None:
                v = self.value(s.value)
                if v is not None:
                    f.add("returns", self.unit, v)
        elif isinstance(s, ast.ImportFrom) and s.module and s.level == 0:
            for a in s.names:
                if a.name != "*":
                    f.add("assign", self.scope.var(a.asname or a.name), "%s/%s" % (s.module, a.name))
        else:
            for child in ast.iter_child_nodes(s):
                if isinstance(child, ast.stmt):
                    self.stmt(child)
                elif isinstance(child, ast.excepthandler):
                    self.stmts(child.body)
                elif isinstance(child, ast.match_case):
                    self.stmts(child.body)
                elif isinstance(child, ast.expr):
                    self.walk(child)


def py_units(facts, module, tree):
    """Every code unit of a module with its scope, and the scopes of its
    class bodies; records defs, methods and parameters."""
    units = []
    class_scopes = {}
    mscope = Scope("module", module, None, tree)

    def visit(body, scope, unit, cls):
        for node in body:
            visit_stmt(node, scope, unit, cls)

    def visit_stmt(node, scope, unit, cls):
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
            ident = "%s.%s" % (cls.ident if cls else unit, node.name)
            fscope = Scope("function", ident, scope, node)
            facts.add("defs", ident, module)
            facts.add("fname", ident, node.name)
            a = node.args
            positional = a.posonlyargs + a.args
            static = any(isinstance(d, ast.Name) and d.id == "staticmethod" for d in node.decorator_list)
            first = 0 if cls is not None and not static else 1
            if cls is not None:
                facts.add("method", ident, cls.ident)
            for i, arg in enumerate(positional):
                facts.add("formal", ident, first + i, fscope.var(arg.arg))
            for arg in positional + a.kwonlyargs:
                facts.add("pname", ident, arg.arg, fscope.var(arg.arg))
            units.append((ident, fscope, node.body))
            visit(node.body, fscope, ident, None)
        elif isinstance(node, ast.ClassDef):
            ident = "%s.%s" % (cls.ident if cls else unit, node.name)
            cscope = Scope("class", ident, scope, node)
            class_scopes[node] = cscope
            facts.add("classname", ident, node.name)
            visit(node.body, cscope, unit, cscope)
        else:
            for child in ast.iter_child_nodes(node):
                if isinstance(child, ast.stmt):
                    visit_stmt(child, scope, unit, cls)
                elif isinstance(child, (ast.excepthandler, ast.match_case)):
                    for c in child.body:
                        visit_stmt(c, scope, unit, cls)

    units.append((module, mscope, tree.body))
    visit(tree.body, mscope, module, None)
    return units, class_scopes


def is_main_guard(s):
    t = s.test if isinstance(s, ast.If) else None
    return (isinstance(t, ast.Compare) and isinstance(t.left, ast.Name) and t.left.id == "__name__"
            and len(t.comparators) == 1 and isinstance(t.comparators[0], ast.Constant)
            and t.comparators[0].value == "__main__")


def pycalls(root=None):
    root = root or stdlib_dir()
    facts = PyFacts()
    parsed = []
    for module, path in stdlib_modules(root):
        try:
            with open(path, "rb") as fh:
                tree = ast.parse(fh.read(), filename=path)
        except (SyntaxError, ValueError):
            continue
        parsed.append((module, tree))
        for node in ast.walk(tree):
            if isinstance(node, ast.ClassDef):
                facts.classnames.add(node.name)
    for module, tree in parsed:
        facts.add("module", module)
        if any(is_main_guard(s) for s in tree.body):
            facts.add("entry", module)
        units, class_scopes = py_units(facts, module, tree)
        for ident, scope, body in units:
            UnitWalker(facts, ident, scope, class_scopes).stmts(body)
    cols = {"module": ["m"], "defs": ["f", "m"], "fname": ["f", "n"], "method": ["f", "k"],
            "classname": ["k", "n"], "site": ["s", "u", "n"], "entry": ["u"],
            "actual": ["s", "i", "v"], "keyword": ["s", "k", "v"], "formal": ["f", "i", "v"],
            "pname": ["f", "k", "v"], "result": ["s", "v"], "returns": ["f", "v"],
            "new": ["v", "o"], "assign": ["v", "w"], "load": ["v", "w", "f"],
            "store": ["v", "f", "w"], "var": ["v"]}
    return Workload(PYCALLS_RULES, [rel(name, cols[name], rows) for name, rows in facts.r.items()])


# ---------------------------------------------------------------- wordnet

WORDNET_RULES = [
    # Every ancestor of a synset: its hypernyms (instance hypernyms too),
    # theirs, and so on.
    "anc(S,H)<-hyp(S,H)",
    "anc(S,A)<-anc(S,H),hyp(H,A)",
    # The ancestors that two senses (nouns or verbs) of one word share, and the least
    # of them: those with no shared ancestor below them.
    "sense(W,S)<-lemma(S,W),synset(S,'n')",
    "sense(W,S)<-lemma(S,W),synset(S,'v')",
    "common(S,T,A)<-sense(W,S),sense(W,T),S<T,anc(S,A),anc(T,A)",
    "above(S,T,A)<-common(S,T,B),anc(B,A)",
    "lcs(S,T,A)<-common(S,T,A),!above(S,T,A)",
    # Counts per synset and per word.
    "hyponyms(S,N)<-synset(S,_),N=count:{anc(_,S)}",
    "depth(S,N)<-synset(S,_),N=count:{anc(S,_)}",
    "word(W)<-lemma(_,W)",
    "senses(W,N)<-word(W),N=count:{lemma(_,W)}",
    "pos(P)<-synset(_,P)",
    "roots(P,N)<-pos(P),N=count:{synset(S,P),!hyp(S,_)}",
    # Parts (part, member and substance meronyms) of a synset, theirs and
    # so on, and what every synset has as parts through its ancestors.
    "part(W,P)<-mero(W,P)",
    "part(W,Q)<-part(W,P),mero(P,Q)",
    "inherits(S,P)<-anc(S,W),part(W,P)",
    "parts(S,N)<-synset(S,_),N=count:{part(S,_)}",
    # Compounds whose last word is a lemma of an ancestor (police_dog is a
    # dog): the lemma ends with an underscore and the ancestor's lemma.
    "headed(S,W,A)<-lemma(S,W),anc(S,A),lemma(A,V),K=strlen(W)-strlen(V),K>0,"
    "substr(W,K-1,strlen(V)+1)=cat('_',V)",
]

WORDNET_POS = {"noun": 1, "verb": 2, "adj": 3, "adv": 4}
POINTER_POS = {"n": 1, "v": 2, "a": 3, "s": 3, "r": 4}


def wordnet_dir():
    for d in ("/usr/share/wordnet", "/usr/share/wordnet/dict"):
        if os.path.exists(os.path.join(d, "data.noun")):
            return d
    raise SystemExit("no WordNet data under /usr/share/wordnet: apt-get install wordnet-base")


def wordnet(root=None):
    """Synsets are numbered POS * 10^8 + their offset in their data file
    (1 noun, 2 verb, 3 adjective, 4 adverb); lemmas are as WordNet writes
    them, without an adjective's position marker (`(a)`, `(p)`, `(ip)`)."""
    root = root or wordnet_dir()
    synset, lemma, hyp, mero = [], [], [], []
    for pos, code in WORDNET_POS.items():
        with open(os.path.join(root, "data." + pos), encoding="latin-1") as fh:
            for line in fh:
                if line.startswith("  "):
                    continue
                f = line.split(" | ")[0].split()
                s = code * 10 ** 8 + int(f[0])
                synset.append((s, Str(f[2])))
                nwords = int(f[3], 16)
                for i in range(nwords):
                    w = re.sub(r"\((a|p|ip)\)$", "", f[4 + 2 * i]).replace("'", "`")
                    lemma.append((s, Str(w)))
                k = 4 + 2 * nwords
                for i in range(int(f[k])):
                    sym, off, ppos = f[k + 1 + 4 * i: k + 4 + 4 * i]
                    other = POINTER_POS[ppos] * 10 ** 8 + int(off)
                    if sym in ("@", "@i"):
                        hyp.append((s, other))
                    elif sym in ("%p", "%m", "%s"):
                        mero.append((s, other))
    return Workload(WORDNET_RULES, [
        rel("synset", ["s", "pos"], synset),
        rel("lemma", ["s", "w"], lemma),
        rel("hyp", ["s", "h"], hyp),
        rel("mero", ["s", "p"], mero),
    ])
