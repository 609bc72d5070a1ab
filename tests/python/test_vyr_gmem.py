"""The Python module vyr_gmem against the tool, a second Python process and a
C program using libvyr_gmem: every dtype both ways, strings, zero-copy views
across processes and after destroy, errors, and the GIL.

Run by ctest with PYTHONPATH at the built module and VYR_GMEM_TOOL and
VYR_GMEM_PEER naming vyr-gmem and the C peer (tests/python/gmem_peer.c).
Segment names carry this process's id, so parallel runs keep apart.
"""
import itertools
import json
import os
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import vyr_gmem

TOOL = os.environ["VYR_GMEM_TOOL"]
PEER = os.environ["VYR_GMEM_PEER"]
TAG = f"PYT{os.getpid()}X"
_counter = itertools.count()

# dtype, the interpreter's type as the tool spells it, values for a 2 x 3
# array (extremes of the type included)
DTYPES = [
    ("uint8", "byte", [0, 1, 2, 127, 128, 255]),
    ("int16", "int", [-32768, -1, 0, 1, 2, 32767]),
    ("uint16", "uint", [0, 1, 2, 3, 40000, 65535]),
    ("int32", "long", [-2**31, -1, 0, 1, 2, 2**31 - 1]),
    ("uint32", "ulong", [0, 1, 2, 3, 2**31, 2**32 - 1]),
    ("int64", "long64", [-2**63, -1, 0, 1, 2, 2**63 - 1]),
    ("uint64", "ulong64", [0, 1, 2, 3, 2**63, 2**64 - 1]),
    ("float32", "float", [-1.5, 0.0, 2.5e-45, 3.4028234663852886e38, 0.1, 7.0]),
    ("float64", "double", [-1.5, 0.0, 5e-324, 1.7976931348623157e308, 0.1, 7.0]),
    ("complex64", "complex", [1 + 2j, -0.5j, 0, 3.25, 1e30 - 1e30j, -1]),
    ("complex128", "dcomplex", [1 + 2j, -0.5j, 0, 1e300, 1e-300 - 2j, -1]),
]


def name(tag="v"):
    return f"{TAG}{next(_counter)}_{tag}"


def tool(*args, check=True):
    r = subprocess.run([TOOL, *args], capture_output=True, text=True)
    if check:
        assert r.returncode == 0, r.stderr
    return r


def tool_json(n):
    return json.loads(tool("read", n, "--json").stdout)


def tool_value(dtype, text):
    """A value as the tool reads it back in JSON."""
    if np.dtype(dtype).kind == "c":
        return complex(text[0], text[1])
    return text


def tool_arg(v):
    if isinstance(v, complex):
        return f"{v.real!r},{v.imag!r}"
    return repr(v) if isinstance(v, float) else str(v)


@pytest.fixture(autouse=True)
def no_leftovers():
    yield
    for entry in os.listdir("/dev/shm"):
        if entry.startswith("vyr_gmem." + TAG):
            os.unlink("/dev/shm/" + entry)


@pytest.mark.parametrize("dtype,typename,values", DTYPES, ids=[d[0] for d in DTYPES])
def test_every_dtype_round_trips_with_the_tool(dtype, typename, values):
    array = np.array(values, dtype=dtype).reshape(2, 3)
    n = name()
    vyr_gmem.write(n, array)
    seen = tool_json(n)
    assert seen["type_name"] == "VYR_TYP_" + typename.upper()
    assert seen["dims"] == [3, 2], "C order (2, 3) is the interpreter's [3, 2]"
    assert np.array([tool_value(dtype, v) for v in seen["value"]], dtype=dtype).tolist() == array.ravel().tolist()

    # And back: the tool writes, Python reads.
    back = name()
    tool("write", back, "--type", typename, "--dims", "3,2", "--", *map(tool_arg, values))
    got = vyr_gmem.read(back)
    assert got.dtype == np.dtype(dtype) and got.shape == (2, 3)
    assert got.tolist() == array.tolist()
    scalar = vyr_gmem.read(back)[1, 2]
    vyr_gmem.write(back, scalar)  # a numpy scalar stays of its type
    again = vyr_gmem.read(back)
    assert isinstance(again, np.generic) and again.dtype == np.dtype(dtype) and again == scalar
    assert tool_json(back)["dims"] == []


