#!/usr/bin/env bash
# Drives kvxdeploy's screen in a private tmux server (its own socket, fixed
# size) and checks what the pane shows.
#   scenarios.sh <path to kvxdeploy> <scenario>
set -euo pipefail
exe=$1
scenario=$2
work=$(mktemp -d)
here=$(cd "$(dirname "$0")" && pwd)
sock="kvxdeploy-test-$$"
T=(tmux -L "$sock" -f /dev/null)
prog_pid=""  # the program's process, where a scenario must end it itself
cleanup() {
  "${T[@]}" kill-server 2>/dev/null || true
  [ -z "$prog_pid" ] || kill -9 "$prog_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
chmod 755 "$work"

# The installation: the program with its driver files beside it.
cp "$exe" "$work/kvxdeploy"
mkdir -p "$work/files/x64/unicode/lib" "$work/target" "$work/other"
echo driver >"$work/files/x64/unicode/kvx_pg.so"
echo lib >"$work/files/x64/unicode/lib/a.so"

fail() { echo "FAIL ($scenario): $*" >&2; echo "--- pane:" >&2; "${T[@]}" capture-pane -p -t k >&2 2>/dev/null || true; exit 1; }
pane() { "${T[@]}" capture-pane -p -t k "$@"; }
# Waits until the pane shows a text (fixed string), at most 10 s.
wait_for() {
  for _ in $(seq 1 100); do
    pane | grep -qF -- "$1" && return 0
    sleep 0.1
  done
  fail "never showed: $1"
}
wait_gone() {
  for _ in $(seq 1 100); do
    pane | grep -qF -- "$1" || return 0
    sleep 0.1
  done
  fail "still shows: $1"
}
keys() { "${T[@]}" send-keys -t k "$@"; sleep 0.15; }
# Every colour pair with visible text on the pane reads at 4.5:1 or more; on
# a 256-colour terminal by fixed colours only.
# On eight colours under xterm's, the Linux console's and PuTTY's palettes.
contrast() {
  local fixed=1 palettes=xterm
  [ "$term" = xterm ] && fixed=0 palettes="xterm linux putty"
  for palette in $palettes; do
    pane -e | awk -v fixed=$fixed -v palette=$palette -f "$here/contrast.awk" >"$work/contrast" ||
      fail "low contrast ($1, $palette palette): $(cat "$work/contrast")"
  done
}
# A left click at a column and row (from 0), as an xterm mouse report.
click() {
  local x=$(( $1 + 33 )) y=$(( $2 + 33 ))
  local at
  at=$(printf "\\$(printf '%03o' "$x")\\$(printf '%03o' "$y")")
  keys -l $'\e[M '"$at"
  keys -l $'\e[M#'"$at"
}
running() { sleep 0.5; [ ! -f "$work/status" ]; }
# Waits until the program's copy to the clipboard (tmux's buffer) holds a text.
expect_clipboard() {
  for _ in $(seq 1 50); do
    [ "$("${T[@]}" show-buffer 2>/dev/null)" = "$1" ] && return 0
    sleep 0.1
  done
  fail "buffer: $("${T[@]}" show-buffer 2>&1)"
}
# Waits for the program to end and gives its exit status.
exit_status() {
  for _ in $(seq 1 100); do
    [ -f "$work/status" ] && { cat "$work/status"; return 0; }
    sleep 0.1
  done
  fail "the program did not end"
}

# Most scenarios run on a roomy 256-colour terminal.
term=tmux-256color cols=120 rows=40 pre=""
case $scenario in
hangup) pre="trap '' HUP;" ;;  # the program and its shell outlive the terminal
dumb) term=dumb ;;
narrow|longerror) cols=80 rows=24 ;;
colours8) term=xterm ;;  # eight colours
esac
"${T[@]}" new-session -d -s k -x "$cols" -y "$rows" -c "$work/other" \
  "$pre env TERM=$term LANG=C.UTF-8 LC_ALL=C.UTF-8 ASAN_OPTIONS='${ASAN_OPTIONS:-}' \
       LSAN_OPTIONS='suppressions=$here/lsan.supp' UBSAN_OPTIONS='${UBSAN_OPTIONS:-}' \
       $work/kvxdeploy; echo \$? >$work/status; sleep 30"
"${T[@]}" set -g escape-time 0
"${T[@]}" set -g set-clipboard on
wait_for "PRESS ENTER TO CONTINUE"
keys Enter
[ "$scenario" = dumb ] || wait_for "KEYBINDINGS"

