#!/usr/bin/env python3
"""The text view against Python's email package (policy.default) as its model.

    model.py expected MAILBOX...          what the model expects, as JSON lines
    model.py check [--differences FILE] VIEW_DUMP MAILBOX...
                                          the view's lines against the model

A MAILBOX that is a folder stands for every file below it but SOURCES.txt;
such a file is named by its path below that folder. FILE lists the
messages known to differ, with the reason (model_differences.txt here by
default): "NAME NUMBER REASON", NUMBER as the listing numbers the message.

A message runs from its separator line to the next one, found as mdmail's
listing finds them (a line read in pieces of 2047 bytes, a piece that
begins "From " starts a message); Python's mailbox module must find the
same starts. Python parses the message's bytes after the separator line.

What is compared, for every message:
- the separator line, as stored;
- the shown header fields (Date, From, To, Cc, Reply-To, Subject), in
  stored order and in that spelling: each value unfolded (a line end and
  the blanks after it become one blank, the blanks around the value go)
  and decoded as policy.default decodes unstructured text, control bytes
  then blanks as the view shows them; Python's own rendering of dates and
  addresses is a reformat, not a decoding, so it is left aside;
- each "[part N: type: name, size bytes]" line of the view names a part
  that Python finds with that type, file name (decoded) and decoded size,
  each part once;
- the whole body as the view's rules build it from Python's parse
  (ViewModel), where it can.
And for every message whose body Python finds as text/plain
(get_body(preferencelist=('plain',))):
- "whole": a message that is not multipart: the view's body lines are
  Python's decoded text (get_content()) cut into the view's pieces;
- "part": a multipart message: the pieces of that text/plain part stand as
  one run of consecutive lines in the view's body.

The view's body lines drop a carriage return before a line feed, and its
last line ends with one; the model's text is taken so too.

VIEW_DUMP MAILBOX START:END... prints the view's pieces of each byte
range: for each range a line "message N", then each piece as its kind (S
separator, H header block, B body), a blank and its byte count on a line
of its own, the bytes and a line feed.
"""

import codecs
import email
import json
import mailbox
import os
import re
import subprocess
import sys
from email import policy

SCAN_LIMIT = 2047
PIECE_LIMIT = 157
TABLE_LIMIT = 1023
SHOWN = {n.lower(): n for n in ("Date", "From", "To", "Cc", "Reply-To", "Subject")}
FOLD = re.compile(r"\r?\n[ \t]+")
CONTROL = re.compile("[\x00-\x1f\x80-\x9f]")
HERE = os.path.dirname(os.path.abspath(__file__))


def listing_starts(data):
    """The offsets of the messages, as mdmail's listing finds them."""
    starts, pos = [], 0
    while pos < len(data) and len(starts) < TABLE_LIMIT:
        nl = data.find(b"\n", pos, pos + SCAN_LIMIT)
        end = nl + 1 if nl >= 0 else min(len(data), pos + SCAN_LIMIT)
        if data.startswith(b"From ", pos):
            starts.append(pos)
        pos = end
    return starts


def python_starts(path):
    box = mailbox.mbox(path, create=False)
    box._generate_toc()  # the starts only; the stops drop a blank line
    return sorted(start for start, _ in box._toc.values())


def well_formed_length(b, p):
    """The length of the well-formed UTF-8 character at p, or 0."""
    for n in range(1, 5):
        try:
            if len(b[p:p + n].decode("utf-8")) == 1:
                return n
        except UnicodeDecodeError:
            pass
    return 0


def whole_char_cut(b, limit):
    """At most limit bytes; never inside a well-formed character unless it
    begins the text."""
    if len(b) <= limit:
        return len(b)
    if b[limit] & 0xC0 != 0x80:
        return limit
    for p in range(limit - 1, max(limit - 4, 0), -1):
        if b[p] & 0xC0 != 0x80:
            n = well_formed_length(b, p)
            return p if n and p + n > limit else limit
    return limit


def pieces(text):
    """The view's lines for a decoded text: each line without a carriage
    return before its line feed, a line feed put to the last one, in pieces
    of at most 157 bytes of whole characters (a line's line feed in its
    last piece)."""
    out = []
    data = text.encode("utf-8")
    if data and not data.endswith(b"\n"):
        data += b"\n"
    data = data.replace(b"\r\n", b"\n")
    for line in re.findall(b"[^\n]*\n", data):
        while line:
            n = whole_char_cut(line, PIECE_LIMIT)
            out.append(line[:n])
            line = line[n:]
    return out


