"""The reference (docs/reference.md) lists exactly what the module offers, with the signatures
help() shows, and its examples run in order, in one namespace, as the guide's do.

Public means: every class of the package and of its submodules whose name has no leading
underscore; of each class, every name it defines itself that has no leading underscore
(methods, properties, enumeration members), the underscore methods of the byte forms and
pickling (`_to_bytes`, `_from_bytes`, `_restore`), and the protocol methods users reach through
Python (`__arrow_c_array__`, `__reduce__`, `__iter__`, `__repr__`, ... in USER_DUNDERS); of each
module, its functions and constants. Comparison and hash slots and `__new__` are left to the
prose (a class's constructor is listed by the class's own name)."""

import importlib
import inspect
import re
import types

import pytest

import rozodudo
from rozodudo._rozodudo import querying
from shared import DOCS, python_blocks, run_python_blocks

REFERENCE = DOCS / "reference.md"
MODULES = ["rozodudo", "rozodudo._rozodudo"] + [
    f"rozodudo._rozodudo.{name}" for name in ("quorvel", "datatype", "schema", "querying", "overview", "plugins")
]
USER_DUNDERS = {
    "__arrow_c_array__", "__arrow_c_stream__", "__reduce__", "__copy__", "__deepcopy__", "__iter__", "__next__",
    "__len__", "__getitem__", "__contains__", "__length_hint__", "__int__", "__str__", "__repr__",
}
FAMILIES = [
    "Structure and traversal", "Values, logic and arithmetic", "Text", "Membership", "Ordering and positions",
    "Folds", "Failures and policies", "Grouping and exits",
]
CLASS_HEADING = re.compile(r"^### `(rozodudo[\w.]*)\.(\w+)`$")
TABLE_ROW = re.compile(r"^\| `(rozodudo[\w.]*)\.(\w+)` \|")
ENTRY_NAME = re.compile(r"`(\w+)(\([^`]*\))?`")


def sections(text, level):
    """(heading, body) of each section of the given heading level; a deeper heading stays in its body."""
    parts = re.split(rf"^({'#' * level} .*)$", text, flags=re.M)
    return [(parts[i], parts[i + 1]) for i in range(1, len(parts), 2)]


def bullets(body):
    """Each list item of a body, its lines joined."""
    items = re.findall(r"^- (.*(?:\n  .*)*)", body, flags=re.M)
    return [" ".join(item.split()) for item in items]


def entries(body):
    """(name, parameters) of the names an entry bullet documents: the backticked names before its
    ' — '; the parameters are None for a name written without parentheses."""
    found = []
    for item in bullets(body):
        head, dash, _ = item.partition(" — ")
        if dash:
            found += [(name, params[1:-1] if params else None) for name, params in ENTRY_NAME.findall(head)]
    return found


def constructors(body, name):
    """The documented parameters of the class's own name, as a line or a bullet heads it."""
    return re.findall(rf"(?:^|^- )`{name}\(([^`]*)\)` —", body, flags=re.M)


def reference():
    """{module: (module-level body, {class: body})} and the classes of the exceptions table."""
    text = REFERENCE.read_text(encoding="utf-8")
    modules, tabled = {}, set()
    for heading, body in sections(text, 2):
        match = re.fullmatch(r"## `(rozodudo[\w.]*)`", heading)
        if not match:
            continue
        classes = {}
        for class_heading, class_body in sections(body, 3):
            found = CLASS_HEADING.match(class_heading)
            if found:
                assert found.group(1) == match.group(1), f"{class_heading} is not under its module"
                classes[f"{found.group(1)}.{found.group(2)}"] = class_body
            tabled |= {f"{m.group(1)}.{m.group(2)}" for m in map(TABLE_ROW.match, class_body.splitlines()) if m}
        modules[match.group(1)] = (re.split(r"^### ", body, flags=re.M)[0], classes)
    return modules, tabled


def public_classes():
    """Every public class, by the dotted path of the module that offers it."""
    found = {}
    for module_name in MODULES:
        module = importlib.import_module(module_name)
        for name, value in vars(module).items():
            if isinstance(value, type) and not name.startswith("_"):
                if module_name == "rozodudo" and getattr(querying, name, None) is value:
                    continue  # the package's copy of a query exception: listed under querying
                found[f"{module_name}.{name}"] = value
    return found


def public_members(cls):
    """What a class defines itself that users call (see above)."""
    return {name for name in vars(cls) if not name.startswith("__") or name in USER_DUNDERS}