def test_every_dtype_round_trips_with_another_python_process():
    names = {dtype: name(dtype) for dtype, _, _ in DTYPES}
    child = f"""
import json, sys, numpy as np, vyr_gmem
names = json.loads(sys.argv[1])
if sys.argv[2] == "write":
    for dtype, n in names.items():
        vyr_gmem.write(n, np.arange(24, dtype=dtype).reshape(2, 3, 4) * 3)
else:
    print(json.dumps({{n: [str(a.dtype), list(a.shape), a.ravel().tolist()]
                      for n, a in ((n, vyr_gmem.read(n)) for n in names.values())}}, default=str))
"""
    run = lambda what: subprocess.run([sys.executable, "-c", child, json.dumps(names), what],
                                      capture_output=True, text=True, env=os.environ)
    r = run("write")
    assert r.returncode == 0, r.stderr
    for dtype, n in names.items():
        got = vyr_gmem.read(n)
        assert got.dtype == np.dtype(dtype)
        assert got.tolist() == (np.arange(24, dtype=dtype).reshape(2, 3, 4) * 3).tolist()
        vyr_gmem.write(n, got[::-1].copy())
    r = run("read")
    assert r.returncode == 0, r.stderr
    seen = json.loads(r.stdout)
    for dtype, n in names.items():
        expected = (np.arange(24, dtype=dtype).reshape(2, 3, 4) * 3)[::-1]
        assert seen[n][0] == dtype and seen[n][1] == [2, 3, 4]
        assert seen[n][2] == json.loads(json.dumps(expected.ravel().tolist(), default=str))


def test_python_scalars_take_the_interpreter_type_that_holds_them():
    cases = [
        (7, "VYR_TYP_LONG", np.int32), (-2**31, "VYR_TYP_LONG", np.int32),
        (2**31, "VYR_TYP_LONG64", np.int64), (-2**63, "VYR_TYP_LONG64", np.int64),
        (2**64 - 1, "VYR_TYP_ULONG64", np.uint64), (0.25, "VYR_TYP_DOUBLE", np.float64),
        (1 - 2j, "VYR_TYP_DCOMPLEX", np.complex128), ("text", "VYR_TYP_STRING", str),
    ]
    n = name()
    for value, typename, pytype in cases:
        vyr_gmem.write(n, value)
        assert tool_json(n)["type_name"] == typename, value
        got = vyr_gmem.read(n)
        assert type(got) is pytype and got == value
    for value in (2**64, -2**63 - 1):
        with pytest.raises(ValueError):
            vyr_gmem.write(n, value)


def test_strings_empty_and_beyond_ascii_and_bytes_that_are_not_utf8():
    n = name()
    texts = ["", "zürich", "東京", "", "a\tb", "x" * 300]
    vyr_gmem.write(n, texts)
    assert vyr_gmem.read(n) == texts
    assert tool_json(n)["value"] == texts
    vyr_gmem.write(n, tuple(texts))
    assert vyr_gmem.read(n) == texts

    class Made:  # a sequence whose items are made anew at each access
        def __len__(self):
            return 3

        def __getitem__(self, i):
            if i >= 3:
                raise IndexError(i)
            return "item %d" % i * 50

    vyr_gmem.write(n, Made())
    assert vyr_gmem.read(n) == ["item %d" % i * 50 for i in range(3)]
    vyr_gmem.write(n, "")
    assert vyr_gmem.read(n) == ""
    grid = np.array([["a", "bb", ""], ["", "é", "f"]])
    vyr_gmem.write(n, grid)
    assert tool_json(n)["dims"] == [3, 2]
    assert vyr_gmem.read(n) == grid.tolist()
    tool("write", n, "--type", "string", "--dims", "2,2", "p", "q", "r", "s")
    assert vyr_gmem.read(n) == [["p", "q"], ["r", "s"]]
    # Bytes the tool wrote that are not UTF-8 come back as surrogate
    # escapes and go out again as the same bytes.
    raw = subprocess.run([os.fsencode(TOOL), b"write", n.encode(), b"--type", b"string", b"\xff\xfeok"])
    assert raw.returncode == 0
    text = vyr_gmem.read(n)
    assert text == "\udcff\udcfeok"
    vyr_gmem.write(n, [text, "ü"])
    out = subprocess.run([TOOL, "read", n], capture_output=True).stdout
    assert out == b"\xff\xfeok\n" + "ü".encode() + b"\n"


