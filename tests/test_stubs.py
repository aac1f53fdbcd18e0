"""The type stubs: they name exactly the module's functions and parameters, and mypy accepts a typed caller."""

import ast
import inspect
import runpy
from pathlib import Path

import pytest
from helpers import mypy

import vesk_backend as vb

HERE = Path(__file__).parent
SOURCE_STUB = HERE.parent / "src" / "vesk_backend.pyi"
USAGE = HERE / "typing" / "usage.py"


def installed_stubs():
    """The stub beside the module and the stub-only package's copy, where the install put them."""
    site = Path(vb.__file__).parent
    return [site / "vesk_backend.pyi", site / "vesk_backend-stubs" / "__init__.pyi"]


def parse_stub():
    return ast.parse(SOURCE_STUB.read_text(encoding="utf-8"))


def stub_all(tree):
    for node in tree.body:
        if isinstance(node, ast.Assign) and any(isinstance(t, ast.Name) and t.id == "__all__" for t in node.targets):
            return [ast.literal_eval(element) for element in node.value.elts]
    raise AssertionError("the stub has no __all__")


def test_installed_stubs_are_the_source_stub():
    for path in installed_stubs():
        assert path.is_file(), f"{path} is not installed"
        assert path.read_bytes() == SOURCE_STUB.read_bytes(), f"{path} differs from {SOURCE_STUB}; reinstall"


def test_stub_names_the_module_functions_and_parameters():
    tree = parse_stub()
    assert stub_all(tree) == list(vb.__all__)
    functions = {node.name: node for node in tree.body if isinstance(node, ast.FunctionDef)}
    public = sorted(name for name in functions if not name.startswith("_"))
    assert public == sorted(vb.__all__)
    for name in vb.__all__:
        args = functions[name].args
        assert not (args.posonlyargs or args.kwonlyargs or args.vararg or args.kwarg), name
        assert not args.defaults, f"{name}: the module's parameters have no defaults"
        runtime = inspect.signature(getattr(vb, name)).parameters.values()
        assert all(p.kind is p.POSITIONAL_OR_KEYWORD and p.default is p.empty for p in runtime), name
        assert [a.arg for a in args.args] == [p.name for p in runtime], name


def test_stub_declares_panic_exception_outside_exception():
    classes = {node.name: node for node in parse_stub().body if isinstance(node, ast.ClassDef)}
    assert [ast.unparse(base) for base in classes["PanicException"].bases] == ["BaseException"]
    assert vb.PanicException.__bases__ == (BaseException,)


def test_usage_runs():
    runpy.run_path(str(USAGE), run_name="usage")


@pytest.mark.slow
def test_mypy_accepts_usage_against_installed_stubs(tmp_path):
    # Run outside the checkout so that only the installed stubs can be found.
    mypy(tmp_path, "--strict", str(USAGE))
