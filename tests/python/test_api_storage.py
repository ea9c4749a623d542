"""CloudApiClient's artifact storage methods against the fake storage service
(tests/fakes/services/artifact_storage): what each sends and returns, the
refusals made before any request, the adoption of a lost create or delete,
and the retry policy's notices on fd 2."""

import base64
import inspect
import json
import re
import subprocess
import sys

import pytest

from helpers import notices

P = "proj"
TRACE = re.compile(r"^[0-9a-f]{32}$")
HEX64 = "ab" * 32


@pytest.fixture
def fake(fake_platform, monkeypatch):
    monkeypatch.delenv("CORVINTHAL_GIT_TOKEN", raising=False)
    fake_platform._call("POST", "storage/config", {"project": P})
    return fake_platform


@pytest.fixture
def client(sdk, fake):
    return sdk.CloudApiClient(fake.url, "key-1")


def seed(fake, name, **fields):
    fake._call("POST", "storage/repos", {"project": P, "name": name, **fields})


def storage_requests(fake):
    return [r for r in fake.requests() if r["path"].startswith("/project/")]


def mints(fake):
    return [r for r in fake.requests() if r["path"] == "/artifact-storage/v1/token"]


def raises(sdk, call):
    with pytest.raises(sdk.CloudApiClientError) as e:
        call()
    return e.value.args


def client_error(text):
    return ("internal", None, "Client error: " + text)


# -- surface --------------------------------------------------------------------------------

SIGNATURES = {
    "artifact_storage_project_id": "()",
    "git_repo_url": "(project_id, repo)",
    "create_git_repo": "(project_id, repo, default_branch=None)",
    "list_git_repos": "(project_id)",
    "delete_git_repo": "(project_id, repo)",
    "fork_git_repo": "(project_id, repo, base_repo)",
    "archive_git_repo": "(project_id, repo)",
    "restore_git_repo": "(project_id, repo)",
    "git_repo_info": "(project_id, repo)",
    "list_git_branches": "(project_id, repo)",
    "list_git_refs": "(project_id, repo)",
    "delete_git_branch": "(project_id, repo, branch)",
    "list_git_operations": "(project_id, repo)",
    "git_credential": "(project_id, repo=None)",
    "git_commit_status": "(project_id, repo, job_id)",
    "push_git_worktree": "(project_id, repo, root, branch, message, expect_oid)",
    "create_filesystem": "(project_id, name)",
    "fork_filesystem": "(project_id, name, base, snapshot=None)",
    "list_filesystems": "(project_id)",
    "filesystem_meta": "(project_id, name)",
    "delete_filesystem": "(project_id, name)",
    "filesystem_ref_status": "(project_id, name, refspec)",
    "retain_filesystem_snapshot": "(project_id, name, message, request_id)",
    "list_filesystem_snapshots": "(project_id, name)",
    "delete_filesystem_snapshot": "(project_id, name, snapshot)",
    "read_filesystem_file": "(project_id, name, path, version)",
    "list_filesystem_tree": "(project_id, name, dir_path, version)",
    "push_filesystem_files": "(project_id, name, files, deletes, moves, copies, message, branch, idempotency_key=None)",
    "push_filesystem_paths": "(project_id, name, files, message, branch, idempotency_key=None)",
    "merge_git_repo": "(project_id, repo, ours, theirs, preflight=False, deep=False, materialize=False, message=None, base=None)",
    "git_commit_conflicts": "(project_id, repo, commit)",
}


def test_signatures_and_docs(sdk):
    obj = sdk.CloudApiClient("http://x")
    for name, signature in SIGNATURES.items():
        assert str(inspect.signature(getattr(obj, name))) == signature, name
    cls = sdk.CloudApiClient
    assert cls.artifact_storage_project_id.__doc__ == (
        "Return the project selected by ingress for Artifact Storage operations.\n\n"
        "This uses the ordinary short-lived Artifact Storage credential mint. It does not\n"
        "introspect the API key, and the resulting credential remains cached for subsequent\n"
        "repository/filesystem requests."
    )
    assert cls.list_filesystems.__doc__ == "List every filesystem in the project (all pages, cache-fenced)."
    assert cls.git_repo_info.__doc__ is None and cls.fork_filesystem.__doc__ is None


def test_another_self_is_refused(sdk, fake):
    with pytest.raises(TypeError, match="CloudApiClient"):
        sdk.CloudApiClient.list_git_repos(object(), P)
    assert fake.requests() == []


# -- refusals before any request -------------------------------------------------------------

