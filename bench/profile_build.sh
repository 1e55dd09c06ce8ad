# Sourced by the profile scripts (POSIX sh): builds what a profile runs.
#   profile_build <build dir> "<cmake options>" <target>...
# A folder that is not configured yet is configured as scripts/test.sh
# configures build/main (gcc, RelWithDebInfo, the library as it ships and
# the benchmarks, no unit test programs), then with the options given; only
# the targets named are built (through the compiler cache, when there is one).
profile_build() {
  _pb_dir=$1
  _pb_options=$2
  shift 2
  _pb_root=$(cd "$(dirname "$0")/.." && pwd)
  if [ ! -f "$_pb_dir/CMakeCache.txt" ]; then
    echo "profile: configuring $_pb_dir" >&2
    # shellcheck disable=SC2086  # the options are words
    cmake -S "$_pb_root" -B "$_pb_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM_UNIT_TESTS=OFF $_pb_options \
      >/dev/null || return 1
  fi
  echo "profile: building $* in $_pb_dir" >&2
  cmake --build "$_pb_dir" -j "${QM_JOBS:-$(nproc)}" --target "$@" >/dev/null || {
    echo "profile: could not build $* in $_pb_dir" >&2
    return 1
  }
}
