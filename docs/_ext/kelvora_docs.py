"""Reference pages generated from the program itself, so they cannot drift from it.

Directives (usable from MyST as ```` ```{kelvora-commands} ```` and so on):

    kelvora-commands   every `kelvora` command and subcommand: a section each, its `--help`
                       text verbatim; the list of commands is read from the top-level `--help`
                       and each command's own "Subcommands:" list, so a new one appears here
                       without an edit
    kelvora-defaults   every configuration key of `kelvora defaults`: a table per section
                       (key, default, unit and meaning from the key's comment), then the
                       optional tables the defaults show commented out, as TOML
    kelvora-columns    the batch table's columns with their units, from the package's
                       column list (the C++ core's one list of names)
    kelvora-output ARGS  what `kelvora ARGS` prints, verbatim (`kelvora faults`)
    kelvora-package-reference  the package and each public submodule: automodule and
                       kelvora-module-data, a section each
    kelvora-module-data  every public constant of a module (automodule shows only those
                       with a doc comment)

and one docstring reader: the package writes many docstrings as plain text, as `help()` shows
them (a paragraph with indented lines is an example or a table whose entries hang, `*` and
`|` are plain characters), others in reST or numpydoc. Plain docstrings are shown as written
(plain_docstring below); the others go to numpydoc as they are.

The program is `<kelvora_bin>/kelvora` (conf.py: KELVORA_BIN, default build/bin), else the
`kelvora` on PATH. A program that cannot be run, or help text that cannot be read, fails
the build with an error naming what went wrong: a reference page is never built empty.
"""

from __future__ import annotations

import importlib
import inspect
import os
import pkgutil
import re
import shutil
import subprocess
from pathlib import Path

from docutils import nodes
from docutils.parsers.rst import Directive, directives
from docutils.statemachine import StringList
from sphinx.util import logging
from sphinx.util.nodes import nested_parse_with_titles
from sphinx.errors import ExtensionError

logger = logging.getLogger(__name__)

# A command's help is short; a program that takes longer than this is hung, not slow.
HELP_TIMEOUT_S = 60
# The top level's and a command's list of subcommands in CLI11's help text.
SUBCOMMANDS_HEADING = "Subcommands:"
# An entry of that list: two spaces, the name, then its summary after a run of spaces.
SUBCOMMAND_LINE = re.compile(r"^  (?P<name>[a-z][a-z0-9-]*)(?:\s{2,}.*)?$")
# A configuration line of `kelvora defaults`: key = value  # comment (comment optional).
KEY_LINE = re.compile(r"^(?P<key>[A-Za-z0-9_]+)\s*=\s*(?P<value>.*?)\s*(?:#\s?(?P<comment>.*))?$")
SECTION_LINE = re.compile(r"^\[(?P<name>[A-Za-z0-9_.]+)\]\s*$")


def kelvora_program(config) -> str:
    """The path of the program the reference describes."""
    candidate = Path(config.kelvora_bin) / "kelvora"
    if candidate.is_file() and os.access(candidate, os.X_OK):
        return str(candidate)
    found = shutil.which("kelvora")
    if found:
        return found
    raise ExtensionError(f"kelvora program not found in {config.kelvora_bin} nor on PATH: "
                         "run `make build`, or set KELVORA_BIN to the folder that holds it")


def run_kelvora(config, *args: str) -> str:
    """What `kelvora ARGS` prints on standard output; an error unless it exits 0 with text."""
    command = [kelvora_program(config), *args]
    try:
        done = subprocess.run(command, capture_output=True, text=True, timeout=HELP_TIMEOUT_S,
                              stdin=subprocess.DEVNULL, check=False)
    except (OSError, subprocess.TimeoutExpired) as error:
        raise ExtensionError(f"{' '.join(command)}: {error}") from error
    if done.returncode != 0 or not done.stdout.strip():
        raise ExtensionError(f"{' '.join(command)} exited {done.returncode}: {done.stderr.strip()}")
    return done.stdout


