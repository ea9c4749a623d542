"""Token minting and the Basic credentials of storage requests."""

import base64
import json
import secrets
import time
from datetime import datetime, timezone

from aiohttp import web


def _b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def rfc3339(epoch_secs):
    return datetime.fromtimestamp(epoch_secs, timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


class Tokens:
    def __init__(self, store):
        self.store = store
        self.reset()

    def reset(self):
        self.issued = {}  # token -> {"project", "pattern"}
        self.ttl_secs = 3600
        self.default_project = "fake-project"
        self.minted = 0

    def add_static(self, token, project, pattern="*"):
        self.issued[token] = {"project": project, "pattern": pattern}

    def mint(self, project, repo):
        """A credential as the platform hands it out: a JWT-shaped token whose
        payload names the project in "iss"."""
        self.minted += 1
        expires = int(time.time()) + self.ttl_secs
        header = _b64url(json.dumps({"alg": "none", "typ": "JWT"}).encode())
        payload = _b64url(json.dumps({"iss": project, "repo": repo, "exp": expires}).encode())
        token = f"{header}.{payload}.{_b64url(secrets.token_bytes(16))}"
        pattern = repo if repo is not None else "*"
        self.issued[token] = {"project": project, "pattern": pattern}
        return {
            "token": token,
            "tokenType": "bearer",
            "expiresAt": rfc3339(expires),
            "gitUsername": "x-token",
            "repoPattern": pattern,
            "scopes": ["repo:read", "repo:write"],
        }

    def check(self, request, project, repo=None):
        """None when the request may touch the project (and repository), else
        the refusal to send."""
        header = request.headers.get("Authorization", "")
        if not header.startswith("Basic "):
            return web.Response(status=401, text="missing credentials")
        try:
            user, _, token = base64.b64decode(header[6:], validate=True).decode().partition(":")
        except (ValueError, UnicodeDecodeError):
            return web.Response(status=401, text="malformed credentials")
        grant = self.issued.get(token)
        if grant is None:
            return web.Response(status=401, text="unknown token")
        if grant["project"] != project:
            return web.Response(status=403, text=f"token is not valid for project {project}")
        if repo is not None and grant["pattern"] not in ("*", repo):
            return web.Response(status=403, text=f"token is not valid for repository {repo}")
        return None


async def mint_route(request, tokens):
    raw = await request.read()
    body = json.loads(raw) if raw else {}
    project = request.headers.get("X-Forwarded-Project-Id", tokens.default_project)
    return web.json_response(tokens.mint(project, body.get("repo")))
