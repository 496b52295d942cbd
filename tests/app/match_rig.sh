# The rig of the whole-program match tests, sourced by them: waiting for events, and the pieces of a live
# match (a private home, the fake agent as an external agent, openbox, the main mode, a dota2.exe window
# with the focus, Dota's game-state posts). The pieces use and set the caller's variables: exe, agent,
# helper and poster name the programs; home, pid, wm, dota, posting and agent_pid are the rig's own, and
# the pieces call `fail` (rig_private_home defines one).

now_ms() { echo $(($(date +%s%N) / 1000000)); }
# wait_until SECONDS COMMAND...: true once COMMAND succeeds, false when SECONDS have passed first.
wait_until() {
  local deadline=$(($(now_ms) + $1 * 1000))
  shift
  until "$@"; do
    (($(now_ms) < deadline)) || return 1
    sleep 0.1
  done
}

# Skips the test (exit 77) unless every tool named is installed.
rig_need() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
  done
}

# A private home in $home, removed at the exit unless `fail` keeps it; the rig's processes end then.
rig_private_home() {
  home=$(mktemp -d)
  wm= pid= dota= posting= agent_pid= keep=
  fail() {
    echo "FAIL: $*" >&2
    local f
    for f in err.log poster.log; do
      [[ -s "$home/$f" ]] && { echo "--- $f (last lines)" >&2; tail -n 25 "$home/$f" >&2; }
    done
    keep=1
    exit 1
  }
  rig_cleanup() {
    local child
    for child in $posting $pid $agent_pid; do kill "$child" 2>/dev/null && wait "$child" 2>/dev/null; done
    for child in $dota $wm; do kill "$child" 2>/dev/null; done
    wait 2>/dev/null
    xrdb -remove 2>/dev/null
    if [[ -n $keep ]]; then echo "kept $home" >&2; else rm -rf "$home"; fi
  }
  trap rig_cleanup EXIT
  export HOME=$home XDG_DATA_HOME=$home/data XDG_CACHE_HOME=$home/cache XDG_RUNTIME_DIR=$home/run
  export XDG_CONFIG_HOME=$home/config
  mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
  cd "$home" || exit 1
  echo 'Xft.dpi: 96' | xrdb -merge
}

# The fake agent, started here as an external agent with this script's tokens, so that the script can
# drive it: `control WHAT JSON` asks its control API. Sets token, gsi_token, port and log (its requests).
rig_external_agent() {
  token=$(od -An -tx1 -N32 /dev/urandom | tr -d ' \n')
  gsi_token=$(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')
  mkdir -m 0700 "$home/agent"
  GSI_AGENT_DATA_DIR=$home/agent GSI_AGENT_PORT=0 GSI_AGENT_LOCAL_API_TOKEN=$token GSI_AUTH_TOKEN=$gsi_token \
    "$agent" >"$home/agent.out" 2>&1 &
  agent_pid=$!
  log=$home/agent/fake-agent-requests.jsonl
  port=
  wait_until 15 rig_agent_port || fail "the fake agent did not start"
}
rig_agent_port() { port=$(grep -o '"event":"listening"[^}]*"port":[0-9]*' "$log" 2>/dev/null | grep -o '[0-9]*$'); [[ -n $port ]]; }
control() {
  curl -fsS -o /dev/null -H "authorization: Bearer $token" -H 'content-type: application/json' \
    -d "$2" "http://127.0.0.1:$port/__control/$1"
}

# A Steam library in the home with Dota's configuration folder, there before the start: the start-up
# synchronisation writes the GSI file ($cfg) into it while no Dota runs.
rig_steam_library() {
  steam=$home/.steam/steam
  gsi_dir="$steam/steamapps/common/dota 2 beta/game/dota/cfg/gamestate_integration"
  cfg=$gsi_dir/gamestate_integration_morvash.cfg
  mkdir -p "$gsi_dir"
  printf '"libraryfolders"\n{\n\t"0"\n\t{\n\t\t"path"\t\t"%s"\n\t}\n}\n' "$steam" >"$steam/steamapps/libraryfolders.vdf"
}

# openbox is not ours to bound: on a loaded machine it takes what it takes, so it is waited for as long as it
# runs, up to a minute; its end fails the test at once.
rig_window_manager() {
  openbox --sm-disable >"$home/openbox.log" 2>&1 &
  wm=$!
  wait_until 60 rig_wm_settled || fail "openbox did not start within a minute"
  rig_wm_running || fail "openbox ended: $(cat "$home/openbox.log")"
}
rig_wm_settled() { rig_wm_running || ! kill -0 "$wm" 2>/dev/null; }
rig_wm_running() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }

