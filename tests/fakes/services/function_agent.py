"""The services a function agent talks to: the Function Service's agent
endpoints, an object store, and the Secret Service's workload resolution
(which checks the agent's request signature with the `cryptography`
package, independently of the agent's own code). Serve the fake with
--tls-cert/--tls-key to reach the Secret Service over TLS.

Function Service (below /internal/v1/agents/):
  POST register                       answers from the config ("registration")
  POST {agent}/heartbeat              keeps every event by sequence, acknowledges
                                      all it has seen, hands out queued
                                      assignments and call results once; 410
                                      "agent fenced" once "fenced" is set
  POST {agent}/attempts/{a}/io/writes           a write with the plan of
                                      config "upload": "committed", "single_put",
                                      "multipart" (config "part_size") or "file"
                                      (config "file_url")
  POST {agent}/attempts/{a}/io/writes/{w}/commit  the blob of what was stored
Object store: PUT/GET /object-store/{key}; a part answers ETag "\"etag-{n}\"".
Secret Service: POST /workload/v1/resolve answers config "secrets"
  ({"grant_id", "values"}) with Cache-Control: no-store when the signature
  verifies, 401 otherwise.

Control:
  POST /__fake__/agent/config   merges the JSON object into the config
  POST /__fake__/agent/assign   queues an assignment (JSON object)
  POST /__fake__/agent/call_result  queues a function-call result
  POST /__fake__/agent/object   {"key", "data_b64"} stores an object
  GET  /__fake__/agent/state    {"registrations", "heartbeats", "events"
                                (by sequence), "writes", "commits",
                                "resolves" (with "signature_valid"), "objects"}
"""

import base64
import hashlib
import json

from aiohttp import web

PROOF_LABEL = "corvinthal-workload-proof-v1"


def _b64url_decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def verify_signature(headers, body):
    """Whether the request's signature verifies under its public key."""
    from cryptography.exceptions import InvalidSignature
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.hazmat.primitives.asymmetric.utils import encode_dss_signature

    try:
        auth = headers.get("Authorization", "")
        token = auth[len("Bearer "):] if auth.startswith("Bearer ") else ""
        consumer = json.loads(body)["consumer_id"]
        text = "\n".join([PROOF_LABEL, "POST", "/workload/v1/resolve",
                          headers["x-corvinthal-workload-timestamp"],
                          headers["x-corvinthal-workload-kind"], consumer, token])
        point = _b64url_decode(headers["x-corvinthal-workload-public-key"])
        key = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), point)
        raw = _b64url_decode(headers["x-corvinthal-workload-signature"])
        if len(raw) != 64:
            return False
        sig = encode_dss_signature(int.from_bytes(raw[:32], "big"), int.from_bytes(raw[32:], "big"))
        key.verify(sig, text.encode(), ec.ECDSA(hashes.SHA256()))
        return True
    except (InvalidSignature, KeyError, ValueError):
        return False


