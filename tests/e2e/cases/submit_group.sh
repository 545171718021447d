#!/bin/bash
# The drop directory set up as the README says (the operator's and the
# group nodefarm's, mode 3775): a member of the group submits, and anyone
# else is told which group to join and whom to ask.
source "$TESTBED_LIB"
useradd --no-create-home --groups nodefarm alice
useradd --no-create-home bob
desc="$TESTBED_SCRATCH/mine"
printf 'exp_id: 61\ndate: 2099-01-01T10:00\ntime: 0:10\ndir: d\nnodes: [a@node1]\n' >"$desc"
chmod 644 "$desc"
runuser -u alice -- "$NODEFARM" submit - alice-exp <"$desc" >"$TESTBED_SCRATCH/alice" 2>&1 ||
  { cat "$TESTBED_SCRATCH/alice"; fail "a member of the group could not submit"; }
[ "$(stat -c %G "$drop/alice-exp")" = nodefarm ] || fail "the description is not the group's"
status=0
runuser -u bob -- "$NODEFARM" submit --force - bob-exp <"$desc" >"$TESTBED_SCRATCH/bob" 2>&1 || status=$?
[ "$status" = 2 ] &&
  grep -q -x -F "nodefarm: cannot put bob-exp into $drop/: Permission denied (experimenters submit as members of the group nodefarm: ask the operator, benchop, to add you to it)" "$TESTBED_SCRATCH/bob" ||
  { cat "$TESTBED_SCRATCH/bob"; fail "an outsider was not told which group to join"; }
echo ok
