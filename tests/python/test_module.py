import subprocess
import sys
import textwrap

import _tovik
import tovik


def test_version():
    assert _tovik.version() == "0.2.2"
    assert _tovik.version.__doc__ == "Get Tovik version"
    assert _tovik.version.__text_signature__ == "()"
    assert _tovik.version.__module__ == "_tovik"


def test_version_takes_no_arguments():
    import pytest

    with pytest.raises(TypeError):
        _tovik.version(1)


def test_module_identity_and_docstring():
    assert _tovik.__doc__ == "Tovik Python module"
    saved = sys.modules.pop("_tovik")
    try:
        import _tovik as again

        assert again is saved
    finally:
        sys.modules["_tovik"] = saved


def test_package_reexports_module():
    assert tovik.__all__ == _tovik.__all__
    assert tovik.__doc__ == _tovik.__doc__
    assert tovik.version is _tovik.version


def test_all_lists_functions_after_classes_in_order():
    functions = ["open_database", "collect_metrics", "health_check", "create_backup", "restore_backup",
                 "get_backup_info", "create_offline_backup", "version", "brute_force_search"]
    present = [n for n in _tovik.__all__ if n in functions]
    assert present == [f for f in functions if f in present]
    first_function = _tovik.__all__.index(present[0])
    assert all(n in functions for n in _tovik.__all__[first_function:])


def test_second_interpreter_is_refused():
    code = textwrap.dedent(
        """
        import _tovik
        import _xxsubinterpreters as si
        i = si.create()
        try:
            si.run_string(i, "import _tovik")
        except Exception as e:
            print("refused", "ImportError" in str(e) or type(e).__name__)
        """
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert "refused True" in out.stdout
