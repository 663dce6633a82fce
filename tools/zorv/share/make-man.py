#!/usr/bin/env python3
"""Writes the manual page zorv.1 from the tool's reference, docs/zorv-tool.md.

The reference holds every help text the tool prints, word for word (a test
compares them with the tool's output); the page is built from those texts:
the usage lines make the SYNOPSIS, the overview's description, options,
environment and exit codes their sections, each command's description and
options the COMMANDS section, the examples the EXAMPLES. The reference's
sections for users (command lines, stopping, pipes, progress, errors) follow
in DESCRIPTION.
    make-man.py REFERENCE.md VERSION OUT.1
"""
import re
import sys

# The reference's sections that describe the tool to its users, in the
# order the page shows them.
USER_SECTIONS = ["Command lines", "Stopping early", "Pipes: standard input and standard output", "Progress",
                 "Text from files and servers", "Exit codes and errors"]

SEE_ALSO = [("sox", 1), ("soxi", 1), ("sndfile-info", 1), ("flac", 1), ("aplay", 1)]


def escaped(text):
    """Text for roff: backslashes and hyphens escaped, `code` in bold."""
    text = text.replace("\\", "\\e").replace("-", "\\-")
    text = re.sub(r"`([^`]*)`", lambda m: "\\fB" + m.group(1) + "\\fR", text)
    return "\\&" + text if text.startswith((".", "'")) else text


def literal(line):
    line = line.replace("\\", "\\e").replace("-", "\\-")
    return "\\&" + line if line.startswith((".", "'")) else line


def fenced_blocks(markdown):
    return re.findall(r"^```\n(.*?)^```$", markdown, re.S | re.M)


def help_parts(block):
    """A help text split into its usage lines, description paragraphs and
    headed sections ("options:", "examples:" ...), each a list of lines."""
    lines = block.rstrip("\n").split("\n")
    usage = []
    i = 0
    while i < len(lines) and lines[i].strip():
        usage.append(lines[i])
        i += 1
    paragraphs, sections, current = [], {}, None
    order = []
    text = []
    for line in lines[i:]:
        if re.fullmatch(r"[a-z][a-z ()]*:", line):
            current = line[:-1]
            sections[current] = []
            order.append(current)
        elif current is None:
            if line.strip():
                text.append(line.strip())
            elif text:
                paragraphs.append(" ".join(text))
                text = []
        elif line.startswith(" "):
            sections[current].append(line)
        elif line.strip():
            text.append(line.strip())   # a paragraph after a section
        elif text:
            paragraphs.append(" ".join(text))
            text = []
    if text:
        paragraphs.append(" ".join(text))
    return usage, paragraphs, sections, order


def items(lines):
    """Option-like entries: "  TERM   text" with continuation lines indented
    deeper, as (term, text) pairs."""
    entries = []
    for line in lines:
        match = re.match(r"^  (\S.*?)(?:\s{2,}(.*))?$", line)
        if match and not line.startswith("   "):
            entries.append([match.group(1), match.group(2) or ""])
        elif entries:
            entries[-1][1] = (entries[-1][1] + " " + line.strip()).strip()
    return entries


def tagged_paragraphs(entries):
    out = []
    for term, text in entries:
        out += [".TP", "\\fB" + escaped(term) + "\\fR", escaped(text)]
    return out


