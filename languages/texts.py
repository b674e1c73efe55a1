#!/usr/bin/env python3
"""The texts the programs and libraries pass through the translation layer,
collected from their sources, against the translation files beside this
script.

  texts.py check [SOURCE_ROOT]      every collected text has an English text
                                    in its file, every entry is a collected
                                    text, the English keeps the Portuguese
                                    text's conversions; status 1 otherwise
  texts.py list FILE [SOURCE_ROOT]  the texts of one translation file, a line
                                    each in the file's own notation
  texts.py missing FILE [SOURCE_ROOT]
                                    the texts of FILE that have no English
                                    text yet, as lines to fill in

A text is collected where it is the argument of a translating call: ztxt, or
a function that hands one of its parameters on to a translating call (found
in the sources). Every translating call whose argument is neither a literal
nor such a parameter must be accounted for in RESOLVED (a table, a variable
or a text that is not fixed), so that no text is missed.
Texts holding line feeds are translated line by line (the files hold one
text a line), so their lines are collected.
"""

import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

# Translation file -> the source directories of the processes that load it.
FILES = {
    "programs.lang": [
        "Tools/ZServer", "tools/framework", "tools/boardfile", "tools/verbose",
        "tools/programs/q9rconfig", "tools/programs/q9rwizard", "tools/programs/q9rsimulate",
        "tools/programs/tarvowizard", "tools/programs/q9rsystemconfig",
        "tools/programs/q9ranswerinfoconfig", "tools/programs/q9rboardsconsole",
    ],
    "ZLogConfig.lang": ["tools/framework", "tools/programs/q9rlogconfig"],
    "ZCPConfig.lang": ["tools/framework", "tools/programs/q9rcpwizard"],
    "Q9R-C.lang": ["client"],
}

# Translating calls: ztxt, and every function that passes one of its
# parameters to a translating call (found in the sources: a wrapper of a
# wrapper counts too). A parameter walked through by a range loop makes a
# wrapper of a braced list of texts, each translated.
ROOT_TRANSLATORS = {"ztxt": 0}

# Non-literal arguments of translating calls, by file and argument text
# (blanks removed):
#   ("parameter", NAME[, "both"])  stands for the enclosing function's
#                                  parameter NAME ("both": a UTF-8 text held
#                                  in the editor's encoding before the
#                                  look-up, so both forms are keys)
#   ("dynamic",)                   a text built at run time, no fixed text
#   ("table", NAME, FIELD, ...)    field FIELD of every element of the
#                                  tables NAME, ... (a constant: its text)
#   ("initializer", NAME, ...)     every literal of the braced initialisers
#   ("returned", FUNCTION)         every literal FUNCTION returns
#   ("backtitle",)                 the literals assigned to a back title
#                                  ("x.backtitle = ..." in the programs, and
#                                  "backtitle = ..." in the same file), held
#                                  in the terminal's encoding
RESOLVED = {
    ("tools/framework/OptionEditor.cpp", "held"): ("parameter", "utf8", "both"),
    ("tools/framework/OptionEditor.cpp", "backtitle"): ("backtitle",),
    ("tools/programs/tarvowizard/tarvowizard.cpp", "backtitle"): ("backtitle",),
    ("tools/programs/q9rsimulate/q9rsimulate.cpp", "backtitle"): ("backtitle",),
    ("tools/programs/q9rconfig/q9rconfig.cpp", "copy"): ("dynamic",),
    ("tools/programs/q9rwizard/WizardScreens.cpp", "labels.ok"):
        ("initializer", "kGlobalMenu", "kListMenu", "kDetailMenu"),
    ("tools/programs/q9rwizard/WizardScreens.cpp", "labels.extra"):
        ("initializer", "kGlobalMenu", "kListMenu", "kDetailMenu"),
    ("tools/programs/q9rwizard/WizardScreens.cpp", "labels.cancel"):
        ("initializer", "kGlobalMenu", "kListMenu", "kDetailMenu"),
    ("tools/programs/q9rwizard/WizardScreens.cpp", "labels.help"):
        ("initializer", "kGlobalMenu", "kListMenu", "kDetailMenu"),
    ("tools/programs/q9rlogconfig/q9rlogconfig.cpp", "reason"): ("returned", "Reload"),
    ("tools/programs/q9rcpwizard/CpWizard.cpp", "type>=0&&type<=3?kKinds[type].name:kUnknown"):
        ("table", "kKinds", 0, "kUnknown"),
    ("tools/programs/q9rcpwizard/CpWizard.cpp", "type>=0&&type<=3?kKinds[type].description:kUnknown"):
        ("table", "kKinds", 1, "kUnknown"),
    ("tools/boardfile/Sinalizacao.cpp", "t.description"): ("table", "timers", 1),
    ("tools/programs/q9rsystemconfig/ZSystemOptions.cpp", "country.display"): ("table", "kCountries", 1),
    ("Tools/ZServer/ZServerModule.cpp", "setting.text"): ("table", "kOptions", 1, "kMarkers"),
}

