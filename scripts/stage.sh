# Stage times for scripts/test and .ci/run (sourced). `stage NAME` ends the running stage,
# printing its wall time, and starts NAME; the last stage ends when the script exits, failed or
# not. The outermost script also prints every stage of the scripts it ran, and the total.

stage_name=""
stage_start=$SECONDS

stage_line() {  # NAME SECONDS [NOTE]
  printf '%-52s %3dm%02ds%s\n' "$1" $(($2 / 60)) $(($2 % 60)) "${3:+  $3}"
}

stage_end() {  # [NOTE]
  [ -n "$stage_name" ] || return 0
  local line
  line=$(stage_line "$stage_name" $((SECONDS - stage_start)) "${1:-}")
  echo "<== $line"
  echo "$line" >>"$QM_STAGE_LOG"
  stage_name=""
}

stage() {  # NAME
  stage_end
  stage_name=$1
  stage_start=$SECONDS
  echo "==> $1"
}

stage_exit() {
  local rc=$1
  if [ "$rc" = 0 ]; then stage_end; else stage_end FAILED; fi
  if [ -n "${stage_owner:-}" ]; then
    echo "== stage times"
    cat "$QM_STAGE_LOG"
    stage_line total "$SECONDS" "$([ "$rc" = 0 ] || echo FAILED)"
    rm -f "$QM_STAGE_LOG"
  fi
  exit "$rc"
}

if [ -z "${QM_STAGE_LOG:-}" ]; then
  QM_STAGE_LOG=$(mktemp)
  export QM_STAGE_LOG
  stage_owner=1
fi
trap 'stage_exit $?' EXIT
