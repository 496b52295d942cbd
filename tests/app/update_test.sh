#!/usr/bin/env bash
# The real executable updates itself: copied to a folder of its own, with the managed fake agent (signed in,
# phase "post_game"), a local HTTPS feed with a test CA and a test key, it replaces its file by the signed
# artifact (a second link reporting 0.1.45) no sooner than 45 s after the page saw that status, and the same
# process runs the new file with the same arguments. A tampered artifact, another key's signature and a
# signed comment naming another version leave the file as it was and restart nothing.
# Usage: update_test.sh <quellix> <quellix reporting 0.1.45> <fake agent> <feed server>
#   (run under xvfb-run and dbus-run-session)
set -uo pipefail
exe=$1 next=$2 fake_agent=$3 feed_server=$4
fail() { echo "FAIL: $*" >&2; exit 1; }

T=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null; done
  rm -rf "$T"
}
trap cleanup EXIT
export HOME=$T/home XDG_DATA_HOME=$T/data XDG_CACHE_HOME=$T/cache XDG_RUNTIME_DIR=$T/run
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$T/feed" && chmod 700 "$XDG_RUNTIME_DIR"

# A test CA and a certificate for 127.0.0.1 that it signed; two minisign keys.
ec=(-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes)
openssl req -x509 "${ec[@]}" -keyout "$T/ca.key" -out "$T/ca.pem" -days 2 -subj '/CN=Quellix test CA' 2>/dev/null
openssl req "${ec[@]}" -keyout "$T/server.key" -out "$T/server.csr" -subj '/CN=127.0.0.1' 2>/dev/null
echo 'subjectAltName=IP:127.0.0.1' >"$T/san.ext"
openssl x509 -req -in "$T/server.csr" -CA "$T/ca.pem" -CAkey "$T/ca.key" -CAcreateserial -out "$T/server.pem" \
  -days 2 -extfile "$T/san.ext" 2>/dev/null || fail "no test certificate"
minisign -G -W -p "$T/key.pub" -s "$T/key.key" >/dev/null || fail "no test key"
minisign -G -W -p "$T/other.pub" -s "$T/other.key" >/dev/null || fail "no second key"
cp "$next" "$T/feed/artifact"
cp "$next" "$T/feed/tampered" && printf 'X' | dd of="$T/feed/tampered" bs=1 seek=4096 conv=notrunc 2>/dev/null
sign() { # key file comment
  minisign -S -s "$T/$1.key" -m "$2" -x "$T/sig" -t "$3" >/dev/null && cat "$T/sig"
}

routes=$T/feed/routes.json
node "$feed_server" "$T/server.pem" "$T/server.key" "$routes" >"$T/feed/port" &
pids+=($!)
offer() { # url-path signature-text
  node -e '
    const [routes, port, path, signature, artifact, tampered] = process.argv.slice(1)
    const url = `https://127.0.0.1:${port}${path}`
    require("fs").writeFileSync(routes, JSON.stringify({
      "/update/linux-x86_64-bin/0.1.44": { body: JSON.stringify({ version: "0.1.45", url, signature }) },
      "/update/linux-x86_64-bin/0.1.45": { status: 204 },
      "/artifact": { file: artifact },
      "/tampered": { file: tampered },
    }))' "$routes" "$port" "$1" "$2" "$T/feed/artifact" "$T/feed/tampered"
}
echo '{}' >"$routes"
for _ in $(seq 1 100); do [[ -s "$T/feed/port" ]] && break; sleep 0.1; done
port=$(head -1 "$T/feed/port")
[[ -n "$port" ]] || fail "the feed server did not start"

echo '{"state": {"status": {"game": {"phase": "post_game", "gameTimeSec": 0, "matchId": null}}}}' >"$T/scenario.json"
export MORVASH_GSI_AGENT_EXE=$fake_agent FAKE_AGENT_SCENARIO=$T/scenario.json
export QUELLIX_UPDATE_ENDPOINT="https://127.0.0.1:$port/update/{{target}}-{{arch}}-{{bundle_type}}/{{current_version}}"
export QUELLIX_UPDATE_PUBKEY=$(base64 -w0 "$T/key.pub") QUELLIX_UPDATE_CA_FILE=$T/ca.pem

