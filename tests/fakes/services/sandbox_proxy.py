"""The in-sandbox API behind a fake sandbox proxy.

Requests name their sandbox by the "X-Corvinthal-Sandbox-Id" header or by a
Host of "{id}.local" (how a proxy on the local machine is addressed). Each
sandbox gets a temporary root directory: file paths resolve under it (an
absolute path as if the root were "/") and processes run in it.

Processes are real: starting one spawns it, its output lines are kept and
streamed as server-sent events, signals and standard input reach it, and a
managed process (one started with a "name") is supervised by its restart
policy. A start or run payload is a JSON object:

    {"command": "sh", "args": ["-c", "..."], "env": {"K": "V"}, "cwd": "sub",
     "working_dir": "/sub", "user": "root", "name": "web", "restart": {"policy": "on_failure", "max_restarts": 3,
     "initial_backoff_ms": 500, "max_backoff_ms": 30000},
     "health_check": {...}}

Only "command" is required; "user" is accepted and ignored. Programs are the
host's own (/bin/true, tar, sh), but the builder's work area is the
sandbox's: an argument under /var/lib/corvinthal/ and the working directory
name places inside the root, as the file routes see them. The platform's
/__fake__/reset also kills every process and deletes every root. Control route (not recorded):

GET  /__fake__/sandboxes/{id}/root  the root directory of a sandbox
"""

import asyncio
import atexit
import ctypes
import datetime
import hashlib
import itertools
import json
import os
import pty
import shutil
import signal
import tempfile
import time
import urllib.parse

from aiohttp import web

SANDBOX_ID_HEADER = "X-Corvinthal-Sandbox-Id"
API = "/api/v1"
VERSION = "fake-sandbox-daemon 0.5.135"
WORK_AREA = "/var/lib/corvinthal/"


def now_text():
    return datetime.datetime.now(datetime.timezone.utc).isoformat().replace("+00:00", "Z")


def error(status, text):
    return web.json_response({"error": text}, status=status)


def _die_with_parent():
    # The children go when the fake goes, however it ends.
    try:
        ctypes.CDLL(None).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    except Exception:
        pass


class Managed:
    ids = itertools.count(1)

    def __init__(self, name, payload):
        restart = payload.get("restart") or {}
        self.id = f"mp-{next(Managed.ids)}"
        self.name = name
        self.status = "starting"
        self.restart_count = 0
        self.restart = {
            "policy": restart.get("policy", "on_failure"),
            "max_restarts": restart.get("max_restarts"),
            "initial_backoff_ms": restart.get("initial_backoff_ms", 500),
            "max_backoff_ms": restart.get("max_backoff_ms", 30000),
        }
        check = payload.get("health_check")
        self.health_check = None
        if check:
            self.health_check = {
                "type": check.get("type", "tcp"),
                "port": check.get("port", 0),
                "path": check.get("path"),
                "initial_delay_ms": check.get("initial_delay_ms", 5000),
                "interval_ms": check.get("interval_ms", 1000),
                "timeout_ms": check.get("timeout_ms", 500),
                "failure_threshold": check.get("failure_threshold", 3),
            }
        self.health_status = "starting" if check else "disabled"
        self.last_exit = None
        self.last_error = None
        self.next_restart_at = None
        self.stopped = False
        self.backoff_ms = self.restart["initial_backoff_ms"]

    def to_json(self):
        return {
            "id": self.id,
            "name": self.name,
            "status": self.status,
            "restart_count": self.restart_count,
            "restart": self.restart,
            "health_check": self.health_check,
            "health_status": self.health_status,
            "consecutive_health_failures": 0,
            "last_exit": self.last_exit,
            "last_error": self.last_error,
            "next_restart_at": self.next_restart_at,
        }

    def wants_restart(self, proc):
        if self.stopped:
            return False
        policy = self.restart["policy"]
        failed = proc.exit_code != 0 or proc.signal is not None
        if policy == "never" or (policy == "on_failure" and not failed):
            return False
        limit = self.restart["max_restarts"]
        return limit is None or self.restart_count < limit