SOURCE_SUFFIXES = (".cpp", ".h")


# ---------------------------------------------------------------- lexing

TOKEN = re.compile(rb"""
    (?P<space>\s+)
  | (?P<comment>//[^\n]*|/\*.*?\*/)
  | (?P<string>(?:u8|u|U|L)?"(?:[^"\\\n]|\\.)*")
  | (?P<char>'(?:[^'\\\n]|\\.)*')
  | (?P<name>[A-Za-z_][A-Za-z_0-9]*)
  | (?P<number>\.?[0-9][0-9A-Za-z_.']*)
  | (?P<op>::|->|&&|\|\||[<>=!+\-*/%&|^]=|<<|>>|\+\+|--|[^\s])
""", re.S | re.X)

ESCAPES = {b"n": b"\n", b"t": b"\t", b"r": b"\r", b"0": b"\0", b"\\": b"\\", b'"': b'"', b"'": b"'",
           b"a": b"\a", b"b": b"\b", b"f": b"\f", b"v": b"\v", b"?": b"?"}


def unescape(literal):
    """The bytes of a narrow string literal (prefix and quotes included)."""
    body = literal[literal.index(b'"') + 1:-1]
    out = bytearray()
    i = 0
    while i < len(body):
        c = body[i:i + 1]
        if c != b"\\":
            out += c
            i += 1
            continue
        nxt = body[i + 1:i + 2]
        if nxt in b"01234567" and nxt:
            m = re.match(rb"[0-7]{1,3}", body[i + 1:])
            out.append(int(m.group(0), 8) & 0xFF)
            i += 1 + len(m.group(0))
        elif nxt == b"x":
            m = re.match(rb"[0-9A-Fa-f]+", body[i + 2:])
            out.append(int(m.group(0), 16) & 0xFF)
            i += 2 + len(m.group(0))
        else:
            out += ESCAPES.get(nxt, nxt)
            i += 2
    return bytes(out)


def tokens(data):
    """(kind, text, line) of a source, comments and blanks dropped; adjacent
    string literals joined into one."""
    out = []
    line = 1
    for m in TOKEN.finditer(data):
        kind = m.lastgroup
        text = m.group(0)
        if kind not in ("space", "comment"):
            if kind == "string" and out and out[-1][0] == "string":
                out[-1] = ("string", out[-1][1] + unescape(text), out[-1][2])
            elif kind == "string":
                out.append(("string", unescape(text), line))
            else:
                out.append((kind, text.decode("latin-1"), line))
        line += text.count(b"\n")
    return out


def arguments(toks, open_at):
    """The arguments of the call whose '(' is toks[open_at]: lists of tokens
    split at the top-level commas, and the index after the ')'."""
    depth = 0
    args = [[]]
    i = open_at
    while i < len(toks):
        kind, text, _ = toks[i]
        if kind == "op" and text in "([{":
            depth += 1
            if depth > 1:
                args[-1].append(toks[i])
        elif kind == "op" and text in ")]}":
            depth -= 1
            if depth == 0:
                return args, i + 1
            args[-1].append(toks[i])
        elif kind == "op" and text == "," and depth == 1:
            args.append([])
        else:
            args[-1].append(toks[i])
        i += 1
    return args, i