# The instant (s) of the page's first status read, from the fake agent's log.
first_page_status() {
  node -e '
    const lines = require("fs").readFileSync(process.argv[1], "utf8").trim().split("\n").map(JSON.parse)
    const read = lines.find((l) => l.event === "request" && l.method === "GET" && l.path === "/status" && l.origin)
    if (read) console.log(Date.parse(read.time) / 1000)' "$1" 2>/dev/null
}

# What OCR reads in the bottom-right corner of the main window, where the update control sits.
ocr=""
command -v tesseract >/dev/null && tesseract --list-langs 2>/dev/null | grep -qx rus && command -v import >/dev/null && ocr=yes
read_control() {
  local window x y
  window=""
  for id in $(xdotool search --all --pid "$pid" --name '^Quellix$' 2>/dev/null); do
    xwininfo -id "$id" 2>/dev/null | grep -q 'Map State: IsViewable' && window=$id
  done
  [[ -n "$window" ]] || return 0
  read -r x y < <(xdotool getwindowgeometry "$window" | sed -n 's/ *Position: \([0-9-]*\),\([0-9-]*\).*/\1 \2/p')
  import -window root "$T/shot.png" 2>/dev/null
  convert "$T/shot.png" -crop "320x48+$((x + 860))+$((y + 712))" +repage -resize 300% "$T/control.png" 2>/dev/null
  # Light text on a dark face: OCR reads it dark on light.
  convert "$T/control.png" -colorspace Gray -negate -normalize "$T/control.png" 2>/dev/null
  tesseract "$T/control.png" - -l rus+eng --psm 7 2>/dev/null | tr '\n' ' '
}
wait_control() { # text seconds
  local deadline=$((SECONDS + $2)) read=""
  while ((SECONDS < deadline)); do
    read=$(read_control)
    [[ "$read" == *"$1"* ]] && return 0
    sleep 0.5
  done
  echo "the control reads: $read" >&2
  return 1
}

# Starts a copy in a fresh folder; sets app, pid, agent.
start_copy() {
  local name=$1
  app=$T/$name/quellix agent=$T/$name/agent
  mkdir -p "$T/$name" "$agent"
  cp "$exe" "$app"
  : >"$routes.log"
  GSI_AGENT_DATA_DIR=$agent "$app" --update-check-argument >"$T/$name/out.log" 2>"$T/$name/err.log" &
  pid=$!
  pids+=("$pid")
}

