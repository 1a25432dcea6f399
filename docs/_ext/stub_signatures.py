"""Signatures for the API reference from the type stubs that ship with corvane.

The compiled module's text signatures carry the parameters and defaults but no types; the stubs
(``corvane/*.pyi``, which stubtest keeps true to the module) carry both. This extension reads the
installed stubs and hands autodoc each documented function's, method's and class's parameters and
return type from them. The stubs' private aliases (``_Array``, ``_History``, ...) are written out
as what they stand for, and corvane's own names are written in full so that they link to their
entries.

It also checks the reference for completeness: every name in the ``__all__`` of the documented
modules, and every public method or property of their classes, must have an entry; a missing one
is a warning, which fails the build.
"""

import ast
import importlib
import inspect
import pathlib

from sphinx.util import logging

logger = logging.getLogger(__name__)

# The modules the reference covers.
MODULES = ["corvane", "corvane.optimizers", "corvane.callbacks", "corvane.plot", "corvane.parallel",
           "corvane.sklearn"]
# Members that are deliberately left out of the reference: made by scikit-learn for every
# estimator, and documented there.
NOT_DOCUMENTED = {"set_score_request", "set_fit_request"}
# Private protocol classes of the stubs, written as the public name that satisfies them.
PROTOCOLS = {"_Callback": "corvane.callbacks.Callback"}


class _Names(ast.NodeTransformer):
    """Rewrites a stub annotation: private aliases expanded, module aliases and corvane's names in full."""

    def __init__(self, stub):
        self.stub = stub

    def visit_Name(self, node):
        stub = self.stub
        if node.id in stub.aliases:
            return self.visit(ast.parse(ast.unparse(stub.aliases[node.id]), mode="eval").body)
        if node.id in PROTOCOLS:
            return ast.parse(PROTOCOLS[node.id], mode="eval").body
        if node.id in stub.typed_dicts:
            return ast.Name("dict")
        if node.id in stub.imported:
            return ast.parse(stub.imported[node.id], mode="eval").body
        if node.id in stub.classes and not node.id.startswith("_"):
            return ast.parse(f"{stub.module}.{node.id}", mode="eval").body
        return node

    def visit_Attribute(self, node):
        # np.float64 -> numpy.float64, optimizers.Alpha -> corvane.optimizers.Alpha
        parts = []
        base = node
        while isinstance(base, ast.Attribute):
            parts.append(base.attr)
            base = base.value
        if isinstance(base, ast.Name) and base.id in self.stub.imported:
            dotted = ".".join([self.stub.imported[base.id]] + parts[::-1])
            return ast.parse(dotted, mode="eval").body
        return node

    def visit_Subscript(self, node):
        node.value = self.visit(node.value)
        if ast.unparse(node.value).endswith("Literal"):
            return node  # its strings are values, not names
        node.slice = self.visit(node.slice)
        return node

    def visit_Constant(self, node):
        # A string annotation ("os.PathLike[str]") is read as the expression it names.
        if isinstance(node.value, str):
            try:
                return self.visit(ast.parse(node.value, mode="eval").body)
            except SyntaxError:
                return node
        return node