def test_other_layouts_and_byte_orders_are_stored_in_c_order():
    base = np.arange(12, dtype=np.float64).reshape(3, 4)
    n = name()
    for variant in (np.asfortranarray(base), base.T.copy().T, base.astype(">f8"), base[:, :]):
        vyr_gmem.write(n, variant)
        got = vyr_gmem.read(n)
        assert got.dtype == np.float64 and got.tolist() == base.tolist()
    vyr_gmem.write(n, base[::2, 1:3])
    assert vyr_gmem.read(n).tolist() == base[::2, 1:3].tolist()
    assert tool_json(n)["dims"] == [2, 2]


def test_zero_copy_views_are_read_only_follow_writes_and_outlive_the_name():
    n = name()
    vyr_gmem.write(n, np.arange(6, dtype=np.int32).reshape(2, 3))
    view = vyr_gmem.read(n, copy=False)
    assert view.tolist() == [[0, 1, 2], [3, 4, 5]]
    assert not view.flags.writeable and not view.flags.owndata
    with pytest.raises(ValueError):
        view[0, 0] = 9
    with pytest.raises(ValueError):
        view.setflags(write=True)
    # Another process writes a value of the same size: the view shows it.
    tool("write", n, "--type", "long", "--dims", "3,2", "10", "11", "12", "13", "14", "15")
    assert view.tolist() == [[10, 11, 12], [13, 14, 15]]
    snapshot = vyr_gmem.read(n)
    # The name goes; the view keeps the mapping, also when it is all that
    # is left of the read.
    part = view[1]
    del view
    vyr_gmem.destroy(n)
    assert not os.path.exists("/dev/shm/vyr_gmem." + n.upper())
    assert part.tolist() == [13, 14, 15] and snapshot.tolist() == [[10, 11, 12], [13, 14, 15]]
    # Scalars and strings are values either way.
    vyr_gmem.write(n, ["a", "b"])
    assert vyr_gmem.read(n, copy=False) == ["a", "b"]
    vyr_gmem.destroy(n)


def test_errors_are_the_modules_error_or_pythons_own():
    n = name()
    with pytest.raises(vyr_gmem.Error) as missing:
        vyr_gmem.read(n)
    assert str(missing.value) == f"Unknown global memory segment '{n}'." and missing.value.status == -1
    with pytest.raises(vyr_gmem.Error, match="Unknown global memory segment"):
        vyr_gmem.destroy(n)

    vyr_gmem.write(n, np.zeros(10))
    with pytest.raises(vyr_gmem.Error) as big:
        vyr_gmem.write(n, np.zeros(1000))
    assert big.value.status == -4 and "resize=True" in str(big.value)
    assert vyr_gmem.read(n).tolist() == [0.0] * 10, "the old value is intact"
    vyr_gmem.write(n, np.ones(1000), resize=True)
    assert vyr_gmem.read(n).shape == (1000,)

    foreign = name("foreign")
    with open("/dev/shm/vyr_gmem." + foreign.upper(), "wb") as f:
        f.write(b"\x5a" * 5000)
    for call in (lambda: vyr_gmem.read(foreign), lambda: vyr_gmem.write(foreign, 1),
                 lambda: vyr_gmem.destroy(foreign)):
        with pytest.raises(vyr_gmem.Error, match="is not a global memory segment"):
            call()
    vyr_gmem.destroy(foreign, force=True)

    for bad in (None, True, np.array([True]), np.array([1, "a"], dtype=object),
                np.zeros(2, dtype=[("a", "i4")]), np.zeros(2, dtype=np.int8),
                np.zeros(2, dtype=np.float16), [1, 2], ["a", 1], b"bytes", {"a": 1}):
        with pytest.raises(TypeError):
            vyr_gmem.write(n, bad)
    for bad in (np.zeros((0, 3)), [], "a\0b"):
        with pytest.raises(ValueError):
            vyr_gmem.write(n, bad)
    # The slot holds up to 64 dimensions, numpy 32.
    tool("write", n, "--dims", ",".join(["1"] * 33), "5")
    with pytest.raises(vyr_gmem.Error, match="33 dimensions; numpy arrays hold at most 32"):
        vyr_gmem.read(n)
    assert issubclass(vyr_gmem.Error, Exception)