def subcommands(help_text: str) -> list[str]:
    """The names in a help text's "Subcommands:" list, in order. A summary too long for its
    line continues on lines indented further, which are passed over."""
    names = []
    listing = False
    for line in help_text.splitlines():
        if line.strip() == SUBCOMMANDS_HEADING:
            listing = True
        elif listing and line.startswith("   "):
            continue
        elif listing:
            match = SUBCOMMAND_LINE.match(line)
            if not match:
                break
            names.append(match["name"])
    return names


def section(document, title: str, *children: nodes.Node) -> nodes.section:
    """A section titled `title` (set as code), with an anchor made from it."""
    node = nodes.section()
    node["ids"].append(nodes.make_id(title))
    node["names"].append(nodes.fully_normalize_name(title))
    node += nodes.title(title, "", nodes.literal(title, title))
    for child in children:
        node += child
    document.note_implicit_target(node, node)
    return node


class KelvoraCommands(Directive):
    """Every command of the program, each with its `--help` as the program prints it."""

    has_content = False

    def run(self):
        config = self.state.document.settings.env.config
        return [self.command_section(config, [])]

    def command_section(self, config, words: list[str]) -> nodes.Node:
        """The section of `kelvora WORDS`: its help (whose first line is its summary), then
        a section for each of its subcommands."""
        help_text = run_kelvora(config, *words, "--help")
        title = " ".join(["kelvora", *words])
        node = section(self.state.document, title,
                       nodes.literal_block(help_text, help_text, language="text"))
        for name in subcommands(help_text):
            node += self.command_section(config, [*words, name])
        return node


def table(header: list[str], rows: list[list[str]], literal_columns: set[int]) -> nodes.table:
    """A docutils table; the cells of `literal_columns` are set as code."""
    group = nodes.tgroup(cols=len(header))
    for _ in header:
        group += nodes.colspec(colwidth=1)
    head = nodes.thead()
    head += table_row(header, set())
    group += head
    body = nodes.tbody()
    for row in rows:
        body += table_row(row, literal_columns)
    group += body
    node = nodes.table()
    node += group
    return node


def table_row(cells: list[str], literal_columns: set[int]) -> nodes.row:
    row = nodes.row()
    for i, text in enumerate(cells):
        entry = nodes.entry()
        inline = nodes.literal(text, text) if i in literal_columns and text else nodes.Text(text)
        entry += nodes.paragraph("", "", inline)
        row += entry
    return row


class Defaults:
    """`kelvora defaults` read block by block (blocks are separated by blank lines).

    A block with a `[section]` line is a section: its comment lines before the header say
    what it is, its `key = value  # comment` lines are its keys. A block of comment lines that
    holds commented TOML is an optional table: prose first, then the TOML. Any other block of
    comments is prose.
    """

    def __init__(self, text: str):
        self.sections: list[dict] = []  # name, comment, keys: [(key, value, comment)]
        self.optional: list[tuple[str, str]] = []  # (prose before it, TOML)
        self.intro: list[str] = []  # prose before the first section
        for block in re.split(r"\n\s*\n", text.strip()):
            self.read_block(block.splitlines())

    def read_block(self, lines: list[str]) -> None:
        header = next((SECTION_LINE.match(line) for line in lines if SECTION_LINE.match(line)), None)
        if header:
            comment = [uncomment(line) for line in lines if line.startswith("#")]
            keys = [KEY_LINE.match(line) for line in lines
                    if not line.startswith("#") and KEY_LINE.match(line)]
            self.sections.append({"name": header["name"], "comment": " ".join(comment),
                                  "keys": [(m["key"], m["value"], m["comment"] or "") for m in keys]})
            return
        body = [uncomment(line) for line in lines]
        first_toml = next((i for i, line in enumerate(body)
                           if line.startswith("[") or KEY_LINE.match(line)), None)
        if first_toml is None and not self.sections:
            self.intro.append(" ".join(line.strip() for line in body))
        elif first_toml is None:
            self.optional.append((" ".join(line.strip() for line in body), ""))
        else:
            self.optional.append((" ".join(line.strip() for line in body[:first_toml]),
                                  "\n".join(body[first_toml:])))