# ---------------------------------------------------------------- collecting

KEYWORDS = {"if", "for", "while", "switch", "catch", "return", "sizeof", "decltype", "static_assert"}


class Source:
    """A tokenised source with its function definitions: for each token the
    innermost function around it, by name and parameter names."""

    def __init__(self, source_root, path):
        self.path = path
        self.rel = os.path.relpath(path, source_root)
        with open(path, "rb") as f:
            data = f.read()
        self.toks = tokens(data)
        self.includes = {os.path.basename(m.decode("latin-1"))
                         for m in re.findall(rb'#\s*include\s*"([^"]+)"', data)}
        self.owner = [None] * len(self.toks)
        self.loops = {}  # (function start, loop variable) -> parameter walked
        stack = []
        toks = self.toks
        for i, (kind, text, _) in enumerate(toks):
            if kind == "op" and text == "{":
                stack.append((i, self.definition(i)))
            elif kind == "op" and text == "}" and stack:
                stack.pop()
            current = next((d for _, d in reversed(stack) if d), None)
            self.owner[i] = current
            if current and kind == "name" and text == "for" and i + 1 < len(toks) and toks[i + 1][1] == "(":
                args, _ = arguments(toks, i + 1)
                head = args[0] if len(args) == 1 else []
                names = [t[1] for t in head]
                if ":" in names:
                    at = names.index(":")
                    if at > 0 and at + 2 == len(names) and names[at + 1] in current[1]:
                        self.loops[(current[2], names[at - 1])] = names[at + 1]

    def definition(self, brace):
        """(name, parameter names, start) when the '{' at brace opens a
        function body."""
        toks = self.toks
        j = brace - 1
        while j >= 0 and toks[j][1] in ("const", "override", "noexcept", "final"):
            j -= 1
        if j < 0 or toks[j][1] != ")":
            return None
        depth = 0
        k = j
        while k >= 0:
            if toks[k][1] == ")":
                depth += 1
            elif toks[k][1] == "(":
                depth -= 1
                if depth == 0:
                    break
            k -= 1
        if k <= 0 or toks[k - 1][0] != "name" or toks[k - 1][1] in KEYWORDS:
            return None
        # A constructor's initialiser list ends in a member's "(...)".
        if k >= 2 and toks[k - 2][1] in (",", ":") and toks[k - 3][1] != ":":
            return None
        params, _ = arguments(toks, k)
        names = []
        for param in params:
            if "=" in [t[1] for t in param]:
                param = param[:[t[1] for t in param].index("=")]
            named = [t[1] for t in param if t[0] == "name"]
            if len(named) >= 2:
                names.append(named[-1])
            else:
                names.append(None)
        return (toks[k - 1][1], names, k)

    def calls(self, translators):
        """(index, name, arguments, wrapper) of every call of a translator
        this file sees: its own, and those declared in a header it
        includes."""
        toks = self.toks
        for i in range(len(toks) - 1):
            kind, name, _ = toks[i]
            if kind != "name" or toks[i + 1][1] != "(":
                continue
            wrapper = self.sees(translators, name)
            if wrapper is None:
                continue
            args, _ = arguments(toks, i + 1)
            if declaration(args):
                continue
            yield i, name, args, wrapper

    def sees(self, translators, name):
        for w in translators.get(name, []):
            if w.file is None or w.file == self.rel or (w.header and w.header in self.includes):
                return w
        return None

    def header_declaring(self, name, parameter):
        """The header beside this file that declares the function name with
        the parameter of that name, if any."""
        folder = os.path.dirname(self.path)
        pattern = rb"\b" + name.encode() + rb"\s*\([^)]*\b" + parameter.encode() + rb"\b"
        for f in sorted(os.listdir(folder)):
            if f.endswith(".h") and f != os.path.basename(self.path):
                with open(os.path.join(folder, f), "rb") as h:
                    if re.search(pattern, h.read()):
                        return f
        return None


