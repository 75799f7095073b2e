#!/usr/bin/env python3
"""Checks the export table of Wenlo.dll as objdump -p shows it: every name at its
ordinal, the two pairs of names that are one entry, and nothing else exported."""
import re
import subprocess
import sys

EXPECTED = {'GetFontA': 1, 'GetFontW': 2, 'LoadLogo': 3, 'LoadText': 4, 'LoadTextA': 5,
            'LoadTextEx': 6, 'LoadTextExA': 7, 'LoadTextExW': 8, 'LoadTextW': 9,
            'SetLanguage': 10}
SAME_ENTRY = [('LoadText', 'LoadTextA'), ('LoadTextEx', 'LoadTextExA')]

objdump, dll = sys.argv[1], sys.argv[2]
out = subprocess.run([objdump, '-p', dll], check=True, capture_output=True, text=True).stdout
base = int(re.search(r'^Ordinal Base\s+(\d+)', out, re.M).group(1))
eat = out[out.index('Export Address Table -- Ordinal Base'):]
rva = {int(i): r for i, r in re.findall(r'^\s*\[\s*(\d+)\] \+base\[\s*\d+\] ([0-9a-f]+) Export RVA', eat, re.M)}
names = out[out.index('[Ordinal/Name Pointer] Table'):]
ordinal = {n: int(i) + base for i, n in re.findall(r'^\s*\[\s*(\d+)\] (\S+)\s*$', names.split('\n\n')[0], re.M)}

failures = []
if ordinal != EXPECTED:
    failures.append(f'exports {sorted(ordinal.items(), key=lambda e: e[1])}')
if len(rva) != len(EXPECTED):
    failures.append(f'{len(rva)} entries in the address table')
for a, b in SAME_ENTRY:
    if a in ordinal and b in ordinal and rva.get(ordinal[a] - base) != rva.get(ordinal[b] - base):
        failures.append(f'{a} and {b} are different entries')
for f in failures:
    print('FAIL:', f)
print('ordinals ok' if not failures else 'ordinals wrong')
sys.exit(1 if failures else 0)
