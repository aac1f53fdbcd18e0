# Locating CPython interpreters; sourced by .ci/run and tools/sanitize-tests.

# Prints every python3.X executable found under pyenv and on PATH, one per line.
candidate_pythons() {
    local root
    root=$(pyenv root 2>/dev/null || echo "${PYENV_ROOT:-$HOME/.pyenv}")
    ls -d "$root"/versions/3.*/bin/python3 2>/dev/null || true
    local minor
    for minor in $(seq 12 20); do
        command -v "python3.$minor" 2>/dev/null || true
    done
    command -v python3 2>/dev/null || true
}

# Prints "MAJOR.MINOR PATH" for each candidate that runs and is at least 3.12.
usable_pythons() {
    local py version
    candidate_pythons | while read -r py; do
        version=$("$py" -c 'import sys; print("%d.%d" % sys.version_info[:2]) if sys.version_info >= (3, 12) else None' 2>/dev/null) || continue
        if [ -n "$version" ] && [ "$version" != None ]; then echo "$version $py"; fi
    done
    return 0
}

# find_python 3.12: a CPython 3.12 interpreter, or nothing.
find_python() {
    usable_pythons | awk -v want="$1" '$1 == want { print $2; exit }'
}

# The newest CPython >= 3.12 found.
newest_python() {
    usable_pythons | sort -t. -k2,2n | tail -n 1 | cut -d' ' -f2
}