def declaration(args):
    """True for the parameter list of a declaration or definition: an
    argument whose outer tokens hold a type and a name."""
    for arg in args:
        outer = []
        depth = 0
        for t in arg:
            if t[0] == "op" and t[1] in "([{":
                depth += 1
            elif t[0] == "op" and t[1] in ")]}":
                depth -= 1
            elif depth == 0:
                outer.append(t)
        kinds = [t[0] for t in outer]
        texts = [t[1] for t in outer]
        if any(kinds[j] == "name" and kinds[j + 1] == "name" and texts[j] not in ("return", "new", "throw")
               for j in range(len(outer) - 1)):
            return True
        if texts[:1] and texts[0] in ("const", "char", "int", "unsigned") or texts[:2] == ["std", "::"] and \
                len(texts) > 3 and kinds[-1] == "name" and kinds[-2] in ("name", "op") and texts[-2] in ("&", "*", ">"):
            return True
    return False


def joined(arg):
    return "".join(t[1] for t in arg if t[0] != "string")


class Found:
    def __init__(self):
        self.texts = {}  # bytes -> first "file:line"
        self.problems = []

    def add(self, text, where, both=False):
        forms = [text]
        if both:
            forms += other_encoding(text)
        for form in forms:
            for piece in lines_of(form):
                self.texts.setdefault(piece, where)


def lines_of(text):
    """The texts the look-up uses: the whole text, or its lines when it holds
    line feeds (blank ones dropped)."""
    if b"\n" not in text:
        return [text] if text.strip() else []
    return [p for p in text.split(b"\n") if p.strip()]


def other_encoding(text):
    """The text in the other of ISO 8859-1 and UTF-8 (none for ASCII)."""
    if all(b < 0x80 for b in text):
        return []
    try:
        return [text.decode("utf-8").encode("latin-1")]
    except (UnicodeDecodeError, UnicodeEncodeError):
        return [text.decode("latin-1").encode("utf-8")]


def literal_of(arg):
    return arg[0][1] if len(arg) == 1 and arg[0][0] == "string" else None


def table_field(toks, table, field):
    """Field `field` of every braced element of `table`'s initialiser."""
    out = []
    for i in range(len(toks) - 3):
        if toks[i][1] == table and toks[i + 1][1] == "[" and toks[i + 2][1] == "]" and toks[i + 3][1] == "=":
            elements, _ = arguments(toks, i + 4)
            for element in elements:
                if element and element[0][1] == "{":
                    fields, _ = arguments(element, 0)
                    if field < len(fields) and literal_of(fields[field]) is not None:
                        out.append((literal_of(fields[field]), fields[field][0][2]))
    return out


def initializer(toks, name):
    out = []
    for i in range(len(toks) - 2):
        if toks[i][1] == name and toks[i + 1][1] == "=" and toks[i + 2][1] == "{":
            elements, _ = arguments(toks, i + 2)
            out += [(e[0][1], e[0][2]) for e in elements if literal_of(e) is not None]
    return out


def constant(toks, name):
    for i in range(len(toks) - 2):
        if toks[i][1] == name and toks[i + 1][1] == "=" and toks[i + 2][0] == "string":
            return [(toks[i + 2][1], toks[i + 2][2])]
    return []


def returned(source, function):
    out = []
    toks = source.toks
    for i, (kind, text, line) in enumerate(toks):
        if kind == "string" and source.owner[i] and source.owner[i][0] == function and toks[i - 1][1] == "return":
            out.append((text, line))
    return out


def backtitles(toks, own_file):
    """Literals assigned to "x.backtitle" (and, in own_file, to "backtitle")."""
    out = []
    for i in range(1, len(toks) - 1):
        if toks[i][1] != "backtitle" or toks[i + 1][1] != "=":
            continue
        if toks[i - 1][1] != "." and not own_file:
            continue
        j = i + 2
        while j < len(toks) and toks[j][1] != ";":
            if toks[j][0] == "string":
                out.append((toks[j][1], toks[j][2]))
            j += 1
    return out


def sources_of(source_root, dirs):
    out = []
    for d in dirs:
        for dirpath, dirnames, filenames in os.walk(os.path.join(source_root, d)):
            dirnames[:] = sorted(x for x in dirnames if x not in ("tests", "fake", "gwhost"))
            out += [Source(source_root, os.path.join(dirpath, f)) for f in sorted(filenames)
                    if f.endswith(SOURCE_SUFFIXES)]
    return out