SEGMENT_CALLS = [
    ("create_git_repo", ["project_id", "repo"], []),
    ("list_git_repos", ["project_id"], []),
    ("delete_git_repo", ["project_id", "repo"], []),
    ("fork_git_repo", ["project_id", "repo", "base_repo"], []),
    ("archive_git_repo", ["project_id", "repo"], []),
    ("git_repo_info", ["project_id", "repo"], []),
    ("list_git_refs", ["project_id", "repo"], []),
    ("delete_git_branch", ["project_id", "repo", "branch"], []),
    ("list_git_operations", ["project_id", "repo"], []),
    ("git_commit_status", ["project_id", "repo", "job_id"], []),
    ("create_filesystem", ["project_id", "name"], []),
    ("delete_filesystem", ["project_id", "name"], []),
    ("fork_filesystem", ["project_id", "name", "base"], []),
    ("list_filesystems", ["project_id"], []),
    ("filesystem_meta", ["project_id", "name"], []),
    ("filesystem_ref_status", ["project_id", "name"], ["main"]),
    ("list_filesystem_tree", ["project_id", "name"], ["", "main"]),
    ("list_filesystem_snapshots", ["project_id", "name"], []),
    ("delete_filesystem_snapshot", ["project_id", "name", "snapshot"], []),
    ("retain_filesystem_snapshot", ["project_id", "name"], ["m", "r"]),
    ("merge_git_repo", ["project_id", "repo"], ["a", "b"]),
    ("git_commit_conflicts", ["project_id", "repo", "commit"], []),
    ("push_git_worktree", ["project_id", "repo"], [".", "main", "m", None]),
    ("read_filesystem_file", ["project_id", "name"], ["a", "main"]),
    ("push_filesystem_files", ["project_id", "name"], [[("a", b"x")], [], [], [], "m", "main"]),
    ("push_filesystem_paths", ["project_id", "name"], [[("a", __file__)], "m", "main"]),
]


@pytest.mark.parametrize("name,segments,rest", SEGMENT_CALLS, ids=[c[0] for c in SEGMENT_CALLS])
def test_segment_values_refused_before_any_request(sdk, client, fake, name, segments, rest):
    for i, param in enumerate(segments):
        # An empty repository name has a rule of its own (below).
        for bad in ("", ".", "..") if i != 1 else (".", ".."):
            args = ["ok"] * len(segments)
            args[i] = bad
            assert raises(sdk, lambda: getattr(client, name)(*args, *rest)) == (
                "sdk_usage", None, f'{param} must not be empty, "." or ".."')
    assert fake.requests() == []


REPO_CALLS = [c for c in SEGMENT_CALLS if len(c[1]) > 1]


@pytest.mark.parametrize("name,segments,rest", REPO_CALLS, ids=[c[0] for c in REPO_CALLS])
def test_an_empty_repository_name_is_refused_after_the_credential(sdk, client, fake, name, segments, rest):
    args = ["0" * 64 if param == "snapshot" else "ok" for param in segments]
    args[1] = ""
    assert raises(sdk, lambda: getattr(client, name)(*args, *rest)) == client_error(
        "repository name is empty (the first argument of `vq git push` is the repo, not the branch)")
    assert storage_requests(fake) == [] and len(mints(fake)) == 1


@pytest.mark.parametrize("refspec", ["master", "Main", " main", "refs/heads/dev", "HEAD"])
def test_ref_status_only_for_the_main_head(sdk, client, fake, refspec):
    assert raises(sdk, lambda: client.filesystem_ref_status(P, "fs", refspec)) == client_error(
        "native filesystem status must target the main head")
    assert fake.requests() == []


def test_repository_name_rule_after_the_credential(sdk, client, fake):
    assert raises(sdk, lambda: client.list_git_refs(P, "n" * 513)) == client_error(
        "repository name is 513 bytes; the limit is 512")
    assert raises(sdk, lambda: client.list_git_refs(P, "a b")) == client_error(
        'repository name "a b" contains a path separator, whitespace, or control character')
    # Each name was refused after its repository credential was minted.
    assert storage_requests(fake) == [] and len(mints(fake)) == 2
    assert raises(sdk, lambda: client.list_git_refs(P, "n" * 512))[:2] == ("remote_api", 404)


# -- repositories --------------------------------------------------------------------------------


def test_git_repo_url_is_computed_locally(client, fake):
    assert client.git_repo_url("a b", "x/y") == f"{fake.url}/a%20b/x%2Fy"
    assert client.git_repo_url("", "") == fake.url + "//"
    assert fake.requests() == []


def test_repository_lifecycle(sdk, client, fake):
    created = json.loads(client.create_git_repo(P, "r1"))
    assert list(created) == ["repo", "trace_id", "url"]
    assert created["repo"] == "r1" and created["url"] == f"{fake.url}/{P}/r1" and TRACE.match(created["trace_id"])
    post = storage_requests(fake)[-1]
    assert post["body"] == b'{"default_branch":"main"}'
    assert fake.header(post, "traceparent").split("-")[1] == created["trace_id"]
    client.create_git_repo(P, "r2", "dev")
    assert storage_requests(fake)[-1]["body"] == b'{"default_branch":"dev"}'

    forked = json.loads(client.fork_git_repo(P, "r3", "r1"))
    assert list(forked) == ["base_repo", "repo", "trace_id", "url"] and forked["base_repo"] == "r1"
    assert storage_requests(fake)[-1]["path"] == f"/project/{P}/repos/r3/fork/r1"

    listing = json.loads(client.list_git_repos(P))
    assert listing["project"] == P and listing["next_after"] is None
    assert [(r["name"], r["default_branch"]) for r in listing["repos"]] == [("r1", "main"), ("r2", "dev"), ("r3", "main")]
    assert storage_requests(fake)[-1]["query"] == "limit=1000"

    assert client.archive_git_repo(P, "r1") is None
    assert client.restore_git_repo(P, "r2") is None
    puts = [(r["method"], r["path"], r["query"]) for r in storage_requests(fake)[-2:]]
    assert puts == [("PUT", f"/project/{P}/repos/r1/status", "status=readonly"),
                    ("PUT", f"/project/{P}/repos/r2/status", "status=active")]

    assert client.delete_git_repo(P, "r3") is None
    args = raises(sdk, lambda: client.delete_git_repo(P, "r3"))
    assert args == ("remote_api", 404, f"repository {P}/r3 not found")
    assert raises(sdk, lambda: client.create_git_repo(P, "r1"))[:2] == ("remote_api", 409)


