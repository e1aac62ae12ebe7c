# Sourced by the tests of the project's scripts: one case's outcome held to
# what it should be.
failures=0

# expect WHAT STATUS TEXT GOT OUT: a case named WHAT ended GOT, printing
# OUT; it should have ended STATUS with TEXT somewhere in OUT.  A case that
# did not is told on standard error and counted in failures.
expect() {
  case $4:$5 in
  "$2:"*"$3"*) ;;
  *)
    echo "$1: status $4, wanted $2 with \"$3\"; printed:" >&2
    printf '%s\n' "$5" >&2
    failures=$((failures + 1))
    ;;
  esac
}