def uncomment(line: str) -> str:
    """A comment line without its `#` and the one space after it."""
    body = line[1:] if line.startswith("#") else line
    return body[1:] if body.startswith(" ") else body


class KelvoraDefaults(Directive):
    """Every configuration key with its default and its comment, from `kelvora defaults`.

    With the option `:section: NAME`, only that section's table (keys without the section's
    prefix), as the glossary shows the model's parameters.
    """

    has_content = False
    option_spec = {"section": directives.unchanged_required}

    def run(self):
        config = self.state.document.settings.env.config
        defaults = Defaults(run_kelvora(config, "defaults"))
        if not defaults.sections:
            raise ExtensionError("kelvora defaults printed no [section]: nothing to document")
        if "section" in self.options:
            return [self.section_table(defaults, self.options["section"])]
        out = [nodes.paragraph(text, text) for text in defaults.intro]
        for entry in defaults.sections:
            rows = [[f"{entry['name']}.{key}", value, comment]
                    for key, value, comment in entry["keys"]]
            children = [nodes.paragraph(entry["comment"], entry["comment"])] if entry["comment"] else []
            children.append(table(["key", "default", "unit and meaning"], rows, {0, 1}))
            out.append(section(self.state.document, f"[{entry['name']}]", *children))
        intro = ("Not in a configuration unless written: kelvora defaults shows them "
                 "commented out, as below.")
        optional = section(self.state.document, "Optional tables", nodes.paragraph(intro, intro))
        for lead, toml in defaults.optional:
            if lead:
                optional += nodes.paragraph(lead, lead)
            if toml:
                optional += nodes.literal_block(toml, toml, language="toml")
        return [*out, optional]

    @staticmethod
    def section_table(defaults: Defaults, name: str) -> nodes.table:
        entry = next((e for e in defaults.sections if e["name"] == name), None)
        if entry is None:
            raise ExtensionError(f"kelvora defaults has no [{name}] section")
        rows = [[key, value, comment] for key, value, comment in entry["keys"]]
        return table(["name", "default", "unit and meaning"], rows, {0, 1})


class KelvoraOutput(Directive):
    """What `kelvora ARGS` prints, as a literal block (the fault catalogue, say)."""

    required_arguments = 1
    final_argument_whitespace = True
    has_content = False

    def run(self):
        config = self.state.document.settings.env.config
        text = run_kelvora(config, *self.arguments[0].split())
        return [nodes.literal_block(text, text, language="text")]


class KelvoraColumns(Directive):
    """The batch table's columns and units, from the package's one list of them."""

    has_content = False

    def run(self):
        try:
            from kelvora import _core
        except ImportError as error:
            raise ExtensionError(f"the kelvora package cannot be imported ({error}): set "
                                 "PYTHONPATH to build/python, or install the package") from error
        rows = [[str(i), name, unit] for i, (name, unit) in enumerate(_core.COLUMNS)]
        return [table(["column", "name", "unit"], rows, {1})]


class ModuleData(Directive):
    """`autodata` for every public data name of a module (its `__all__`): automodule lists
    only data with a `#:` comment beside it, and a public constant belongs in the reference
    whether it has one or not."""

    required_arguments = 1
    has_content = False

    def run(self):
        name = self.arguments[0]
        try:
            module = importlib.import_module(name)
        except ImportError as error:
            raise ExtensionError(f"{name} cannot be imported: {error}") from error
        public = getattr(module, "__all__", None)
        if public is None:
            raise ExtensionError(f"{name} has no __all__: its public names are not listed")
        text = StringList()
        for member in public:
            value = getattr(module, member)
            if not (callable(value) or inspect.ismodule(value)):
                text.append(f".. autodata:: {name}.{member}", "kelvora_docs")
                text.append("", "kelvora_docs")
        container = nodes.section()
        nested_parse_with_titles(self.state, text, container)
        return container.children