class Stub:
    """One .pyi file: its aliases, imports, classes and the signatures of its definitions."""

    def __init__(self, module, path):
        self.module = module
        self.tree = ast.parse(path.read_text())
        package = module if path.name == "__init__.pyi" else module.rpartition(".")[0]
        self.aliases, self.imported, self.classes, self.typed_dicts = {}, {}, {}, set()
        self.reexports = {}
        for node in self.tree.body:
            if isinstance(node, ast.Assign) and len(node.targets) == 1 and isinstance(node.targets[0], ast.Name):
                if node.targets[0].id.startswith("_"):
                    self.aliases[node.targets[0].id] = node.value
            elif isinstance(node, ast.Import):
                for alias in node.names:
                    self.imported[alias.asname or alias.name] = alias.name
            elif isinstance(node, ast.ImportFrom):
                source = node.module or ""
                if node.level:
                    source = package + ("." + source if source else "")
                # typing_extensions' names read as typing's (Literal keeps its quotes that way).
                shown = "typing" if source == "typing_extensions" else source
                for alias in node.names:
                    full = f"{shown}.{alias.name}"
                    self.imported[alias.asname or alias.name] = full
                    if alias.asname == alias.name:
                        self.reexports[alias.name] = full
            elif isinstance(node, ast.ClassDef):
                self.classes[node.name] = node
                if any(ast.unparse(base).endswith("TypedDict") for base in node.bases):
                    self.typed_dicts.add(node.name)

    def annotation(self, node):
        return ast.unparse(_Names(self).visit(ast.parse(ast.unparse(node), mode="eval").body))

    def arguments(self, function, drop_self):
        args = function.args
        rewritten = ast.arguments(
            posonlyargs=list(args.posonlyargs), args=list(args.args), vararg=args.vararg,
            kwonlyargs=list(args.kwonlyargs), kw_defaults=list(args.kw_defaults), kwarg=args.kwarg,
            defaults=list(args.defaults))
        if drop_self:
            if rewritten.posonlyargs:
                rewritten.posonlyargs.pop(0)
            else:
                rewritten.args.pop(0)
        for arg in rewritten.posonlyargs + rewritten.args + rewritten.kwonlyargs + [rewritten.vararg, rewritten.kwarg]:
            if arg is not None and arg.annotation is not None:
                arg.annotation = ast.parse(self.annotation(arg.annotation), mode="eval").body
        return "(" + ast.unparse(rewritten) + ")"

    def init_of(self, cls):
        for node in cls.body:
            if isinstance(node, ast.FunctionDef) and node.name == "__init__":
                return node
        for base in cls.bases:
            if isinstance(base, ast.Name) and base.id in self.classes:
                found = self.init_of(self.classes[base.id])
                if found is not None:
                    return found
        return None

    def signatures(self):
        table = {}
        for node in self.tree.body:
            if isinstance(node, ast.FunctionDef):
                returns = self.annotation(node.returns) if node.returns is not None else None
                table[f"{self.module}.{node.name}"] = (self.arguments(node, False), returns)
            elif isinstance(node, ast.ClassDef):
                init = self.init_of(node)
                if init is not None:
                    table[f"{self.module}.{node.name}"] = (self.arguments(init, True), None)
                for member in node.body:
                    if isinstance(member, ast.FunctionDef) and not any(
                            ast.unparse(d).endswith(("setter", "property")) for d in member.decorator_list):
                        returns = self.annotation(member.returns) if member.returns is not None else None
                        is_static = any(ast.unparse(d) == "staticmethod" for d in member.decorator_list)
                        table[f"{self.module}.{node.name}.{member.name}"] = (
                            self.arguments(member, not is_static), returns)
        return table


def _stub_path(module):
    package = pathlib.Path(importlib.import_module("corvane").__file__).parent
    parts = module.split(".")[1:]
    return package / "__init__.pyi" if not parts else package.joinpath(*parts[:-1], parts[-1] + ".pyi")


def _load_signatures():
    table, pending, seen = {}, list(MODULES), set()
    reexports = {}
    while pending:
        module = pending.pop()
        if module in seen:
            continue
        seen.add(module)
        path = _stub_path(module)
        if not path.is_file():
            continue
        stub = Stub(module, path)
        table.update(stub.signatures())
        for name, source in stub.reexports.items():
            source_module = source.rpartition(".")[0]
            if source_module.startswith("corvane"):
                reexports[f"{module}.{name}"] = source
                pending.append(source_module)
    for public, source in reexports.items():
        for key, value in list(table.items()):
            if key == source or key.startswith(source + "."):
                table.setdefault(public + key[len(source):], value)
    return table


def process_signature(app, what, name, obj, options, signature, return_annotation):
    found = _SIGNATURES.get(name)
    if found is None or what not in ("function", "method", "class"):
        return None
    arguments, returns = found
    return arguments, returns if what != "class" else None


def check_complete(app, env):
    """Warns for every public name of the covered modules that has no entry in the reference."""
    objects = env.get_domain("py").objects
    for module_name in MODULES:
        module = importlib.import_module(module_name)
        if module_name not in objects:
            logger.warning("the API reference has no entry for the module %s", module_name)
        for name in module.__all__:
            value = getattr(module, name)
            if inspect.ismodule(value):
                continue
            full = f"{module_name}.{name}"
            if full not in objects:
                logger.warning("the API reference has no entry for %s", full)
            if inspect.isclass(value):
                for member in vars(value):
                    if member.startswith("_") or member in NOT_DOCUMENTED:
                        continue
                    if f"{full}.{member}" not in objects:
                        logger.warning("the API reference has no entry for %s.%s", full, member)


_SIGNATURES = {}


def builder_inited(app):
    _SIGNATURES.update(_load_signatures())


def setup(app):
    app.connect("builder-inited", builder_inited)
    app.connect("autodoc-process-signature", process_signature)
    app.connect("env-check-consistency", check_complete)
    return {"version": "1", "parallel_read_safe": True, "parallel_write_safe": True}
