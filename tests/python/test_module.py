import json
import platform
import subprocess
import sys
import textwrap

import pytest

import _tovik
import tovik


def test_version():
    assert _tovik.version() == "0.2.2"
    assert _tovik.version.__doc__ == "Get Tovik version"
    assert _tovik.version.__text_signature__ == "()"
    assert _tovik.version.__module__ == "_tovik"


def test_version_takes_no_arguments():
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


def elf_dynamic_view(path):
    """What the dynamic loader reads of an x86-64 ELF shared object: its thread-local segment's
    size, its dynamic flags, its relocations as (type, symbol index) and the dynamic symbols they
    name as (name, type, defined)."""
    import struct

    with open(path, "rb") as f:
        data = f.read()
    assert data[:4] == b"\x7fELF" and data[4] == 2 and data[5] == 1, "a little-endian ELF64 object"
    phoff, = struct.unpack_from("<Q", data, 0x20)
    phentsize, phnum = struct.unpack_from("<HH", data, 0x36)
    loads, tls_size, dynamic = [], 0, None
    for i in range(phnum):
        p_type, _, p_offset, p_vaddr, _, p_filesz, p_memsz, _ = struct.unpack_from("<IIQQQQQQ", data, phoff + i * phentsize)
        if p_type == 1:
            loads.append((p_vaddr, p_offset, p_filesz))
        elif p_type == 2:
            dynamic = (p_offset, p_filesz)
        elif p_type == 7:
            tls_size = p_memsz

    def at(vaddr):
        for start, offset, size in loads:
            if start <= vaddr < start + size:
                return offset + vaddr - start
        raise AssertionError(f"address {vaddr:#x} is in no loaded segment")

    tags = {}
    for off in range(dynamic[0], dynamic[0] + dynamic[1], 16):
        tag, value = struct.unpack_from("<qQ", data, off)
        if tag == 0:
            break
        tags[tag] = value
    strtab = at(tags[5])
    symtab = at(tags[6])
    relocations = []
    for table, size in ((7, 8), (23, 2)):  # DT_RELA/DT_RELASZ, DT_JMPREL/DT_PLTRELSZ
        if table in tags:
            start = at(tags[table])
            for off in range(start, start + tags[size], 24):
                _, info, _ = struct.unpack_from("<QQq", data, off)
                relocations.append((info & 0xFFFFFFFF, info >> 32))
    # Every symbol the object takes from another is named by a relocation.
    symbols = []
    for i in range(max([index for _, index in relocations] + [0]) + 1):
        name_off, info, _, shndx = struct.unpack_from("<IBBH", data, symtab + i * 24)
        end = data.index(b"\0", strtab + name_off)
        symbols.append((data[strtab + name_off:end].decode(), info & 0xF, shndx != 0))
    return tls_size, tags.get(30, 0), relocations, symbols


@pytest.mark.skipif(not (sys.platform.startswith("linux") and platform.machine() == "x86_64"),
                    reason="reads an x86-64 ELF object")
def test_thread_local_storage_is_static_small_and_never_registers():
    # The module is loaded at run time: thread-local storage of the dynamic model is allocated on
    # a thread's first touch, and a thread_local with a destructor registers it then, both ending
    # the process when memory is short. So the module's own storage is tiny and static (the
    # initial-exec model, which makes the loader find room for it when the module loads); another
    # object's (the C++ runtime's) it names only through TLS descriptors, which let the loader make
    # that static too; it registers no destructor of a thread, and does not ask the runtime for the
    # exceptions in flight.
    tls_size, flags, relocations, symbols = elf_dynamic_view(_tovik.__file__)
    assert tls_size <= 16, f"{tls_size} bytes of thread-local storage"
    if tls_size:
        assert flags & 0x10, "thread-local storage without DF_STATIC_TLS"
    for kind, index in relocations:
        name, _, defined = symbols[index] if index else ("the module's own", 0, True)
        assert kind not in (16, 17), f"the dynamic model (relocation {kind}) for {name}"
        if kind == 36:  # R_X86_64_TLSDESC
            assert not defined, f"a TLS descriptor for {name}"
        if kind == 18:  # R_X86_64_TPOFF64
            assert defined, f"initial-exec access to {name}"
    forbidden = {"__cxa_thread_atexit", "__cxa_thread_atexit_impl", "__cxa_get_globals", "__cxa_get_globals_fast",
                 "_ZSt19uncaught_exceptionsv", "_ZSt18uncaught_exceptionv"}
    imported = {name for name, kind, defined in symbols if name and not defined}
    assert not imported & forbidden, sorted(imported & forbidden)