choose_unicode() { keys Enter; keys Down; keys Enter; wait_for "Edition: unicode"; }
choose_target() {
  keys Down  # to Target Path
  keys Enter
  wait_for "Confirm"
  keys Tab
  keys -l "$work/target"
  keys Enter
  keys Tab
  keys Enter  # Confirm
  wait_for "Target Path: $work/target"
}

case $scenario in
start)
  for t in "Enter: Make Selection" "Escape: Go Back" "TAB: Navigate Frames" "Ctrl + C: Exit" CUSTOMIZE Edition \
           "Target Path" "DEPLOYMENT DETAILS" "Platform: x64" "Version: 17" Deploy Automate Help Log Quit "██"; do
    wait_for "$t"
  done
  keys C-c
  [ "$(exit_status)" = 0 ] || fail "Ctrl+C status"
  ;;
deploy-without-edition)
  keys Tab; keys Enter
  wait_for "OOPS!"; wait_for "Edition was not set"
  keys Escape; wait_gone "OOPS!"
  ;;
editions)
  choose_unicode
  keys Enter; keys Down; keys Enter  # Classic
  wait_for "classic edition only available from x86 deployment tool"
  wait_for "ERROR: "
  keys Enter; wait_gone "OOPS!"
  pane | grep -q "Edition: *│" || fail "the edition is not empty after Classic"
  ;;
help)
  keys F1
  wait_for "This deployment tool is for x64 (64 bit) only!"
  wait_for "Target Path"
  pane -e | grep -q $'\e\[' || fail "no colours in the help"
  keys Escape; wait_gone "only!"
  ;;
log-before-deploy)
  keys F5
  wait_for "OOPS!"; wait_for "Unable to load log file."
  wait_for "open $work/kvx_deployment.log: no such file or directory"
  ;;
unlogged)
  # A log that cannot be written: the deployment stands, and the screen
  # says that it was not logged and why before it ends; so does stderr.
  mkdir "$work/kvx_deployment.log"
  choose_unicode
  choose_target
  keys Tab; keys Enter; wait_for "Cancel"; keys Enter
  wait_for "DEPLOYED"
  wait_for "WARNING: the deployment was not logged:"
  wait_for "is a directory"
  running || fail "ended before the warning was read"
  [ -f "$work/target/lib/a.so" ] || fail "nothing copied"
  keys Enter
  [ "$(exit_status)" = 0 ] || fail "status after deploy"
  wait_for "Deployment Ready"
  wait_for "WARNING: the deployment was not logged: open $work/kvx_deployment.log: is a directory"
  ;;
automate)
  choose_unicode
  choose_target
  keys Tab; keys Right; keys Enter
  wait_for "copied to your clipboard"
  expected="kvxdeploy -edition unicode -target \"$work/target\""
  expect_clipboard "$expected"
  ;;
deploy)
  choose_unicode
  choose_target
  keys Tab; keys Enter
  wait_for "Cancel"
  keys Right; keys Enter  # Cancel
  wait_gone "Cancel"
  [ ! -e "$work/target/kvx_pg.so" ] || fail "Cancel copied"
  keys Tab; keys Enter; wait_for "Cancel"; keys Enter
  [ "$(exit_status)" = 0 ] || fail "status after deploy"
  wait_for "Deployment Ready"
  [ -f "$work/target/lib/a.so" ] || fail "nothing copied"
  grep -q "NEW DEPLOY" "$work/kvx_deployment.log" || fail "no log entry"
  ;;
browser)
  keys Down; keys Enter  # Target Path
  wait_for "System"
  keys Escape; wait_gone "System"
  pane | grep -q "Target Path: *│" || fail "Escape changed the job"
  # Reset after a typed path.
  keys Enter; wait_for "System"
  keys Tab; keys -l "$work"; keys Enter
  wait_for "├─files"
  keys Tab; keys Right; keys Right; keys Enter  # Reset
  wait_for "System"; wait_gone "├─files"
  # Paste from the tmux buffer.
  "${T[@]}" set-buffer "$work/other"
  keys Tab; keys Tab  # buttons -> tree -> path field
  keys C-v
  wait_for "Path: $work/other"
  keys Tab; keys Left; keys Left; keys Enter  # Confirm
  wait_for "Target Path: $work/other"
  ;;
