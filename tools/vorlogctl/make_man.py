#!/usr/bin/env python3
"""Writes the vorlogctl manual: the commands, their options and examples
from the program's own help, so that they cannot drift from it, around the
sections that the help does not carry (vorlogctl.1.in).

    make_man.py VORLOGCTL TEMPLATE OUTPUT VERSION
"""
import re
import subprocess
import sys

OPTION_COLUMN = 30  # where CLI11 starts an option's description


def run_help(tool, *args):
    # A fixed environment: the help names the default trace directory of the
    # machine that runs it, which the manual names by its rule instead.
    env = {"PATH": "/usr/bin:/bin", "TMPDIR": "/tmp", "LC_ALL": "C"}
    out = subprocess.run([tool, *args, "--help"], env=env, check=True, capture_output=True, text=True).stdout
    return out.splitlines()


def esc(text):
    """Text for a roff line: backslashes and minus signs kept literal."""
    text = text.replace("\\", "\\e").replace("-", "\\-")
    if text.startswith((".", "'")):
        text = "\\&" + text
    return text


def parse(lines):
    """Splits one help text into summary, usage, option rows and footer lines."""
    usage = next(i for i, l in enumerate(lines) if l.startswith("Usage: "))
    summary = " ".join(l.strip() for l in lines[:usage])
    options, footer, section, i = [], [], None, usage + 1
    while i < len(lines):
        line = lines[i]
        if re.fullmatch(r"[A-Z][A-Za-z ]*:", line) and section != "footer" and line[:-1] in (
                "Positionals", "Options", "Subcommands"):
            section = line[:-1]
        elif section in ("Positionals", "Options", "Subcommands") and line.startswith("  ") and \
                not line.startswith(" " * OPTION_COLUMN):
            names = line[2:OPTION_COLUMN].rstrip() if len(line) > OPTION_COLUMN else line[2:].rstrip()
            desc = line[OPTION_COLUMN:].strip() if len(line) > OPTION_COLUMN and line[OPTION_COLUMN - 1] == " " else ""
            if len(line[2:].split("  ")[0]) >= OPTION_COLUMN - 2:  # a long name: the text follows below
                names, desc = line[2:].strip(), ""
            while i + 1 < len(lines) and lines[i + 1].startswith(" " * OPTION_COLUMN):
                i += 1
                desc = (desc + " " + lines[i].strip()).strip()
            options.append((section, names, desc))
        elif section in (None, "Positionals", "Options", "Subcommands") and line == "":
            pass
        else:
            section = "footer"
            footer.append(line)
        i += 1
    return summary, lines[usage][len("Usage: "):], options, footer


def option_names(names):
    """"-o,--output TEXT REQUIRED" -> "-o, --output TEXT"; a positional's default dropped."""
    words = names.split(" ")
    flags = words[0].split(",")
    rest = [w for w in words[1:] if w not in ("REQUIRED", "...") and not w.startswith(("[", "{", "Excludes:", "Needs:"))]
    rest = [w.split("=")[0].split(":")[0] for w in rest]
    if not flags[0].startswith("-"):
        rest = []  # a positional: its name says it
    return ", ".join("\\fB" + esc(f) + "\\fR" for f in flags) + "".join(" \\fI" + esc(w) + "\\fR" for w in rest)


def footer_roff(lines, out):
    """Paragraphs filled as text; indented lines (examples, samples) kept line by line."""
    block = False  # inside .EX
    for line in lines:
        literal = line.startswith("  ")
        if literal and not block:
            out += [".PP", ".RS 4", ".EX"]
            block = True
        elif not literal and block:
            out += [".EE", ".RE", ".PP"]
            block = False
        if line == "" or line.startswith("Exit status:"):
            out.append(".PP")
        if literal:
            out.append(esc(line[2:]))
        elif line:
            out.append(esc(line))
    if block:
        out += [".EE", ".RE"]


def split_examples(footer):
    """The footer's details, and its examples block without the heading."""
    for i, line in enumerate(footer):
        if line in ("Example:", "Examples:"):
            return footer[:i], footer[i + 1:]
    return footer, []


def main(tool, template, output, version):
    summary, usage, top_options, top_footer = parse(run_help(tool))
    # "ps, list": a command and its aliases; the first names it.
    commands = [names.split(",")[0].strip() for section, names, _ in top_options if section == "Subcommands"]
    synopsis, body = [], []
    for cmd in commands:
        c_summary, c_usage, c_options, c_footer = parse(run_help(tool, cmd))
        usage_words = c_usage.split(" ")
        synopsis += [".B vorlogctl " + esc(cmd), esc(" ".join(usage_words[2:])), ".br"]
        body += [".SS \"" + esc(cmd) + "\"", esc(c_summary) + "."]
        body.append(".PP")
        body.append("\\fBvorlogctl " + esc(cmd) + "\\fR " + esc(" ".join(usage_words[2:])))
        body.append(".PP")
        details, examples = split_examples(c_footer)
        footer_roff(details, body)
        rows = [(n, d) for _, n, d in c_options if not n.startswith(("-h,", "--help-all"))]
        if rows:
            body += [".PP", "Options of \\fB" + esc(cmd) + "\\fR:"]
            for names, desc in rows:
                body += [".TP", option_names(names), esc(desc)]
        if examples:
            body += [".PP", "Examples:"]
            footer_roff(examples, body)
    options = []
    for section, names, desc in top_options:
        if section == "Options":
            options += [".TP", option_names(names), esc(desc)]
    examples = []
    footer_roff([l for l in top_footer if l.startswith("  ")], examples)
    text = open(template, encoding="utf-8").read()
    fields = {"VERSION": esc(version), "SYNOPSIS": "\n".join(synopsis[:-1]), "COMMANDS": "\n".join(body),
              "OPTIONS": "\n".join(options), "EXAMPLES": "\n".join(examples)}
    text = re.sub(r"@([A-Z]+)@", lambda m: fields[m.group(1)], text)
    # Empty paragraphs make the formatter warn; keep one break between blocks.
    text = re.sub(r"(\.PP\n)+", ".PP\n", text)
    text = re.sub(r"\.PP\n(\.(SS|SH|TP|PP))", r"\1", text)
    with open(output, "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    if len(sys.argv) != 5:
        sys.exit("usage: make_man.py VORLOGCTL TEMPLATE OUTPUT VERSION")
    main(*sys.argv[1:])
