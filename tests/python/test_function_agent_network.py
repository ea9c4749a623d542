"""The function agent against the fake Function Service, object store and
Secret Service (tests/fakes/services/function_agent.py): each test runs a
small function runtime (agent/runtime.py) in a process of its own and
watches what reaches the fakes and what the runtime was handed."""

import base64
import hashlib
import json
import os
import signal
import subprocess
import sys
import tempfile
import time

import pytest

from fakes.client import FakePlatform
from helpers import make_certificates

RUNTIME = os.path.join(os.path.dirname(os.path.abspath(__file__)), "agent", "runtime.py")
AGENT = "agent-x"


@pytest.fixture(scope="module")
def certificates():
    with tempfile.TemporaryDirectory(prefix="cvt-ca-") as d:
        make_certificates(d)
        yield d


@pytest.fixture(scope="module")
def _agent_fake_process(certificates):
    with FakePlatform(tls=(os.path.join(certificates, "server.pem"), os.path.join(certificates, "server.key"))) as f:
        yield f


_running = []


@pytest.fixture
def fake(_agent_fake_process):
    _agent_fake_process.reset()
    yield _agent_fake_process
    # An agent a failed test left behind would talk to the next test's fake.
    while _running:
        proc = _running.pop()
        if proc.poll() is None:
            proc.kill()
            proc.wait()


class Agent:
    def __init__(self, fake, certificates, tmp_path, mode="echo", runtime=None, **core):
        self.fake = fake
        settings = {"mode": mode, "core": {"function_service_url": fake.url, "registration_token": "reg-token",
                                           "agent_id": AGENT, "heartbeat_interval_ms": 50,
                                           "registration_retry_ms": 50, **core}}
        settings.update(runtime or {})
        env = dict(os.environ, SSL_CERT_FILE=os.path.join(certificates, "ca.pem"))
        self.out_path, self.err_path = tmp_path / "stdout", tmp_path / "stderr"
        self.proc = subprocess.Popen([sys.executable, RUNTIME, json.dumps(settings)], env=env, stdin=subprocess.PIPE,
                                     stdout=open(self.out_path, "wb"), stderr=open(self.err_path, "wb"))
        _running.append(self.proc)

    def state(self):
        return json.loads(self.fake.control("GET", "agent/state"))

    def wait(self, predicate, what, limit=20):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            value = predicate(self.state())
            if value:
                return value
            time.sleep(0.05)
        raise AssertionError(f"timed out waiting for {what}; stderr:\n{self.stderr()}")

    def results(self, state):
        """The attempts' results, each with the sequence of its event."""
        events = sorted(state["events"].values(), key=lambda e: e["sequence"])
        return [dict(e["result"], sequence=e["sequence"]) for e in events if e["type"] == "result"]

    def wait_results(self, n):
        return self.wait(lambda s: len(self.results(s)) >= n and self.results(s), f"{n} result events")

    def inputs(self):
        """What the runtime was handed (lifecycle events share its stdout)."""
        lines = map(json.loads, open(self.out_path).read().splitlines())
        return [m for m in lines if "specversion" not in m]

    def start_after_listening(self):
        """Lets the runtime's "before_serving" step go once the agent hears signals."""
        self.wait(lambda s: s["heartbeats"] >= 1, "a heartbeat")
        self.proc.stdin.write(b"go\n")
        self.proc.stdin.flush()

    def wait_line(self, *kinds, limit=20):
        """The runtime's first printed line of one of these types, or None after `limit` seconds."""
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            lines = [i for i in self.inputs() if i["type"] in kinds]
            if lines:
                return lines[0]
            time.sleep(0.05)
        return None

    def stderr(self):
        return open(self.err_path).read()

    def logs(self, message):
        return [r for r in map(json.loads, self.stderr().splitlines()) if r.get("message") == message]

    def finish(self, limit=20):
        try:
            return self.proc.wait(timeout=limit)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()

    def fence(self):
        self.fake.control("POST", "agent/config", {"fenced": True})
        assert self.finish() == 0
        assert "function agent was terminally fenced: 410 Gone: agent fenced" in self.stderr()