def decoded_value(raw):
    value = FOLD.sub(" ", raw).strip(" \t")
    return CONTROL.sub(" ", str(policy.default.header_factory("X-Shown", value)))


def leaves(msg):
    """(type, file name, decoded size) of every part that holds content.
    Python parses message/delivery-status and its kind into header blocks,
    so such a part has no size to compare (None)."""
    ctype = msg.get_content_type()
    if ctype == "message/rfc822" or (msg.is_multipart() and ctype.startswith("multipart/")):
        return [leaf for sub in msg.get_payload() for leaf in leaves(sub)]
    try:
        name = msg.get_filename() or ""
        size = None if msg.is_multipart() else len(msg.get_payload(decode=True) or b"")
    except Exception:  # noqa: BLE001 - a part Python cannot read has no model
        return []
    return [(ctype, name, size)]


class NoModel(Exception):
    """A body the model does not build: HTML the view renders, a multipart
    without parts, a charset Python does not know."""


def header_pieces(headers):
    return [p for name, value in headers for p in pieces(f"{name}: {value}\n")] + [b"\n"]


def shown_headers(msg):
    return [(SHOWN[name.lower()], decoded_value(value)) for name, value in msg.raw_items()
            if name.lower() in SHOWN]


class ViewModel:
    """The view's whole body by the rules of the view, from Python's parse:
    text/plain shown, multipart/alternative by its text/plain, a forwarded
    message as "[forwarded message]" and its own header block and body,
    every other part one "[part N: ...]" line; N counts the parts visited."""

    def __init__(self):
        self.number = 0
        self.out = []

    def body(self, part):
        ctype = part.get_content_type()
        if ctype == "message/rfc822" and part.is_multipart():
            self.number += 1
            self.out.append(b"[forwarded message]\n")
            inner = part.get_payload(0)
            self.out += header_pieces(shown_headers(inner))
            self.body(inner)
        elif part.get_content_maintype() == "multipart":
            if not part.is_multipart():
                raise NoModel("no parts")
            self.multipart(part)
        else:
            self.number += 1
            if ctype == "text/plain" and not attached(part):
                self.text(part)
            elif ctype == "text/html" and not attached(part):
                raise NoModel("HTML")
            else:
                self.part_line(part)

    def multipart(self, mp):
        children = mp.get_payload()
        if not children:
            raise NoModel("no parts")
        leaf = [c for c in children if not c.is_multipart()]
        if mp.get_content_type() == "multipart/alternative":
            for subtype in ("text/plain", "text/html"):
                chosen = [c for c in leaf if c.get_content_type() == subtype]
                if chosen:
                    self.number += 1
                    if subtype == "text/html":
                        raise NoModel("HTML")
                    self.text(chosen[0])
                    return
        has_plain = any(c.get_content_type() == "text/plain" and not attached(c) for c in leaf)
        for c in children:
            if not c.is_multipart() and c.get_content_type() == "text/html" and has_plain:
                self.number += 1
                self.part_line(c)
            else:
                self.body(c)

    def text(self, part):
        charset = part.get_content_charset() or "us-ascii"
        try:
            codecs.lookup(charset)
        except LookupError:
            raise NoModel("charset") from None
        self.out += pieces(part.get_content())

    def part_line(self, part):
        name = part.get_filename() or ""
        if part.is_multipart():
            raise NoModel("a part Python parses into header blocks")
        size = len(part.get_payload(decode=True) or b"")
        what = part.get_content_type() + (f": {name}, " if name else ": ")
        self.out += pieces(f"[part {self.number}: {what}{size} bytes]\n")


def attached(part):
    return part.get_content_disposition() == "attachment"


def model_body(msg):
    """The view's body lines as the model builds them, or None."""
    view = ViewModel()
    try:
        view.body(msg)
    except NoModel:
        return None
    except Exception:  # noqa: BLE001 - a message Python cannot read has no model
        return None
    return view.out


