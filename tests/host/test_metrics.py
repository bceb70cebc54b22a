"""/metrics: who may read it, and that the counters follow what the gate and its client did."""
import asyncio

import httpx
import pytest
from prometheus_client import REGISTRY

from tests.support.account_backend import account_backend, reply  # noqa: F401
from tests.support.clock import WallClock
from vexlo.server import metrics
from vexlo.server.app import create_app
from vexlo.server.settings import Settings

TOKEN = "metrics-token-0123456789"
KEY = "vx_" + "k" * 40


def _app(settings):
    return metrics.instrument(create_app(settings), remote=bool(settings.effective_verify_url))


async def _get(app, path, *, client=("127.0.0.1", 5000), root_path="", **kw):
    transport = httpx.ASGITransport(app=app, client=client, root_path=root_path)
    async with httpx.AsyncClient(transport=transport, base_url="http://127.0.0.1") as c:
        return await c.get(path, **kw)


@pytest.mark.parametrize("client, headers, token, status", [
    (("127.0.0.1", 5000), {}, None, 200),
    (("::1", 5000), {}, None, 200),
    (("192.0.2.7", 5000), {}, None, 403),
    # A proxy on this machine forwards other clients: its loopback address vouches for nobody.
    (("127.0.0.1", 5000), {"X-Forwarded-For": "192.0.2.7"}, None, 403),
    (("127.0.0.1", 5000), {"Forwarded": "for=192.0.2.7"}, TOKEN, 401),
    (None, {}, None, 403),  # a Unix socket, possibly behind a proxy
    (("192.0.2.7", 5000), {}, TOKEN, 401),
    (("192.0.2.7", 5000), {"Authorization": "Bearer wrong-token-0123456789"}, TOKEN, 401),
    (("192.0.2.7", 5000), {"Authorization": f"Bearer {TOKEN}"}, None, 403),
    (("192.0.2.7", 5000), {"Authorization": f"bearer {TOKEN}"}, TOKEN, 200),
])
def test_metrics_access(monkeypatch, tmp_path, client, headers, token, status):
    if token:
        monkeypatch.setenv(metrics.ENV_METRICS_TOKEN, token)
    else:
        monkeypatch.delenv(metrics.ENV_METRICS_TOKEN, raising=False)
    # Even a prefix that covers every path leaves /metrics to its own rule, not the gate's key.
    app = _app(Settings(data_dir=tmp_path, api_key="fixed-key-0123456789abcdef", protected_prefixes=("/",)))
    response = asyncio.run(_get(app, "/metrics", client=client, headers=headers))
    assert response.status_code == status
    if status == 200:
        assert "vexlo_gate_requests_total" in response.text
    else:
        assert "vexlo_" not in response.text
        assert ("www-authenticate" in response.headers) == (status == 401)


def _counts():
    names = {
        "gate": ("vexlo_gate_requests_total", ("outcome", "path_group")),
        "check": ("vexlo_verify_checks_total", ("outcome",)),
        "hit": ("vexlo_verify_cache_hits_total", ()),
        "grace": ("vexlo_verify_grace_answers_total", ()),
    }
    found = {}
    for metric in REGISTRY.collect():
        for sample in metric.samples:
            for kind, (name, labels) in names.items():
                if sample.name == name:
                    found[(kind, *(sample.labels[label] for label in labels))] = sample.value
    return found


def test_counts_follow_remote_verification(monkeypatch, tmp_path, account_backend):  # noqa: F811
    wardgate = pytest.importorskip("vexlo.mcp.wardgate")
    clock = WallClock()
    monkeypatch.setattr(wardgate, "time", clock)
    account_backend.allow(KEY, email="a@example.com", user_id="a")
    account_backend.deny("vx_" + "d" * 40)
    app = _app(Settings(data_dir=tmp_path, auth_verify_url=account_backend.url))
    # The gate builds (and bounds) its own client; counting must not hand it one from outside.
    assert app._client is None
    whoami = "/api/v1/whoami"

    async def main():
        try:
            statuses = [
                (await _get(app, whoami, params={"api_key": KEY})).status_code,  # checked: valid
                (await _get(app, whoami, params={"api_key": KEY})).status_code,  # cache hit
                (await _get(app, whoami)).status_code,  # no key: no check
                (await _get(app, "/vx" + whoami, root_path="/vx")).status_code,  # below a root path: still gated
                (await _get(app, whoami, params={"api_key": "vx_" + "d" * 40})).status_code,  # invalid
                (await _get(app, "/healthz")).status_code,
            ]
            clock.advance(120)
            account_backend.push(reply(502), reply(502))
            statuses.append((await _get(app, whoami, params={"api_key": KEY})).status_code)  # grace
            statuses.append((await _get(app, whoami, params={"api_key": "vx_" + "n" * 40})).status_code)  # 503
            return statuses
        finally:
            await app._client.aclose()

    before = _counts()
    statuses = asyncio.run(main())
    after = _counts()
    delta = {k: v - before.get(k, 0.0) for k, v in after.items() if v != before.get(k, 0.0)}
    assert statuses == [200, 200, 401, 401, 401, 200, 200, 503]
    assert delta == {
        ("gate", "accepted_remote", "api"): 3, ("gate", "rejected_401", "api"): 3,
        ("gate", "unavailable_503", "api"): 1, ("gate", "not_gated", "other"): 1,
        ("check", "valid"): 1, ("check", "invalid"): 1, ("check", "transient_failure"): 2,
        ("hit",): 1, ("grace",): 1,
    }


def _dead_pid():
    import subprocess
    import sys

    done = subprocess.run([sys.executable, "-c", "import os; print(os.getpid())"], capture_output=True, text=True)
    return int(done.stdout)


def test_multiprocess_folders_are_tidied_at_start(monkeypatch, tmp_path):
    import os
    import tempfile

    dead, alive = _dead_pid(), os.getpid()
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    monkeypatch.setattr(os, "environ", {})
    # A server stopped by a signal leaves its private folder; the next start removes it.
    for pid in (dead, alive):
        (tmp_path / f"vexlo-metrics-{pid}-x").mkdir()
    created = metrics.prepare_multiprocess_dir()
    assert os.environ[metrics.ENV_MULTIPROC_DIR] == str(created) and created.stat().st_mode & 0o777 == 0o700
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted([created.name, f"vexlo-metrics-{alive}-x"])
    metrics.remove_multiprocess_dir(created)
    assert not created.exists()

    # An operator's folder is kept, less the value files of processes that are gone.
    given = tmp_path / "given"
    given.mkdir()
    for name in (f"counter_{dead}.db", f"gauge_livesum_{dead}.db", f"histogram_{alive}.db", "notes.txt"):
        (given / name).write_text("")
    assert metrics.prepare_multiprocess_dir({metrics.ENV_MULTIPROC_DIR: str(given)}) is None
    assert sorted(p.name for p in given.iterdir()) == [f"histogram_{alive}.db", "notes.txt"]