class Wrapper:
    """A translating function: which argument it translates (an index, or
    ("pieces", index) for a braced list), whether both encodings of its
    texts are keys, and where it is seen (file None: everywhere)."""

    def __init__(self, which, both=False, file=None, header=None):
        self.which, self.both, self.file, self.header = which, both, file, header

    def same(self, other):
        return (self.which, self.both) == (other.which, other.both)


def translated_argument(args, which):
    index = which[1] if isinstance(which, tuple) else which
    return args[index] if index < len(args) else []


def collect(source_root, dirs):
    sources = sources_of(source_root, dirs)
    found = Found()
    translators = {name: [Wrapper(index)] for name, index in ROOT_TRANSLATORS.items()}
    changed = True
    while changed:
        changed = False
        for source in sources:
            for i, name, args, wrapper in source.calls(translators):
                owner = source.owner[i]
                if not owner or owner[0] in ROOT_TRANSLATORS:
                    continue
                key = joined(translated_argument(args, wrapper.which))
                both = wrapper.both
                rule = RESOLVED.get((source.rel, key))
                if rule and rule[0] == "parameter":
                    key = rule[1]
                    both = both or "both" in rule
                if key in owner[1]:
                    which = owner[1].index(key)
                    parameter = key
                elif (owner[2], key) in source.loops:
                    parameter = source.loops[(owner[2], key)]
                    which = ("pieces", owner[1].index(parameter))
                else:
                    continue
                made = Wrapper(which, both, source.rel, source.header_declaring(owner[0], parameter))
                known = [w for w in translators.get(owner[0], []) if w.file == source.rel]
                if known:
                    if not known[0].same(made):
                        found.problems.append("%s: %s translates two ways" % (source.rel, owner[0]))
                    continue
                translators.setdefault(owner[0], []).append(made)
                changed = True
    for source in sources:
        for i, name, args, wrapper in source.calls(translators):
            scan_call(source, i, name, args, wrapper, found)
        for text, line in backtitles(source.toks, False):
            found.add(text, "%s:%d" % (source.rel, line), True)
    return found


def scan_call(source, i, name, args, wrapper, found):
    which, both = wrapper.which, wrapper.both
    toks = source.toks
    where = "%s:%d" % (source.rel, toks[i][2])
    owner = source.owner[i]
    if isinstance(which, tuple):
        arg = args[which[1]] if which[1] < len(args) else []
        if arg and arg[0][1] == "{":
            pieces, _ = arguments(arg, 0)
            for piece in pieces:
                text = literal_of(piece)
                if text is None:
                    found.problems.append("%s: %s({...}): a piece is not a literal: %s" % (where, name, joined(piece)))
                else:
                    found.add(text, where, both)
            return
        which = which[1]
    if which >= len(args) or not args[which]:
        return
    arg = args[which]
    text = literal_of(arg)
    if text is not None:
        found.add(text, where, both)
        return
    key = joined(arg)
    if owner and (key in owner[1] or (owner[2], key) in source.loops):
        return  # the wrapper's parameter: its callers give the texts
    rule = RESOLVED.get((source.rel, key))
    if rule is None:
        found.problems.append("%s: %s(%s) is not a literal and not accounted for" % (where, name, key))
        return
    if rule[0] in ("parameter", "dynamic", "backtitle"):
        hits = backtitles(toks, True) if rule[0] == "backtitle" else []
        for text, at in hits:
            found.add(text, "%s:%d" % (source.rel, at), True)
        return
    if rule[0] == "table":
        hits = []
        for table in (rule[1],) + rule[3:]:
            hits += constant(toks, table) or table_field(toks, table, rule[2])
    elif rule[0] == "initializer":
        hits = [h for name in rule[1:] for h in initializer(toks, name)]
    else:
        hits = returned(source, rule[1])
    if not hits:
        found.problems.append("%s: %s gives no texts" % (where, rule))
    for text, at in hits:
        found.add(text, "%s:%d" % (source.rel, at), both)


# ---------------------------------------------------------------- files

