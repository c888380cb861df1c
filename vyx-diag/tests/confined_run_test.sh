#!/usr/bin/env bash
# vyx-diag confined the way the example service confines it, under
# bubblewrap, on the device model: the unit's own command line, environment and
# working directory, and the node-problem-detector wrapper, each run with the
# whole host read-only, a private /tmp, no network, an unprivileged uid without
# capabilities, the unit's umask, and only the unit's metrics directory and
# kernel cache writable. The product sits where the unit expects it: build/bin at /opt/vyx,
# the SDK at /opt/vyx-sdk, the configuration image at /etc/vyx/board.cfg.
#
# Usage: confined_run_test.sh SOURCE_DIR BIN_DIR SDK_DIR UNIT (UNIT: the
# example the build writes from docs/examples/vyx-diag.service.in)
set -euo pipefail
source_dir=$1 bin_dir=$2 sdk_dir=$3 unit=$4
nobody=65534

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
"$bin_dir/vyx-config-image" "$source_dir/samples/k7m0-model.cfg.txt" "$work/board.cfg"

# What the unit says, read from the unit itself.
unit_value() { sed -n "s/^$1=//p" "$unit"; }
read -ra exec_start <<< "$(unit_value ExecStart)"
working_directory=$(unit_value WorkingDirectory)
textfile_dir=$(unit_value ReadWritePaths)
cache_dir=/var/cache/$(unit_value CacheDirectory)
umask=$(unit_value UMask)
environment=()
for assignment in $(unit_value Environment); do
  environment+=(--setenv "${assignment%%=*}" "${assignment#*=}")
done
# A sanitizer build keeps the test preset's settings.
for name in ASAN_OPTIONS UBSAN_OPTIONS; do
  [[ -v $name ]] && environment+=(--setenv "$name" "${!name}")
done

# The product at the unit's paths; everything else of the host read-only,
# except what the unit makes private (/tmp, /var/tmp) or hides (homes).
product=("$working_directory/bin/vyx-diag" "$working_directory/bin/vyx-diag-npd" "$working_directory/device"
         /opt/vyx-sdk /etc/vyx/board.cfg "$textfile_dir" "$cache_dir")
