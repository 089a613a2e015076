"""Cycles per 8 pairs of the kernels' inner loops, estimated statically.

    python benchmarks/kernel_cycles.py [--mcpu icelake-server] [--isa avx512|avx2]

Compiles src/kernels/isa_<isa>.cpp to assembly with the engine's flags,
takes the inner loop of each kernel (the loop with the most vector
instructions in the function; where a forward branch inside it skips a
block, the common path, which takes the branch, is kept: that is the rare
update of the column records in the loops with indices) and asks llvm-mca
(Debian's package llvm-19, or llvm) for its cycles per iteration.

Virtual machines often have no performance counters (`perf stat` reports
none here), so this static estimate stands next to the measured throughput.
The default model is icelake-server. LLVM 19 gives it one port for 512-bit
multiplies and fused multiply-adds (maxima and shuffles a second; its
sapphirerapids model is slower still), while the machine the figures in
results.md come from sustains 1.9 per cycle, and no model charges for a
512-bit operand read from memory (benchmarks/operand_throughput.cpp
measures both): the estimates compare versions of a loop, they do not
predict its speed.

Pairs per iteration: the tile kernels' passes evaluate 4 rows (AVX-512) or
2 rows (AVX2) x one vector of columns (8 doubles with AVX-512, 4 with
AVX2; --pass-rows 4 for AVX2 sources before 2026-12-17); the row-block
kernels of _telvaro, as many rows as a pass holds times one vector.
"""

from __future__ import annotations

import argparse
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
FLAGS = ["-O3", "-DNDEBUG", "-std=c++17", "-fPIC", "-ffp-contract=off", "-fno-math-errno",
         "-fopenmp", "-DTELVARO_X86_DISPATCH"]
MARCH = {"avx512": "x86-64-v4", "avx2": "x86-64-v3"}
# Rows of the row-block kernels' passes.
ROW_BLOCK_ROWS = 4
LANES = {"avx512": 8, "avx2": 4}
# Rows of the tiled passes (kTileRowsPerPass in src/kernels/simd.h).
TILE_PASS_ROWS = {"avx512": 4, "avx2": 2}


def functions(asm: str):
    """(mangled name, demangled name, body lines) of every function."""
    lines = asm.split("\n")
    starts = [i for i, l in enumerate(lines) if re.match(r"^_Z\S*:$", l)]
    names = [lines[i][:-1] for i in starts]
    demangled = subprocess.run(["c++filt"], input="\n".join(names), capture_output=True,
                               text=True, check=True).stdout.split("\n")
    for k, i in enumerate(starts):
        end = next((j for j in range(i + 1, len(lines)) if lines[j].startswith(".LFE")), len(lines))
        yield names[k], demangled[k], lines[i:end]


JUMP = re.compile(r"\s+(j\w+)\s+(\.L\d+)$")


def inner_loop(body):
    """The common path through the loop with the most vector instructions:
    a conditional branch is taken when its target leads back to the loop's
    head (it skips a rare block), and not when it leaves the loop."""
    labels = {l[:-1]: i for i, l in enumerate(body) if re.match(r"^\.L\d+:$", l)}
    backward = []
    for i, l in enumerate(body):
        m = JUMP.match(l)
        if m and m.group(1) != "jmp" and m.group(2) in labels and labels[m.group(2)] < i:
            backward.append((labels[m.group(2)], i))
    best = None
    for a, i in backward:
        if any(a < a2 and i2 < i for a2, i2 in backward):
            continue  # holds an inner loop
        vector = sum("mm" in x for x in body[a:i])
        if best is None or vector > best[1]:
            best = (a, vector)
    if best is None:
        return []
    head = best[0]

    def leads_to_head(k):
        for line in body[k:k + 40]:
            if k == head:
                return True
            m = JUMP.match(line)
            if m and m.group(1) == "jmp":
                return labels.get(m.group(2)) == head
            if line.strip() == "ret":
                return False
            k += 1
        return False

    path, k = [], head + 1
    while len(path) < 1000:
        if k == head:
            break
        line = body[k]
        m = JUMP.match(line)
        if m:
            target = labels.get(m.group(2))
            if target == head:
                path.append(line)
                break
            if target is not None and (m.group(1) == "jmp" or leads_to_head(target)):
                k = target + 1
                continue
        if line.strip() and not line.strip().startswith(".") and not line.endswith(":"):
            path.append(line)
        k += 1
    return path


