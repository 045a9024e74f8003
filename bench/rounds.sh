# Sourced by the timing scripts (compare.sh, jpeg_compare.sh, pictures.sh):
# every case runs once per round, in turn, so that a busy spell of the
# machine hits all cases alike.

names=()
cmds=()
outs=()
# add NAME COMMAND [OUTPUT]: a case, its command run by bash -c; OUTPUT,
# when given, is removed before each run (S and R replace no file).
add() { names+=("$1"); cmds+=("$2"); outs+=("${3:-}"); }

# runrounds N: runs every case N times with no input and its output
# discarded, and keeps per case (by index) the elapsed and the processor
# (user and system) microseconds of each run, space-separated, in times
# and cpus, and its largest resident size (KiB) in rss. A failed run ends
# the script with its error output.
declare -A times cpus rss
runrounds() {
  echo "== $1 rounds of ${#names[@]} cases"
  local r i t0 t1 m u s
  for ((r = 1; r <= $1; ++r)); do
    for i in "${!names[@]}"; do
      [ -z "${outs[$i]}" ] || rm -f "${outs[$i]}"
      t0=$(date +%s%N)
      /usr/bin/time -f '%M %U %S' -o rss.txt bash -c "${cmds[$i]}" >/dev/null 2>cmd.err </dev/null ||
        { echo "failed: ${names[$i]}" >&2; cat cmd.err >&2; exit 1; }
      t1=$(date +%s%N)
      times[$i]+="$(((t1 - t0) / 1000)) "
      read -r m u s < <(tail -1 rss.txt)
      cpus[$i]+="$(awk -v u="$u" -v s="$s" 'BEGIN {printf "%d", (u + s) * 1e6}') "
      [ -n "${rss[$i]:-}" ] && [ "${rss[$i]}" -ge "$m" ] || rss[$i]=$m
    done
    printf '.'
  done
  echo
}

# The median of the numbers on standard input, separated by spaces.
median() { tr ' ' '\n' | grep . | sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
