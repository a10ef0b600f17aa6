"""The documentation against the module: every public name has its entry in docs/, and every Python
example in docs/ and the README runs and prints what its comments say."""

import ast
import os
import re
import sys
import textwrap

import pytest

import _tovik
import tovik
from db_helpers import run_watched

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DOCS = os.path.join(ROOT, "docs")


def read(name):
    with open(os.path.join(ROOT, name), encoding="utf-8") as f:
        return f.read()


def public_members(cls):
    return [name for name in vars(cls) if not name.startswith("_") or name in ("__enter__", "__exit__")]


def entry(name):
    """A reference entry: the name in bold code, alone or with its arguments."""
    return re.compile(r"\*\*`" + re.escape(name) + r"[`(]")


def class_section(text, name):
    """The part of a page under the heading of class `name`, up to the next heading."""
    m = re.search(r"^#+ `" + re.escape(name) + r"`\n(.*?)(?=^#)", text + "\n#", re.M | re.S)
    return m.group(1) if m else None


def test_every_database_member_has_an_entry():
    text = read("docs/database.md")
    missing = [name for name in public_members(_tovik.Database) if not entry(name).search(text)]
    assert len(public_members(_tovik.Database)) == 104
    assert missing == []


def test_every_module_function_has_an_entry():
    text = read("docs/module.md")
    functions = [name for name in _tovik.__all__ if not isinstance(getattr(_tovik, name), type)]
    assert len(functions) == 9
    assert [name for name in functions if not entry(name).search(text)] == []


def test_every_class_and_its_members_have_an_entry():
    pages = {name: read(f"docs/{name}") for name in ("classes.md", "vectors.md")}
    problems = []
    for name in _tovik.__all__:
        cls = getattr(_tovik, name)
        if not isinstance(cls, type) or cls is _tovik.Database:
            continue
        sections = [s for s in (class_section(t, name) for t in pages.values()) if s is not None]
        if not sections:
            problems.append(name)
            continue
        problems += [f"{name}.{m}" for m in public_members(cls)
                     if not re.search(r"`" + re.escape(m) + r"[`(]", sections[0])]
    assert problems == []


# ---- Examples ------------------------------------------------------------------------------------

CHECKER = textwrap.dedent('''\
    import re as __re
    def __expect(__line, __pattern, *args, sep=" ", **kw):
        text = sep.join(str(a) for a in args)
        print(text, sep=sep, **kw)
        regex = ".*".join(__re.escape(part) for part in __pattern.split("..."))
        if not __re.fullmatch(regex, text, __re.S):
            raise SystemExit(f"line {__line}: printed {text!r}, the comment says {__pattern!r}")
    ''')


def python_blocks(name):
    text = read(name)
    for m in re.finditer(r"^```python\n(.*?)^```", text, re.M | re.S):
        yield name, text[:m.start()].count("\n") + 2, m.group(1)


def checked(code):
    """The code with each print() that has a trailing comment replaced by a call that also checks
    the printed line against the comment (`...` stands for any text)."""
    lines = code.splitlines()
    calls = []
    for node in ast.walk(ast.parse(code)):
        if isinstance(node, ast.Call) and isinstance(node.func, ast.Name) and node.func.id == "print":
            tail = lines[node.end_lineno - 1][node.end_col_offset:]
            m = re.match(r"\s*# (.*)$", tail)
            if m:
                calls.append((node.lineno, node.col_offset, m.group(1)))
    for line, col, pattern in sorted(calls, reverse=True):
        text = lines[line - 1]
        lines[line - 1] = text[:col] + f"__expect({line}, {pattern!r}, " + text[col + len("print("):]
    return CHECKER + "\n".join(lines) + "\n"


EXAMPLES = [b for page in ["README.md"] + [f"docs/{n}" for n in sorted(os.listdir(DOCS))]
            if page.endswith(".md") for b in python_blocks(page)]


@pytest.mark.parametrize("page,line,code", EXAMPLES, ids=[f"{p}:{n}" for p, n, _ in EXAMPLES])
def test_example_runs_and_prints_what_it_says(tmp_path, page, line, code):
    # An example that imports NumPy runs too, never skipped: the test environment has NumPy
    # (scripts/test.sh installs it), so a missing one fails here as it would for a reader.
    # The examples import the module and the package under test, from wherever the tests found them.
    path = [os.path.dirname(_tovik.__file__), os.path.dirname(os.path.dirname(tovik.__file__))]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(path))
    run = run_watched([sys.executable, "-c", checked(code)], timeout=120, cwd=tmp_path, env=env)
    assert run.returncode == 0, f"{page}, example at line {line}:\n{run.stdout}{run.stderr}"


def test_every_setting_the_text_recommends_is_run_by_an_example():
    # A threshold or batch size the prose gives as a recipe (`checkpoint_threshold=0.25`,
    # `ImportOptions(batch_size=100)`) must be one an example above runs, so that it is known to work.
    pages = ["README.md"] + [f"docs/{n}" for n in sorted(os.listdir(DOCS)) if n.endswith(".md")]
    code = "\n".join(c for _, _, c in EXAMPLES)
    prose = [re.sub(r"^```.*?^```", "", read(page), flags=re.M | re.S) for page in pages]
    settings = {s for text in prose for span in re.findall(r"`([^`]+)`", text)
                for s in re.findall(r"\b(?:checkpoint_threshold|batch_size|wal_size)=[0-9][0-9.]*", span)}
    assert settings
    assert sorted(s for s in settings if not re.search(re.escape(s) + r"\b", code)) == []
