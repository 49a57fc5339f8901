#!/usr/bin/env bash
# `tovra-client version` with a settings file whose "trace" or "bootstrap" value nests 60,000 objects deep:
# the client refuses the file by name and exits 1 (it used to overflow its stack).
set -euo pipefail
client=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
for key in trace bootstrap; do
  file=$dir/$key.json
  {
    printf '{"%s": ' "$key"
    printf '{"a": %.0s' {1..60000}
    printf '1'
    head -c 60001 /dev/zero | tr '\0' '}'
  } >"$file"
  chmod 0644 "$file"  # as root the client takes only a settings file that only root can write
  rc=0
  out=$(TOVRA_SETTINGS=$file "$client" version 2>&1) || rc=$?
  if [[ $rc != 1 || $out != *"invalid settings file $file"* || $out != *"recursion limit exceeded"* ]]; then
    printf 'FAIL %s: exit %s, output:\n%s\n' "$key" "$rc" "$out"
    exit 1
  fi
  echo "ok $key: exit 1, ${out//$'\n'/ | }"
done
