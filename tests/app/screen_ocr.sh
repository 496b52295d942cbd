# shellcheck shell=bash disable=SC2154  # $home is the caller's temporary folder
# Sourced by the whole-program tests that read the real window back by OCR: the tool check, waits bounded
# by a deadline, the mapped main window, and screenshots read as text. Pictures go to the caller's $home.

# Skips the test (77) unless OCR with Russian and every tool named are there.
require_ocr_tools() {
  local tool
  for tool in tesseract import convert xdotool xwininfo "$@"; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
  done
  tesseract --list-langs 2>/dev/null | grep -qx rus || { echo "SKIP: tesseract has no Russian"; exit 77; }
}

# Runs the command after $1 until it succeeds or $1 seconds (a decimal number) have passed since the first
# try; the last try starts before the deadline. A slow check (OCR) is not counted as a number of tries.
within() {
  local deadline
  deadline=$(($(date +%s%3N) + $(awk -v s="$1" 'BEGIN { printf "%d", s * 1000 }')))
  shift
  while true; do
    "$@" && return 0
    (($(date +%s%3N) < deadline)) || return 1
    sleep 0.1
  done
}

# Sets `window` to the mapped "Quellix" window of process $1, if it has one.
find_main_window() {
  local id
  window=
  for id in $(xdotool search --all --pid "$1" --name '^Quellix$' 2>/dev/null); do
    xwininfo -id "$id" 2>/dev/null | grep -q 'Map State: IsViewable' && window=$id
  done
  [[ -n "$window" ]]
}
# Waits at most $2 seconds for it.
wait_main_window() { within "$2" find_main_window "$1"; }

# A screenshot of window $1 (the whole screen when absent) into $home/shot.png.
shot() { import -window "${1:-root}" "$home/shot.png" 2>/dev/null; }
# Light text on a plain dark page: OCR reads part $1 (WxH+X+Y) of the shot enlarged, inverted and cut to black
# and white, written to $2.
ocr_ready() { convert "$home/shot.png" -crop "$1" +repage -resize 300% -negate -colorspace Gray -threshold 50% "$2" 2>/dev/null; }
# The words OCR reads in a region (x y w h) of the screen, or of window $5, on one line; `ocr_psm` names
# tesseract's page layout (11, sparse text, for words scattered over cards). With `ocr_filter=plain` the part
# is only cut and enlarged, in one step, keeping the colours of text on glows and gradients.
read_region() {
  if [[ ${ocr_filter:-} == plain ]]; then
    import -window "${5:-root}" -crop "$3x$4+$1+$2" +repage -resize 300% "$home/crop.png" 2>/dev/null
  else
    shot "${5:-}"
    ocr_ready "$3x$4+$1+$2" "$home/crop.png"
  fi
  tesseract "$home/crop.png" - -l rus+eng --psm "${ocr_psm:-3}" 2>/dev/null | tr '\n' ' '
}
# Waits at most $1 seconds until region $2..$5 of window $7 reads text $6; `last_text` keeps the last read.
wait_for_text() {
  local seconds=$1
  shift
  within "$seconds" region_reads "$@"
}
region_reads() {
  last_text=$(read_region "$1" "$2" "$3" "$4" "${6:-}")
  [[ "$last_text" == *"$5"* ]]
}
# The centre "X Y" of the first word that begins with $5 in region $1..$4 of window $6 (its coordinates), read
# as sparse text in its colours; nothing when OCR finds no such word.
word_centre() {
  import -window "${6:-root}" -crop "$3x$4+$1+$2" +repage -resize 300% "$home/crop.png" 2>/dev/null
  tesseract "$home/crop.png" - -l rus+eng --psm 11 tsv 2>/dev/null |
    awk -F'\t' -v w="$5" -v ox="$1" -v oy="$2" \
      'index($12, w) == 1 { printf "%d %d\n", ox + ($7 + $9 / 2) / 3, oy + ($8 + $10 / 2) / 3; exit }'
}
# Waits at most $1 seconds until the word of `word_centre` $2..$7 stands at one place in two reads in a row,
# so that a press goes where it stays; sets `word_at` to that place.
wait_word_still() {
  local seconds=$1 previous=
  shift
  word_at=
  word_stands() {
    word_at=$(word_centre "$@")
    [[ -n "$word_at" && "$word_at" == "$previous" ]] && return 0
    previous=$word_at
    return 1
  }
  within "$seconds" word_stands "$@"
}