def assignment(attempt, **extra):
    a = {"attempt_id": attempt, "fence_token": 7, "function_run_id": "r", "request_id": "q", "namespace": "ns",
         "application": "app", "application_version": "v1", "function": "f", "timeout_ms": 10000,
         "initialization_timeout_ms": 10000, "call_metadata_base64": "", "application_code_sha256": "",
         "inputs": [{"data_base64": base64.b64encode(b"hi").decode(), "metadata_base64": "",
                     "content_type": "text/plain"}]}
    a.update(extra)
    return a


def blob(data, key):
    return {"uri": f"blob://{key}", "size_bytes": len(data), "sha256": hashlib.sha256(data).hexdigest()}


@pytest.mark.parametrize("upload, etags", [("single_put", []), ("multipart", ['"etag-1"', '"etag-2"']),
                                           ("committed", [])])
def test_assignment_from_heartbeat_to_committed_output(fake, certificates, tmp_path, upload, etags):
    fake.control("POST", "agent/config", {"upload": upload, "part_size": 4})
    fake.control("POST", "agent/assign", assignment("a/1"))
    agent = Agent(fake, certificates, tmp_path)
    (result,) = agent.wait_results(1)
    state = agent.state()
    assert result == {"sequence": 100, "outcome": "success", "attempt_id": "a/1", "fence_token": 7,
                      "result": {"type": "uploaded_value", "write_id": "w-1", "metadata_base64": "bWV0YQ==",
                                 "content_type": "text/plain"}}
    (registration,) = state["registrations"]
    assert registration["authorization"] == "Bearer reg-token"
    assert registration["body"]["registration_token"] == "reg-token"
    assert len(registration["body"]["credential_public_key"]) == 87
    write = state["writes"]["w-1"]
    assert write["attempt"] == "a/1"
    assert write["request"] == {"incarnation": write["request"]["incarnation"], "fence_token": 7, "size_bytes": 7,
                                "sha256": hashlib.sha256(b"echo:hi").hexdigest()}
    assert state["commits"][0]["body"]["part_etags"] == etags
    stored = {"single_put": lambda o: o.get("w-1"), "committed": lambda o: None,
              "multipart": lambda o: base64.b64encode(base64.b64decode(o["w-1.part1"]) +
                                                      base64.b64decode(o["w-1.part2"])).decode()}[upload]
    assert stored(state["objects"]) == (None if upload == "committed" else base64.b64encode(b"echo:hi").decode())
    # The attempt id went into the paths as one segment, and the heartbeat
    # reports what the agent holds.
    paths = [r["path"] for r in fake.requests()]
    assert f"/internal/v1/agents/{AGENT}/attempts/a%2F1/io/writes" in paths
    assert [i["type"] for i in agent.inputs()] == ["assignment"]
    agent.fence()


GRANT = "5f0e6b1c-8a2d-4c3e-9f4a-1b2c3d4e5f60"
SECRET = {"secret_references": [{"secret_id": "s1", "target": "API_TOKEN", "version_policy": "active"}],
          "credential_grant": {"grant_id": GRANT, "bearer_token": "grant-token", "expires_at_ms": 0}}


def secret_agent(fake, certificates, tmp_path, timeout_ms):
    """An agent with a Secret Service, and the public key it registered."""
    agent = Agent(fake, certificates, tmp_path, credential_request_timeout_ms=timeout_ms,
                  secret_service_workload_url=f"https://127.0.0.1:{fake.tls_port}/")
    public_key = agent.wait(lambda s: s["registrations"], "registration")[0]["body"]["credential_public_key"]
    return agent, public_key