def expect(data, start, end):
    """What the model expects of the message at data[start:end]."""
    nl = data.find(b"\n", start, end)
    body_start = end if nl < 0 else nl + 1
    msg = email.message_from_bytes(data[body_start:end], policy=policy.default)
    headers = shown_headers(msg)
    full = model_body(msg)
    out = {"start": start, "end": end, "headers": headers, "leaves": leaves(msg),
           "full": full}
    try:
        part = msg.get_body(preferencelist=("plain",))
        if part is None:
            out["kind"] = None
            return out
        text = part.get_content()
    except Exception as e:  # a message Python cannot read: left out, named
        out["kind"] = None
        out["python_error"] = f"{type(e).__name__}: {e}"
        return out
    out["kind"] = "whole" if part is msg else "part"
    out["charset"] = part.get_content_charset()
    out["encoding"] = part.get("content-transfer-encoding", "")
    out["text"] = text
    return out


def mailbox_expectations(path):
    with open(path, "rb") as f:
        data = f.read()
    starts = listing_starts(data)
    problems = []
    if starts != python_starts(path)[:TABLE_LIMIT]:
        problems.append(f"{path}: Python's mailbox finds other message starts")
    ends = starts[1:] + [len(data)]
    return data, [expect(data, s, e) for s, e in zip(starts, ends)], problems


def read_dump(out):
    """The view's pieces, a list of (kind, bytes) for each message, from
    VIEW_DUMP's output."""
    messages, pos = [], 0
    while pos < len(out):
        nl = out.index(b"\n", pos)
        line = out[pos:nl]
        pos = nl + 1
        if line.startswith(b"message "):
            messages.append([])
            continue
        kind, n = line.split(b" ")
        n = int(n)
        messages[-1].append((kind.decode(), out[pos:pos + n]))
        pos += n + 1
    return messages


def split_view(pieces):
    """The view's separator, header lines (its empty line left out) and
    body lines."""
    sep = [b for k, b in pieces if k == "S"]
    head = [b for k, b in pieces if k == "H"]
    body = [b for k, b in pieces if k == "B"]
    if head and head[-1] == b"\n":
        head = head[:-1]
    return sep, head, body


def header_mismatch(exp, view_headers):
    """The view's header pieces against "Name: value" lines cut as the view
    cuts them."""
    want = [p for name, value in exp["headers"] for p in pieces(f"{name}: {value}\n")]
    if view_headers == want:
        return None
    for g, w in zip(view_headers, want):
        if g != w:
            return f"header piece {g!r} against {w!r}"
    return f"{len(view_headers)} header pieces against {len(want)}"


PART_LINE = re.compile(rb"\[part \d+: ([^:\]]+): (?:(.*), )?(\d+) bytes\]\n")


def part_mismatch(exp, body):
    """Each "[part N: type: name, size bytes]" line against a part Python
    finds with that type, file name and decoded size."""
    left = list(exp["leaves"])
    for line in body:
        m = PART_LINE.fullmatch(line)
        if m is None:
            continue
        ctype, name, size = (m.group(1).decode("utf-8", "replace").lower(),
                             (m.group(2) or b"").decode("utf-8", "replace"), int(m.group(3)))
        match = [leaf for leaf in left
                 if leaf[0] == ctype and leaf[1] == name and leaf[2] in (size, None)]
        if not match:
            return f"part line {line!r}: Python's parts are {left}"
        left.remove(match[0])
    return None


def full_mismatch(want, body):
    """The view's whole body against the model's, a part line's type in
    lower case (the view shows it as written)."""
    got = []
    for line in body:
        m = PART_LINE.fullmatch(line)
        got.append(line if m is None else line[:m.start(1)] + m.group(1).lower() + line[m.end(1):])
    if got == want:
        return None
    for i, (g, w) in enumerate(zip(got, want)):
        if g != w:
            return f"by the view's rules, body line {i + 1}: {g!r} against {w!r}"
    return f"by the view's rules, a body of {len(got)} lines against {len(want)}"


def contains_run(haystack, needle):
    if not needle:
        return True
    first = needle[0]
    for i in range(len(haystack) - len(needle) + 1):
        if haystack[i] == first and haystack[i:i + len(needle)] == needle:
            return True
    return False