class Process:
    handles = itertools.count(1)

    def __init__(self, sandbox, payload, managed=None):
        self.sandbox = sandbox
        self.payload = payload
        self.handle = next(Process.handles)
        self.command = payload["command"]
        self.args = [str(a) for a in payload.get("args") or []]
        self.managed = managed
        self.pid = None
        self.status = "starting"
        self.exit_code = None
        self.signal = None
        self.started_at = None
        self.ended_at = None
        self.stdin_writable = False
        self.lines = []  # (stream, line, timestamp)
        self.finished = False  # exited and every line read
        self.changed = asyncio.Condition()
        self.proc = None
        self.pty_master = None

    async def spawn(self, use_pty=False):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.sandbox.root}
        env.update({str(k): str(v) for k, v in (self.payload.get("env") or {}).items()})
        cwd = self.sandbox.resolve(self.payload.get("working_dir") or self.payload.get("cwd") or ".")
        if cwd is None or not os.path.isdir(cwd):
            raise OSError(2, "working directory does not exist")
        args = [self.sandbox.inside(a) for a in self.args]
        if use_pty:
            master, slave = pty.openpty()
            self.proc = await asyncio.create_subprocess_exec(
                self.command, *args, cwd=cwd, env=env, stdin=slave, stdout=slave,
                stderr=slave, preexec_fn=_die_with_parent, start_new_session=True)
            os.close(slave)
            self.pty_master = master
            readers = [self._read_pty(master)]
        else:
            self.proc = await asyncio.create_subprocess_exec(
                self.command, *args, cwd=cwd, env=env, stdin=asyncio.subprocess.PIPE,
                stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE,
                preexec_fn=_die_with_parent, start_new_session=True)
            self.stdin_writable = True
            readers = [self._read(self.proc.stdout, "stdout"), self._read(self.proc.stderr, "stderr")]
        self.pid = self.proc.pid
        self.status = "running"
        self.started_at = now_text()
        self.sandbox.total += 1
        readers = [asyncio.ensure_future(r) for r in readers]
        asyncio.ensure_future(self._watch(readers))

    async def _append(self, stream, raw):
        line = raw.decode("utf-8", errors="replace").rstrip("\n").rstrip("\r")
        async with self.changed:
            self.lines.append((stream, line, now_text()))
            self.changed.notify_all()

    async def _read(self, reader, stream):
        while True:
            raw = await reader.readline()
            if not raw:
                return
            await self._append(stream, raw)

    async def _read_pty(self, master):
        loop = asyncio.get_running_loop()
        pending = b""
        while True:
            try:
                chunk = await loop.run_in_executor(None, os.read, master, 4096)
            except OSError:
                chunk = b""
            if not chunk:
                break
            pending += chunk
            while b"\n" in pending:
                raw, pending = pending.split(b"\n", 1)
                await self._append("stdout", raw)
        if pending:
            await self._append("stdout", pending)

    async def _watch(self, readers):
        rc = await self.proc.wait()
        await asyncio.gather(*readers)
        if self.pty_master is not None:
            os.close(self.pty_master)
            self.pty_master = None
        self.stdin_writable = False
        self.ended_at = now_text()
        if rc < 0:
            self.signal = -rc
            self.status = "killed"
        else:
            self.exit_code = rc
            self.status = "exited"
        async with self.changed:
            self.finished = True
            self.changed.notify_all()
        if self.managed is not None:
            await self.sandbox.supervise(self)

    def exit_event(self):
        return {"exit_code": self.exit_code, "signal": self.signal, "oom_killed": False}

    def to_json(self):
        return {
            "handle": self.handle,
            "pid": self.pid,
            "status": self.status,
            "exit_code": self.exit_code,
            "signal": self.signal,
            "oom_killed": False,
            "stdin_writable": self.stdin_writable,
            "command": self.command,
            "args": self.args,
            "started_at": self.started_at,
            "ended_at": self.ended_at,
            "managed": self.managed.to_json() if self.managed else None,
        }

    def output(self, stream):
        lines = [line for s, line, _ in self.lines if stream is None or s == stream]
        return {"pid": self.pid, "lines": lines, "line_count": len(lines)}

    def kill(self, signum=signal.SIGKILL, group=False):
        """Delivers a signal to the process (to its whole process group when
        `group`: killing a shell must not leave its children holding the
        output pipes open)."""
        if self.finished or self.proc is None:
            return False
        try:
            if group:
                os.killpg(self.proc.pid, signum)
            elif self.proc.returncode is None:
                os.kill(self.proc.pid, signum)
            else:
                return False
        except (OSError, ValueError, OverflowError):
            return False
        return True