colours|colours8)
  contrast "main page"
  keys Enter; wait_for "Classic"; contrast "edition list"; keys Escape; wait_gone "Classic"
  keys F1; wait_for "only!"; contrast "help"; keys Escape; wait_gone "only!"
  keys Down; keys Enter; wait_for "System"
  contrast "browser, the root current"
  keys Tab; keys Tab; contrast "browser, a button focused"; keys Tab
  keys Tab; keys -l "$work"; keys Enter; wait_for "├─files"
  keys Tab; keys Tab  # path field -> buttons -> tree
  keys Down           # a folder is the current node
  contrast "browser"
  keys Escape; wait_gone "System"
  keys Tab; keys Enter; wait_for "OOPS!"; contrast "error dialog"
  keys Escape; wait_gone "OOPS!"
  keys Up  # from Target Path back to the edition
  choose_unicode
  choose_target
  keys Tab; keys Right; keys Enter; wait_for "copied to your clipboard"; contrast "Automate"
  ;;
narrow)
  for row in "█   █  ███  ████  █   █ █████ █   █" "█  █  █   █ █   █ █   █ █      █ █ " \
             "███   █   █ ████  █   █ ████    █  " "█  █  █   █ █  █   █ █  █      █ █ " \
             "█   █  ███  █   █   █   █████ █   █"; do
    wait_for "$row"
  done
  wait_for "Ctrl + C: Exit"
  contrast "main page, 80 columns"
  keys F1; wait_for "only!"
  pane | grep -Eq "lines 1-[0-9]+ of [0-9]+" || fail "the help does not show that it scrolls"
  keys End
  total=$(pane | sed -n 's/.*lines [0-9]*-[0-9]* of \([0-9]*\).*/\1/p')
  wait_for "-$total of $total"
  contrast "help, 80 columns"
  ;;
longerror)
  # An error longer than the screen: it scrolls, and its end can be read.
  deep="$work/target"
  for i in $(seq 1 250); do deep="$deep/folder$i"; done
  mkdir -p "$deep"
  echo mine >"$deep/lib"  # a file where the kit has a folder: the copy fails naming it
  choose_unicode
  keys Down; keys Enter; wait_for "Confirm"
  "${T[@]}" set-buffer "$deep"
  keys Tab; keys C-v; wait_for "folder250"; keys Tab; keys Enter  # pasted, Confirm
  wait_for "Target Path: $work/target/folder1/"
  keys Tab; keys Enter; wait_for "Cancel"; keys End; keys Enter  # Deploy
  wait_for "OOPS!"
  joined() { pane | tr -d ' │\n'; }
  joined | grep -q "lib:notafolder" && fail "the whole error fits: nothing to scroll"
  wait_for "lines 1-"
  keys End
  for _ in $(seq 1 50); do joined | grep -q "folder250/lib:notafolder" && break; sleep 0.1; done
  joined | grep -q "folder250/lib:notafolder" || fail "the end of the error never shows"
  total=$(pane | sed -n 's/.*lines [0-9]*-[0-9]* of \([0-9]*\).*/\1/p')
  wait_for "-$total of $total"
  keys Home; wait_for "lines 1-"
  keys Enter; wait_gone "OOPS!"
  ;;
hangup)
  # The terminal closed while SIGHUP is ignored: the end of the input ends
  # the program, which does not go on reading nothing.
  prog_pid=$(ps -o pid= --ppid "$("${T[@]}" display -p -t k '#{pane_pid}')" | head -n 1 | tr -d ' ')
  [ -n "$prog_pid" ] || fail "the program's process not found"
  "${T[@]}" kill-pane -t k
  for _ in $(seq 1 100); do
    kill -0 "$prog_pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$prog_pid" 2>/dev/null; then
    echo "FAIL ($scenario): the program goes on after its terminal closed" >&2
    exit 1
  fi
  prog_pid=""
  ;;
mouse)
  list="└────────────┘"  # the bottom of the open list
  click 13 10; wait_for "$list"
  click 14 13; wait_for "Edition: unicode"; wait_gone "$list"
  click 13 10; wait_for "$list"
  click 14 12  # the blank option, over the Target Path button
  wait_for "edition must be classic or unicode"
  pane | grep -q "System" && fail "the click reached the button under the list"
  keys Enter; wait_gone "OOPS!"
  wait_for "Edition: unicode"
  click 13 10; wait_for "$list"
  click 14 14; wait_for "classic edition only available from x86 deployment tool"
  keys Enter; wait_gone "OOPS!"
  pane | grep -q "Edition: *│" || fail "the edition is not empty after Classic"
  # A click beside the open list only closes it: Quit stays untouched.
  click 13 10; wait_for "$list"
  click 41 37; wait_gone "$list"
  running || fail "the click beside the list reached Quit"
  click 41 37
  [ "$(exit_status)" = 0 ] || fail "Quit by mouse"
  ;;