def test_secrets_resolved_with_a_signed_request_and_inputs_downloaded(fake, certificates, tmp_path):
    fake.control("POST", "agent/object", {"key": "in-1", "data_b64": base64.b64encode(b"stored").decode()})
    fake.control("POST", "agent/object", {"key": "code", "data_b64": base64.b64encode(b"print(1)").decode()})
    version = "0b9f7d4e-2c1a-4e8b-a6d3-9c8b7a6f5e4d"
    fake.control("POST", "agent/config", {"secrets": {"grant_id": GRANT, "values": [
        {"secret_id": "s1", "version_id": version, "purpose": "env", "target": "API_TOKEN", "value": "s3cret"}]}})
    agent, public_key = secret_agent(fake, certificates, tmp_path, 5000)
    read = lambda key: {"url": f"{fake.url}/object-store/{key}", "method": "GET", "expires_at_ms": 0}
    fake.control("POST", "agent/assign", assignment(
        "a1", credential_transport_identity="function-agent-p256:" + public_key,
        inputs=[{"blob": blob(b"stored", "in-1"), "read": read("in-1"), "data_base64": "", "metadata_base64": "",
                 "content_type": "x"}], **SECRET))
    # Bound to a key that differs only in case: refused without a request.
    fake.control("POST", "agent/assign", assignment(
        "a2", credential_transport_identity="function-agent-p256:" + public_key.swapcase(), **SECRET))
    # Code whose download does not match its reference.
    fake.control("POST", "agent/assign", assignment(
        "a3", application_code_blob=blob(b"print(2)", "code"), application_code_sha256=blob(b"print(2)", "code")["sha256"],
        application_code_read=read("code")))
    results = {r["attempt_id"]: r for r in agent.wait_results(3)}
    assert results["a2"]["reason"] == "credential_rejected"
    assert results["a2"]["message"] == "credential grant is bound to another Function Agent"
    assert results["a3"]["reason"] == "runtime_lost"
    assert results["a3"]["message"].startswith("download function inputs: downloaded blob ")
    assert results["a1"]["outcome"] == "success"
    (resolve,) = agent.state()["resolves"]
    assert resolve["signature_valid"] is True
    assert resolve["body"] == {"consumer_id": "a1"}
    assert resolve["headers"]["x-corvinthal-workload-kind"] == "function-agent"
    assert resolve["headers"]["x-corvinthal-workload-public-key"] == public_key
    assert len(resolve["headers"]["x-corvinthal-workload-signature"]) == 86
    output = base64.b64decode(agent.state()["objects"][results["a1"]["result"]["write_id"]])
    assert output == b"echo:stored|API_TOKEN=s3cret"
    (handed,) = [i["assignment"] for i in agent.inputs() if i["type"] == "assignment"]
    assert "credential_grant" not in handed and "read" not in handed["inputs"][0]
    agent.fence()


@pytest.mark.parametrize("answer", [
    {"delay_ms": 6000},
    {"headers": {"Cache-Control": "no-store"}, "chunks": [{"data": '{"grant_id":'}, {"data": "1}", "delay_ms": 6000}]},
], ids=["never answers", "stalls mid-body"])
def test_secret_service_past_the_deadline_is_a_timeout(fake, certificates, tmp_path, answer):
    fake.script(dict(answer, path="/workload/v1/resolve"))
    agent, public_key = secret_agent(fake, certificates, tmp_path, 1500)
    fake.control("POST", "agent/assign", assignment(
        "a1", credential_transport_identity="function-agent-p256:" + public_key, **SECRET))
    (result,) = agent.wait_results(1)
    assert (result["outcome"], result["reason"], result["message"]) == (
        "failure", "credential_unavailable", "Secret Service credential resolution timed out")
    agent.fence()


def test_attempt_that_runs_past_its_timeout_is_cancelled_and_reported(fake, certificates, tmp_path):
    fake.control("POST", "agent/assign", assignment("slow", timeout_ms=200))
    agent = Agent(fake, certificates, tmp_path, mode="hang")
    (result,) = agent.wait_results(1)
    assert (result["outcome"], result["reason"], result["message"]) == (
        "failure", "function_timeout", "function execution timed out")
    agent.wait(lambda s: any(i["type"] == "cancel" for i in agent.inputs()), "the cancel")
    assert {"type": "cancel", "attempt_id": "slow"} in agent.inputs()
    agent.fence()