stop_copy() {
  kill -TERM "$pid" 2>/dev/null
  for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  rm -rf "$XDG_RUNTIME_DIR"/* "$XDG_DATA_HOME"
}

# --- the signed update ---
offer /artifact "$(sign key "$T/feed/artifact" 'timestamp:1 version:0.1.45')"
start_copy good
# The child is the shell until it has run the program: read the arguments once it has.
until [[ "$(readlink "/proc/$pid/exe")" == "$app" ]]; do
  kill -0 "$pid" 2>/dev/null || { cat "$T/good/err.log" >&2; fail "Quellix ended"; }
  sleep 0.05
done
cmdline=$(tr '\0' ' ' <"/proc/$pid/cmdline")
# The moment the file is replaced, noted beside the control's reads, which take seconds each on a loaded
# machine and must not make a replacement look later than it was.
(while cmp -s "$app" "$exe"; do sleep 0.1; done; date +%s.%N >"$T/replaced_at") &
pids+=($!)
if [[ -n "$ocr" ]]; then
  # After the start, which waits for the agent as long as the program allows it (four attempts of 15 s and
  # their pauses), and the page's first check. The text stands only while the update waits: on a loaded
  # machine the reads can miss it, which the replacement then shows; the new version's text below is
  # waited for without such an excuse.
  if wait_control "Обновляю" 150; then
    seen_at=$(first_page_status "$agent/fake-agent-requests.jsonl")
    if [[ -s "$T/replaced_at" ]]; then
      echo "ok: the control reads \"Обновляю…\" (read only after the file was replaced, $(node -e "console.log(($(date +%s.%N) - ${seen_at:-0}).toFixed(1))") s after the page saw the status)"
    else
      echo "ok: the control reads \"Обновляю…\" while the update waits, and the file is the old one"
    fi
  else
    [[ -s "$T/replaced_at" ]] || fail "the control never read \"Обновляю…\" and the file was not replaced"
    echo "note: the control's reads missed \"Обновляю…\" before the file was replaced"
  fi
fi
deadline=$((SECONDS + 120))
while ((SECONDS < deadline)) && ! { [[ -s "$T/replaced_at" ]] && cmp -s "$app" "$T/feed/artifact"; }; do
  kill -0 "$pid" 2>/dev/null || { cat "$T/good/err.log" >&2; fail "Quellix ended"; }
  sleep 0.1
done
cmp -s "$app" "$T/feed/artifact" || { cat "$T/good/err.log" >&2; fail "the file was not replaced by the artifact within 120 s"; }
replaced_at=$(cat "$T/replaced_at")
seen_at=$(first_page_status "$agent/fake-agent-requests.jsonl")
[[ -n "$seen_at" ]] || fail "the page never read the status"
waited=$(node -e "console.log((${replaced_at} - ${seen_at}).toFixed(1))")
node -e "process.exit(${replaced_at} - ${seen_at} >= 45 ? 0 : 1)" || fail "replaced ${waited} s after the status, before 45 s"
echo "ok: the file was replaced ${waited} s after the page saw phase post_game"
grep -q "^GET /artifact$" "$routes.log" || fail "the artifact was not fetched from the feed"
restarted=""
for _ in $(seq 1 300); do
  if [[ "$(readlink "/proc/$pid/exe")" == "$app" ]] && grep -q "^GET /update/linux-x86_64-bin/0.1.45$" "$routes.log"; then
    restarted=yes
    break
  fi
  sleep 0.1
done
[[ -n "$restarted" ]] || { cat "$T/good/err.log" >&2; fail "the new version did not start in process $pid"; }
now=$(tr '\0' ' ' <"/proc/$pid/cmdline")
[[ "$now" == "$cmdline" ]] || fail "the arguments changed: ($cmdline) became ($now)"
echo "ok: process $pid runs the new file with the same arguments ($cmdline) and checks the feed as 0.1.45"
if [[ -n "$ocr" ]]; then
  wait_control "0.1.45" 120 || fail "the control never read v0.1.45"
  echo "ok: the control reads v0.1.45"
else
  echo "note: no tesseract with Russian: the control's texts were not read"
fi
stop_copy

# --- updates that must not be installed ---
check_refused() { # name url-path signature-text
  offer "$2" "$3"
  start_copy "$1"
  for _ in $(seq 1 600); do grep -q "Quellix update: the download failed" "$T/$1/err.log" && break; sleep 0.1; done
  grep -q "Quellix update: the download failed" "$T/$1/err.log" || { cat "$T/$1/err.log" >&2; fail "$1: no refusal"; }
  cmp -s "$app" "$exe" || fail "$1: the file changed"
  [[ "$(readlink "/proc/$pid/exe")" == "$app" ]] || fail "$1: the process does not run the original file"
  ls -a "$T/$1" | grep -q '^\.quellix-update-' && fail "$1: a staged file was left"
  grep -q "0.1.45$" "$routes.log" && fail "$1: a restarted copy checked the feed"
  echo "ok: $1 is refused, the file stays byte for byte and nothing restarts"
  stop_copy
}
check_refused tampered /tampered "$(sign key "$T/feed/artifact" 'version:0.1.45')"
check_refused other-key /artifact "$(sign other "$T/feed/artifact" 'version:0.1.45')"
check_refused other-version /artifact "$(sign key "$T/feed/artifact" 'version:0.1.40')"