widths)
  # The title whole at every width: the large letters, the small ones or
  # the word, never a part of them.
  large="██╗  ██╗ ██████╗ ██████╗ ██╗   ██╗███████╗██╗  ██╗"
  small="█   █  ███  ████  █   █ █████ █   █"
  for w in 40 43 46 47 55 62 70 77 80 93 94 120; do
    "${T[@]}" resize-window -t k -x "$w" -y 30
    wait_for "Ctrl + C: Exit"
    sleep 0.3
    shown=$(pane)
    # Every action button whole inside the frame.
    for b in Deploy Automate Help Log Quit; do
      grep -qE "│.* $b .*│" <<<"$shown" || fail "the $b button is not whole at $w columns"
    done
    grep -qF -- "$large" <<<"$shown" || grep -qF -- "$small" <<<"$shown" || grep -qF "KORVEX" <<<"$shown" ||
      fail "the title is not whole at $w columns"
    [ "$(grep -cF "█" <<<"$shown")" = 0 ] || grep -qF -- "$large" <<<"$shown" || grep -qF -- "$small" <<<"$shown" ||
      fail "block letters cut at $w columns"
  done
  # At the narrowest, the focus reaches Quit where it shows: the actions,
  # back from Deploy to Quit, which ends the program.
  "${T[@]}" resize-window -t k -x 40 -y 30
  sleep 0.3
  keys Tab; keys Left
  # Focused: blue on white.
  pane -e | grep -oE $'(\e\\[[0-9;]*m)+ Quit ' | grep -q "48;5;231" || fail "Quit does not show the focus"
  keys Enter
  [ "$(exit_status)" = 0 ] || fail "Quit at 40 columns"
  ;;
oddnames)
  # Names the terminal cannot draw as they are: a tab, control characters,
  # bytes that are not UTF-8. Each shows escaped, inside the borders.
  long=$(printf 'x%.0s' $(seq 1 120))
  for n in $'tab\there' $'ctl\001\002' $'bad\377\376' $'cr\rlf' $'c1\xc2\x85'; do mkdir -p "$work/odd/$n$long"; done
  keys Down; keys Enter; wait_for "System"
  keys Tab; keys -l "$work/odd"; keys Enter
  wait_for "└─"
  for n in 'tab\there' 'ctl\x01\x02' 'bad\xff\xfe' 'cr\rlf' 'c1\u0085'; do wait_for "─$n"; done
  rows=$(pane | grep -E "(├|└)─[a-z]" || true)
  [ "$(wc -l <<<"$rows")" = 5 ] || fail "not five folders shown"
  if grep -vF "││" <<<"$rows" | grep -q .; then fail "a folder name runs over the browser's borders"; fi
  ;;
names)
  # Names with line breaks and a tab, a direction override, a zero-width
  # character: each shows escaped and on its own line, wherever it is
  # drawn; no name makes lines of its own.
  forged=$'app\nVersion: 99\nEdition: classic\tx'
  shown='app\nVersion: 99\nEdition: classic\tx'
  mkdir -p "$work/names/$forged" "$work/names/"$'rtl\xe2\x80\xaegpj' "$work/names/"$'zero\xe2\x80\x8bwidth'
  echo mine >"$work/names/$forged/lib"  # a file where the kit has a folder: the copy fails naming it
  no_forged_lines() {
    if pane | grep -qE "│ *(Version: 99|Edition: classic)"; then fail "a name made lines of its own ($1)"; fi
  }
  choose_unicode
  keys Down; keys Enter; wait_for "System"
  keys Tab; keys -l "$work/names"; keys Enter
  wait_for '─rtl\u202egpj'; wait_for '─zero\u200bwidth'; wait_for "─$shown"
  no_forged_lines "browser"
  keys Tab; keys Tab; keys Down; keys Enter  # buttons, tree: the first folder selected
  keys Tab; keys Tab; keys Enter             # path field, buttons: Confirm
  wait_for "Target Path: $work/names/$shown"
  no_forged_lines "details"
  keys Tab; keys Enter; wait_for "Cancel"
  wait_for "$shown"
  no_forged_lines "confirmation"
  keys Enter  # Deploy: refused, the target holds a file where the kit has a folder
  wait_for "OOPS!"; wait_for 'classic\tx/lib:'
  no_forged_lines "error dialog"
  keys Escape; wait_gone "OOPS!"
  keys Tab; keys Right; keys Enter  # Automate
  wait_for "copied to your clipboard"; wait_for 'classic\tx'
  no_forged_lines "Automate"
  expected="kvxdeploy -edition unicode -target '$work/names/$forged'"
  expect_clipboard "$expected"
  ;;