def test_event_larger_than_any_heartbeat_is_dropped_and_later_events_go_on(fake, certificates, tmp_path):
    fake.control("POST", "agent/assign", assignment("big"))
    agent = Agent(fake, certificates, tmp_path, runtime={"progress_bytes": 3 * 1024 * 1024})
    (result,) = agent.wait_results(1)
    assert result["outcome"] == "success" and result["sequence"] == 101
    (dropped,) = agent.logs("dropping function-agent event larger than any heartbeat body")
    assert dropped["level"] == "ERROR" and dropped["sequence"] == 100
    agent.fence()


def test_sigterm_during_a_busy_heartbeat_shuts_the_agent_down(fake, certificates, tmp_path):
    agent = Agent(fake, certificates, tmp_path, mode="hang")
    agent.wait(lambda s: s["heartbeats"] >= 1, "a heartbeat")
    quiet = {"acknowledged_event_sequence": 0, "expected_event_sequence": 0, "assignments": [],
             "lease_expires_at_ms": 0}
    fake.script({"path": f"/internal/v1/agents/{AGENT}/heartbeat", "delay_ms": 1500, "body": json.dumps(quiet)})
    deadline = time.monotonic() + 10
    while not any(r["delay_ms"] if False else r["path"].endswith("/heartbeat") for r in fake.requests()[-1:]) \
            and time.monotonic() < deadline:
        time.sleep(0.02)
    time.sleep(0.3)  # the scripted heartbeat is now in flight
    agent.proc.send_signal(signal.SIGTERM)
    assert agent.finish() == 0
    assert agent.logs("function-agent shutdown requested")
    assert agent.inputs()[-1] == {"type": "shutdown"}


def test_ctrl_c_reaches_both_the_agent_and_the_process_handler_which_stays(fake, certificates, tmp_path):
    agent = Agent(fake, certificates, tmp_path, mode="hang", runtime={"own_sigint": True})
    agent.wait(lambda s: s["heartbeats"] >= 1, "a heartbeat")
    agent.proc.send_signal(signal.SIGINT)
    assert agent.finish() == 0, agent.stderr()
    assert agent.logs("function-agent shutdown requested")
    kinds = [i["type"] for i in agent.inputs()]
    assert "sigint" in kinds and "shutdown" in kinds
    # Once the agent has ended, the process's own handler is still the one
    # that runs (exit status 0: the raised SIGINT did not end the process).
    # ThreadSanitizer holds back a signal the process raises at itself
    # there, with Python's handler in place: only its arrival goes unchecked.
    after = agent.inputs()[-1]
    assert after["type"] == "after" and after["handler_kept"] is True
    if "libtsan" not in os.environ.get("LD_PRELOAD", ""):
        assert (kinds.count("sigint"), after["handled"]) == (2, 2)


def test_ctrl_c_interrupts_a_blocking_read_of_the_main_thread(fake, certificates, tmp_path):
    agent = Agent(fake, certificates, tmp_path, mode="hang", runtime={"before_serving": "read_stdin"})
    agent.start_after_listening()
    report = agent.wait_line("interrupted", "read")
    let_go = report is None
    if let_go:  # still reading: a byte lets it go
        agent.proc.stdin.write(b"x")
        agent.proc.stdin.flush()
        report = agent.wait_line("interrupted", "read")
    assert (report, let_go) == ({"type": "interrupted"}, False)
    assert agent.finish() == 0, agent.stderr()
    assert agent.logs("function-agent shutdown requested")


