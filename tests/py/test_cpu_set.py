"""A server started inside a CPU set (taskset, a container's cpuset) keeps every thread inside it:
ONNX Runtime's intra-op pools are sized from the set and pin nothing outside it."""

import os
import pathlib

import pytest

from serving import Server, model_dirs


def cpu_list(text):
    """The CPUs of a list such as "0-3,6"."""
    cpus = set()
    for part in text.split(","):
        first, _, last = part.partition("-")
        cpus.update(range(int(first), int(last or first) + 1))
    return cpus


def thread_cpus(pid):
    """Each thread's allowed CPUs, by thread id, from /proc/<pid>/task/*/status."""
    threads = {}
    for task in pathlib.Path(f"/proc/{pid}/task").iterdir():
        try:
            status = (task / "status").read_text()
        except (FileNotFoundError, ProcessLookupError):
            continue  # the thread ended meanwhile
        fields = dict(line.split(":", 1) for line in status.splitlines() if ":" in line)
        threads[int(task.name)] = (fields["Name"].strip(), cpu_list(fields["Cpus_allowed_list"].strip()))
    return threads


def test_no_thread_leaves_the_cpu_set(corvane_bin, fixtures_dir, monkeypatch):
    allowed = sorted(os.sched_getaffinity(0))
    if len(allowed) < 2:
        pytest.skip("needs two CPUs to start the server on fewer than the machine has")
    monkeypatch.delenv("CORVANE_INTRA_OP_THREADS", raising=False)  # the default thread set-up
    subset = set(allowed[: len(allowed) // 2])
    model = model_dirs(fixtures_dir) / "plain"
    server = Server(corvane_bin, "--model", model, preexec_fn=lambda: os.sched_setaffinity(0, subset))
    try:
        # The model loads on its first request: its sessions and their thread pools exist after it.
        status, _, body = server.request(
            "POST", "/v1/completions", {"model": "plain", "prompt": "Hello", "max_tokens": 2}
        )
        assert status == 200, body
        threads = thread_cpus(server.proc.pid)
        outside = {tid: (name, sorted(cpus)) for tid, (name, cpus) in threads.items() if not cpus <= subset}
        assert not outside, f"threads allowed outside {sorted(subset)}: {outside}"
    finally:
        server.close()
