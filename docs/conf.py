"""Sphinx configuration of corvane's documentation site (built by tools/docs.sh)."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "_ext"))

import corvane  # noqa: E402  (the installed package: the reference describes what users get)

project = "corvane"
author = "the corvane developers"
copyright = "2026, the corvane developers"
release = corvane.__version__
version = release

extensions = [
    "sphinx.ext.autodoc",
    "sphinx.ext.napoleon",
    "sphinx.ext.mathjax",
    "myst_nb",
    "stub_signatures",
]

exclude_patterns = ["_build", "Thumbs.db", ".DS_Store", "**.ipynb_checkpoints"]
root_doc = "index"

# Single backticks in the docstrings mark code, as in the Markdown pages.
default_role = "literal"

# --- the API reference: autodoc over the installed package, signatures from its stubs
autodoc_member_order = "bysource"
autodoc_default_options = {"members": True}
autodoc_typehints = "signature"
autoclass_content = "class"
# corvane.Genome reads as Genome in a signature, still linked to its entry.
python_use_unqualified_type_names = True
# Names from other libraries in the signatures (typing, NumPy, matplotlib, scikit-learn, the
# standard library) have no page here; every corvane name must resolve, and -n reports any that
# does not.
nitpick_ignore_regex = [
    (r"py:(class|obj|data)", r"(?!corvane\b).*"),
]

# The estimators of corvane.sklearn write their docstrings in scikit-learn's (NumPy's) style.
napoleon_google_docstring = False
napoleon_numpy_docstring = True
napoleon_use_ivar = False

# --- Markdown pages and notebooks
myst_enable_extensions = ["colon_fence", "deflist", "dollarmath"]
# Anchors for headings, so that pages can link to a section as [text](page.md#section); a link
# to a missing page or anchor is a warning, and so fails the build.
myst_heading_anchors = 4
# The tutorials are executed on every build; a cell that raises fails it.
nb_execution_mode = "force"
nb_execution_raise_on_error = True
nb_execution_show_tb = True
nb_execution_timeout = 300
nb_merge_streams = True

# --- HTML
html_theme = "furo"
html_title = f"corvane {release}"
html_static_path = []
