import os
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


@pytest.fixture(scope="session")
def corvane_bin():
    """The installed console script."""
    path = pathlib.Path(sys.executable).parent / "corvane"
    assert path.exists(), f"corvane console script not installed at {path}"
    return str(path)


@pytest.fixture(scope="session")
def fixtures_dir(tmp_path_factory):
    """Model fixtures: the ones the build made (build/py/fixtures), else built once for this session."""
    built = ROOT / "build" / "py" / "fixtures"
    if (built / ".stamp").exists() and not os.environ.get("CORVANE_REBUILD_FIXTURES"):
        return built
    out = tmp_path_factory.mktemp("fixtures")
    subprocess.run([sys.executable, str(ROOT / "tests/fixtures/make_models.py"), str(out)], check=True)
    return out


@pytest.fixture
def run_corvane(corvane_bin):
    def run(*args, env=None, input=None, timeout=120):
        full_env = dict(os.environ)
        if env:
            full_env.update(env)
        return subprocess.run(
            [corvane_bin, *args], capture_output=True, text=True, env=full_env, input=input, timeout=timeout
        )

    return run


@pytest.fixture(scope="session")
def model_ref(fixtures_dir):
    """Greedy references of the model directory fixtures (tests/py/openai_serving.py)."""
    if not (fixtures_dir / "model_dirs" / "reference.json").exists():
        pytest.skip("model directory fixtures not built")
    from openai_serving import Reference

    return Reference(fixtures_dir)
