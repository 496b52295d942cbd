#!/bin/sh
# Stands in for espeak-ng in the speech tests. Driven by the environment:
#   FAKE_ESPEAK_DIR     where each call leaves its arguments, NUL-separated, in "call.<pid>"
#   FAKE_ESPEAK_VOICES  the voice list: russian (default), english, none
#   FAKE_ESPEAK_SLOW    a text that is "spoken" for 30 s; the speaking process's pid goes to "slow.pid"
#   FAKE_ESPEAK_STDERR  written to standard error;  FAKE_ESPEAK_STDERR_KIB: that many KiB of "x" instead
#   FAKE_ESPEAK_EXIT    the exit code of a speaking call (default 0)
dir=${FAKE_ESPEAK_DIR:?}
header='Pty Language       Age/Gender VoiceName          File                 Other Languages'
if [ "$1" = "--voices" ]; then
  case "${FAKE_ESPEAK_VOICES:-russian}" in
    none)
      echo "$header" ;;
    english)
      echo "$header"
      echo ' 5  en-gb           --/M      English_(Great_Britain) gmw/en               (en 2)' ;;
    russian)
      echo "$header"
      echo ' 5  en-gb           --/M      English_(Great_Britain) gmw/en               (en 2)'
      echo ' 5  ru              --/M      Russian            zle/ru               '
      echo ' 2  ru-lv           --/M      Russian_(Latvia)   zle/ru-LV            '
      echo ' 5  ru              --/F      Irina_test         my/irina             ' ;;
  esac
  exit 0
fi
for last in "$@"; do :; done
printf '%s\0' "$@" >"$dir/call.$$.part" && mv "$dir/call.$$.part" "$dir/call.$$"
if [ -n "$FAKE_ESPEAK_SLOW" ] && [ "$last" = "$FAKE_ESPEAK_SLOW" ]; then
  echo $$ >"$dir/slow.pid.part" && mv "$dir/slow.pid.part" "$dir/slow.pid"
  exec sleep 30
fi
if [ -n "$FAKE_ESPEAK_STDERR_KIB" ]; then
  head -c "$((FAKE_ESPEAK_STDERR_KIB * 1024))" /dev/zero | tr '\0' 'x' >&2
elif [ -n "$FAKE_ESPEAK_STDERR" ]; then
  printf '%s' "$FAKE_ESPEAK_STDERR" >&2
fi
exit "${FAKE_ESPEAK_EXIT:-0}"
