# Sourced by the scripts: puts the project's virtual environment first on
# the PATH, so its cmake, ninja, python and pytest are the ones used. Builds
# run as many jobs as CMAKE_BUILD_PARALLEL_LEVEL says, by default one per
# core (cmake and scikit-build-core read it; ninja alone would take more).
QUORVANE_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export PATH="$QUORVANE_ROOT/.venv/bin:$PATH"
export CMAKE_GENERATOR=Ninja
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