def test_a_fork_whose_answer_is_lost_is_sent_once(sdk, client, fake):
    # The fork is applied, then its kept-alive connection closes without an
    # answer: sending it again would fork twice.
    client.create_git_repo(P, "r1")
    fork = f"/project/{P}/repos/r3/fork/r1"
    fake.script({"method": "POST", "path": fork, "drop": True, "pass_through": True})
    assert raises(sdk, lambda: client.fork_git_repo(P, "r3", "r1"))[:2] == ("internal", None)
    assert [r["path"] for r in storage_requests(fake)].count(fork) == 1


def test_branches_refs_and_branch_deletion(client, fake):
    refs = {"refs/heads/main": "a" * 40, 'refs/heads/q"\\\t': "b" * 40, "refs/tags/v1": "c" * 40,
            "refs/heads/release/1.0": "d" * 40}
    seed(fake, "r", refs=refs)
    branches = client.list_git_branches(P, "r")
    assert branches.startswith('{"repo":"proj/r","branches":[{"name":"main","ref_name":"refs/heads/main",')
    assert '"name":"q\\"\\\\\\t"' in branches
    assert json.loads(client.list_git_refs(P, "r")) == {
        "repo": f"{P}/r", "refs": [{"name": n, "oid": o} for n, o in refs.items()]}
    info = json.loads(client.git_repo_info(P, "r"))
    assert list(info) == ["repo", "url", "branches", "refs"] and len(info["branches"]) == 3

    seed(fake, "empty")
    assert client.list_git_refs(P, "empty") == '{"repo":"proj/empty","refs":[]}'

    assert client.delete_git_branch(P, "r", "release/1.0") is None
    assert storage_requests(fake)[-1]["path"] == f"/project/{P}/repos/r/branches/release%2F1.0"
    assert "refs/heads/release/1.0" not in json.loads(fake._call("GET", f"storage/repos/{P}/r"))["refs"]


# -- credentials and the project identity --------------------------------------------------------------


def token_with(payload_text, padded=False):
    payload = base64.urlsafe_b64encode(payload_text.encode()).decode()
    if not padded:
        payload = payload.rstrip("=")
    return "eyJhbGciOiJub25lIn0." + payload + ".sig"


def test_git_credential_mint_cache_and_environment(client, fake, monkeypatch):
    first = json.loads(client.git_credential(P))
    assert list(first) == ["token", "tokenType", "expiresAt", "gitUsername", "repoPattern", "scopes"]
    assert first["repoPattern"] == "*" and first["scopes"] == ["repo:read", "repo:write"]
    # The project's "*" credential serves its repositories too.
    assert json.loads(client.git_credential(P, "r")) == first
    assert json.loads(client.git_credential(P, None)) == first
    assert len(mints(fake)) == 1 and json.loads(mints(fake)[0]["body"]) == {}

    monkeypatch.setenv("CORVINTHAL_GIT_TOKEN", "env-token")
    monkeypatch.delenv("CORVINTHAL_GIT_USERNAME", raising=False)
    assert json.loads(client.git_credential("other", "x")) == {
        "token": "env-token", "tokenType": "bearer", "expiresAt": "", "gitUsername": "q",
        "repoPattern": "*", "scopes": []}
    assert len(mints(fake)) == 1


def test_short_lived_credentials_are_not_cached(client, fake):
    fake._call("POST", "storage/config", {"token_ttl_secs": 30})
    client.git_credential(P, "r")
    client.git_credential(P, "r")
    assert [json.loads(r["body"]) for r in mints(fake)] == [{"repo": "r"}, {"repo": "r"}]


def test_project_id_once_per_object(sdk, client, fake):
    assert client.artifact_storage_project_id() == P
    assert client.artifact_storage_project_id() == P
    assert len(fake.requests()) == 1
    # The minted credential serves the project's later requests.
    client.list_git_repos(P)
    assert len(mints(fake)) == 1
    assert sdk.CloudApiClient(fake.url, "key-1").artifact_storage_project_id() == P
    assert len(mints(fake)) == 2


