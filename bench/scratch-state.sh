# shellcheck shell=bash
# Sourced by the memory benchmarks, inside their private mount namespace:
# the daemon's built-in paths on scratch tmpfs, so that nothing reaches the
# host (its lock goes into /var/lib/nodefarmd).
mount -t tmpfs nodefarm-bench /home
mount -t tmpfs nodefarm-bench-state /var/lib
drop=/home/benchop/NODEFARM/toflash
records=/var/lib/nodefarmd/records
mkdir -p "$drop" "$records"

# COUNT ended deployments' records, each of two nodes that went well.
write_records() {
  for i in $(seq "$1"); do
    printf 'description: done%d\nexp_id: %d\ntitle: \ndue: 1\nbegan: 1\nsequence: %d\nnode: node1 exit 0\nnode: node2 exit 0\ninventory: /etc/ansible/exp_%d.hosts written\nplaybook pid: 1\nplaybook process start: 1\nplaybook: exit 0\nended: 2\n' \
      "$i" "$i" "$i" "$i" >"$records/20260101T$(printf %06d "$i")Z-exp_$i.record"
  done
}