def test_names_fold_and_come_back_from_the_listing():
    n = name("case\nline")
    vyr_gmem.write(n.lower(), 5)
    assert vyr_gmem.read(n.upper()) == 5
    listed = [r for r in vyr_gmem.list() if r["name"].startswith(TAG)]
    assert [r["name"] for r in listed] == [n.upper().replace("\n", "\\n")]
    row = listed[0]
    assert row["type"] == "LONG" and row["dims"] == [] and row["bytes"] == 4096 and row["status"] == "ok"
    assert row["owner"] is None and row["hidden"] is False
    assert vyr_gmem.read(row["name"]) == 5, "the printed name is accepted back"
    # Hidden segments only when asked, as the tool shows them.
    hidden = name("hidden")
    tool("write", hidden, "--hidden", "1")
    assert hidden.upper() not in [r["name"] for r in vyr_gmem.list()]
    assert hidden.upper() in [r["name"] for r in vyr_gmem.list(hidden=True)]
    tool_rows = json.loads(tool("list", "--json", "--detail").stdout)
    assert [r for r in tool_rows if r["name"].startswith(TAG)] == \
        [r for r in vyr_gmem.list(hidden=True) if r["name"].startswith(TAG)]
    vyr_gmem.destroy(row["name"])
    vyr_gmem.destroy(hidden)


