#!/usr/bin/env bash
# Builds the documentation site into docs/_build/html: the guides, the API reference generated
# from the installed module's signatures, docstrings and stubs, and the tutorials, which are
# notebooks executed during the build. Any warning fails the build: a broken docstring, a
# reference to a name that does not exist, a dead internal link, a tutorial cell that raises.
# Installs corvane with the docs extra into .venv first (tools/setup.sh); CORVANE_PYTHON names
# another interpreter that has them, and then nothing is installed.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${CORVANE_PYTHON:-}" ]; then
  bash tools/setup.sh docs
fi
python="${CORVANE_PYTHON:-$PWD/.venv/bin/python}"

rm -rf docs/_build
# -n reports every cross-reference that does not resolve, -W turns warnings into errors, and
# --keep-going lists all of them before failing. Sphinx is run from the docs folder so that the
# package it documents is the installed one, not python/ of this tree.
cd docs
"$python" -m sphinx -b html -n -W --keep-going -j 1 . _build/html
echo "docs: docs/_build/html/index.html"