INVALID = "Artifact Storage returned an invalid credential"
NO_PROJECT = "Artifact Storage credential did not contain an authorized project"


@pytest.mark.parametrize("token,expected", [
    (token_with('{"iss":" p 1 "}'), " p 1 "),
    (token_with('{"iss":"p"}').rsplit(".", 1)[0], "p"),
    (token_with('{"iss":"\u3000"}'), NO_PROJECT),
    (token_with('{"iss":7}'), NO_PROJECT),
    (token_with('["p"]'), NO_PROJECT),
    (token_with('{"sub":"p"}'), NO_PROJECT),
    ("no-dots", INVALID),
    (token_with('{"iss":"p"}', padded=True), INVALID),
    (token_with("not json"), INVALID),
    (token_with('{"iss":"p"} x'), INVALID),
])
def test_project_id_from_the_token(sdk, fake, monkeypatch, token, expected):
    monkeypatch.setenv("CORVINTHAL_GIT_TOKEN", token)
    client = sdk.CloudApiClient(fake.url, "key-1")
    if expected in (INVALID, NO_PROJECT):
        assert raises(sdk, client.artifact_storage_project_id) == client_error(expected)
        # The cell stays empty: a later call reads the environment again.
        monkeypatch.setenv("CORVINTHAL_GIT_TOKEN", token_with('{"iss":"later"}'))
        assert client.artifact_storage_project_id() == "later"
    else:
        assert client.artifact_storage_project_id() == expected
    assert fake.requests() == []


def test_single_call_methods_do_not_retry(sdk, client, fake, capfd):
    fake.script({"path": "/artifact-storage/v1/token", "status": 503, "body": "busy"})
    assert raises(sdk, client.artifact_storage_project_id) == ("remote_api", 503, "busy")
    assert len(fake.requests()) == 1 and notices(capfd.readouterr().err) == []


# -- operations and commit jobs ------------------------------------------------------------------------


def test_operation_log_over_pages(sdk, client, fake):
    seed(fake, "r", operations=[{"op_id": f"o{i}", "repo": "x", "actor": "a", "at_secs": i, "kind": "push",
                                 "result": "ok", "refs": [{"name": "refs/heads/main", "new": "n"}],
                                 "pack_ids": [], "old_pack_ids": [], "old_pack_count": 0, "object_count": 1,
                                 "pack_bytes": 2, "conflicted": False} for i in range(3)])
    fake._call("POST", "storage/config", {"page_size": 1})
    log = json.loads(client.list_git_operations(P, "r"))
    assert list(log) == ["repo", "operations", "next_after"]
    assert log["repo"] == f"{P}/r" and log["next_after"] is None
    assert [o["op_id"] for o in log["operations"]] == ["o0", "o1", "o2"]
    assert len(log["operations"][0]) == 18 and log["operations"][0]["refs"] == [
        {"name": "refs/heads/main", "old": None, "new": "n"}]
    assert [r["query"] for r in storage_requests(fake)] == ["limit=1000", "limit=1000&after=o0", "limit=1000&after=o1"]

    fake.script({"path": f"/project/{P}/repos/r/admin/operations", "repeat": 2,
                 "body": json.dumps({"repo": "r", "operations": [], "next_after": "same"})})
    assert raises(sdk, lambda: client.list_git_operations(P, "r")) == client_error(
        "operation listing returned an empty or repeated pagination cursor")


def test_commit_job_status(sdk, client, fake):
    seed(fake, "r")
    path = f"/project/{P}/repos/r/commits/jobs/j1"
    fake.script({"path": path, "body": json.dumps({"state": "running", "job_id": "j1", "phase": "pack",
                                                   "read_back": {"done": 1, "total": 2}})})
    status = client.git_commit_status(P, "r", "j1")
    assert status == ('{"job_id":"j1","state":"running","generation":null,"poll_url":null,"phase":"pack",'
                      '"read_back":{"done":1,"total":2},"commit":null,"tree":null,"ref_name":null,'
                      '"parent":null,"created":null,"error":null}')
    failed = {"job_id": "j", "state": "failed", "error": {"kind": "k", "message": "m", "retryable": False}}
    fake.script({"path": f"/project/{P}/repos/r/commits/jobs/j", "body": json.dumps(failed)})
    assert json.loads(client.git_commit_status(P, "r", "j"))["error"] == failed["error"]
    fake.script({"path": f"/project/{P}/repos/r/commits/jobs/j", "body": "{}"})
    kind, status, message = raises(sdk, lambda: client.git_commit_status(P, "r", "j"))
    assert (kind, status) == ("internal", None) and message.startswith("Client error: bad response body: ")


# -- merges and conflicts ------------------------------------------------------------------------------

REPORT = {"ours": "a", "theirs": "b", "merge_base": None, "clean": False, "fast_forward": False,
          "already_merged": False, "changed_paths": 2,
          "conflicts": [{"path": "x", "kind": "content", "potential": False, "ours": {"mode": 33188, "oid": "1"},
                         "base": None, "theirs": {"mode": 33188, "oid": "2"}},
                        {"path": "y", "kind": "delete", "potential": True, "ours": None, "base": None,
                         "theirs": None}],
          "stats": {"trees_read": 1, "entries_compared": 2, "blobs_merged": 0, "wall_ms": 1.5},
          "commit": None, "fast_forwarded": False}


