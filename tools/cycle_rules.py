"""The daemon's connection cycle as the Python tools judge it: its pauses,
limits and counts, and the few rules built on them, written down once.

The random campaign's checker (platform_random.CycleChecker) and the
end-to-end tests (tests/e2e/) import these; a test's own allowances for a
loaded machine (its SLACK_S) stay in the test.  The daemon keeps its own
copy of these values in C++, and so does the in-process cycle model: this
module is the other side of that check, written from the daemon's rules,
not read from its code.  The README's table of timings says the same in
words.  The pauses are those of the default configuration, JITTER 0 (the
rig's file has no JITTER line): JITTER lengthens the pauses before a new
login and between link attempts by a random time of up to that many
seconds.

Times are seconds.  The simulator stamps its events with the wall clock,
the daemon's heartbeats carry whole seconds, and the harness stamps log
entries when it reads them: a gap measured between two of them may come
out up to STAMP_SLACK_S shorter than the pause that made it.
"""

# The cycle: login, link, then heartbeats until something fails.
LOGIN_RESEND_S = 60        # between two login requests that got no login_ack
CONNECT_LIMIT_S = 10       # one connection attempt to a server
LOGIN_RETRY_S = 10         # between failed connection attempts to the login server
LINK_ATTEMPTS = 5          # connection attempts to a link server before a new login
LINK_ATTEMPT_PAUSE_S = 5   # between those attempts
MIN_INTERVAL_S = 5         # the heartbeat interval's floor, whatever the link_ack says
WATCHDOG_INTERVALS = 3     # intervals without a heartbeat ack before the link is dead
WATCHDOG_CHECK_S = 1       # the watchdog looks once a second
# After a failure in the run phase (the link was up) the worker waits this
# long before it logs in again; a failure in the login or link phase starts
# over at once.
CYCLE_PAUSE_S = 10

# The supervisor.
WORKER_RESTART_S = 3       # its pause before it starts the next worker
WORKER_KILL_S = 5          # it ends a worker at once, and kills one still there after this

STAMP_SLACK_S = 1
# How late a heartbeat of a running link may be seen, against its interval.
HEARTBEAT_LATE_S = 1.5


def interval_in_force(link_ack_interval_s):
    """The heartbeat interval a link runs at, given the one its link_ack
    carried (None or 0 when it carried none)."""
    return max(MIN_INTERVAL_S, link_ack_interval_s or 0)


def watchdog_limit_s(interval_s):
    """The longest a dead link of this interval can go unnoticed: the
    watchdog fires at its first check after the missing acks."""
    return WATCHDOG_INTERVALS * interval_s + WATCHDOG_CHECK_S


def heartbeat_early(gap_s, interval_s):
    """True when a heartbeat came sooner after the previous one than its
    interval allows (the last heartbeat of a cycle that ends may)."""
    return gap_s < interval_s - STAMP_SLACK_S


def heartbeat_on_time(gap_s, interval_s):
    """True when a heartbeat of a running link came at its interval."""
    return not heartbeat_early(gap_s, interval_s) and gap_s <= interval_s + HEARTBEAT_LATE_S


def waited_cycle_pause(gap_s):
    """True when a new login came after the pause that follows a failure in
    the run phase."""
    return gap_s >= CYCLE_PAUSE_S - STAMP_SLACK_S


def waited_worker_restart(gap_s):
    """True when a new login came no sooner than a new worker can make it."""
    return gap_s >= WORKER_RESTART_S - STAMP_SLACK_S
