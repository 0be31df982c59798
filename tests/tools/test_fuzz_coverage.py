"""Checks of fuzz/coverage.py's counting against hand-made llvm-cov records."""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "fuzz"))
import coverage  # noqa: E402


def seg(line, col, count, has_count=True, entry=True, gap=False):
    return [line, col, count, has_count, entry, gap]


class LineCountTest(unittest.TestCase):
    def test_lines_follow_llvm_cov_rules(self):
        segments = [
            seg(10, 1, 5),                 # function entry, run 5 times
            seg(12, 5, 0),                 # an if body never entered
            seg(13, 6, 5, entry=False),    # back in the function
            seg(14, 1, 0, gap=True),       # a gap: does not map line 14 by itself
            seg(15, 1, 5, entry=False),
            seg(16, 1, 0, has_count=False),  # skipped (preprocessor) region
            seg(18, 1, 5),                 # a new region after it
        ]
        got = coverage.line_counts(segments, 10, 18)
        self.assertEqual(got[10], 5)
        self.assertEqual(got[11], 5)   # wrapped by the entry segment
        self.assertEqual(got[12], 5)   # the if line itself ran (wrapped count 5)
        self.assertEqual(got[13], 0)   # wrapped by the unentered body
        self.assertEqual(got[14], 5)   # wrapped by line 13's segment
        self.assertNotIn(16, got)      # starts a skipped region
        self.assertNotIn(17, got)      # wrapped by the skipped region
        self.assertEqual(got[18], 5)

    def test_lines_before_the_range_are_left_out(self):
        self.assertEqual(coverage.line_counts([seg(1, 1, 2)], 3, 4), {3: 2, 4: 2})


class RegionTest(unittest.TestCase):
    def data(self):
        functions = [
            {'name': '_Z12tcpqueue_popPh', 'filenames': ['/x/src/tcpqueue.cpp'],
             'regions': [[2, 1, 4, 2, 3, 0, 0, 0]],
             'branches': [[3, 5, 3, 9, 3, 0, 0, 0, 4]]},
            {'name': 'tcpqueue.cpp:_ZL13queue_consumei', 'filenames': ['/x/src/tcpqueue.cpp'],
             'regions': [[6, 1, 7, 2, 0, 0, 0, 0]], 'branches': []},
            {'name': '_Z13tcpqueue_waiti', 'filenames': ['/x/src/tcpqueue.cpp'],
             'regions': [[9, 1, 9, 2, 0, 0, 0, 0]], 'branches': []},
        ]
        files = [{'filename': '/x/src/tcpqueue.cpp',
                  'segments': [seg(2, 1, 3), seg(4, 2, 0, has_count=False, entry=False),
                               seg(6, 1, 0), seg(7, 2, 0, has_count=False, entry=False),
                               seg(9, 1, 0), seg(9, 2, 0, has_count=False, entry=False)]}]
        return {'files': files, 'functions': functions}

    def test_only_the_regions_functions_count(self):
        lines = coverage.report('tcpqueue', self.data(), '/nonexistent')
        # pop: lines 2-4 run; consume: 6-7 not; wait (not in the region) ignored.
        self.assertIn('lines    3/5 ', lines[0])
        self.assertIn('branches    1/2 ', lines[0])
        self.assertIn('function tcpqueue_push not found', '\n'.join(lines))
        self.assertIn('not reached src/tcpqueue.cpp:6', '\n'.join(lines))
        self.assertNotIn(':9', '\n'.join(lines))
        self.assertIn('branch never false src/tcpqueue.cpp:3', '\n'.join(lines))


if __name__ == '__main__':
    unittest.main()