MODES = {"CentredRow<false>": "z-norm", "CentredRow<true>": "raw (centred)",
         "RawRow": "raw (exact)"}
# The tile kernels' passes, and the walk one row at a time that they replaced
# (a function of the older sources, for a before/after with --root).
# Rows per iteration of a tiled pass: None is the instruction set's count
# (TILE_PASS_ROWS; --pass-rows for older sources).
TILE_LOOPS = [(r"void pass_vectors<(\w+(?:<\w+>)?), (\w+), (\w+), false, \(PassMode\)0>",
               "tiled", None),
              (r"double fold<(\w+(?:<\w+>)?), (\w+), (\w+), true>", "tiled row by row", 1)]


def kernels(demangled: str):
    """(label, rows per iteration) of the kernels worth estimating, or None."""
    d = re.sub(r"telvaro::detail::isa_\w+::(\(anonymous namespace\)::)?", "", demangled)
    for pattern, name, rows_per_iteration in TILE_LOOPS:
        m = re.match(pattern, d)
        if m:
            row, index, rows = m.groups()
            side = "rows and columns" if rows == "true" else "columns only"
            kind = "indices" if index == "true" else "distances only"
            return f"{name}, {MODES[row]}, {kind}, {side}", rows_per_iteration
    # _telvaro's row-block kernels: their passes, or (older sources) the
    # loops inlined into each kernel.
    m = re.match(r"void pass_columns<(\w+), (\w+), false>", d)
    if m:
        pair, row_best = m.groups()
        join = "self-join" if row_best == "true" else "AB-join"
        mode = "z-norm" if pair == "NormalizedPair" else "raw"
        return f"_telvaro {join}, {mode}", ROW_BLOCK_ROWS
    m = re.search(r"(selfjoin|abjoin)_rows_(normalized|raw)", d)
    if m and "pass_columns" not in d:
        join = "self-join" if m.group(1) == "selfjoin" else "AB-join"
        return f"_telvaro {join}, {'z-norm' if m.group(2) == 'normalized' else 'raw'}", 1
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--mcpu", default="icelake-server")
    parser.add_argument("--isa", default="avx512", choices=sorted(MARCH))
    parser.add_argument("--pass-rows", type=int,
                        help="rows per tiled pass of the sources compiled (default: today's)")
    parser.add_argument("--root", type=Path, default=ROOT,
                        help="source tree to compile (another checkout, for a before/after)")
    args = parser.parse_args()
    mca = shutil.which("llvm-mca-19") or shutil.which("llvm-mca")
    if not mca:
        sys.exit("llvm-mca not found: apt-get install llvm")
    with tempfile.TemporaryDirectory() as tmp:
        asm_path = Path(tmp) / "kernels.s"
        root = args.root.resolve()
        subprocess.run(["g++", *FLAGS, f"-I{root / 'include'}", f"-I{root / 'src'}",
                        f"-march={MARCH[args.isa]}", "-S", "-o", str(asm_path),
                        str(root / "src" / "kernels" / f"isa_{args.isa}.cpp")], check=True)
        asm = asm_path.read_text()
        print(f"| loop | instructions per iteration | cycles per 8 pairs ({args.mcpu}) |")
        print("|---|---:|---:|")
        rows = []
        for _, demangled, body in functions(asm):
            what = kernels(demangled)
            if not what:
                continue
            label, rows_per_iteration = what
            if rows_per_iteration is None:
                rows_per_iteration = args.pass_rows or TILE_PASS_ROWS[args.isa]
            loop = inner_loop(body)
            if not loop:
                continue
            loop_path = Path(tmp) / "loop.s"
            loop_path.write_text("\n".join(loop) + "\n")
            out = subprocess.run([mca, f"-mcpu={args.mcpu}", "-iterations=400", str(loop_path)],
                                 capture_output=True, text=True, check=True).stdout
            cycles = float(re.search(r"Total Cycles:\s+(\d+)", out).group(1)) / 400
            pairs = rows_per_iteration * LANES[args.isa]
            rows.append((label, len(loop), cycles * 8 / pairs))
        seen = set()
        for label, count, per8 in sorted(rows):
            if label in seen:  # a wrapper and the loop it inlines: the first loop found
                continue
            seen.add(label)
            print(f"| {label} | {count} | {per8:.2f} |")


if __name__ == "__main__":
    main()
