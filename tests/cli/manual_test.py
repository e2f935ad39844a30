#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
# The manual page and the tool name the same options for every command: the page's SYNOPSIS and
# OPTIONS section, and the tool's usage line and option list of `vmangle help COMMAND`. An option is
# known by its long name; each short name must stand for the same long one everywhere.
# Usage: manual_test.py VMANGLE MANUAL_PAGE
import re
import subprocess
import sys

OPTION = re.compile(r'(?<![\w-])(--[a-z][a-z-]*[a-z]|-[A-Za-z0-9])(?![\w-])')
vmangle, page = sys.argv[1], sys.argv[2]
failures = []


def section(text, name):
    """The lines of the manual page's section NAME."""
    match = re.search(r'^\.SH %s\n(.*?)(?=^\.SH )' % name, text, re.M | re.S)
    return match.group(1).split('\n') if match else []


def help_of(command):
    return subprocess.run([vmangle, 'help', command], check=True, capture_output=True, text=True).stdout


with open(page, encoding='utf-8') as f:
    # Roff's minus signs and font changes out of the way: what is left reads as the tool prints it.
    roff = re.sub(r'\\f[BIRP]', '', f.read().replace('\\-', '-'))

# SYNOPSIS: one block per form of a command, from ".B vmangle COMMAND [OPTION]..." to ".br"; a command
# of several forms takes the options of them all.
synopsis = {}
for block in '\n'.join(section(roff, 'SYNOPSIS')).split('\n.br\n'):
    head, _, rest = block.strip().partition('\n')
    words = head.removeprefix('.B vmangle').split()
    command = words[0] if words else 'vmangle'
    found = OPTION.findall(head + rest if command == 'vmangle' else ' '.join(words[1:]) + '\n' + rest)
    synopsis.setdefault(command, []).extend(found)
commands = [c for c in synopsis if c not in ('vmangle', 'help')]

# OPTIONS: each entry's tag names an option and its short name; the next line, in parentheses, the
# commands that take it, "every command but" some, or none for the tool's own options.
options = {c: [] for c in synopsis}
for entry in '\n'.join(section(roff, 'OPTIONS')).split('.TP\n')[1:]:
    lines = entry.split('\n') + ['', '']
    tag, scope = lines[0], lines[1]
    names = OPTION.findall(tag)
    if not names:
        failures.append(f'OPTIONS: an entry names no option: {tag}')
        continue
    if scope.startswith('(every command but'):
        scope += ' ' + lines[2]
    if scope.startswith(('(every command but', '.RB (')):
        scope = scope.split(')')[0]
        named = [c for c in commands if re.search(r'(?<![\w-])%s(?![\w-])' % c, scope)]
        takers = [c for c in commands if c not in named] if scope.startswith('(every') else named
    else:
        takers = ['vmangle']
    for command in takers:
        options[command].append(names)

# The tool: each command's usage line and the option list under "Options:".
usage, listed = {}, {}
for command in commands:
    text = help_of(command)
    head = text.split('\n\n')[0]
    usage[command] = OPTION.findall(head.removeprefix('Usage: vmangle ' + command))
    block = text.split('\nOptions:\n', 1)[1].split('\n\n')[0] if '\nOptions:\n' in text else ''
    listed[command] = [OPTION.findall(line.split('  ')[1] if line.startswith('  -') else line.strip().split(' ')[0])
                       for line in block.split('\n') if re.match(r'^ {2,6}-', line)]


def long_names(where, command, tags, shorts):
    """The long names of option tags ([short, long] or [long]), and the tags' (short, long) pairs;
    each short name is recorded in `shorts`, which must not give it two long ones."""
    names, pairs = set(), set()
    for tag in tags:
        longs = [n for n in tag if n.startswith('--')]
        if len(longs) != 1:
            failures.append(f'{where}: {command}: an option without one long name: {" ".join(tag)}')
            continue
        for short in (n for n in tag if n not in longs):
            pairs.add((short, longs[0]))
            if shorts.setdefault(short, longs[0]) != longs[0]:
                failures.append(f'{where}: {command}: {short} stands for {longs[0]}, elsewhere for {shorts[short]}')
        names.add(longs[0])
    return names, pairs


def resolve(where, command, names, shorts):
    """The options of a usage line by their long names."""
    result = set()
    for name in names:
        if name.startswith('--'):
            result.add(name)
        elif name in shorts:
            result.add(shorts[name])
        else:
            failures.append(f'{where}: {command}: {name} is no option that OPTIONS or --help lists')
    return result


for command in commands:
    shorts = {}
    in_options, options_pairs = long_names('OPTIONS', command, options[command], shorts)
    in_help, help_pairs = long_names('--help', command, listed[command], shorts)
    sets = {
        "the manual's SYNOPSIS": resolve('SYNOPSIS', command, synopsis[command], shorts),
        "the manual's OPTIONS": in_options,
        'its usage line': resolve('usage line', command, usage[command], shorts),
        'its --help': in_help,
    }
    # Every command takes -h, --help; the manual names it once, for the tool.
    for found in sets.values():
        found.discard('--help')
    for short, option in sorted(options_pairs ^ help_pairs):
        if option != '--help':
            failures.append(f"{command}: {short} for {option} in only one of the manual's OPTIONS and --help")
    everywhere = set.intersection(*sets.values())
    for option in sorted(set.union(*sets.values()) - everywhere):
        missing = [name for name, found in sets.items() if option not in found]
        failures.append(f'{command}: {option} is missing from {", ".join(missing)}')
    print(f'{command}: {len(everywhere)} options alike in the SYNOPSIS, OPTIONS, the usage line and --help')

own = {n for tag in options['vmangle'] for n in tag if n.startswith('--')}
if set(synopsis['vmangle']) != own:
    failures.append(f'the tool\'s own options: SYNOPSIS {sorted(set(synopsis["vmangle"]))}, OPTIONS {sorted(own)}')
top = subprocess.run([vmangle, '--help'], check=True, capture_output=True, text=True).stdout
tool_commands = list(dict.fromkeys(re.findall(r'^  vmangle (\S+)', top, re.M)))
if tool_commands != commands:
    failures.append(f'commands: the manual has {commands}, --help {tool_commands}')

for failure in failures:
    print('FAIL:', failure)
sys.exit(1 if failures else 0)