def test_a_c_program_writes_python_reads_and_back():
    n = name("peer")
    assert subprocess.run([PEER, "write", n]).returncode == 0
    got = vyr_gmem.read(n)
    assert got.dtype == np.float64 and got.tolist() == [[1, 2, 3], [4, 5, 6]]
    vyr_gmem.write(n, np.arange(12, dtype=np.int32).reshape(3, 4) * 10)
    r = subprocess.run([PEER, "check", n], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    assert vyr_gmem.read(n).tolist() == (np.arange(12).reshape(3, 4) * 20).tolist()


def mappings_of(n):
    """This process's mappings of the object under the name `n`, as
    /proc/self/maps lists them (an object since removed ends in "(deleted)")."""
    path = "/dev/shm/vyr_gmem." + n.upper()
    with open("/proc/self/maps") as maps:
        return [line.split(None, 5)[5].strip() for line in maps
                if len(line.split(None, 5)) == 6 and line.split(None, 5)[5].startswith(path)]


def test_kept_mappings_follow_the_name_and_let_go_of_removed_segments():
    n, other = name("kept"), name("other")
    vyr_gmem.write(n, np.arange(4.0))
    vyr_gmem.write(n, np.arange(4.0) + 1)
    assert vyr_gmem.read(n).tolist() == [1, 2, 3, 4]
    assert len(mappings_of(n)) == 2, "one kept for reading, one for writing"
    # Another process writes into the same object: the next read sees it.
    tool("write", n, "--type", "long", "--dims", "3", "7", "8", "9")
    assert vyr_gmem.read(n).tolist() == [7, 8, 9]
    # Another process re-creates the segment under the name: the next read
    # and write go to the new object, and the old one is let go.
    tool("destroy", n)
    tool("write", n, "--type", "double", "--dims", "2", "5", "6")
    assert vyr_gmem.read(n).tolist() == [5, 6]
    vyr_gmem.write(n, np.array([1.5, 2.5]))
    assert tool_json(n)["value"] == [1.5, 2.5]
    assert vyr_gmem.read(n).tolist() == [1.5, 2.5]
    assert all(not m.endswith("(deleted)") for m in mappings_of(n))
    # Removed by another process: let go at a read and a write a tenth of a
    # second later (the check costs a system call per kept mapping).
    vyr_gmem.write(other, np.zeros(3))
    tool("destroy", n)
    time.sleep(0.15)
    vyr_gmem.read(other)
    vyr_gmem.write(other, np.ones(3))
    assert mappings_of(n) == []
    # Destroyed through the module: let go at once; forget_mappings: all.
    vyr_gmem.write(other, np.ones(3))
    vyr_gmem.read(other)
    assert len(mappings_of(other)) == 2
    vyr_gmem.forget_mappings()
    assert mappings_of(other) == []
    vyr_gmem.write(other, np.ones(3))
    vyr_gmem.read(other)
    vyr_gmem.destroy(other)
    assert mappings_of(other) == []


def test_segments_others_may_write_are_not_kept_and_the_keeping_is_bounded():
    # A segment other users (of its group) may write could be shrunk under a kept mapping:
    # it is read and written afresh every time.
    n = name("shared")
    vyr_gmem.write(n, np.arange(3.0))
    os.chmod("/dev/shm/vyr_gmem." + n.upper(), 0o660)
    for k in range(3):
        vyr_gmem.write(n, np.arange(3.0) + k)
        assert vyr_gmem.read(n).tolist() == [k, k + 1, k + 2]
    assert mappings_of(n) == []
    # At most eight segments of each kind are kept.
    many = [name("many") for _ in range(10)]
    for m in many:
        vyr_gmem.write(m, np.arange(2.0))
        vyr_gmem.write(m, np.arange(2.0))
        vyr_gmem.read(m)
    assert sum(len(mappings_of(m)) for m in many) == 16
    assert mappings_of(many[0]) == [] and len(mappings_of(many[-1])) == 2
    for m in many:
        assert vyr_gmem.read(m).tolist() == [0, 1]
        vyr_gmem.destroy(m)
    vyr_gmem.destroy(n)


def test_threads_share_the_kept_mappings():
    # Threads read and write the same segments at once (the GIL is released
    # during copies): each read is one whole value, none is lost or mixed.
    names = [name("threads") for _ in range(2)]
    for n in names:
        vyr_gmem.write(n, np.zeros(1000))
    failures = []

    def work(k):
        try:
            for i in range(200):
                n = names[i % 2]
                if k % 2:
                    vyr_gmem.write(n, np.full(1000, float(i)))
                got = vyr_gmem.read(n, copy=bool(i % 3))
                snapshot = np.array(got)
                if not (snapshot == snapshot[0]).all() and k % 2 == 0 and i % 3:
                    failures.append((k, i, "mixed copy"))
        except vyr_gmem.Error as e:
            if e.status != -1:  # a read that kept meeting writes may give up
                failures.append((k, repr(e)))
        except Exception as e:  # noqa: BLE001 - reported below
            failures.append((k, repr(e)))

    threads = [threading.Thread(target=work, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
    for n in names:
        assert vyr_gmem.read(n).shape == (1000,)
        vyr_gmem.destroy(n)


def test_copies_never_mix_two_writes_of_another_process():
    n = name("torn")
    writer = subprocess.Popen([PEER, "rewrite", n, "3"])
    try:
        deadline = time.monotonic() + 5
        while not os.path.exists("/dev/shm/vyr_gmem." + n.upper()) and time.monotonic() < deadline:
            time.sleep(0.01)
        whole = refused = 0
        until = time.monotonic() + 1.0
        while time.monotonic() < until:
            try:
                got = vyr_gmem.read(n)
            except vyr_gmem.Error as e:
                assert e.status == -1, e
                refused += 1
                continue
            if got is None:
                continue  # before the first write
            assert got.shape == (256, 512)
            assert (got == got.flat[0]).all(), "values of two writes"
            whole += 1
    finally:
        writer.wait()
    assert writer.returncode == 0
    assert whole > 0, refused


def test_copies_release_the_gil():
    n = name("gil")
    data = np.ones(4 * 1024 * 1024)  # 32 MiB
    stamps = []
    stop = threading.Event()

    def spin():
        while not stop.is_set():
            stamps.append(time.perf_counter())

    t = threading.Thread(target=spin)
    sys.setswitchinterval(0.0005)
    t.start()
    try:
        time.sleep(0.01)
        inside = {}
        for what, call in (("write", lambda: vyr_gmem.write(n, data)), ("read", lambda: vyr_gmem.read(n))):
            inside[what] = 0
            for _ in range(3):
                t0 = time.perf_counter()
                call()
                t1 = time.perf_counter()
                # The middle of the call: with the GIL held there the other
                # thread cannot run at all.
                lo, hi = t0 + (t1 - t0) * 0.25, t1 - (t1 - t0) * 0.25
                inside[what] += sum(1 for s in stamps[-200000:] if lo < s < hi)
    finally:
        stop.set()
        t.join()
        sys.setswitchinterval(0.005)
    assert min(inside.values()) > 10, inside