class PackageReference(Directive):
    """The reference of a package: a section for the package and one for each public
    submodule (its name not starting with `_`), each an automodule with its members and, where
    the module has `__all__`, its public constants. A module added to the package appears
    here without an edit."""

    required_arguments = 1
    has_content = False

    def run(self):
        name = self.arguments[0]
        package = importlib.import_module(name)
        modules = [name] + sorted(f"{name}.{m.name}" for m in pkgutil.iter_modules(package.__path__)
                                  if not m.name.startswith("_"))
        text = StringList()
        for module_name in modules:
            title = f"``{module_name}``"
            lines = [title, "-" * len(title), "", f".. automodule:: {module_name}",
                     "   :members:", ""]
            if hasattr(importlib.import_module(module_name), "__all__"):
                lines += [f".. kelvora-module-data:: {module_name}", ""]
            for line in lines:
                text.append(line, "kelvora_docs")
        container = nodes.section()
        nested_parse_with_titles(self.state, text, container)
        return container.children


# A numpydoc section heading is a line of dashes under its title; literal text in double
# backticks and roles (:func:`x`) mark a docstring written in reST.
RST_DOCSTRING = re.compile(r"^\s*-{3,}\s*$|``|:[a-z]+:`")
# Text between backticks, which is already code, and the characters that outside it would
# start reST inline markup in a plain docstring (emphasis, substitutions).
BACKTICK_SPAN = re.compile(r"(`[^`]*`)")
MARKUP_START = re.compile(r"([*|])")


def plain_docstring(lines: list[str]) -> list[str]:
    """A plain-text docstring as reST that shows it as written. Paragraphs are separated by
    blank lines; one with an indented line (an example, or a table whose entries hang) becomes
    a literal block, and in the others `*` and `|` outside backticks are escaped."""
    out: list[str] = []
    paragraph: list[str] = []
    for line in [*lines, ""]:
        if line.strip():
            paragraph.append(line)
            continue
        if any(text.startswith(" ") for text in paragraph):
            out.extend(["::", "", *("    " + text for text in paragraph), ""])
        elif paragraph:
            out.extend([*(escape_markup(text) for text in paragraph), ""])
        paragraph = []
    return out


def escape_markup(line: str) -> str:
    parts = BACKTICK_SPAN.split(line)
    return "".join(part if part.startswith("`") else MARKUP_START.sub(r"\\\1", part)
                   for part in parts)


def show_plain_docstrings(app, what, name, obj, options, lines) -> None:
    if any(RST_DOCSTRING.search(line) for line in lines):
        return  # reST or numpydoc: for numpydoc as it is
    lines[:] = plain_docstring(lines)


def check_public_names(app, env) -> None:
    """Warns (an error under -W) for every public module of the package and every name in the
    `__all__` of a documented module that the Python reference does not document: the
    reference lists every public name."""
    domain = env.get_domain("py")
    documented = set(domain.objects) | set(domain.modules)
    if "kelvora" in domain.modules:
        package = importlib.import_module("kelvora")
        for submodule in pkgutil.iter_modules(package.__path__):
            if not submodule.name.startswith("_") and f"kelvora.{submodule.name}" not in documented:
                logger.warning(f"kelvora.{submodule.name} is a public module but not in the "
                               "Python reference", type="kelvora", subtype="reference")
    for module_name in sorted(domain.modules):
        module = importlib.import_module(module_name)
        for member in getattr(module, "__all__", ()):
            if f"{module_name}.{member}" not in documented:
                logger.warning(f"{module_name}.{member} is public (in __all__) but not in the "
                               "Python reference", type="kelvora", subtype="reference")


def setup(app):
    app.connect("env-check-consistency", check_public_names)
    # Before numpydoc (priority 500), which would otherwise read a plain docstring as reST.
    app.connect("autodoc-process-docstring", show_plain_docstrings, priority=400)
    app.add_config_value("kelvora_bin", "build/bin", "env")
    app.add_directive("kelvora-commands", KelvoraCommands)
    app.add_directive("kelvora-defaults", KelvoraDefaults)
    app.add_directive("kelvora-columns", KelvoraColumns)
    app.add_directive("kelvora-output", KelvoraOutput)
    app.add_directive("kelvora-module-data", ModuleData)
    app.add_directive("kelvora-package-reference", PackageReference)
    return {"version": "1", "parallel_read_safe": True, "parallel_write_safe": True}