def test_a_forked_worker_terminated_dies_and_the_agent_goes_on(fake, certificates, tmp_path):
    agent = Agent(fake, certificates, tmp_path, mode="hang", runtime={"before_serving": "fork_worker"})
    agent.start_after_listening()
    assert agent.wait_line("worker_ended", limit=60) == {"type": "worker_ended", "exitcode": -signal.SIGTERM}
    beats = agent.state()["heartbeats"]
    agent.wait(lambda s: s["heartbeats"] >= beats + 3, "heartbeats after the worker ended")
    assert not agent.logs("function-agent shutdown requested")
    agent.proc.send_signal(signal.SIGTERM)
    assert agent.finish() == 0, agent.stderr()
    assert len(agent.logs("function-agent shutdown requested")) == 1


def test_registration_retries_then_fencing_ends_it(fake, certificates, tmp_path):
    register = "/internal/v1/agents/register"
    fake.script({"path": register, "status": 503, "body": "busy"}, {"path": register, "status": 503, "body": ""})
    agent = Agent(fake, certificates, tmp_path)
    agent.wait(lambda s: s["registrations"], "registration")
    warnings = agent.logs("function-agent registration attempt failed")
    assert [(w["attempt"], w["max_attempts"]) for w in warnings] == [(1, 120), (2, 120)]
    assert warnings[1]["error"] == "Function Service returned 503 Service Unavailable: "
    agent.fence()

    fake.reset()
    fake.script({"path": register, "status": 410, "body": "gone for good"})
    agent = Agent(fake, certificates, tmp_path)
    assert agent.finish() == 0
    assert not agent.logs("function-agent registration attempt failed")
    (stopped,) = agent.logs("embedded Python function agent stopped")
    assert stopped["error"] == "function agent was terminally fenced: 410 Gone: gone for good"
    assert agent.inputs()[-1]["type"] == "stopped"


def test_file_output_road_writes_in_place_and_refuses_other_paths(fake, certificates, tmp_path):
    target = tmp_path / "out" / "value.bin"
    fake.control("POST", "agent/config", {"upload": "file", "file_url": f"file://{target}"})
    fake.control("POST", "agent/assign", assignment("f1"))
    agent = Agent(fake, certificates, tmp_path)
    (ok,) = agent.wait_results(1)
    assert ok["outcome"] == "success" and target.read_bytes() == b"echo:hi"
    assert agent.state()["commits"][0]["body"]["part_etags"] == []
    # Each of these would write out/escape once the parser has read it.
    escapes = ["out/%2E%2E/escape", "out/a/..\\..\\escape", "out/..\\escape", "out/%2E%2E\\escape",
               "out/.\t./escape", "out/.\n./escape", "out/.\r./escape"]
    for i, tail in enumerate(escapes):
        fake.control("POST", "agent/config", {"file_url": f"file://{tmp_path}/{tail}"})
        fake.control("POST", "agent/assign", assignment(f"f{i + 2}"))
        refused = agent.wait_results(i + 2)[i + 1]
        assert (refused["reason"], refused["message"]) == (
            "internal_error", "persist function output: local function output URL is not a file path"), tail
    assert not (tmp_path / "escape").exists()
    agent.fence()


@pytest.mark.parametrize("interval", [9_300_000_000_000, 2**64 - 1])
def test_a_heartbeat_interval_too_long_for_the_clock_waits_after_the_first(fake, certificates, tmp_path, interval):
    agent = Agent(fake, certificates, tmp_path, mode="hang", heartbeat_interval_ms=interval)
    agent.wait(lambda s: s["heartbeats"] >= 1, "the first heartbeat")
    time.sleep(1)
    assert agent.state()["heartbeats"] == 1
    agent.proc.send_signal(signal.SIGTERM)
    assert agent.finish() == 0, agent.stderr()


def test_limits_too_long_for_the_clock_never_expire(fake, certificates, tmp_path):
    huge = 2**64 - 1
    fake.control("POST", "agent/assign", assignment("a1", timeout_ms=huge, initialization_timeout_ms=huge))
    agent = Agent(fake, certificates, tmp_path, request_timeout_ms=huge, io_transfer_timeout_ms=huge,
                  shutdown_timeout_ms=huge, credential_request_timeout_ms=huge)
    (result,) = agent.wait_results(1)
    assert result["outcome"] == "success", result
    agent.fence()
