# A throwaway host that runs a real systemd as PID 1: the cached root file
# system (tests/systemd/rootfs) unpacked into a scratch folder and booted
# with systemd-nspawn --boot, with no network, in a cgroup of the test's own
# (tests/test-cgroup.sh). Sourced by the tests that need systemd.
#
#   boot_container SCRATCH    unpacks and boots; sets container_root
#   in_container COMMAND...   runs COMMAND in the container's namespaces
#   as_service COMMAND...     runs COMMAND as a transient service of the
#                             container's systemd (its cgroup there), piped
#   halt_container            halts it, waits, removes the cgroups
source "$(dirname "${BASH_SOURCE[0]}")/../test-cgroup.sh"

container_init=""
container_nspawn=""

boot_container() {
  local scratch=$1 tarball i
  command -v systemd-nspawn >/dev/null || { echo "skipped: no systemd-nspawn"; exit 77; }
  tarball=$("$(dirname "${BASH_SOURCE[0]}")/rootfs")
  container_root="$scratch/root"
  mkdir -p "$container_root"
  tar -C "$container_root" -xf "$tarball"
  enter_test_cgroup
  [ -n "$test_cgroup" ] || { echo "skipped: no writable cgroup v2 hierarchy to boot systemd in"; exit 77; }
  # systemd as PID 1 wants the unified hierarchy; nspawn gives the
  # container one below the test's cgroup.
  SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1 setsid systemd-nspawn --quiet --register=no --keep-unit \
    --private-network --machine=nodefarm-host -D "$container_root" --boot \
    </dev/null >"$scratch/boot.log" 2>&1 &
  container_nspawn=$!
  for i in $(seq 300); do
    container_init=$(pgrep -P "$container_nspawn" | head -n 1 || true)
    if [ -n "$container_init" ] &&
       in_container systemctl is-system-running 2>/dev/null | grep -q -E '^(running|degraded)$'; then
      return 0
    fi
    kill -0 "$container_nspawn" 2>/dev/null || break
    sleep 0.2
  done
  echo "FAIL: the container did not boot:"; tail -n 30 "$scratch/boot.log"
  halt_container
  exit 1
}

in_container() {
  nsenter -t "$container_init" -m -u -i -n -p -C -- "$@"
}

as_service() {
  in_container systemd-run --quiet --wait --pipe --collect --service-type=exec -- "$@"
}

halt_container() {
  local i
  [ -n "$container_nspawn" ] || return 0
  # nspawn passes SIGTERM on as a halt: systemd stops every unit first.
  kill -TERM "$container_nspawn" 2>/dev/null || true
  for i in $(seq 300); do
    kill -0 "$container_nspawn" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$container_nspawn" 2>/dev/null || true
  wait "$container_nspawn" 2>/dev/null || true
  container_nspawn=""
  leave_test_cgroup
}