longnames)
  # A backslash in a name shows as "\\": "lit\nback" is no line break. A
  # long name wraps under its value: the details' rows start at one column
  # and the name's next line right of it, so that none reads as a row of
  # its own (a forged "Edition: classic"), in the pane and the confirmation.
  mkdir -p "$work/"'lit\nback' "$work/"$'lit\nback'
  choose_unicode
  keys Down; keys Enter; wait_for "System"
  keys Tab; keys -l "$work"; keys Enter
  wait_for '─lit\\nback'; wait_for '─lit\nback'
  keys Escape; wait_gone "System"
  # Long enough to fill the pane's line at 120 columns up to the blank
  # before "Edition".
  pad=$(printf 'a%.0s' $(seq 1 $(( 88 - 13 - ${#work} - 7 ))))
  long="$work/long/$pad Edition: classic"
  mkdir -p "$long"
  keys Enter; wait_for "Confirm"
  keys Tab; keys -l "$long"; keys Enter; keys Tab; keys Enter  # typed, Confirm
  wait_for "Target Path: $work/long/aaaa"
  # The column (from 0) of the last line of the pane holding a text: in
  # the confirmation, the dialog's, below the pane's.
  col_of() {
    local LC_ALL=C.UTF-8 line before
    line=$(pane | grep -F -- "$1" | tail -n 1)
    [ -n "$line" ] || fail "never showed: $1"
    before=${line%%"$1"*}
    echo ${#before}
  }
  rows_aligned() {
    local x
    x=$(col_of "Platform: x64")
    for row in "Version: 17" "Edition: unicode" "Target Path: "; do
      [ "$(col_of "$row")" = "$x" ] || fail "the rows do not start at one column ($1)"
    done
    [ "$(col_of "Edition: classic")" -gt "$x" ] || fail "the name's next line reads as a row ($1)"
  }
  rows_aligned "details"
  keys Tab; keys Enter; wait_for "Cancel"
  rows_aligned "confirmation"
  keys Escape; wait_gone "Cancel"
  "${T[@]}" resize-window -t k -x 100 -y 40
  sleep 0.3
  wait_for "Ctrl + C: Exit"
  rows_aligned "details, 100 columns"
  keys Tab; keys Enter; wait_for "Cancel"
  rows_aligned "confirmation, 100 columns"
  ;;
biglog)
  # A log of 21 MB: the popup opens at once with its last part, and the
  # program stays small.
  awk 'BEGIN { entry = "NEW DEPLOY -- Version: 17 | Edition: unicode | Platform: x64 | Target Path:"
               for (i = 0; i < 210000; i++) printf "Dec 15 11:00:00\n %s /s/%06d\n", entry, i
               printf "Dec 15 11:00:01\n %s /srv/z\n", entry }' \
    >"$work/kvx_deployment.log"
  [ "$(stat -c %s "$work/kvx_deployment.log")" -gt 21000000 ] || fail "the log is too small"
  keys F5
  wait_for "earlier entries are not shown"
  keys End
  wait_for "Target Path: /srv/z"
  pid=$(ps -o pid= --ppid "$("${T[@]}" display -p -t k '#{pane_pid}')" | head -n 1 | tr -d ' ')
  [ -n "$pid" ] || fail "the program's process not found"
  peak=$(awk '/^VmHWM:/ { print $2 }' "/proc/$pid/status")
  [ "$peak" -lt 300000 ] || fail "the program grew to $peak kB"
  keys Escape; wait_gone "/srv/z"
  ;;
cjk)
  name=$(printf '中文字符测试%.0s' 1 2 3 4 5 6 7 8 9 10)
  mkdir -p "$work/cjk/$name"
  keys Down; keys Enter; wait_for "System"
  keys Tab; keys -l "$work/cjk"; keys Enter
  wait_for "└─中文字符测试"
  [[ $(pane | grep -F "└─中文字符测试") == *"││"* ]] || fail "the folder name runs over the browser's borders"
  keys Tab; keys Tab; keys Down; keys Enter  # buttons, tree, the folder: selected
  keys Tab; keys Tab; keys Enter             # path field, buttons: Confirm
  wait_for "Target Path: $work/cjk/中文"
  if pane | grep -F "测试" | grep -vq "│ *$"; then fail "the path runs over the details pane's border"; fi
  ;;
dumb)
  [ "$(exit_status)" = 4 ] || fail "status on a dumb terminal"
  wait_for "unable to start the screen"
  ;;
*)
  fail "unknown scenario"
  ;;
esac
echo "ok: $scenario"
