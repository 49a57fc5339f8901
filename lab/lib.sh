# shellcheck shell=bash disable=SC2034
# Names, paths and process bookkeeping of one lab instance; sourced by lab/up, lab/down and the tests.
#
#   TOVRA_LAB_PREFIX  prefix of the namespace names (default "tovra-"), so that several labs can coexist
#   TOVRA_LAB_DIR     run directory with keys, configs, logs and process records (default /run/<prefix>lab)
#   TOVRA_LAB_BIN     directory of the built lab programs (default <repo>/<TOVRA_BUILD_DIR or build>/lab)
#   TOVRA_LAB_EDGES   the fake edge table (default lab/edges)
#   TOVRA_FAKE_EDGE   the fake edge program (default $TOVRA_LAB_BIN/fake_edge)
#   TOVRA_EXIT_SERVER the exit server program (default $TOVRA_LAB_BIN/exit_server)
#   TOVRA_LAB_KEEP=1  lab/up leaves a failed lab as it is, for a look

LAB_SRC=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
LAB_PREFIX=${TOVRA_LAB_PREFIX:-tovra-}
if [[ ! $LAB_PREFIX =~ ^[A-Za-z0-9_.-]{1,32}$ ]]; then
  echo "lab: TOVRA_LAB_PREFIX must be 1-32 letters, digits, '_', '.' or '-'" >&2
  exit 2
fi
LAB_RUN=${TOVRA_LAB_DIR:-/run/${LAB_PREFIX}lab}
LAB_BIN=${TOVRA_LAB_BIN:-$LAB_SRC/../${TOVRA_BUILD_DIR:-build}/lab}
LAB_EDGES=${TOVRA_LAB_EDGES:-$LAB_SRC/edges}
LAB_NS_HOST=${LAB_PREFIX}host
LAB_NS_NET=${LAB_PREFIX}net
LAB_NS_WARP=${LAB_PREFIX}warp
LAB_NS_EXIT=${LAB_PREFIX}exit
LAB_NS_DEST=${LAB_PREFIX}dest
LAB_NAMESPACES=("$LAB_NS_HOST" "$LAB_NS_NET" "$LAB_NS_WARP" "$LAB_NS_EXIT" "$LAB_NS_DEST")

lab_namespace_exists() { [[ -e /run/netns/$1 ]]; }

# The kernel's start time of a process (field 22 of its stat, counted after the command name, which
# may hold spaces): together with the pid it names one process, even after the pid is reused.
lab_start_time() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  local -a fields
  read -r -a fields <<<"${stat##*) }"
  echo "${fields[19]}"
}

# Starts a long-running program inside a namespace with its output in the log directory, and records
# its pid and start time under NAME. Usage: lab_start NAME NAMESPACE PROGRAM [ARGS...]
lab_start() {
  local name=$1 ns=$2
  shift 2
  # setsid: the program outlives the shell that started it and takes no terminal signals. In a script
  # (no job control) the child is not a group leader, so setsid runs the program in this very process.
  setsid ip netns exec "$ns" "$@" </dev/null >"$LAB_RUN/log/$name.log" 2>&1 &
  local pid=$!
  echo "$pid $(lab_start_time "$pid")" >"$LAB_RUN/pids/$name"
}

# The pid recorded under NAME when that process still runs; nothing otherwise.
lab_live_pid() {
  local pid start
  read -r pid start <"$LAB_RUN/pids/$1" 2>/dev/null || return 1
  [[ -n $pid && -n $start && "$(lab_start_time "$pid")" == "$start" ]] && echo "$pid"
}

# True when the process has ended; a zombie (ended, not yet reaped by its parent) counts as ended.
lab_gone() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
  stat=${stat##*) }
  [[ ${stat%% *} == Z ]]
}