class Sandbox:
    def __init__(self, sandbox_id):
        self.id = sandbox_id
        self.root = os.path.realpath(tempfile.mkdtemp(prefix="fake-sandbox-"))
        self.processes = {}  # pid -> Process (every run)
        self.names = {}  # managed name -> Process (its current run)
        self.started = time.monotonic()
        self.total = 0

    def resolve(self, path):
        """The real path of an in-sandbox path, or None when it leaves the root."""
        joined = os.path.realpath(os.path.join(self.root, path.lstrip("/")))
        if joined != self.root and not joined.startswith(self.root + os.sep):
            return None
        return joined

    def inside(self, arg):
        """A process argument under the builder's work area, placed in the root."""
        if arg.startswith(WORK_AREA):
            return os.path.join(self.root, arg.lstrip("/"))
        return arg

    def find(self, ref):
        if ref.isascii() and ref.isdigit():
            return self.processes.get(int(ref))
        return self.names.get(ref)

    async def start(self, payload, use_pty=False):
        name = payload.get("name")
        managed = None
        if name is not None and not isinstance(name, str):
            raise web.HTTPBadRequest(text=json.dumps({"error": "\"name\" must be a string"}),
                                     content_type="application/json")
        if name is not None:
            current = self.names.get(name)
            if current is not None and not current.finished:
                raise web.HTTPConflict(text=json.dumps({"error": f"process {name} is already running"}),
                                       content_type="application/json")
            managed = Managed(name, payload)
        proc = Process(self, payload, managed)
        try:
            await proc.spawn(use_pty)
        except OSError as e:
            raise web.HTTPBadRequest(
                text=json.dumps({"error": f"cannot start {payload['command']}: {e.strerror}"}),
                content_type="application/json")
        self.processes[proc.pid] = proc
        if managed is not None:
            managed.status = "running"
            self.names[name] = proc
        return proc

    async def respawn(self, old):
        proc = Process(self, old.payload, old.managed)
        await proc.spawn()
        self.processes[proc.pid] = proc
        if old.managed is not None:
            old.managed.status = "running"
            old.managed.next_restart_at = None
            self.names[old.managed.name] = proc
        return proc

    async def supervise(self, proc):
        managed = proc.managed
        managed.last_exit = {"exit_code": proc.exit_code, "signal": proc.signal,
                             "oom_killed": False, "ended_at": proc.ended_at}
        if self.names.get(managed.name) is not proc or not managed.wants_restart(proc):
            if self.names.get(managed.name) is proc:
                managed.status = "stopped"
            return
        managed.status = "backing_off"
        delay = managed.backoff_ms / 1000
        managed.next_restart_at = (datetime.datetime.now(datetime.timezone.utc)
                                   + datetime.timedelta(seconds=delay)).isoformat().replace("+00:00", "Z")
        managed.backoff_ms = min(managed.backoff_ms * 2, managed.restart["max_backoff_ms"])
        await asyncio.sleep(delay)
        if managed.stopped or self.names.get(managed.name) is not proc:
            return
        managed.restart_count += 1
        try:
            await self.respawn(proc)
        except OSError as e:
            managed.status = "stopped"
            managed.last_error = str(e)

    def running(self):
        return sum(1 for p in self.processes.values() if not p.finished)

    def close(self):
        for proc in self.processes.values():
            if proc.managed:
                proc.managed.stopped = True
            proc.kill(group=True)
        shutil.rmtree(self.root, ignore_errors=True)


