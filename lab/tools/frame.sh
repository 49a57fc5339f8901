# The shared frame of the macOS stand-ins in lab/tools, sourced by each of them first:
#
#   source "$(dirname "$(readlink -f "$0")")/frame.sh"
#   standin_start route "$@"
#
# standin_start needs the state directory in $TOVRA_MACOS_STATE (lab/up makes one; tests make their own). It
# appends the call, "tool arg1 arg2 ...", to the file "calls" there, then applies the switches that the file
# "switches" there holds for this tool, one a line (lab/tools/standins writes them):
#   TOOL fail [STATUS] [ARG...]       the call fails: "TOOL: failing as the lab asked" on standard error,
#                                     exit STATUS (default 1)
#   TOOL hang [ARG...]                the call never ends (until killed)
#   TOOL wait FILE [ARG...]           the call waits until FILE exists, then goes on as usual
#   TOOL fail-once ... / hang-once / wait-once    the same, for the next matching call only
# A switch applies to the calls whose first arguments are ARG... (all calls of the tool when none are given).
# A missing tool is a tool directory without that entry (lab/tools/standins missing).

standin_state=${TOVRA_MACOS_STATE:?"the lab's macOS state directory (TOVRA_MACOS_STATE)"}
standin_tool=""

# standin_matches PREFIX_WORDS... -- ARGS...: whether ARGS begin with the prefix words.
standin_matches() {
  local -a prefix=() args=()
  while [[ $# -gt 0 && "$1" != -- ]]; do prefix+=("$1"); shift; done
  shift
  args=("$@")
  ((${#prefix[@]} <= ${#args[@]})) || return 1
  local i
  for i in "${!prefix[@]}"; do [[ "${prefix[$i]}" == "${args[$i]}" ]] || return 1; done
  return 0
}

# Applies the first switch of this tool that matches the call; a "-once" switch is taken out of the file.
standin_switches() {
  local file="$standin_state/switches"
  [[ -s "$file" ]] || return 0
  exec 9>>"$file.lock"
  flock 9
  local n=0 hit=0 mode="" status=1 gate="" line tool rest
  local -a words
  while IFS= read -r line || [[ -n "$line" ]]; do
    n=$((n + 1))
    read -r -a words <<<"$line"
    ((${#words[@]} >= 2)) || continue
    tool=${words[0]} mode=${words[1]}
    [[ "$tool" == "$standin_tool" ]] || continue
    local -a prefix=("${words[@]:2}")
    status=1
    if [[ "$mode" == fail* && ${#prefix[@]} -gt 0 && "${prefix[0]}" =~ ^[0-9]+$ ]]; then
      status=${prefix[0]}
      prefix=("${prefix[@]:1}")
    fi
    if [[ "$mode" == wait* ]]; then
      ((${#prefix[@]} > 0)) || continue
      gate=${prefix[0]}
      prefix=("${prefix[@]:1}")
    fi
    if standin_matches "${prefix[@]}" -- "$@"; then hit=$n; break; fi
  done <"$file"
  if ((hit > 0)) && [[ "$mode" == *-once ]]; then sed -i "${hit}d" "$file"; fi
  flock -u 9
  exec 9>&-
  ((hit > 0)) || return 0
  case "$mode" in
    fail | fail-once)
      echo "$standin_tool: failing as the lab asked" >&2
      exit "$status"
      ;;
    hang | hang-once) exec sleep infinity ;;
    wait | wait-once)
      while [[ ! -e "$gate" ]]; do sleep 0.05; done
      ;;
  esac
}

# standin_start TOOL ARGS...: logs the call and applies the switches.
standin_start() {
  standin_tool=$1
  shift
  printf '%s\n' "$standin_tool $*" >>"$standin_state/calls"
  standin_switches "$@"
}

# A command form the client never runs: refused loudly, so that a test notices.
standin_unsupported() {
  echo "$standin_tool (lab stand-in): unsupported command form: $standin_tool $*" >&2
  exit 64
}

# Whether $1 is a dotted IPv4 address.
standin_is_ipv4() {
  [[ "$1" =~ ^([0-9]{1,3})\.([0-9]{1,3})\.([0-9]{1,3})\.([0-9]{1,3})$ ]] || return 1
  local i
  for i in 1 2 3 4; do ((BASH_REMATCH[i] <= 255)) || return 1; done
}

# Whether $1 is a dotted IPv4 address with a prefix length.
standin_is_cidr() {
  [[ "$1" == */* ]] && standin_is_ipv4 "${1%/*}" && [[ "${1#*/}" =~ ^[0-9]{1,2}$ ]] && ((${1#*/} <= 32))
}
