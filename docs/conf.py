# Sphinx configuration of the documentation: the getting-started page and
# the API reference, generated from the docstrings of the installed package
# (scripts/docs.sh builds it, failing on any warning).
from importlib.metadata import version as package_version

project = "Quorvane"
author = "The Quorvane developers"
copyright = "2026, The Quorvane developers"
release = package_version("quorvane")
version = release

extensions = ["sphinx.ext.autodoc", "myst_parser"]
source_suffix = {".rst": "restructuredtext", ".md": "markdown"}
root_doc = "index"
# The benchmark journal is read on its own, not as part of the reference.
exclude_patterns = ["benchmarks.md", "plots"]

autodoc_member_order = "bysource"
autodoc_typehints = "signature"
# Defaults as written: Django's DEFAULT_TIMEOUT, not "<object object>".
autodoc_preserve_defaults = True
autodoc_default_options = {"members": True, "undoc-members": False}
myst_heading_anchors = 3

html_theme = "alabaster"
html_title = f"Quorvane {release}"
html_static_path = ["_static"]
html_css_files = ["wrap.css"]
