#!/usr/bin/env python3
"""Writes the manual page zorv.1 from the tool's reference, docs/zorv-tool.md.

The reference holds every help text verbatim (a test compares them with the
tool's output), so the manual page made from it says what the tool says.
    make-man.py REFERENCE.md VERSION OUT.1
"""
import re
import sys


def escaped(text):
    """Text for roff: backslashes and hyphens escaped, `code` in bold."""
    text = text.replace("\\", "\\e").replace("-", "\\-")
    return re.sub(r"`([^`]*)`", lambda m: "\\fB" + m.group(1) + "\\fR", text)


def literal_line(line):
    line = line.replace("\\", "\\e").replace("-", "\\-")
    return "\\&" + line if line.startswith((".", "'")) else line


def table_rows(lines):
    rows = []
    for line in lines:
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if all(re.fullmatch(r"-+", c) for c in cells):
            continue
        rows.append(cells)
    return rows[1:]   # the header row names the columns only


def convert(markdown, version):
    out = ['.TH ZORV 1 "" "zorv %s" "User Commands"' % version,
           ".SH NAME",
           "zorv \\- the AIFF codec plug-in on the command line",
           ".SH DESCRIPTION"]
    lines = markdown.split("\n")
    paragraph = []

    def end_paragraph():
        if paragraph:
            out.append(".PP")
            out.append(escaped(" ".join(paragraph)))
            paragraph.clear()

    i = 0
    while i < len(lines):
        line = lines[i]
        if line.startswith("# "):
            i += 1
            continue
        if line.startswith("## "):
            end_paragraph()
            out.append(".SH " + escaped(line[3:].upper()))
            i += 1
            continue
        if line.startswith("```"):
            end_paragraph()
            out += [".PP", ".nf", ".RS 2"]
            i += 1
            while i < len(lines) and not lines[i].startswith("```"):
                out.append(literal_line(lines[i]))
                i += 1
            out += [".RE", ".fi"]
            i += 1
            continue
        if line.startswith("    ") and not paragraph:
            out += [".PP", ".nf", ".RS 2"]
            while i < len(lines) and (lines[i].startswith("    ") or
                                      (lines[i] == "" and i + 1 < len(lines) and lines[i + 1].startswith("    "))):
                out.append(literal_line(lines[i][4:]))
                i += 1
            out += [".RE", ".fi"]
            continue
        if line.startswith("|"):
            end_paragraph()
            block = []
            while i < len(lines) and lines[i].startswith("|"):
                block.append(lines[i])
                i += 1
            for cells in table_rows(block):
                out += [".TP", "\\fB" + escaped(cells[0]) + "\\fR", escaped(" ".join(cells[1:]))]
            continue
        if line.strip() == "" or line.startswith("<!--"):
            end_paragraph()
        else:
            paragraph.append(line.strip())
        i += 1
    end_paragraph()
    return "\n".join(out) + "\n"


def main():
    source, version, target = sys.argv[1:4]
    with open(source, encoding="utf-8") as f:
        page = convert(f.read(), version)
    with open(target, "w", encoding="utf-8") as f:
        f.write(page)


if __name__ == "__main__":
    main()
