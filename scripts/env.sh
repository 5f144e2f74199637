# Sourced by the scripts: puts the project's virtual environment first on
# the PATH, so its cmake, ninja, python and pytest are the ones used.
QUORVANE_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export PATH="$QUORVANE_ROOT/.venv/bin:$PATH"
export CMAKE_GENERATOR=Ninja