def prose(markdown_lines):
    """The reference's own prose, for the page: paragraphs, indented code,
    tables; fenced blocks are left out (they are the help texts)."""
    out, paragraph = [], []

    def end_paragraph():
        if paragraph:
            out.extend([".PP", escaped(" ".join(paragraph))])
            paragraph.clear()

    i = 0
    while i < len(markdown_lines):
        line = markdown_lines[i]
        if line.startswith("```"):
            end_paragraph()
            i += 1
            while i < len(markdown_lines) and not markdown_lines[i].startswith("```"):
                i += 1
            i += 1
            continue
        if line.startswith("    ") and not paragraph:
            out += [".PP", ".nf", ".RS 2"]
            while i < len(markdown_lines) and (markdown_lines[i].startswith("    ") or (
                    markdown_lines[i] == "" and i + 1 < len(markdown_lines) and
                    markdown_lines[i + 1].startswith("    "))):
                out.append(literal(markdown_lines[i][4:]))
                i += 1
            out += [".RE", ".fi"]
            continue
        if line.startswith("|"):
            end_paragraph()
            rows = []
            while i < len(markdown_lines) and markdown_lines[i].startswith("|"):
                cells = [c.strip() for c in markdown_lines[i].strip().strip("|").split("|")]
                if not all(re.fullmatch(r"-+", c) for c in cells):
                    rows.append(cells)
                i += 1
            for cells in rows[1:]:
                out += [".TP", "\\fB" + escaped(cells[0]) + "\\fR", escaped(" ".join(cells[1:]))]
            continue
        if line.strip() == "" or line.startswith("<!--"):
            end_paragraph()
        else:
            paragraph.append(line.strip())
        i += 1
    end_paragraph()
    return out


def sections_of(markdown):
    """The reference's "## " sections: title -> lines."""
    found, title = {}, None
    for line in markdown.split("\n"):
        if line.startswith("## "):
            title = line[3:].strip()
            found[title] = []
        elif title is not None:
            found[title].append(line)
    return found


def convert(markdown, version):
    blocks = fenced_blocks(markdown)
    overview = next(b for b in blocks if b.startswith("zorv - "))
    commands = [b for b in blocks if b.startswith("usage: zorv ")]
    reference = sections_of(markdown)
    head_line = overview.split("\n")[0]
    out = ['.TH ZORV 1 "" "zorv %s" "User Commands"' % version, ".SH NAME", escaped(head_line)]

    out += [".SH SYNOPSIS", ".nf"]
    for block in commands:
        for line in help_parts(block)[0]:
            out.append(literal(re.sub(r"^usage: |^       ", "", line)))
    out.append(".fi")

    _, overview_text, overview_sections, _ = help_parts(overview)
    out.append(".SH DESCRIPTION")
    out += [".PP", escaped(overview_text[0])]
    for title in USER_SECTIONS:
        if title in reference:
            out += [".SS " + escaped(title)] + prose(reference[title])

    out.append(".SH COMMANDS")
    examples = []
    for block in commands:
        usage, paragraphs, sections, order = help_parts(block)
        name = usage[0].split()[2]
        out.append(".SS " + escaped("zorv " + name))
        for paragraph in paragraphs:
            out += [".PP", escaped(paragraph)]
        for section in order:
            if section == "examples":
                examples += [line.strip() for line in sections[section]]
                continue
            out += [".PP", escaped(section[0].upper() + section[1:] + ":")]
            out += tagged_paragraphs(items(sections[section]))
        if name in reference:
            out += prose(reference[name])

    out.append(".SH OPTIONS")
    out += tagged_paragraphs(items(overview_sections.get("options", [])))
    for paragraph in overview_text[1:]:
        if not paragraph.startswith(("usage:", "Run ")):
            out += [".PP", escaped(paragraph)]
    out.append(".SH ENVIRONMENT")
    out += tagged_paragraphs(items(overview_sections.get("environment", [])))
    out.append(".SH EXIT STATUS")
    out += tagged_paragraphs(items(overview_sections.get("exit codes", [])))
    out += [".SH EXAMPLES", ".nf"] + [literal(line) for line in examples] + [".fi"]
    out += [".SH SEE ALSO", ",\n".join("\\fB%s\\fR(%d)" % (page, section) for page, section in SEE_ALSO)]
    return "\n".join(out) + "\n"


def main():
    source, version, target = sys.argv[1:4]
    with open(source, encoding="utf-8") as f:
        page = convert(f.read(), version)
    with open(target, "w", encoding="utf-8") as f:
        f.write(page)


if __name__ == "__main__":
    main()