# The main mode with the external agent, once it wrote the GSI file and that file is two seconds old (the
# restart rule compares the file's time with the game's start, which is known to a second only).
rig_main_mode() {
  MORVASH_GSI_AGENT_MANAGED=0 GSI_AGENT_ENDPOINT=http://127.0.0.1:$port GSI_AGENT_LOCAL_API_TOKEN=$token \
    GSI_AUTH_TOKEN=$gsi_token "$exe" >"$home/out.log" 2>"$home/err.log" &
  pid=$!
  wait_until 30 test -s "$cfg" || fail "the start wrote no GSI file into $gsi_dir"
  cfg_ms=$(date -r "$cfg" +%s%3N)
  wait_until 5 rig_file_is_old
}
rig_file_is_old() { (($(now_ms) >= cfg_ms + 2000)); }

# The game's window with the focus; the helper ends at the end of its input, which descriptor 4 keeps open.
rig_game_window() {
  mkfifo "$home/dota.in"
  exec 4<>"$home/dota.in"
  "$helper" 300 150 1280 720 <&4 >"$home/dota.out" 2>&1 &
  dota=$!
  wait_until 10 rig_answered 1 || fail "the dota2.exe helper did not start"
  echo focus >&4
  wait_until 10 rig_answered 2 || fail "the helper did not take the focus"
}
# True once the helper has answered $1 times.
rig_answered() { (($(grep -c '^ok ' "$home/dota.out" 2>/dev/null) >= $1)); }

# The overlay host now running: a child of the main process's containment keeper.
host_pid() {
  local child keeper
  for child in $(for keeper in $(pgrep -P "$pid"); do pgrep -P "$keeper"; done); do
    tr '\0' ' ' 2>/dev/null <"/proc/$child/cmdline" | grep -q -- '--overlay-host' && { echo "$child"; return 0; }
  done
  return 1
}
content_shown() {
  local host id
  host=$(host_pid) || return 1
  for id in $(xdotool search --all --pid "$host" --name '^Quellix Overlay$' 2>/dev/null); do
    xwininfo -id "$id" 2>/dev/null | grep -q 'Map State: IsViewable' && return 0
  done
  return 1
}

# Dota's posts of a match in progress, every second, until the overlay is shown over its window.
rig_live_match() {
  echo game_in_progress >"$home/phase"
  node "$poster" "$cfg" "$home/phase" 1000 >"$home/poster.log" 2>&1 &
  posting=$!
  wait_until 10 grep -q '^game_in_progress 200$' "$home/poster.log" || fail "the agent did not take Dota's post"
  wait_until 45 content_shown || fail "the overlay was not shown over the Dota window"
  echo "ok: the overlay is shown over the Dota window in a live match"
}

# Five advices of every channel and priority, for the agent's floods.
advice_payloads='[{"id":"m","channel":"macro","text":"Иди в лес","priority":"high","category":"plan"},
 {"id":"a","channel":"micro","adviceRuleId":"a","text":"Смотри на карту","priority":"normal","category":"vision"},
 {"id":"p","channel":"purchase","text":"Купи ботинки","priority":"normal","category":"item"},
 {"id":"b","channel":"micro","adviceRuleId":"b","text":"Отходи","priority":"emergency","category":"danger"},
 {"id":"c","channel":"micro","adviceRuleId":"c","text":"Стакай лагерь","priority":"normal","category":"farm"}]'

# The rig from the private home to the game's window, Dota in its menus.
rig_game_from_start() {
  rig_need openbox xdotool xwininfo xprop xrdb node curl
  rig_private_home
  rig_external_agent
  rig_steam_library
  rig_window_manager
  rig_main_mode
  rig_game_window
}

# The whole rig, from the private home to a live match with the overlay shown over the game's window.
rig_live_match_from_start() {
  rig_game_from_start
  rig_live_match
}