def test_merge_bodies_and_answers(sdk, client, fake, capfd):
    seed(fake, "r")
    merge = f"/project/{P}/repos/r/merge"
    fake.script({"path": merge, "status": 409, "body": json.dumps(REPORT)})
    assert json.loads(client.merge_git_repo(P, "r", "a", "b")) == REPORT
    assert storage_requests(fake)[-1]["body"] == b'{"ours":"a","theirs":"b","mode":"commit"}'

    fake.script({"path": merge, "status": 409, "body": "conflict"})
    assert raises(sdk, lambda: client.merge_git_repo(P, "r", "a", "b", message=None, base=None, deep=False)) == (
        "remote_api", 409, "conflict")
    assert storage_requests(fake)[-1]["body"] == b'{"ours":"a","theirs":"b","mode":"commit"}'

    fake.script({"path": merge, "status": 503, "body": "busy", "repeat": 2},
                {"path": merge, "body": json.dumps(REPORT)})
    capfd.readouterr()
    client.merge_git_repo(P, "r", "a", "b", True, True, True, "msg", "base")
    found = notices(capfd.readouterr().err)
    assert [n.split(" Retryable")[0] for n in found] == [
        "Retrying artifact storage request after 0.15 seconds. Retry count: 1.",
        "Retrying artifact storage request after 0.30 seconds. Retry count: 2."]
    bodies = {r["body"] for r in storage_requests(fake)[-3:]}
    assert bodies == {b'{"ours":"a","theirs":"b","base":"base","deep":true,"policy":"materialize","message":"msg"}'}


def test_commit_conflicts(client, fake):
    seed(fake, "r")
    assert client.git_commit_conflicts(P, "r", "c1") == "null"
    record = {"version": 1, "ours_commit": "o", "theirs_commit": "t",
              "paths": [{"path": "p", "kind": "content", "terms": [{"mode": 33188, "oid": "1"}, None]}],
              "truncated_paths": 0}
    fake.script({"path": f"/project/{P}/repos/r/commits/c1/conflicts", "body": json.dumps(record)})
    out = client.git_commit_conflicts(P, "r", "c1")
    assert out.startswith('{"version":1,"ours_commit":"o","theirs_commit":"t","base_commit":null,"paths":')


# -- file system lifecycle -----------------------------------------------------------------------------


def test_filesystem_lifecycle(sdk, client, fake):
    created = client.create_filesystem(P, "fs")
    assert re.fullmatch(r'\{"default_branch":"main","trace_id":"[0-9a-f]{32}"\}', created)
    assert storage_requests(fake)[-1]["body"] == b'{"default_branch":"main","kind":"filesystem"}'
    meta = client.filesystem_meta(P, "fs")
    assert meta == f'{{"name":"fs","full_name":"{P}/fs","default_branch":"main","status":"active","kind":"filesystem"}}'
    seed(fake, "git")
    listing = json.loads(client.list_filesystems(P))
    assert [r["name"] for r in listing["repos"]] == ["fs"] and listing["next_after"] is None
    assert storage_requests(fake)[-1]["query"] == "kind=filesystem&fresh=true&limit=1000"
    assert client.filesystem_ref_status(P, "fs", "") == '{"generation":0,"resolved_commit":null}'
    assert raises(sdk, lambda: client.create_filesystem(P, "fs"))[:2] == ("remote_api", 409)
    assert raises(sdk, lambda: client.filesystem_meta(P, "none"))[:2] == ("remote_api", 404)
    assert TRACE.match(client.delete_filesystem(P, "git"))
    assert raises(sdk, lambda: client.delete_filesystem(P, "git"))[:2] == ("remote_api", 404)


def test_lost_create_adopts_an_existing_filesystem(sdk, client, fake):
    seed(fake, "fs", kind="filesystem", default_branch="trunk")
    seed(fake, "git")
    for name in ("fs", "git"):
        # Every inner send of the first attempt fails: the create may have landed.
        fake.script({"method": "POST", "path": f"/project/{P}/repos/{name}", "status": 503, "repeat": 5})
    assert client.create_filesystem(P, "fs") == '{"default_branch":"trunk","trace_id":""}'
    assert raises(sdk, lambda: client.create_filesystem(P, "git")) == client_error(
        "a non-filesystem repo named git already exists")


def test_lost_delete_is_taken_as_done(sdk, client, fake):
    fake.script({"method": "DELETE", "path": f"/project/{P}/repos/gone", "status": 502})
    assert client.delete_filesystem(P, "gone") == ""
    # Any other failure ends the call as it came.
    fake.script({"method": "DELETE", "path": f"/project/{P}/repos/gone", "status": 400, "body": "bad"})
    assert raises(sdk, lambda: client.delete_filesystem(P, "gone")) == ("remote_api", 400, "bad")


