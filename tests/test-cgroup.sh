# The daemon makes its cgroups beside its own. A test that runs the real
# daemon runs it in a cgroup namespace whose root is a cgroup of the test's
# own, under a name of its own, so that nothing of another's is touched and
# everything is removed afterwards. Sourced by the binary tests and the
# testbed.

# The cgroup v2 hierarchy's mount point and this shell's cgroup in it.
cgroup_mount=$(sed -n 's/^[0-9]* [0-9]* [^ ]* \/ \([^ ]*\) .* - cgroup2 .*/\1/p' /proc/self/mountinfo | head -n 1)
own_cgroup=$(sed -n 's/^0:://p' /proc/self/cgroup)
own_cgroup=${own_cgroup%/}

# The cgroups beside this shell's, but the tests' own (other tests make
# theirs there meanwhile).
cgroups_beside() {
  [ -z "$cgroup_mount" ] || ls -A "$cgroup_mount$own_cgroup" 2>&1 | grep -v '^nodefarm-test-' || true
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