def documented_members(path):
    modules, _ = reference()
    module, _, _ = path.rpartition(".")
    return modules[module][1].get(path)


def text_parameters(signature):
    """The parameters of a text signature as the reference writes them: without $self and /."""
    return ", ".join(p for p in signature[1:-1].split(", ") if p and p not in ("$self", "$type", "/"))


def test_the_reference_has_examples():
    assert len(python_blocks(REFERENCE)) >= 20


def test_every_example_of_the_reference_runs(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    run_python_blocks(REFERENCE, "reference")


def test_every_module_has_a_section_and_every_public_class_an_entry():
    modules, tabled = reference()
    assert sorted(modules) == sorted(MODULES)
    listed = {path for _, classes in modules.values() for path in classes} | tabled
    assert sorted(set(public_classes()) - listed) == []


def test_every_listed_class_is_a_class_of_its_module():
    modules, tabled = reference()
    listed = [path for _, classes in modules.values() for path in classes] + sorted(tabled)
    offered = public_classes()
    assert [path for path in listed if path not in offered] == []
    assert len(listed) == len(set(listed))


@pytest.mark.parametrize("path", sorted(p for p in public_classes() if public_members(public_classes()[p])))
def test_every_public_member_of_a_class_is_listed(path):
    cls = public_classes()[path]
    body = documented_members(path)
    assert body is not None, f"{path} has members but no section"
    listed = {name for name, _ in entries(body)}
    expected = public_members(cls)
    if "every method of `PyExpression`" in body:
        expected -= public_members(querying.PyExpression)
    assert sorted(expected - listed) == []


def test_every_listed_member_exists_with_the_signature_help_shows():
    modules, _ = reference()
    wrong = []
    for module_name, (head, classes) in modules.items():
        module = importlib.import_module(module_name)
        for name, params in entries(head):
            if not hasattr(module, name):
                wrong.append(f"{module_name}.{name} does not exist")
        for path, body in classes.items():
            cls = public_classes()[path]
            for name, params in entries(body):
                member = cls if name == cls.__name__ else getattr(cls, name, None)
                if member is None:
                    wrong.append(f"{path}.{name} does not exist")
                    continue
                signature = getattr(member, "__text_signature__", None)
                if params is not None and signature is not None and text_parameters(signature) != params:
                    wrong.append(f"{path}.{name}({params}) is shown as {signature}")
            for params in constructors(body, cls.__name__):
                if cls.__text_signature__ is None or text_parameters(cls.__text_signature__) != params:
                    wrong.append(f"{path}({params}) is made as {cls.__text_signature__}")
    assert wrong == []


def test_every_entry_bullet_of_a_class_names_what_it_documents():
    # A bullet of a class section without ' — ' would hide its names from the checks above.
    modules, _ = reference()
    loose = [(path, item) for _, classes in modules.values() for path, body in classes.items()
             for item in bullets(body) if " — " not in item]
    assert loose == []


def test_every_module_function_and_constant_is_listed():
    modules, _ = reference()
    missing = []
    for module_name in MODULES:
        module = importlib.import_module(module_name)
        listed = {name for name, _ in entries(modules[module_name][0])}
        for name, value in vars(module).items():
            if name.startswith("__") or isinstance(value, (type, types.ModuleType)) and name != "_rozodudo":
                continue
            if name not in listed:
                missing.append(f"{module_name}.{name}")
    assert missing == []


def test_the_package_offers_the_query_exceptions_under_the_same_names():
    offered = [name for name in rozodudo.__all__ if name not in ("_rozodudo", "InternalFault")]
    assert offered and all(getattr(rozodudo, name) is getattr(querying, name) for name in offered)
    assert sorted(offered) == sorted(
        name for name, value in vars(querying).items() if isinstance(value, type) and issubclass(value, BaseException)
    )


def test_each_expression_method_is_listed_in_one_family():
    modules, _ = reference()
    body = modules["rozodudo._rozodudo.querying"][1]["rozodudo._rozodudo.querying.PyExpression"]
    families = {heading[5:]: family for heading, family in sections(body, 4)}
    assert list(families) == FAMILIES
    placed = [name for family in families.values() for name, _ in entries(family)]
    methods = {name for name, value in vars(querying.PyExpression).items()
               if not name.startswith("_") and inspect.ismethoddescriptor(value)}
    assert len(methods) == 133
    assert sorted(placed) == sorted(methods)