def body_mismatch(exp, body):
    want = pieces(exp["text"])
    if exp["kind"] == "whole":
        if body == want:
            return None
        for i, (g, w) in enumerate(zip(body, want)):
            if g != w:
                return f"body line {i + 1}: {g!r} against {w!r}"
        return f"body of {len(body)} lines against {len(want)}"
    if contains_run(body, want):
        return None
    return f"the text/plain part's {len(want)} lines are no run of the view's {len(body)}"


def load_known(differences):
    """Messages known to differ: 'name message-number reason'."""
    known = {}
    with open(differences, encoding="utf-8") as f:
        for line in f:
            if line.strip() and not line.startswith("#"):
                path, number, reason = line.rstrip("\n").split(" ", 2)
                known[(path, int(number))] = reason
    return known


def check(dump, paths, differences):
    known = load_known(differences)
    compared = whole = part = part_lines = full = messages = 0
    failures, seen_known = [], set()
    for path, name in paths:
        data, exps, problems = mailbox_expectations(path)
        failures += problems
        ranges = [f"{e['start']}:{e['end']}" for e in exps]
        if not ranges:
            continue
        run = subprocess.run([dump, path] + ranges, capture_output=True, timeout=120)
        if run.returncode != 0:
            failures.append(f"{path}: view dump failed: {run.stderr.decode(errors='replace')}")
            continue
        views = read_dump(run.stdout)
        if len(views) != len(exps):
            failures.append(f"{path}: {len(views)} views for {len(exps)} messages")
            continue
        messages += len(exps)
        for number, (exp, lines) in enumerate(zip(exps, views), start=1):
            sep, view_headers, body = split_view(lines)
            part_lines += sum(PART_LINE.fullmatch(line) is not None for line in body)
            nl = data.find(b"\n", exp["start"], exp["end"])
            if b"".join(sep) != data[exp["start"]:exp["end"] if nl < 0 else nl + 1]:
                why = "the separator line is not as stored"
            else:
                why = header_mismatch(exp, view_headers) or part_mismatch(exp, body)
            if exp["kind"] is not None:
                compared += 1
                whole += exp["kind"] == "whole"
                part += exp["kind"] == "part"
                why = why or body_mismatch(exp, body)
            if exp["full"] is not None:
                full += 1
                why = why or full_mismatch(exp["full"], body)
            key = (name, number)
            if key in known:
                seen_known.add(key)
                if why is None:
                    failures.append(f"{name} {number}: listed as differing, now matches")
            elif why is not None:
                failures.append(f"{name} {number}: {why}")
    for key in set(known) - seen_known:
        failures.append(f"{key[0]} {key[1]}: listed as differing, not compared")
    print(f"{messages} messages, their separator lines and header blocks; "
          f"{compared} text/plain bodies ({whole} whole, {part} a part of a multipart); "
          f"{full} whole bodies by the view's rules; {part_lines} part lines; "
          f"{len(known)} listed as differing")
    for f in failures:
        print(f)
    return 1 if failures else 0


def mailboxes(args):
    """(path, name) of every mailbox the arguments name."""
    out = []
    for a in args:
        if os.path.isdir(a):
            found = sorted(os.path.join(d, f) for d, _, fs in os.walk(a) for f in fs
                           if f != "SOURCES.txt")
            out += [(p, os.path.relpath(p, a)) for p in found]
        else:
            out.append((a, a))
    return out


def main(argv):
    if len(argv) >= 2 and argv[1] == "expected":
        for path, _ in mailboxes(argv[2:]):
            _, exps, problems = mailbox_expectations(path)
            for p in problems:
                print(p, file=sys.stderr)
            for number, e in enumerate(exps, start=1):
                e["mailbox"], e["number"] = path, number
                if e["full"] is not None:
                    e["full"] = [p.decode("utf-8", "surrogateescape") for p in e["full"]]
                print(json.dumps(e, ensure_ascii=False))
        return 0
    if len(argv) >= 3 and argv[1] == "check":
        args = argv[2:]
        differences = os.path.join(HERE, "model_differences.txt")
        if len(args) >= 2 and args[0] == "--differences":
            differences, args = args[1], args[2:]
        if not args:
            print(__doc__, file=sys.stderr)
            return 2
        return check(args[0], mailboxes(args[1:]), differences)
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