class Sandboxes:
    def __init__(self):
        self.by_id = {}
        atexit.register(self.reset)

    def get(self, sandbox_id):
        if sandbox_id not in self.by_id:
            self.by_id[sandbox_id] = Sandbox(sandbox_id)
        return self.by_id[sandbox_id]

    def reset(self):
        for sandbox in self.by_id.values():
            sandbox.close()
        self.by_id.clear()


def sandbox_id_of(request):
    sandbox_id = request.headers.get(SANDBOX_ID_HEADER)
    if sandbox_id is not None:
        return sandbox_id
    host = request.headers.get("Host", "")
    if host.endswith(".local"):
        return host[: -len(".local")]
    return None


async def read_payload(request):
    try:
        payload = json.loads(await request.read())
    except ValueError:
        raise web.HTTPBadRequest(text=json.dumps({"error": "payload is not JSON"}),
                                 content_type="application/json")
    if not isinstance(payload, dict) or not isinstance(payload.get("command"), str):
        raise web.HTTPBadRequest(text=json.dumps({"error": "payload needs a \"command\" string"}),
                                 content_type="application/json")
    return payload


async def event_stream(request):
    resp = web.StreamResponse(headers={"Content-Type": "text/event-stream", "Cache-Control": "no-cache"})
    await resp.prepare(request)
    return resp


async def send_event(resp, obj):
    await resp.write(b"data: " + json.dumps(obj).encode() + b"\n\n")


async def stream_lines(resp, proc, stream):
    """Every line of `stream` (None: both) from the first, then new ones until
    the process has exited and its output is drained."""
    sent = 0
    while True:
        async with proc.changed:
            await proc.changed.wait_for(lambda: len(proc.lines) > sent or proc.finished)
            batch = proc.lines[sent:]
            sent = len(proc.lines)
            done = proc.finished
        for s, line, stamp in batch:
            if stream is None or s == stream:
                await send_event(resp, {"line": line, "timestamp": stamp, "stream": s})
        if done and sent == len(proc.lines):
            return