# What a child asks of glibc's loader: whether each object with thread-local storage (the module,
# the C++ runtime) has the calling thread's block in place.
STORAGE = textwrap.dedent(
    """
    import ctypes

    class Info(ctypes.Structure):
        _fields_ = [("addr", ctypes.c_void_p), ("name", ctypes.c_char_p), ("phdr", ctypes.c_void_p),
                    ("phnum", ctypes.c_uint16), ("adds", ctypes.c_ulonglong), ("subs", ctypes.c_ulonglong),
                    ("tls_modid", ctypes.c_size_t), ("tls_data", ctypes.c_void_p)]

    Callback = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(Info), ctypes.c_size_t, ctypes.c_void_p)

    def storage():
        found = {}
        def each(info, size, data):
            name = (info.contents.name or b"").decode()
            if info.contents.tls_modid and ("_tovik" in name or "libstdc++" in name):
                found["module" if "_tovik" in name else "runtime"] = bool(info.contents.tls_data)
            return 0
        ctypes.CDLL(None).dl_iterate_phdr(Callback(each), None)
        return found

    def on_a_new_thread():
        # Before anything of the thread has touched its storage.
        import threading
        seen = {}
        thread = threading.Thread(target=lambda: seen.update(storage()))
        thread.start()
        thread.join()
        return seen
    """
)

THREAD_STORAGE_CHILD = STORAGE + textwrap.dedent(
    """
    import json
    import _tovik
    print(json.dumps(on_a_new_thread()))
    """
)

# The relocation type of a TLS descriptor, on the processors that have them.
TLS_DESCRIPTOR = {"x86_64": 36, "aarch64": 1031}


def runtime_named_through_a_descriptor():
    """Whether the module names the C++ runtime's thread-local block through a TLS descriptor,
    which lets the loader make that block static (a compiler without descriptors for x86-64, older
    Clang, and processors without any, ppc64le or s390x, leave it dynamic)."""
    kind = TLS_DESCRIPTOR.get(platform.machine())
    return kind is not None and any(k == kind for k, _ in elf_dynamic_view(_tovik.__file__)[2])


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="asks glibc's loader")
def test_a_new_thread_has_its_thread_local_storage_before_touching_it():
    # Where the module's thread-local storage and the C++ runtime's (which every throw reaches) are
    # static, the loader sets them up as a thread starts, so no thread's first touch allocates them
    # (the allocation the system cannot report as a failure). The module's is static by its model;
    # the runtime's when the module loads before anything else in the process has thrown.
    out = subprocess.run([sys.executable, "-c", THREAD_STORAGE_CHILD], capture_output=True, text=True, check=True)
    seen = json.loads(out.stdout)
    assert seen.get("module", True), seen
    assert seen.get("runtime", True) or not runtime_named_through_a_descriptor(), seen


# The C++ runtime's block allocated on the main thread before the module loads, as by another C++
# extension imported first that threw: the loader cannot make it static any more. Then each
# thread the module starts (a directory's optimize, a single file's checkpoint) must have it in
# place before its work begins, where it is allocated while memory is there, not at the thread's
# first exception, which memory running out throws.
DYNAMIC_RUNTIME_CHILD = STORAGE + textwrap.dedent(
    """
    import json, os, sys
    ctypes.CDLL("libstdc++.so.6")._ZSt19uncaught_exceptionsv()
    from failing_alloc import lib  # imports the module and names it, so its threads are known
    import tovik

    for suffix in (".tovik", ""):
        path = os.path.join(sys.argv[1], "db" + suffix)
        if not suffix:
            os.mkdir(path)
        db = tovik.Database(path)
        db.begin()
        db.create_node("a")
        db.commit()
        (db.checkpoint if suffix else db.optimize)()
        db.close()
    print(json.dumps({"new thread": on_a_new_thread().get("runtime"), "ended": lib.failing_alloc_started_ended(),
                      "without": lib.failing_alloc_started_without_runtime_block()}))
    """
)


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="asks glibc's loader")
def test_the_threads_the_module_starts_have_the_runtime_block_where_it_stayed_dynamic(tmp_path):
    from db_helpers import preloaded_env

    env = preloaded_env("libtovik_failing_alloc.so", "TOVIK_FAILING_ALLOC")
    out = subprocess.run([sys.executable, "-c", DYNAMIC_RUNTIME_CHILD, str(tmp_path)], capture_output=True, text=True,
                         env=env)
    assert out.returncode == 0, out.stderr[-3000:]
    seen = json.loads(out.stdout.strip().splitlines()[-1])
    if seen["new thread"] is not False:
        pytest.skip(f"the C++ runtime's thread-local block is not dynamic here: {seen}")
    assert seen["ended"] >= 2 and seen["without"] == 0, seen
