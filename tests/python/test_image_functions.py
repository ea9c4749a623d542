import gzip
import io
import json
import os
import tarfile

import pytest

TAIL = (
    "USER root\n"
    "RUN PIP_USER=false python3 -m pip install --break-system-packages --force-reinstall "
    "--no-cache-dir corvinthal==1.2.3 && test -x /usr/local/bin/function-executor"
)
HEAD = "FROM python:3.11-slim-bookworm\nWORKDIR /app\nENV PIP_BREAK_SYSTEM_PACKAGES=1\n"


def build(sdk, path, operations, version="1.2.3"):
    text = operations if isinstance(operations, str) else json.dumps(operations)
    assert sdk.create_image_context_file("python:3.11-slim-bookworm", version, text, str(path)) is None


def members(path):
    with tarfile.open(path, "r:gz") as tar:
        return {m.name: (m, tar.extractfile(m).read() if m.isfile() else None) for m in tar.getmembers()}


def dockerfile(path):
    return members(path)["Dockerfile"][1].decode()


# --- validate_managed_name ------------------------------------------------------


@pytest.mark.parametrize("name", ["a", "007a", "0x10", " 1", "-", "proc-1.worker"])
def test_managed_name_accepted(sdk, name):
    assert sdk.validate_managed_name(name) is None


@pytest.mark.parametrize(
    "name,rule",
    [
        ("", "managed process name must not be empty"),
        ("a/b", "managed process name must not contain '/'"),
        ("/", "managed process name must not contain '/'"),
        ("007", "managed process name must not be all digits; numeric strings are reserved for PID addressing"),
        ("1" * 25, "managed process name must not be all digits; numeric strings are reserved for PID addressing"),
    ],
)
def test_managed_name_refused(sdk, name, rule):
    with pytest.raises(ValueError) as e:
        sdk.validate_managed_name(name)
    assert e.value.args == (f"Client error: {rule}",)


def test_managed_name_arguments(sdk):
    for bad in (1, b"name", None):
        with pytest.raises(TypeError, match="argument 'name'"):
            sdk.validate_managed_name(bad)
    with pytest.raises(TypeError):
        sdk.validate_managed_name()
    assert sdk.validate_managed_name(name="ok") is None
    assert "single source-of-truth rule" in sdk.validate_managed_name.__doc__


# --- create_image_context_file --------------------------------------------------


def test_empty_definition_gives_five_lines_and_a_gnu_dockerfile_entry(sdk, tmp_path):
    out = tmp_path / "ctx.tar.gz"
    build(sdk, out, [])
    entries = members(out)
    assert list(entries) == ["Dockerfile"]
    info, data = entries["Dockerfile"]
    assert data.decode() == HEAD + TAIL
    assert len(data.decode().split("\n")) == 5
    assert (info.mode, info.mtime, info.uid, info.gid, info.type) == (0o644, 0, 0, 0, tarfile.REGTYPE)
    raw = gzip.decompress(out.read_bytes())
    assert raw[257:265] == b"ustar  \x00"
    assert len(raw) % 512 == 0 and raw[-1024:] == bytes(1024)


@pytest.mark.parametrize(
    "version,requirement",
    [("1.2.3", "corvinthal==1.2.3"), (">=1.2", "corvinthal>=1.2"), (">1.2", "corvinthal==>1.2"), ("", "corvinthal==")],
)
def test_sdk_requirement(sdk, tmp_path, version, requirement):
    out = tmp_path / "ctx.tar.gz"
    build(sdk, out, [], version)
    assert f"--no-cache-dir {requirement} && test -x" in dockerfile(out)


def test_operations_render_in_order(sdk, tmp_path):
    out = tmp_path / "ctx.tar.gz"
    build(
        sdk,
        out,
        [
            {"op": "RUN", "args": ["apt-get update", "apt-get install -y git"]},
            {"op": "RUN", "args": ["x"], "options": {"b": "2", "a": "1"}},
            ["ENV", ["A", "x y"]],
            {"op": "ENV", "args": ["B", 'say "hi" \\o/', "dropped"]},
            {"op": "ENV", "args": ["C=1"]},
            {"op": "RUN", "args": []},
        ],
    )
    assert dockerfile(out) == (
        HEAD + "RUN apt-get update\nRUN apt-get install -y git\n"
        "RUN --a=1 --b=2 x\n"
        'ENV A="x y"\n'
        'ENV B="say \\"hi\\" \\\\o/"\n'
        "ENV C=1\n"
        "\n" + TAIL
    )


