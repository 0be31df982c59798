#!/usr/bin/env python3
"""Line and branch coverage of the code each fuzz target is there for.

scripts/fuzz.sh --coverage runs each target of the coverage build over its
corpus and calls this with the merged profile. The coverage of the whole
file says little (a target reaches one part of a module), so the report
counts only the functions of the target's region: the frame cutter for
tcpqueue, the dispatcher and its handlers for dispatcher, and so on
(REGIONS). Lines and branches are counted as llvm-cov counts them, from the
segments and branch records of `llvm-cov export`; every line of the region
that no input reached is listed with its text, so each can be named and
either reached or explained.

    python3 fuzz/coverage.py --target NAME --binary BIN --profile PROFDATA
"""
import argparse
import json
import os
import subprocess
import sys

# target: (region name, source file, functions). Functions are named as in
# the source; static ones are found in their file.
REGIONS = {
    'tcpqueue': ('frame cutter', 'src/tcpqueue.cpp',
                 ['tcpqueue_push', 'tcpqueue_pop', 'queue_cut', 'queue_consume',
                  'queue_find_marker', 'tcpqueue_end']),
    'framereader': ('checked reader', 'src/tcpqueue.cpp',
                    ['frame_reader', 'reader_take', 'frame_read_u8', 'frame_read_le16',
                     'frame_read_bytes', 'frame_read_skip']),
    'dispatcher': ('dispatcher and handlers', 'src/protool.cpp',
                   ['cb_handle', 'decrypt_body', 'ack_code', 'handle_login_ack',
                    'handle_link_ack', 'unpad', 'inbound_checksum', 'management_document',
                    'handle_management_down', 'handle_bissness_down', 'handle_management_ack',
                    'handle_bissness_ack']),
    'upgrade': ('upgrade parsers', 'src/plugupgrade.cpp',
                ['take_text', 'take_versions', 'parse_upgrade_notice', 'take_download',
                 'parse_upgrade_command']),
    'download': ('HTTP header and body reading', 'src/download.cpp',
                 ['download_recv', 'download_wait', 'download_read_header',
                  'download_log_header', 'download_content_length', 'download_check_room',
                  'download_body', 'download_log_stall', 'download_exchange', 'pace_start',
                  'pace_advance', 'pace_add', 'pace_deadline']),
    'conf': ('configuration reader', 'src/conf.cpp',
             ['conf_scan_text', 'conf_read_file',
              'conf_next_line', 'conf_line_value', 'conf_load', 'conf_find_strays',
              'conf_check']),
    'url': ('URL split', 'src/plugupgrade.cpp', ['split_download_url']),
}


def mangled_has(name, ident):
    """Whether a mangled (or plain) function name is that of `ident`."""
    bare = name.split(':')[-1]  # static functions: "file.cpp:_ZL..."
    return bare == ident or ('%d%s' % (len(ident), ident)) in bare


def function_extents(functions, source, idents):
    """Line ranges (first, last) of the named functions defined in source."""
    extents = []
    for fn in functions:
        if not any(mangled_has(fn['name'], i) for i in idents):
            continue
        files = fn['filenames']
        spans = [(r[0], r[2]) for r in fn['regions'] if files[r[5]].endswith(source)]
        if spans:
            extents.append((fn['name'], min(s[0] for s in spans), max(s[1] for s in spans)))
    return extents


def line_counts(segments, first, last):
    """{line: execution count} of the mapped lines first..last, by the rules of
    llvm-cov's line statistics. A segment is [line, col, count, has_count,
    is_region_entry, is_gap]."""
    counts = {}
    wrapped = None  # the segment in force at the start of the line
    i = 0
    for line in range(1, last + 1):
        starts = []
        while i < len(segments) and segments[i][0] == line:
            starts.append(segments[i])
            i += 1
        if line >= first:
            entries = [s for s in starts if s[3] and s[4] and not s[5]]
            skipped = bool(starts) and not starts[0][3] and starts[0][4]
            mapped = not skipped and ((wrapped is not None and wrapped[3]) or bool(entries))
            if mapped:
                count = wrapped[2] if wrapped is not None else 0
                for s in entries:
                    count = max(count, s[2])
                counts[line] = count
        if starts:
            wrapped = starts[-1]
    return counts


def branch_counts(functions, source, idents):
    """(branch outcomes, outcomes taken) of the named functions in source: each
    condition counts twice, true and false, as llvm-cov counts them."""
    total = taken = 0
    missed = []
    for fn in functions:
        if not any(mangled_has(fn['name'], i) for i in idents):
            continue
        files = fn['filenames']
        for b in fn['branches']:
            if not files[b[6]].endswith(source):
                continue
            total += 2
            taken += (b[4] > 0) + (b[5] > 0)
            if b[4] == 0 or b[5] == 0:
                missed.append((b[0], 'true' if b[4] == 0 else 'false'))
    return total, taken, missed


def report(target, data, source_dir):
    region, source, idents = REGIONS[target]
    files = [f for f in data['files'] if f['filename'].endswith(source)]
    if not files:
        return ['%-10s %s: %s not in the profile' % (target, region, source)]
    extents = function_extents(data['functions'], source, idents)
    found = {i for i in idents if any(mangled_has(e[0], i) for e in extents)}
    lines = {}
    for _, first, last in extents:
        lines.update(line_counts(files[0]['segments'], first, last))
    hit = sum(1 for c in lines.values() if c > 0)
    b_total, b_taken, b_missed = branch_counts(data['functions'], source, idents)
    out = ['%-10s %-30s lines %4d/%-4d %5.1f %%  branches %4d/%-4d %5.1f %%' % (
        target, region, hit, len(lines), 100.0 * hit / max(len(lines), 1),
        b_taken, b_total, 100.0 * b_taken / max(b_total, 1))]
    for ident in idents:
        if ident not in found:
            out.append('    function %s not found in %s' % (ident, source))
    text = []
    path = os.path.join(source_dir, source)
    if os.path.exists(path):
        with open(path, encoding='utf-8', errors='replace') as f:
            text = f.read().split('\n')
    for line in sorted(l for l, c in lines.items() if c == 0):
        shown = text[line - 1].strip() if line <= len(text) else ''
        out.append('    not reached %s:%d  %s' % (source, line, shown))
    for line, side in sorted(set(b_missed)):
        out.append('    branch never %-5s %s:%d' % (side, source, line))
    return out


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    p.add_argument('--target', required=True, choices=sorted(REGIONS))
    p.add_argument('--binary', required=True)
    p.add_argument('--profile', required=True)
    p.add_argument('--source-dir', default='.')
    p.add_argument('--llvm-cov', default='llvm-cov-14')
    args = p.parse_args(argv)
    exported = subprocess.run(
        [args.llvm_cov, 'export', '-format=text', '-instr-profile', args.profile, args.binary],
        check=True, stdout=subprocess.PIPE).stdout
    data = json.loads(exported)['data'][0]
    print('\n'.join(report(args.target, data, args.source_dir)))
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