def register(app, state):
    sandboxes = Sandboxes()
    app["sandboxes"] = sandboxes
    blob_ids = itertools.count(1)
    platform_reset = state.reset

    def reset_all():
        platform_reset()
        sandboxes.reset()

    state.reset = reset_all

    async def on_cleanup(app):
        sandboxes.reset()

    app.on_cleanup.append(on_cleanup)

    async def control_root(request):
        return web.Response(text=sandboxes.get(request.match_info["id"]).root)

    app.router.add_get("/__fake__/sandboxes/{id}/root", control_root)

    def with_sandbox(handler):
        async def wrapped(request):
            sandbox_id = sandbox_id_of(request)
            if sandbox_id is None:
                return error(400, "the request names no sandbox")
            return await handler(request, sandboxes.get(sandbox_id))

        return wrapped

    def route(method, path, handler):
        app.router.add_route(method, API + path, with_sandbox(handler))

    # -- health and information ------------------------------------------------

    async def health(request, sandbox):
        return web.json_response({"healthy": True})

    async def info(request, sandbox):
        return web.json_response({
            "version": VERSION,
            "uptime_secs": int(time.monotonic() - sandbox.started),
            "running_processes": sandbox.running(),
            "total_processes": sandbox.total,
        })

    route("GET", "/health", health)
    route("GET", "/info", info)

    # -- processes -----------------------------------------------------------------

    async def start(request, sandbox):
        proc = await sandbox.start(await read_payload(request))
        return web.json_response(proc.to_json())

    async def list_processes(request, sandbox):
        return web.json_response({"processes": [p.to_json() for p in sandbox.processes.values()]})

    async def run(request, sandbox):
        proc = await sandbox.start(await read_payload(request))
        resp = await event_stream(request)
        await send_event(resp, {"pid": proc.pid, "started_at": proc.started_at})
        await stream_lines(resp, proc, None)
        await send_event(resp, proc.exit_event())
        await resp.write_eof()
        return resp

    async def pty_session(request, sandbox):
        payload = await read_payload(request)
        proc = await sandbox.start(payload, use_pty=True)
        return web.json_response({"session_id": f"pty-{proc.handle}", "pid": proc.pid,
                                  "rows": payload.get("rows", 24), "cols": payload.get("cols", 80)})

    route("POST", "/processes", start)
    route("GET", "/processes", list_processes)
    route("POST", "/processes/run", run)
    route("POST", "/pty", pty_session)

    # The process paths carry a reference that may hold an encoded "/", so
    # they are split by hand on the raw path.
    async def process_action(request, sandbox):
        tail = request.raw_path.split("?", 1)[0][len(API + "/processes/"):]
        parts = [urllib.parse.unquote(p) for p in tail.split("/")]
        ref, action = parts[0], "/".join(parts[1:])
        proc = sandbox.find(ref)
        if proc is None:
            return error(404, f"process {ref} not found")
        method = request.method

        if action == "" and method == "GET":
            return web.json_response(proc.to_json())
        if action == "" and method == "DELETE":
            if proc.managed:
                proc.managed.stopped = True
                proc.managed.status = "stopped"
            return web.json_response({"success": proc.kill(group=True)})
        if action == "restart" and method == "POST":
            if proc.managed:
                proc.managed.stopped = True
            proc.kill(group=True)
            async with proc.changed:
                await proc.changed.wait_for(lambda: proc.finished)
            if proc.managed:
                proc.managed.stopped = False
                proc.managed.restart_count += 1
            fresh = await sandbox.respawn(proc)
            return web.json_response(fresh.to_json())
        if action == "signal" and method == "POST":
            body = json.loads(await request.read())
            return web.json_response({"success": proc.kill(body["signal"])})
        if action == "stdin" and method == "POST":
            data = await request.read()
            if not proc.stdin_writable:
                return error(409, "standard input is closed")
            proc.proc.stdin.write(data)
            try:
                await proc.proc.stdin.drain()
            except ConnectionError:
                return error(409, "standard input is closed")
            return web.json_response({"success": True})
        if action == "stdin/close" and method == "POST":
            if proc.stdin_writable:
                proc.stdin_writable = False
                proc.proc.stdin.close()
            return web.json_response({"success": True})
        streams = {"output": None, "stdout": "stdout", "stderr": "stderr"}
        if action in streams and method == "GET":
            return web.json_response(proc.output(streams[action]))
        if action.endswith("/follow") and action[: -len("/follow")] in streams and method == "GET":
            resp = await event_stream(request)
            await stream_lines(resp, proc, streams[action[: -len("/follow")]])
            await resp.write_eof()
            return resp
        return error(404, f"no route {method} {request.path}")

    app.router.add_route("*", API + "/processes/{tail:.+}", with_sandbox(process_action))

    # -- files ---------------------------------------------------------------------

    def file_path(request, sandbox):
        if "path" not in request.query:
            raise web.HTTPBadRequest(text=json.dumps({"error": "missing query parameter path"}),
                                     content_type="application/json")
        target = sandbox.resolve(request.query["path"])
        if target is None:
            raise web.HTTPForbidden(text=json.dumps({"error": "path leaves the sandbox"}),
                                    content_type="application/json")
        return target

    async def read_file(request, sandbox):
        target = file_path(request, sandbox)
        if os.path.isdir(target):
            return error(400, "is a directory")
        try:
            with open(target, "rb") as f:
                data = f.read()
        except FileNotFoundError:
            return error(404, "file not found")
        return web.Response(body=data, content_type="application/octet-stream")

    async def write_file(request, sandbox):
        target = file_path(request, sandbox)
        if target == sandbox.root or os.path.isdir(target):
            return error(400, "is a directory")
        os.makedirs(os.path.dirname(target), exist_ok=True)
        data = await request.read()
        fd, tmp = tempfile.mkstemp(dir=os.path.dirname(target), prefix=".upload-")
        try:
            with os.fdopen(fd, "wb") as f:
                f.write(data)
            os.replace(tmp, target)
        except OSError:
            os.unlink(tmp)
            raise
        return web.json_response({"path": request.query["path"], "size": len(data)})

    async def delete_file(request, sandbox):
        target = file_path(request, sandbox)
        if target == sandbox.root:
            return error(400, "refusing to delete the sandbox root")
        if os.path.isdir(target) and not os.path.islink(target):
            shutil.rmtree(target)
        else:
            try:
                os.unlink(target)
            except FileNotFoundError:
                return error(404, "file not found")
        return web.json_response({"success": True})

    async def list_directory(request, sandbox):
        target = file_path(request, sandbox)
        if not os.path.exists(target):
            return error(404, "directory not found")
        if not os.path.isdir(target):
            return error(400, "not a directory")
        entries = []
        for entry in sorted(os.scandir(target), key=lambda e: e.name):
            st = entry.stat(follow_symlinks=False)
            is_dir = entry.is_dir(follow_symlinks=False)
            entries.append({
                "name": entry.name,
                "is_dir": is_dir,
                "size": None if is_dir else st.st_size,
                "modified_at": datetime.datetime.fromtimestamp(st.st_mtime, datetime.timezone.utc)
                .isoformat().replace("+00:00", "Z"),
            })
        return web.json_response({"path": request.query["path"], "entries": entries})

    route("GET", "/files", read_file)
    route("PUT", "/files", write_file)
    route("DELETE", "/files", delete_file)
    route("GET", "/files/list", list_directory)

    # -- blob signing ----------------------------------------------------------------

    async def sign_blob(request, sandbox):
        try:
            body = json.loads(await request.read())
            target, op = body["target"], body["op"]
            kind, op_kind = target["kind"], op["kind"]
        except (ValueError, KeyError, TypeError):
            return error(400, "expected {\"target\": {...}, \"op\": {...}}")
        if kind == "blob" and op_kind == "get_blob":
            key = target["uri"]
        elif kind == "artifact" and op_kind == "put_artifact":
            key = f"artifacts/{sandbox.id}/{target['rel_path']}"
        else:
            return error(400, f"cannot {op_kind} a {kind}")
        expires = int(time.time()) + 900
        sig = hashlib.sha256(f"{key}:{expires}".encode()).hexdigest()[:32]
        base = f"https://blobs.invalid/{urllib.parse.quote(key)}?expires={expires}&sig={sig}"
        if op_kind == "get_blob":
            return web.json_response({"url": base, "method": "GET", "expires_at": expires})
        hint = op.get("multipart_hint")
        uri = f"blob://{key}"
        if not hint:
            return web.json_response({"uri": uri, "url": base, "method": "PUT", "expires_at": expires})
        upload_id = f"upload-{next(blob_ids)}"
        parts = min(int(hint["max_parts"]), 16)
        return web.json_response({
            "uri": uri,
            "upload_id": upload_id,
            "part_size_bytes": hint["part_size_bytes"],
            "parts": [{"part_number": n, "url": f"{base}&upload_id={upload_id}&part={n}"}
                      for n in range(1, parts + 1)],
            "complete_url": f"{base}&upload_id={upload_id}&complete=1",
            "expires_at": expires,
        })

    route("POST", "/blob/sign", sign_blob)
