# The daemon makes its cgroups beside its own. A test that runs the real
# daemon runs it in a cgroup namespace whose root is a cgroup of the test's
# own, under a name of its own, so that nothing of another's is touched and
# everything is removed afterwards. Sourced by the binary tests and the
# testbed.

# The cgroup v2 hierarchy's mount point and this shell's cgroup in it.
cgroup_mount=$(sed -n 's/^[0-9]* [0-9]* [^ ]* \/ \([^ ]*\) .* - cgroup2 .*/\1/p' /proc/self/mountinfo | head -n 1)
own_cgroup=$(sed -n 's/^0:://p' /proc/self/cgroup)
own_cgroup=${own_cgroup%/}

# What of the host a test could leave behind, and nothing else: other work
# on the machine makes cgroups and mounts of its own meanwhile. The cgroups
# beside this shell's that the daemon makes (nodefarm..., but the tests'
# own nodefarm-test-*, which other tests make meanwhile), and the mounts
# named as the tests name theirs (nodefarm-test...).
cgroups_beside() {
  [ -z "$cgroup_mount" ] ||
    { ls -A "$cgroup_mount$own_cgroup" 2>&1 | grep '^nodefarm' | grep -v '^nodefarm-test-'; } || true
}
own_mounts() {
  grep -c -F 'nodefarm-test' /proc/self/mountinfo || true
}
# What changed between two snapshots, line by line, for the message.
snapshot_difference() {
  snap_dir=$(mktemp -d)
  printf '%s\n' "$1" >"$snap_dir/before"
  printf '%s\n' "$2" >"$snap_dir/after"
  diff "$snap_dir/before" "$snap_dir/after" | grep '^[<>]' || true
  rm -rf "$snap_dir"
}

enter_test_cgroup() {
  test_cgroup=""
  [ -n "$cgroup_mount" ] && [ -w "$cgroup_mount$own_cgroup/cgroup.procs" ] || return 0
  mkdir "$cgroup_mount$own_cgroup/nodefarm-test-$$" 2>/dev/null || return 0
  test_cgroup="$cgroup_mount$own_cgroup/nodefarm-test-$$"
  echo $$ >"$test_cgroup/cgroup.procs"
}

leave_test_cgroup() {
  [ -n "$test_cgroup" ] || return 0
  echo $$ >"$cgroup_mount$own_cgroup/cgroup.procs"
  # What ran inside ends with the pid namespace; its cgroups then go.
  for _ in $(seq 100); do
    find "$test_cgroup" -depth -type d -exec rmdir {} + 2>/dev/null || true
    [ -d "$test_cgroup" ] || return 0
    sleep 0.1
  done
  echo "FAIL: the test's cgroup $test_cgroup could not be removed"
  exit 1
}

# unshare OPTIONS... -- COMMAND..., in the test's cgroup namespace when
# enter_test_cgroup made one, with the hierarchy mounted afresh from there.
unshare_in_test_cgroup() {
  options=""
  while [ "$1" != -- ]; do options="$options $1"; shift; done
  shift
  if [ -n "$test_cgroup" ]; then
    # shellcheck disable=SC2086
    unshare $options --cgroup -- \
      sh -c 'umount "$0" && mount -t cgroup2 nodefarm-test "$0" && exec "$@"' "$cgroup_mount" "$@"
  else
    # shellcheck disable=SC2086
    unshare $options -- "$@"
  fi
}