def test_fork_filesystem_snapshots(sdk, client, fake):
    seed(fake, "base", kind="filesystem", snapshots=[{"snapshot_id": HEX64, "created_at_ms": 1, "message": "m",
                                                        "snapshot_class": "permanent_snapshot"}])
    assert json.loads(client.fork_filesystem(P, "f1", "base"))["default_branch"] == "main"
    assert (storage_requests(fake)[-1]["path"], storage_requests(fake)[-1]["query"]) == (
        f"/project/{P}/repos/f1/fork/base", "")
    client.fork_filesystem(P, "f2", "base", HEX64.upper())
    assert storage_requests(fake)[-1]["query"] == "snapshot=" + HEX64.upper()
    for snapshot, text in [("main", "filesystem fork snapshot must be a 64-character snapshot id"),
                           ("", "filesystem fork snapshot must be a 64-character snapshot id"),
                           ("a" * 63, f'native filesystems support the current head or a 64-character snapshot id, not "{"a" * 63}"')]:
        assert raises(sdk, lambda: client.fork_filesystem(P, "f3", "base", snapshot)) == client_error(text)


# -- tree and snapshots ---------------------------------------------------------------------------------


def test_tree_listing(sdk, client, fake):
    entries = {"": [{"name": "b", "mode": 33188, "oid": "o2", "size": 12},
                    {"size": None, "oid": "o1", "mode": 16384, "name": "a"}, {"name": "c", "mode": 1, "oid": "o3"}]}
    seed(fake, "fs", kind="filesystem", entries=entries)
    fake._call("POST", "storage/config", {"page_size": 2})
    tree = client.list_filesystem_tree(P, "fs", "", "refs/heads/main")
    assert tree == ('{"entries":[{"mode":16384,"oid":"o1","path":"a","size":null},'
                    '{"mode":33188,"oid":"o2","path":"b","size":12},{"mode":1,"oid":"o3","path":"c","size":null}]}')
    assert [r["query"] for r in storage_requests(fake)] == ["path=&limit=1000", "path=&after=b&limit=1000"]
    assert client.list_filesystem_tree(P, "fs", "d i", "") == '{"entries":[]}'
    assert storage_requests(fake)[-1]["query"] == "path=d+i&limit=1000"
    assert raises(sdk, lambda: client.list_filesystem_tree(P, "fs", "a//b", "main")) == client_error(
        'invalid native filesystem path "a//b"')
    fake.script({"path": f"/project/{P}/repos/fs/fs/entries", "body": '{"entries":[],"truncated":true}'})
    assert raises(sdk, lambda: client.list_filesystem_tree(P, "fs", "", "")) == client_error(
        "directory listing truncated without a fresh pagination cursor")


def test_snapshots(sdk, client, fake):
    other = "cd" * 32
    seed(fake, "fs", kind="filesystem", snapshots=[
        {"snapshot_id": HEX64, "created_at_ms": 5, "message": "keep", "snapshot_class": "permanent_snapshot"},
        {"snapshot_id": other, "created_at_ms": 6, "message": "t", "snapshot_class": "transient",
         "permanence_epoch": 3}])
    assert client.list_filesystem_snapshots(P, "fs") == (
        f'{{"snapshots":[{{"created_at_ms":5,"message":"keep","permanence_epoch":0,'
        f'"snapshot_class":"permanent_snapshot","snapshot_id":"{HEX64}"}}]}}')

    retained = client.retain_filesystem_snapshot(P, "fs", "", "req-1")
    assert storage_requests(fake)[-1]["body"] == b'{"message":"","request_id":"req-1"}'
    assert re.fullmatch(r'\{"snapshot_id":"[0-9a-f]{64}","snapshot_class":"permanent_snapshot","message":""\}', retained)

    assert TRACE.match(client.delete_filesystem_snapshot(P, "fs", HEX64.upper()))
    get, delete = storage_requests(fake)[-2:]
    assert (get["method"], get["path"]) == ("GET", f"/project/{P}/repos/fs/fs/snapshots/{HEX64.upper()}")
    assert (delete["method"], delete["query"]) == ("DELETE", "expected_permanence_epoch=0")
    for snapshot, text in [("main", "filesystem snapshot must be a 64-character snapshot id"),
                           ("a" * 40, f'native filesystems support the current head or a 64-character snapshot id, not "{"a" * 40}"')]:
        assert raises(sdk, lambda: client.delete_filesystem_snapshot(P, "fs", snapshot)) == client_error(text)

    fake.script({"path": f"/project/{P}/repos/fs/fs/snapshots", "repeat": 2,
                 "body": json.dumps({"snapshots": [], "next_after": "x"})})
    assert raises(sdk, lambda: client.list_filesystem_snapshots(P, "fs")) == client_error(
        "native snapshot history returned a repeated or empty cursor")


# -- worktree pushes ------------------------------------------------------------------------------------


def git(cwd, *args):
    return subprocess.run(["git", *args], cwd=cwd, check=True, capture_output=True, text=True).stdout.strip()