def field_end(line, start):
    at = line.find(b"/]", start)
    return len(line) if at < 0 else at


def read_lang(path):
    """key -> English text of a translation file (the first entry of a key),
    and the problems of its lines."""
    entries = {}
    problems = []
    with open(path, "rb") as f:
        data = f.read()
    if data and not data.endswith(b"\n"):
        problems.append("%s: no line feed at the end" % path)
    for n, line in enumerate(data.split(b"\n")[:-1] if data.endswith(b"\n") else data.split(b"\n")):
        if not line.startswith(b"["):
            problems.append("%s:%d: not a translation line" % (path, n + 1))
            continue
        if len(line) > 1023:
            problems.append("%s:%d: longer than 1023 characters" % (path, n + 1))
        end = field_end(line, 1)
        key = line[1:end]
        marker = line.find(b":EN[", end)
        if marker < 0:
            problems.append("%s:%d: no English text" % (path, n + 1))
            continue
        value = line[marker + 4:field_end(line, marker + 4)]
        if key in entries:
            problems.append("%s:%d: the text is there twice" % (path, n + 1))
            continue
        if len(key) > 512 or len(value) > 512:
            problems.append("%s:%d: a text longer than 512 characters" % (path, n + 1))
        entries[key] = value
    return entries, problems


CONVERSION = re.compile(rb"%(?:%|[-+ #0']*(?:\*|[0-9]+)?(?:\.(?:\*|[0-9]+))?(?:hh|h|ll|l|L|z|j|t)?[diouxXeEfgGcspn])")


def conversions(text):
    return CONVERSION.findall(text)


def notation(text):
    return text.decode("latin-1").encode("unicode_escape").decode("ascii").replace("\\\\", "\\")


def check(source_root):
    problems = []
    for name, dirs in sorted(FILES.items()):
        found = collect(source_root, dirs)
        problems += found.problems
        path = os.path.join(HERE, name)
        entries, lang_problems = read_lang(path)
        problems += lang_problems
        for text, where in sorted(found.texts.items()):
            if b"/]" in text:
                problems.append("%s: %s: the text holds '/]'" % (name, where))
            elif text not in entries:
                problems.append("%s: no English text for \"%s\" (%s)" % (name, notation(text), where))
            else:
                english = entries[text]
                if not english.strip() or english.startswith(b"@"):
                    problems.append("%s: \"%s\" is not translated" % (name, notation(text)))
                if conversions(english) != conversions(text):
                    problems.append("%s: \"%s\": the English text's conversions differ" % (name, notation(text)))
                if any(b >= 0x80 for b in english):
                    problems.append("%s: \"%s\": the English text is not ASCII" % (name, notation(text)))
        for key in sorted(set(entries) - set(found.texts)):
            problems.append("%s: \"%s\" is no text of the programs" % (name, notation(key)))
    for p in problems:
        print(p)
    if not problems:
        print("translations complete: %s" % ", ".join(
            "%s %d" % (n, len(read_lang(os.path.join(HERE, n))[0])) for n in sorted(FILES)))
    return 1 if problems else 0


def main(argv):
    if len(argv) < 2 or argv[1] not in ("check", "list", "missing"):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    if argv[1] == "check":
        return check(argv[2] if len(argv) > 2 else os.path.dirname(HERE))
    if len(argv) < 3 or argv[2] not in FILES:
        print("translation files: %s" % ", ".join(sorted(FILES)), file=sys.stderr)
        return 2
    source_root = argv[3] if len(argv) > 3 else os.path.dirname(HERE)
    found = collect(source_root, FILES[argv[2]])
    for p in found.problems:
        print(p, file=sys.stderr)
    entries = {}
    if argv[1] == "missing" and os.path.exists(os.path.join(HERE, argv[2])):
        entries = read_lang(os.path.join(HERE, argv[2]))[0]
    out = sys.stdout.buffer
    for text in sorted(found.texts):
        if argv[1] == "list":
            out.write(b"[" + text + b"/]\n")
        elif text not in entries:
            out.write(b"[" + text + b"/]:EN[@/]\n")
    return 1 if found.problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
