#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
# Every relative link in README.md and docs/*.md names a file or directory of the tree, and every
# anchor in one names a heading of the Markdown file it points into (anchors made as the hosting
# sites make them: lower case, punctuation dropped, blanks as hyphens, repeats numbered).
import os
import re
import sys
import unicodedata
from urllib.parse import unquote

LINK = re.compile(r'!?\[[^\]]*\]\(\s*<?([^)\s>]+)>?(?:\s+"[^"]*")?\s*\)')
REFERENCE = re.compile(r'^\s{0,3}\[[^\]]+\]:\s*<?(\S+?)>?(?:\s+"[^"]*")?\s*$')
CODE_SPAN = re.compile(r'(`+)(.+?)\1')
FENCE = re.compile(r'^\s{0,3}(```|~~~)')
HEADING = re.compile(r'^\s{0,3}(#{1,6})\s+(.*?)\s*#*\s*$')
SCHEME = re.compile(r'^[A-Za-z][A-Za-z0-9+.-]*:')


def prose_lines(path):
    """The lines of `path` outside fenced code blocks, with their numbers."""
    fenced = False
    with open(path, encoding='utf-8') as f:
        for number, line in enumerate(f, 1):
            if FENCE.match(line):
                fenced = not fenced
                continue
            if not fenced:
                yield number, line.rstrip('\n')


def slug(text):
    text = CODE_SPAN.sub(lambda m: m.group(2), text)
    text = re.sub(r'\[([^\]]*)\]\([^)]*\)', r'\1', text)  # a link in a heading keeps its text
    text = re.sub(r'<[^>]+>', '', text).strip().lower()
    kept = ''.join(c for c in text
                   if c in ' -_' or unicodedata.category(c)[0] in 'LN')
    return kept.replace(' ', '-')


anchor_cache = {}


def anchors(path):
    if path not in anchor_cache:
        seen = {}
        found = set()
        for _, line in prose_lines(path):
            m = HEADING.match(line)
            if not m:
                continue
            base = slug(m.group(2))
            n = seen.get(base, 0)
            seen[base] = n + 1
            found.add(base if n == 0 else f'{base}-{n}')
        anchor_cache[path] = found
    return anchor_cache[path]


def targets(line):
    bare = CODE_SPAN.sub(lambda m: 'x' * len(m.group(0)), line)
    for m in LINK.finditer(bare):
        yield m.group(1)
    m = REFERENCE.match(bare)
    if m:
        yield m.group(1)


def check(root):
    pages = [os.path.join(root, 'README.md')]
    docs = os.path.join(root, 'docs')
    if os.path.isdir(docs):
        pages += sorted(os.path.join(docs, n) for n in os.listdir(docs) if n.endswith('.md'))
    broken = []
    count = 0
    for page in pages:
        for number, line in prose_lines(page):
            for target in targets(line):
                if SCHEME.match(target) or target.startswith('//'):
                    continue
                count += 1
                path, _, anchor = target.partition('#')
                where = os.path.normpath(os.path.join(os.path.dirname(page), unquote(path))) if path else page
                name = f'{os.path.relpath(page, root)}:{number}: {target}'
                if not os.path.exists(where):
                    broken.append(f'{name}: no such file')
                elif anchor:
                    if not where.endswith('.md') or os.path.isdir(where):
                        broken.append(f'{name}: an anchor into a file that is not Markdown')
                    elif unquote(anchor) not in anchors(where):
                        broken.append(f'{name}: no heading makes this anchor')
    return count, broken


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), '..', '..')
    count, broken = check(os.path.abspath(root))
    for b in broken:
        print(b, file=sys.stderr)
    print(f'{count} relative links, {len(broken)} broken')
    return 1 if broken else 0


if __name__ == '__main__':
    sys.exit(main())