@pytest.fixture
def worktree(tmp_path):
    git(tmp_path, "init", "-q")
    (tmp_path / "a.txt").write_bytes(b"alpha\n")
    (tmp_path / "sub").mkdir()
    (tmp_path / "sub" / "b.bin").write_bytes(bytes(range(256)) * 64)
    (tmp_path / "skip.log").write_text("x")
    (tmp_path / ".gitignore").write_text("*.log\n")
    return tmp_path


def commit_keys(fake, repo, since=0):
    return [fake.header(r, "idempotency-key") for r in storage_requests(fake)[since:]
            if r["method"] == "POST" and r["path"] == f"/project/{P}/repos/{repo}/commits"]


def test_worktree_push(sdk, client, fake, worktree):
    seed(fake, "r")
    result = client.push_git_worktree(P, "r", str(worktree), "dev", "first", None)
    pushed = json.loads(result)
    assert list(pushed) == ["commit", "tree", "ref_name", "created", "files", "bytes_total", "chunks_total",
                            "chunks_uploaded", "bytes_uploaded", "file_blob_oids"]
    expected = [[p, git(worktree, "hash-object", p)] for p in (".gitignore", "a.txt", "sub/b.bin")]
    assert sorted(pushed["file_blob_oids"]) == expected
    assert (pushed["ref_name"], pushed["created"], pushed["files"], pushed["bytes_total"]) == (
        "refs/heads/dev", True, 3, 6 + 6 + 256 * 64)
    state = json.loads(fake._call("GET", f"storage/ingest/{P}/r"))
    assert state["refs"]["refs/heads/dev"] == pushed["commit"] and state["commits_taken"] == 1
    assert all(oid in state["blobs"] for _, oid in expected)
    first_key = commit_keys(fake, "r")[0]

    # A commit answer that fails at the gateway retries the whole push under
    # the call's one key; the next call has a key of its own.
    before = len(storage_requests(fake))
    fake.script({"method": "POST", "path": f"/project/{P}/repos/r/commits", "status": 503, "repeat": 8})
    again = json.loads(client.push_git_worktree(P, "r", str(worktree), "dev", "second", pushed["commit"]))
    keys = commit_keys(fake, "r", before)
    sessions = [r for r in storage_requests(fake)[before:] if r["method"] == "POST" and r["path"].endswith("/ingest/sessions")]
    assert len(sessions) > 1, "the whole push ran again"
    assert len(keys) > 1 and len(set(keys)) == 1 and keys[0] != first_key
    assert again["created"] is False and again["chunks_uploaded"] == 0


def test_worktree_push_refusals(sdk, client, fake, tmp_path):
    seed(fake, "r")
    for bad in ("", ".", ".."):
        assert raises(sdk, lambda: client.push_git_worktree(P, "r", str(tmp_path), bad, "m", None)) == (
            "sdk_usage", None, 'branch must not be empty, "." or ".."')
    assert fake.requests() == []
    git(tmp_path, "init", "-q")
    assert raises(sdk, lambda: client.push_git_worktree(P, "r", str(tmp_path), "main", "m", None)) == client_error(
        "no files found under the Git worktree")
    assert storage_requests(fake) == []


# -- file system writes and reads ---------------------------------------------------------------------


def published(fake, name):
    return json.loads(fake._call("GET", f"storage/publication/{P}/{name}"))


def read_back(client, fake, name, path):
    """The published bytes of `path`, laid out as the read side serves them
    (in a twin file system: the fake keeps the two sides apart) and read
    through the client."""
    content = fake._call("GET", f"storage/files/{P}/{name}?path={path}")
    fake._call("POST", "storage/files", {"project": P, "name": name + "-read", "path": path, "part_size": 1000,
                                         "content_b64": base64.b64encode(content).decode()})
    return client.read_filesystem_file(P, name + "-read", path, "main")


def test_filesystem_writes_read_back(sdk, client, fake, tmp_path):
    seed(fake, "fs", kind="filesystem")
    seed(fake, "fs-read", kind="filesystem")
    big = bytes(range(251)) * 20
    result = client.push_filesystem_files(P, "fs", [("docs/a.txt", b"hello"), ("b.bin", bytearray(big)),
                                                    ("c", [1, 2, 3])], [], [], [], "m", "main", "key-1")
    first = json.loads(result)
    assert list(first) == ["previous_version_id", "version_id"] and first["version_id"]
    assert published(fake, "fs")["applied"] == ["key-1"]
    assert read_back(client, fake, "fs", "docs/a.txt") == b"hello"
    assert read_back(client, fake, "fs", "b.bin") == big

    local = tmp_path / "local.dat"
    local.write_bytes(b"from disk\x00")
    second = json.loads(client.push_filesystem_paths(P, "fs", [("d/e.dat", str(local))], "m2", "refs/heads/main"))
    assert second["previous_version_id"] == first["version_id"]
    assert read_back(client, fake, "fs", "d/e.dat") == b"from disk\x00"

    client.push_filesystem_files(P, "fs", [], ["c"], [("docs/a.txt", "docs/z.txt")], [("b.bin", "b2.bin")], "m3", "")
    state = published(fake, "fs")
    assert sorted(state["files"]) == ["b.bin", "b2.bin", "d/e.dat", "docs/z.txt"]
    made = state["applied"][1:]
    assert len(made) == 2 and made[0] != made[1]
    assert all(re.fullmatch(r"sdk-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}", k) for k in made)
    assert raises(sdk, lambda: client.read_filesystem_file(P, "fs", "", "main")) == client_error(
        'invalid native filesystem path ""')


