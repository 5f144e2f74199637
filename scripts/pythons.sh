# Sourced by the scripts: finds a CPython of a given minor version.

# is_python VERSION PYTHON: whether PYTHON runs that version, with venv.
is_python() {
    "$2" -c "import sys, venv; sys.exit(0 if '%d.%d' % sys.version_info[:2] == '$1' else 1)" 2>/dev/null
}

# find_python VERSION: prints the newest pyenv build of that version (the
# free-threaded "t" builds left out), else one on the PATH or in the system.
find_python() {
    local version=$1 pyenv_root="${PYENV_ROOT:-$HOME/.pyenv}" candidate
    for candidate in $(ls -d "$pyenv_root/versions/$version".* 2>/dev/null | grep -v 't$' | sort -rV); do
        if [ -x "$candidate/bin/python$version" ] && is_python "$version" "$candidate/bin/python$version"; then
            echo "$candidate/bin/python$version"
            return 0
        fi
    done
    for candidate in "$(command -v "python$version" || true)" "/usr/bin/python$version" "/usr/local/bin/python$version"; do
        if [ -n "$candidate" ] && [ -x "$candidate" ] && is_python "$version" "$candidate"; then
            echo "$candidate"
            return 0
        fi
    done
    echo "no CPython $version found (looked in $pyenv_root/versions and on the PATH);" \
         "install one, for example 'pyenv install $version' or 'apt-get install python$version python$version-venv'." >&2
    return 1
}

# make_venv VERSION DIR REQUIREMENTS...: a virtual environment on that
# version in DIR with the requirements installed; each step is skipped when
# already done.
make_venv() {
    local version=$1 venv=$2 python
    shift 2
    if ! { [ -x "$venv/bin/python" ] && is_python "$version" "$venv/bin/python"; }; then
        python=$(find_python "$version")
        echo "setup: creating $venv with $python"
        rm -rf "$venv"
        "$python" -m venv "$venv"
    fi
    local stamp="$venv/.requirements.sha256" wanted
    wanted=$(cat "$@" | sha256sum | cut -d' ' -f1)
    if [ "$(cat "$stamp" 2>/dev/null)" != "$wanted" ]; then
        echo "setup: installing the Python tools into $venv"
        local files=()
        for file in "$@"; do files+=(-r "$file"); done
        "$venv/bin/python" -m pip install --quiet --disable-pip-version-check "${files[@]}"
        echo "$wanted" > "$stamp"
    fi
}
