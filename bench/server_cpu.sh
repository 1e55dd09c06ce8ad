# Sourced by the bench scripts that must show their server was not the
# bottleneck: the server's CPU time (every thread, user and system) over a
# client's run goes into the client's JSON line as "server_cpu_s"; a server
# busy for most of the client's wall time bounded the run.
#   listener_pid <port>          the pid of the process listening on a loopback TCP port
#   proc_cpu <pid[,pid...]>      its CPU seconds so far (the sum over the pids)
#   with_server_cpu <pid> <command...>
#                                runs the command; adds server_cpu_s to each JSON line it prints

listener_pid() {
  local hex inode p
  hex=$(printf '%04X' "$1")
  inode=$(awk -v h=":$hex" '$4 == "0A" && substr($2, length($2) - 4) == h { print $10; exit }' /proc/net/tcp /proc/net/tcp6)
  [ -n "$inode" ] || return 1
  for p in /proc/[0-9]*; do
    if ls -l "$p/fd" 2>/dev/null | grep -q "socket:\[$inode\]"; then
      echo "${p#/proc/}"
      return 0
    fi
  done
  return 1
}

proc_cpu() {
  # The kernel's CPU clock of each process (every thread, live or ended, user
  # and system, to the nanosecond; clock_gettime on the process's CPU clock
  # id), added up over the pids given as a,b,c. Where that clock cannot be
  # read: fields 14 and 15 (utime, stime) of /proc/<pid>/stat, in clock ticks
  # (10 ms each: too coarse for a run of a few tens of milliseconds).
  local p pids=() files=()
  IFS=, read -r -a pids <<< "$1"
  if python3 -c 'import sys, time
print("%.6f" % sum(time.clock_gettime((~int(p) << 3) | 2) for p in sys.argv[1:]))' "${pids[@]}" 2>/dev/null; then
    return 0
  fi
  for p in "${pids[@]}"; do files+=("/proc/$p/stat"); done
  awk -v hz="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); t += $12 + $13 } END { printf "%.3f\n", t / hz }' \
    "${files[@]}"
}

with_server_cpu() {
  local pid=$1 before after out rc=0
  shift
  before=$(proc_cpu "$pid")
  out=$("$@") || rc=$?
  after=$(proc_cpu "$pid")
  local used
  used=$(awk -v a="$after" -v b="$before" 'BEGIN { printf "%.4f", a - b }')
  printf '%s\n' "$out" | sed "/^{.*}\$/ s/}\$/,\"server_cpu_s\":$used}/"
  return $rc
}
