"""The benchmark script's choice of results file: a quick run must not replace the recorded full
run. The sections are replaced by stand-ins, so nothing is measured."""

import importlib.util
import json
import pathlib
import sys

import pytest

RUN = pathlib.Path(__file__).resolve().parents[2] / "benchmarks" / "run.py"


@pytest.fixture
def bench(tmp_path, monkeypatch):
    spec = importlib.util.spec_from_file_location("corvane_benchmarks_run", RUN)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    monkeypatch.setattr(module, "HERE", str(tmp_path))
    monkeypatch.setattr(module, "forward", lambda quick, repeats: {"quick": quick})
    monkeypatch.setattr(module, "machine", lambda: {"cpu_model": "test", "nproc": 1, "load_average_start": [0.0]})

    def run(*arguments):
        monkeypatch.setattr(sys, "argv", ["run.py", "--only", "forward", *arguments])
        module.main()
        return sorted(path.name for path in tmp_path.iterdir())

    return run


@pytest.mark.parametrize("arguments, written, mode", [
    pytest.param((), "results.json", "full", id="full"),
    pytest.param(("--quick",), "results-quick.json", "quick", id="quick"),
    pytest.param(("--quick", "--output", "{tmp}/results.json"), "results.json", "quick", id="quick-asked-to-replace"),
    pytest.param(("--output", "{tmp}/mine.json"), "mine.json", "full", id="full-elsewhere"),
])
def test_a_quick_run_replaces_the_full_results_only_when_asked(bench, tmp_path, arguments, written, mode):
    recorded = tmp_path / "results.json"
    recorded.write_text(json.dumps({"mode": "recorded"}))
    files = bench(*(a.format(tmp=tmp_path) for a in arguments))
    assert written in files
    assert json.loads((tmp_path / written).read_text())["mode"] == mode
    if written != "results.json":
        assert json.loads(recorded.read_text()) == {"mode": "recorded"}