@pytest.mark.parametrize("call,error", [
    (lambda c: c.push_filesystem_files(P, "fs", [("a", b"x")], [], [], [], "m", "master"),
     client_error("native filesystem writes must target the main head")),
    (lambda c: c.push_filesystem_paths(P, "fs", [("a", "/nonexistent")], "m", " main"),
     client_error("native filesystem writes must target the main head")),
    (lambda c: c.push_filesystem_files(P, "fs", [], "abc", [], [], "m", "main"), TypeError),
    (lambda c: c.push_filesystem_files(P, "fs", [], [], [("a", "b", "c")], [], "m", "master"), TypeError),
    (lambda c: c.push_filesystem_files(P, "fs", [("a", "text")], [], [], [], "m", "main"), TypeError),
    (lambda c: c.push_filesystem_files(P, "fs", [], [], [], [], "m", "main"),
     client_error("nothing to publish: no writes, deletions, moves, or copies given")),
    (lambda c: c.push_filesystem_files(P, "fs", [], [], [("a", "b/../c")], [], "m", "main"),
     client_error('invalid native filesystem path "b/../c"')),
])
def test_filesystem_write_refusals(sdk, client, fake, call, error):
    seed(fake, "fs", kind="filesystem")
    if isinstance(error, tuple):
        assert raises(sdk, lambda: call(client)) == error
    else:
        with pytest.raises(error):
            call(client)
    assert published(fake, "fs")["applied"] == []


# -- the retry policy ------------------------------------------------------------------------------------


def test_gateway_failures_retried_five_times(sdk, client, fake, capfd):
    client.git_credential(P)  # cached: the deletion is the only request
    fake.reset()
    fake.script({"method": "DELETE", "status": 503, "body": "down", "repeat": -1})
    capfd.readouterr()
    assert raises(sdk, lambda: client.delete_git_repo(P, "r")) == ("remote_api", 503, "down")
    assert len(fake.requests()) == 6
    found = notices(capfd.readouterr().err)
    assert [n.split(" Retryable")[0] for n in found] == [
        f"Retrying artifact storage request after {d} seconds. Retry count: {i}."
        for i, d in enumerate(["0.15", "0.30", "0.60", "1.20", "2.40"], 1)]
    assert found[0].split("Retryable exception: ")[1].startswith("Server error: 503")
    assert found[0].endswith(" - down")


def test_unauthorized_is_not_retried(sdk, client, fake, capfd):
    fake.script({"path": f"/project/{P}/repos", "status": 401, "body": "who?"})
    capfd.readouterr()
    assert raises(sdk, lambda: client.list_git_repos(P)) == ("sdk_usage", 401, "who?")
    assert len(storage_requests(fake)) == 1 and notices(capfd.readouterr().err) == []


# -- a read stopped midway --------------------------------------------------------------------

# Reads argv[3] of the file system argv[2] ten times, each time sending itself
# SIGINT a little later into the read; prints how many reads were stopped.
READ_AND_INTERRUPT = """
import json, os, signal, sys, threading
import corvinthal._cloud_sdk as m

signal.alarm(60)
url, name, path = sys.argv[1:4]
client = m.CloudApiClient(url, "key-1")
stopped = 0
for i in range(10):
    threading.Timer(0.02 + 0.025 * i, os.kill, (os.getpid(), signal.SIGINT)).start()
    try:
        client.read_filesystem_file("proj", name, path, "main")
    except KeyboardInterrupt:
        stopped += 1
print(json.dumps({"stopped": stopped}), flush=True)
"""


def test_ctrl_c_into_a_large_read_stops_it_and_nothing_else(fake):
    words = [b"native ", b"read ", b"part ", b"zstd ", b"\n", b"0123456789 "]
    content = b"".join(words[(i * 7919) % 6] for i in range(5 << 20))[: 24 << 20].ljust(24 << 20, b"x")
    seed(fake, "fs", kind="filesystem")
    fake._call("POST", "storage/files", {"project": P, "name": "fs", "path": "big", "part_size": 1 << 20,
                                         "content_b64": base64.b64encode(content).decode()})
    # Slow blobs: the read is still downloading and decoding when the signal comes.
    fake.script({"method": "GET", "path_pattern": "/blobs/.*", "serve": True, "delay_ms": 100, "repeat": -1})
    done = subprocess.run([sys.executable, "-c", READ_AND_INTERRUPT, fake.url, "fs", "big"], capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    assert json.loads(done.stdout) == {"stopped": 10}
