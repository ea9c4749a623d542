"""The artifact storage service and its token minting, kept in memory.

Storage requests live under "/project/{project}/repos..." (the git endpoint
of a local platform is the platform URL itself); tokens are minted at
POST /artifact-storage/v1/token like the platform does. Every storage
request must carry HTTP Basic credentials whose token this fake minted (or
was given as a static token) for that project, and for that repository
unless its pattern is "*".

Ingest, commits, merges and conflicts are ``ingest``'s (see its doc):
  POST /__fake__/storage/ingest  settings of sessions, staging, batches, jobs
  GET  /__fake__/storage/ingest/{project}/{name}  chunks, tokens, blobs, tree
  PUT  /presigned-packs/{pack_id}  the presigned pack upload (no credential)

Modules: ``model`` (projects, repositories, refs, operation logs, native
file-system heads, trees and snapshots, paging), ``auth`` (minting and
checking tokens), ``routes`` (the storage API), ``control`` (seeding and
settings). Scripted answers of the platform (/__fake__/script) still win
over every route, which is how faults are injected; the platform's request
journal records every request. /__fake__/reset forgets this service too.

Control routes (not recorded), JSON bodies:
  POST /__fake__/storage/config  {"page_size": n, "token_ttl_secs": s,
                                  "project": default project of minting,
                                  "static_tokens": [{"token", "project",
                                  "pattern"}]}
  POST /__fake__/storage/repos   a repository to seed: {"project", "name",
                                  "kind", "default_branch", "status", "refs",
                                  "branches", "operations", "head",
                                  "entries": {dir: [entries]}, "snapshots"}
  GET  /__fake__/storage/repos/{project}/{name}  the repository as JSON
  GET  /__fake__/storage/minted  how many tokens were minted
"""

from . import auth, control, ingest, model, routes


def register(app, state):
    store = model.Store()
    tokens = auth.Tokens(store)
    state.on_reset(store.reset)
    state.on_reset(tokens.reset)
    uploads = ingest.Ingest()
    state.on_reset(uploads.reset)
    ingest_routes = ingest.register(app, store, uploads)
    routes.register(app, store, tokens, ingest_routes)
    control.register(app, store, tokens)