on_product_path() {
  local path
  for path in "${product[@]}"; do
    [[ $path == "$1" || $path == "$1"/* ]] && return 0
  done
  return 1
}
host_view=()
mirror() {
  local entry name
  for entry in "$1"/* "$1"/.[!.]*; do
    [[ -e $entry || -L $entry ]] || continue
    name=${entry#/}
    case /$name in
      /proc | /dev | /tmp | /var/tmp | /home | /root) continue ;;
    esac
    if on_product_path "/$name"; then
      [[ -d $entry && ! -L $entry ]] && mirror "$entry"
    elif [[ -L $entry ]]; then
      host_view+=(--symlink "$(readlink "$entry")" "/$name")
    else
      host_view+=(--ro-bind-try "/$name" "/$name")
    fi
  done
}
mirror ""

# sandbox TEXTFILE_BIND COMMAND...: TEXTFILE_BIND is --bind or --ro-bind.
sandbox() {
  local textfile_bind=$1
  shift
  local drop=()
  if [[ $(id -u) -eq 0 ]]; then
    # A real unprivileged uid on the host, as the unit's User= gives.
    drop=(setpriv --reuid="$nobody" --regid="$nobody" --clear-groups --)
  fi
  "${drop[@]}" bwrap --unshare-all --unshare-user --uid $nobody --gid $nobody --disable-userns --cap-drop ALL \
    --die-with-parent --new-session \
    "${host_view[@]}" --proc /proc --dev /dev --tmpfs /tmp --tmpfs /var/tmp \
    --ro-bind "$bin_dir/vyx-diag" "$working_directory/bin/vyx-diag" \
    --ro-bind "$source_dir/docs/examples/vyx-diag-npd" "$working_directory/bin/vyx-diag-npd" \
    --ro-bind "$source_dir/device" "$working_directory/device" \
    --ro-bind "$sdk_dir" /opt/vyx-sdk \
    --ro-bind "$work/board.cfg" /etc/vyx/board.cfg \
    "$textfile_bind" "$textfile" "$textfile_dir" \
    --bind "$work/cache" "$cache_dir" \
    --remount-ro / \
    --clearenv --setenv PATH /usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin --setenv VYX_DEVICE sim \
    "${environment[@]}" --chdir "$working_directory" \
    -- sh -c 'umask "$0" && exec "$@"' "$umask" "$@"
}

# The writable directories as a node has them: the metrics directory root's
# (or the caller's) with mode 0755 and the package's ACL entry for the
# service's user, the cache the user's own, as CacheDirectory= makes it.
user=$(id -un)
if [[ $(id -u) -eq 0 ]]; then
  user=$(id -un $nobody)
fi
textfile=$work/host$textfile_dir
mkdir -p "$textfile" "$work/cache"
chmod 755 "$textfile"
sed "s/u:vyx-diag:/u:$user:/" "$source_dir/docs/examples/vyx-diag-tmpfiles.conf" > "$work/tmpfiles.conf"
systemd-tmpfiles --root="$work/host" --create "$work/tmpfiles.conf"
if [[ $(id -u) -eq 0 ]]; then
  chown $nobody:$nobody "$work/cache"
fi

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# The sandbox is what it claims: no root, no capabilities, nothing writable
# outside the two directories.
sandbox --bind sh -c 'test "$(id -u)" -ne 0 && grep -Eq "^CapEff:[[:space:]]+0+$" /proc/self/status &&
                      ! touch /opt/vyx/x /etc/x /var/x 2> /dev/null' ||
  fail "the sandbox runs as root, keeps capabilities or has a writable root"

# name | textfile bind | command | status | first output line | standard error | metrics written
# (lines as extended regular expressions; an empty one means no output)
cases=(
  "unit's command line|--bind|${exec_start[*]}|0|||yes"
  "node-problem-detector wrapper|--bind|$working_directory/bin/vyx-diag-npd|0|^1472 tiles examined: 1472 ok, 0 exception, 0 running, 0 unreadable$||yes"
  "metrics directory read-only|--ro-bind|${exec_start[*]}|2||^Error: cannot write report $textfile_dir/vyx_diag\\.prom: Read-only file system \\(os error 30\\)$|no"
)
# output FILE PATTERN: FILE is empty when PATTERN is, else a line matches it.
output() {
  if [[ -z $2 ]]; then
    [[ ! -s $1 ]]
  else
    grep -Eq "$2" "$1"
  fi
}
for row in "${cases[@]}"; do
  IFS='|' read -r name bind command want_status want_stdout want_stderr want_metrics <<< "$row"
  find "$textfile" -mindepth 1 -delete
  read -ra argv <<< "$command"
  status=0
  sandbox "$bind" "${argv[@]}" > "$work/stdout" 2> "$work/stderr" || status=$?
  [[ $status -eq $want_status ]] || fail "$name: exit status $status, expected $want_status"
  head -n 1 "$work/stdout" > "$work/first"
  output "$work/first" "$want_stdout" || fail "$name: first output line: $(cat "$work/first")"
  output "$work/stderr" "$want_stderr" || fail "$name: standard error: $(cat "$work/stderr")"
  if [[ $want_metrics == yes ]]; then
    grep -qx 'vyx_diag_success 1' "$textfile/vyx_diag.prom" 2> /dev/null ||
      fail "$name: no vyx_diag_success 1 among: $(ls -A "$textfile")"
    # node_exporter reads it as another user.
    [[ -n $(find "$textfile/vyx_diag.prom" -perm -o=r) ]] || fail "$name: the metrics file is not readable by others"
  elif [[ -n $(ls -A "$textfile") ]]; then
    fail "$name: files left behind: $(ls -A "$textfile")"
  fi
done
# The first run built the runtime with the SDK inside the sandbox and kept it.
[[ -n $(find "$work/cache" -type f) ]] || fail "nothing written to the kernel cache"

((failures == 0))
