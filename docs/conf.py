"""Sphinx configuration of the Kelvora documentation site.

The reference pages are generated at build time, never copied: the Python reference from the
package's docstrings (autodoc, numpydoc), the command reference from the `kelvora` program's
`--help`, the configuration keys from `kelvora defaults`, the column tables from the package's
column names (docs/_ext/kelvora_docs.py). The build therefore needs the built program and
package; `make docs` points it at the release build (build/bin, build/python), and an
installed package (a virtual environment with the `kelvora` command) works as well:

    KELVORA_BIN   folder of the `kelvora` program (default: build/bin, else the one on PATH)
    PYTHONPATH    where `import kelvora` finds the package (build/python for the build tree)
"""

import os
import sys
from pathlib import Path

DOCS = Path(__file__).resolve().parent
sys.path.insert(0, str(DOCS / "_ext"))

project = "Kelvora"
author = "The Kelvora developers"
copyright = "the Kelvora developers"

extensions = [
    "myst_parser",
    "sphinx.ext.autodoc",
    "sphinx.ext.autosummary",
    "numpydoc",
    "kelvora_docs",
]

source_suffix = {".md": "markdown", ".rst": "restructuredtext"}
root_doc = "index"
exclude_patterns = ["_build", "test_*.py", "CMakeLists.txt", "*.cmake"]

# Every cross-reference must resolve; the few targets outside this site (the standard library,
# numpy, pandas: no intersphinx inventories can be fetched here) are listed below.
nitpicky = True
nitpick_ignore_regex = [
    (r"py:.*", r"(numpy|np|pandas|pd|scipy|sklearn|dask|distributed|h5py|matplotlib)\..*"),
    (r"py:.*", r"(int|float|str|bool|bytes|dict|list|tuple|object|callable|None|Path|os\..*|pathlib\..*|typing\..*|collections\..*)"),
]

myst_enable_extensions = ["colon_fence", "deflist"]
myst_heading_anchors = 3
# Text in single backticks, in docstrings and pages alike, is code.
default_role = "code"
# Literal blocks without a language (the docstrings' examples and tables) are shown as they are.
highlight_language = "none"

# numpydoc renders the docstrings; autodoc lists the members of each public module.
numpydoc_show_class_members = False
numpydoc_xref_param_type = False
# Every public name is listed, a name without a docstring too (with its value, for data).
autodoc_default_options = {"members": True, "undoc-members": True, "show-inheritance": False}
autodoc_member_order = "bysource"
autosummary_generate = False

html_theme = "furo"
html_title = "Kelvora"
html_static_path = []
html_show_sourcelink = False

# Where the program is: the generators of the command and configuration reference run it.
kelvora_bin = os.environ.get("KELVORA_BIN") or str(DOCS.parent / "build" / "bin")
