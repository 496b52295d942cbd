#!/usr/bin/env bash
# A soak, not a CI test: kills the real executable with SIGKILL at a random moment of its agent's first 6 s
# (a loaded machine can take longer than that to reach the agent's start) and counts the processes still running 2 s after the kill: every process that carries the round's mark in
# its environment (the agent's tree, the web processes, the overlay host) or the round's tag among its
# arguments (what clears its environment). Target: 0. The kinds, by the agent stand-in:
#   tree    an agent that leaves a tree behind and exits;
#   loop    an agent that forks without end, each child in a session of its own with an empty environment;
#   daemon  an agent that starts a daemon by a double fork, in a session of its own with an empty environment;
#   keeper  the tree agent, and the containment keeper is killed first, at the random moment; the main
#           process 1 s later.
# Prints per kind: rounds, the processes left 2 s after the kill (and of those, the ones still there 4 s
# after), and the rounds they came from with their names (SOAK_DEBUG=1: also state, parent, group, session).
# Usage: kill_soak.sh <quellix> <job_probe> [rounds per kind, 300] [rounds at once, 4] [kinds: "tree loop"]
# A kind may carry its own number of rounds: "loop:300 daemon:100".
# Needs xvfb-run and dbus-run-session; each round gets its own HOME, XDG folders and display.
set -uo pipefail
exe=$(realpath "$1")
probe=$(realpath "$2")
rounds=${3:-300}
parallel=${4:-4}
kinds=${5:-tree loop}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Each agent carries the round's tag among its arguments, so its start is seen.
printf '#!/bin/sh\nexec "%s" agent-tree "$SOAK_MARK"\n' "$probe" >"$work/tree-agent"
printf '#!/bin/sh\nexec "%s" fork-loop "$SOAK_MARK"\n' "$probe" >"$work/loop-agent"
printf '#!/bin/sh\nexec "%s" daemon "$SOAK_MARK"\n' "$probe" >"$work/daemon-agent"
cp "$work/tree-agent" "$work/keeper-agent"
chmod +x "$work"/*-agent

# Processes running now that carry the mark or the tag (zombies have neither).
marked() {
  local id=$1
  {
    grep -l -z -x "SOAK_MARK=$id" /proc/[0-9]*/environ 2>/dev/null
    grep -l -z -x "$id" /proc/[0-9]*/cmdline 2>/dev/null
  } | sed -E 's|/proc/([0-9]+)/.*|\1|' | sort -un
}

main_pid() {
  local id=$1 p
  for p in $(marked "$id"); do
    [[ "$(readlink "/proc/$p/exe" 2>/dev/null)" == "$exe" ]] || continue
    tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null | grep -q -- '--overlay-host' && continue
    echo "$p"
    return 0
  done
  return 1
}

# The keeper: the main process's child that runs our executable and is no overlay host.
keeper_pid() {
  local id=$1 main=$2 p
  for p in $(marked "$id"); do
    [[ "$(cut -d' ' -f4 "/proc/$p/stat" 2>/dev/null)" == "$main" ]] || continue
    [[ "$(readlink "/proc/$p/exe" 2>/dev/null)" == "$exe" ]] || continue
    tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null | grep -q -- '--overlay-host' && continue
    echo "$p"
    return 0
  done
  return 1
}

run_round() {
  local kind=$1 index=$2 slot=$3
  local id="soak-$kind-$index-$$"
  local home="$work/$id"
  mkdir -p "$home/run" && chmod 700 "$home/run"
  local delay
  delay=$(awk -v seed="$RANDOM$index" 'BEGIN { srand(seed); printf "%.3f", rand() * 6 }')
  HOME=$home XDG_DATA_HOME=$home/data XDG_CACHE_HOME=$home/cache XDG_CONFIG_HOME=$home/config \
    XDG_RUNTIME_DIR=$home/run TMPDIR=$home \
    xvfb-run -n $((300 + slot)) -s "-nolisten tcp" dbus-run-session -- \
    env SOAK_MARK="$id" MORVASH_GSI_AGENT_EXE="$work/$kind-agent" "$exe" >"$home/log" 2>&1 &
  local runner=$!
  local pid=""
  # Until it runs, at most 60 s (a loaded machine starts slowly); a runner that has ended started nothing.
  local until=$((SECONDS + 60))
  while ((SECONDS < until)); do
    pid=$(main_pid "$id") && break
    kill -0 "$runner" 2>/dev/null || break
    sleep 0.02
  done
  if [[ -z "$pid" ]]; then
    echo "$kind $index - no-start"
    kill "$runner" 2>/dev/null
    wait "$runner"
    # Its display server would hold the display for the next rounds.
    for p in $(pgrep -f -- "-auth $home/"); do kill "$p" 2>/dev/null; done
    return
  fi
  # The moment counts from the agent's start.
  local until=$((SECONDS + 60))
  while ((SECONDS < until)) && [[ -z "$(grep -l -z -x "$id" /proc/[0-9]*/cmdline 2>/dev/null)" ]]; do sleep 0.05; done
  sleep "$delay"
  local before
  before=$(marked "$id" | wc -l)
  if [[ "$kind" == keeper ]]; then
    local keeper
    keeper=$(keeper_pid "$id" "$pid") && kill -KILL "$keeper" 2>/dev/null
    sleep 1
  fi
  kill -KILL "$pid" 2>/dev/null
  sleep 2
  local left names="" p
  left=$(marked "$id")
  for p in $left; do names+=" $(cat "/proc/$p/comm" 2>/dev/null)"; [[ -n "${SOAK_DEBUG:-}" ]] && names+="[$(cut -d" " -f3-6 "/proc/$p/stat" 2>/dev/null | tr " " ,)]"; done
  # Those still there 2 s later were not merely slow to die on a busy machine: they escaped.
  local late=0
  if [[ -n "$left" ]]; then
    sleep 2
    late=$(marked "$id" | wc -l)
  fi
  echo "$kind $index $delay $(wc -w <<<"$left") $before $late$names"
  # Nothing stays after the soak, whatever it found.
  for p in $left; do kill -KILL "$p" 2>/dev/null; done
  wait "$runner"
  rm -rf "$home"
}

results=$work/results
for entry in $kinds; do
  kind=${entry%%:*}
  count=$rounds
  [[ "$entry" == *:* ]] && count=${entry#*:}
  for slot in $(seq 0 $((parallel - 1))); do
    (
      for ((i = slot; i < count; i += parallel)); do run_round "$kind" "$i" "$slot"; done
    ) >>"$results.$kind.$slot" &
  done
  wait
  cat "$results.$kind".* >"$results.$kind"
  awk -v kind="$kind" '
    $3 == "-" { nostart++; next }
    { n++; left += $4; running += $5; late += $6
      if ($4 > 0) { bad++; names = ""; for (f = 7; f <= NF; f++) names = names " " $f
        sample = sample "\n  round " $2 " killed at " $3 " s, " $6 " still there 4 s after:" names } }
    END { printf "%s: %d rounds, %d processes left 2 s after the kill in %d rounds, %d of them still 4 s after (%.1f marked processes running at the kill on average), %d did not start%s\n",
                 kind, n, left, bad, late, n ? running / n : 0, nostart, sample }
  ' "$results.$kind"
done