def register(app, state):
    s = {}

    def reset():
        s.clear()
        s.update(config={"registration": {}, "upload": "single_put", "part_size": 4, "fenced": False},
                 registrations=[], heartbeats=0, events={}, assignments=[], call_results=[],
                 writes={}, commits=[], resolves=[], objects={})

    reset()
    state.on_reset(reset)

    def blob_of(data, key):
        return {"uri": f"blob://{key}", "size_bytes": len(data), "sha256": hashlib.sha256(data).hexdigest()}

    def base(request):
        return f"{request.scheme}://{request.host}"

    async def register_agent(request):
        body = await request.json()
        s["registrations"].append({"body": body, "authorization": request.headers.get("Authorization")})
        answer = {"protocol_version": 3, "agent_id": body["agent_id"], "namespace": "ns", "application": "app",
                  "application_version": "v1", "function": "f", "sandbox_id": "sb", "max_concurrency": 4,
                  "lease_expires_at_ms": 0, "next_event_sequence": 100}
        answer.update(s["config"]["registration"])
        return web.json_response(answer)

    async def heartbeat(request):
        if s["config"]["fenced"]:
            return web.Response(status=410, text="agent fenced")
        body = await request.json()
        s["heartbeats"] += 1
        s["last_heartbeat"] = body
        for event in body["events"]:
            s["events"][str(event["sequence"])] = event
        seen = [int(k) for k in s["events"]]
        answer = {"acknowledged_event_sequence": max(seen) if seen else 0, "expected_event_sequence": 0,
                  "assignments": s["assignments"], "function_call_results": s["call_results"],
                  "lease_expires_at_ms": 0}
        s["assignments"] = []
        s["call_results"] = []
        return web.json_response(answer)

    async def prepare_write(request):
        body = await request.json()
        attempt = request.match_info["attempt"]
        write_id = f"w-{len(s['writes']) + 1}"
        kind = s["config"]["upload"]
        url = f"{base(request)}/object-store/{write_id}"
        if kind == "committed":
            plan = {"kind": "committed"}
        elif kind == "single_put":
            plan = {"kind": "single_put", "url": url, "method": "PUT",
                    "headers": {"x-object-meta": "m"}, "expires_at_ms": 0}
        elif kind == "file":
            plan = {"kind": "single_put", "url": s["config"]["file_url"], "method": "PUT", "headers": {},
                    "expires_at_ms": 0}
        else:
            size = s["config"]["part_size"]
            count = max(1, -(-body["size_bytes"] // size))
            plan = {"kind": "multipart", "part_size_bytes": size, "expires_at_ms": 0,
                    "parts": [{"part_number": n, "url": f"{url}.part{n}"} for n in range(1, count + 1)]}
        s["writes"][write_id] = {"attempt": attempt, "request": body, "kind": kind}
        return web.json_response({"write_id": write_id, "blob": {"uri": f"blob://{write_id}",
                                  "size_bytes": body["size_bytes"], "sha256": body["sha256"]}, "upload": plan})

    async def commit_write(request):
        body = await request.json()
        write_id = request.match_info["write"]
        write = s["writes"][write_id]
        if write["kind"] == "multipart":
            data = b"".join(s["objects"][f"{write_id}.part{n}"] for n in range(1, len(body["part_etags"]) + 1))
        elif write["kind"] == "single_put":
            data = s["objects"][write_id]
        else:
            data = None
        s["commits"].append({"write_id": write_id, "attempt": write["attempt"], "body": body})
        if data is None:
            return web.json_response({"uri": f"blob://{write_id}", "size_bytes": write["request"]["size_bytes"],
                                      "sha256": write["request"]["sha256"]})
        return web.json_response(blob_of(data, write_id))

    async def put_object(request):
        key = request.match_info["key"]
        s["objects"][key] = await request.read()
        headers = {}
        if ".part" in key:
            headers["ETag"] = f'"etag-{key.rsplit(".part", 1)[1]}"'
        return web.Response(status=200, headers=headers)

    async def get_object(request):
        key = request.match_info["key"]
        if key not in s["objects"]:
            return web.Response(status=404)
        return web.Response(body=s["objects"][key])

    async def resolve(request):
        raw = await request.read()
        valid = verify_signature(request.headers, raw)
        s["resolves"].append({"signature_valid": valid, "body": json.loads(raw),
                              "headers": {k.lower(): v for k, v in request.headers.items()
                                          if k.lower().startswith("x-corvinthal-")}})
        if not valid:
            return web.Response(status=401, text="bad signature")
        return web.json_response(s["config"].get("secrets", {}), headers={"Cache-Control": "no-store"})

    async def control_config(request):
        s["config"].update(await request.json())
        return web.Response(text="ok")

    async def control_assign(request):
        s["assignments"].append(await request.json())
        return web.Response(text="ok")

    async def control_call_result(request):
        s["call_results"].append(await request.json())
        return web.Response(text="ok")

    async def control_object(request):
        body = await request.json()
        s["objects"][body["key"]] = base64.b64decode(body["data_b64"])
        return web.Response(text="ok")

    async def control_state(request):
        out = {k: v for k, v in s.items() if k not in ("objects", "assignments", "call_results")}
        out["objects"] = {k: base64.b64encode(v).decode() for k, v in s["objects"].items()}
        return web.json_response(out)

    prefix = "/internal/v1/agents/"
    app.router.add_post(prefix + "register", register_agent)
    app.router.add_post(prefix + "{agent}/heartbeat", heartbeat)
    app.router.add_post(prefix + "{agent}/attempts/{attempt}/io/writes", prepare_write)
    app.router.add_post(prefix + "{agent}/attempts/{attempt}/io/writes/{write}/commit", commit_write)
    app.router.add_put("/object-store/{key}", put_object)
    app.router.add_get("/object-store/{key}", get_object)
    app.router.add_post("/workload/v1/resolve", resolve)
    app.router.add_post("/__fake__/agent/config", control_config)
    app.router.add_post("/__fake__/agent/assign", control_assign)
    app.router.add_post("/__fake__/agent/call_result", control_call_result)
    app.router.add_post("/__fake__/agent/object", control_object)
    app.router.add_get("/__fake__/agent/state", control_state)