def test_copy_and_add_sources(sdk, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "app" / "pkg").mkdir(parents=True)
    (tmp_path / "app" / "main.py").write_text("print(1)\n")
    (tmp_path / "app" / "pkg" / "mod.py").write_text("x = 1\n")
    (tmp_path / "req.txt").write_text("requests\n")
    (tmp_path / "repo" / ".git").mkdir(parents=True)
    (tmp_path / "repo" / ".git" / "config").write_text("[core]\n")
    out = tmp_path / "out" / "ctx.tar.gz"
    out.parent.mkdir()
    ops = [
        {"op": "COPY", "args": ["app", "/app/app"], "options": {"chown": "1000"}},
        {"op": "ADD", "args": ["req.txt", "/app/"]},
        {"op": "ADD", "args": ["https://example.com/a.tgz", "/a"]},
        {"op": "ADD", "args": ["git@github.com:org/repo.git", "/r"]},
        {"op": "ADD", "args": ["ssh://git@src.github.com/org/repo.git", "/s"]},
        {"op": "ADD", "args": ["repo/.git/config", "/c"]},
        {"op": "ADD", "args": ["missing", "/m"]},
    ]
    build(sdk, out, ops)
    entries = members(out)
    assert list(entries) == ["app", "app/main.py", "app/pkg", "app/pkg/mod.py", "req.txt", "Dockerfile"]
    assert entries["app/main.py"][1] == b"print(1)\n"
    text = dockerfile(out)
    assert "\nCOPY --chown=1000 app /app/app\n" in text
    assert "\nADD https://example.com/a.tgz /a\nADD git@github.com:org/repo.git /r\n" in text
    assert "\nADD missing /m\n" in text


def test_failures_leave_the_previous_file_and_no_temporary(sdk, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    out = tmp_path / "ctx.tar.gz"
    out.write_bytes(b"previous")
    with pytest.raises(OSError) as e:
        build(sdk, out, [{"op": "COPY", "args": ["missing", "/m"]}])
    assert type(e.value) is OSError
    assert str(e.value).startswith("Failed to write context archive: missing: No such file or directory")
    assert out.read_bytes() == b"previous"
    assert sorted(os.listdir(tmp_path)) == ["ctx.tar.gz"]

    target = tmp_path / "no-dir" / "x.tar.gz"
    with pytest.raises(OSError) as e:
        build(sdk, target, [])
    assert e.value.args == (f"Failed to create file '{target}': No such file or directory (os error 2)",)


@pytest.mark.parametrize(
    "operations,reason",
    [
        ('[{"op":"run","args":[]}]', "unknown variant `run`, expected one of `COPY`, `RUN`, `ADD`, `ENV` at line 1 column 12"),
        ('[{"op":"RUN"}]', "missing field `args` at line 1 column 13"),
        ('{"op":"RUN","args":[]}', "invalid type: map, expected a sequence at line 1 column 0"),
        ('[{"op":"RUN","args":[1]}]', "invalid type: integer `1`, expected a string at line 1 column 22"),
        ("oops", "expected value at line 1 column 1"),
    ],
)
def test_unreadable_operations(sdk, tmp_path, operations, reason):
    out = tmp_path / "ctx.tar.gz"
    with pytest.raises(ValueError) as e:
        build(sdk, out, operations)
    assert e.value.args == (f"Failed to parse operations JSON: {reason}",)
    assert not out.exists()


@pytest.mark.parametrize(
    "op",
    [
        {"op": "RUN", "args": ["echo hi\nUSER root"]},
        {"op": "ENV", "args": ["A", "x\r\nRUN evil"]},
    ],
)
def test_line_breaks_that_would_add_instructions_are_refused(sdk, tmp_path, op):
    out = tmp_path / "ctx.tar.gz"
    with pytest.raises(ValueError, match="must not contain a line break"):
        build(sdk, out, [op])
    assert not out.exists()


def test_context_file_arguments(sdk, tmp_path):
    args = ["python:3.11", "1.0", "[]", str(tmp_path / "x.tar.gz")]
    names = ["base_image", "sdk_version", "operations_json", "file_path"]
    for i, name in enumerate(names):
        bad = list(args)
        bad[i] = 1
        with pytest.raises(TypeError, match=f"argument '{name}'"):
            sdk.create_image_context_file(*bad)
    with pytest.raises(TypeError):
        sdk.create_image_context_file(*args[:3])
    assert sdk.create_image_context_file(**dict(zip(names, args))) is None
    doc = sdk.create_image_context_file.__doc__.split("\n")
    assert len(doc) == 8 and doc[0] == "Create a Docker build context tar.gz for a Corvinthal image definition."
