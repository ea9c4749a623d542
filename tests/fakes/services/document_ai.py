"""The fake document parsing service, below /document-ai/v1/ (give the
client "{fake url}/document-ai/v1/" as its API URL).

PUT  /document-ai/v1/files        parses the body with the standard library's
                                  MIME parser and answers 200 with JSON:
                                  {"content_type", "content_length",
                                   "parts": [{"name", "filename", "headers",
                                              "content_b64"}],
                                   "defects": [...]} (parser complaints)
GET  /document-ai/v1/parse/{id}   the job's events as text/event-stream; the id
                                  is percent-decoded from the raw path; 404
                                  "parse job not found: {id}" for an unknown one
POST /__fake__/document_ai/jobs   defines a job: {"id": text, "events":
                                  [{"data": text, "event": text?, "id": text?}]}

The platform's /__fake__/reset forgets the jobs too.
"""

import urllib.parse

from aiohttp import web

from fakes.forms import parse_form

PREFIX = "/document-ai/v1/"


def _event_stream(events):
    out = []
    for e in events:
        if "event" in e:
            out.append(f"event: {e['event']}\n")
        if "id" in e:
            out.append(f"id: {e['id']}\n")
        for line in e.get("data", "").split("\n"):
            out.append(f"data: {line}\n")
        out.append("\n")
    return "".join(out).encode()


def register(app, state):
    jobs = {}
    state.on_reset(jobs.clear)

    async def upload(request):
        body = await request.read()
        parts, defects = parse_form(request.headers.get("Content-Type", ""), body)
        return web.json_response(
            {
                "content_type": request.headers.get("Content-Type"),
                "content_length": request.headers.get("Content-Length"),
                "parts": parts,
                "defects": defects,
            }
        )

    async def parse_events(request):
        raw = request.raw_path.split("?", 1)[0][len(PREFIX + "parse/"):]
        job_id = urllib.parse.unquote(raw)
        job = jobs.get(job_id)
        if job is None:
            return web.Response(status=404, text=f"parse job not found: {job_id}")
        return web.Response(body=_event_stream(job["events"]), content_type="text/event-stream")

    async def define_job(request):
        job = await request.json()
        jobs[job["id"]] = job
        return web.Response(text="ok")

    app.router.add_put(PREFIX + "files", upload)
    app.router.add_get(PREFIX + "parse/{tail:.*}", parse_events)
    app.router.add_post("/__fake__/document_ai/jobs", define_job)
