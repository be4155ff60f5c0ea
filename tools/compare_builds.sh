#!/usr/bin/env bash
# Holds builds of velkor side by side on the same inputs: each row runs every build's velkor under
# callgrind (the instructions of the whole process, which do not depend on the machine's load) and
# natively for the peak resident memory (/usr/bin/time, the median of --peak-runs runs, from the
# program's pages read anew: see run_row), and the table
# gives each build's figures beside the first build's, with their ratios. The inputs are made once,
# by the last build's generators and calibrations, so that every build reads the same bytes.
#
#   tools/compare_builds.sh [options] REFERENCE [BUILD ...]
#
# REFERENCE and each BUILD: a folder that holds bin/velkor (a build tree, or the bin/ and lib/ of
# one), or a commit, built once into a folder of its own under --work with the flags of the last
# folder given (and without the tests). The default BUILD is build. NAME=WHAT names a column
# (default: the commit, with "+" when its tree has changes, else the folder).
#
#   --rows ROW,...      the rows to run (default: all; --list prints them)
#   -j JOBS             runs at once (default 4)
#   --keep DIR          keeps each run's callgrind file in DIR (BUILD.ROW), for callgrind_annotate
#   --models DIR        the real keyword-spotting graphs, flat or a folder per family (default: the
#                       last build's VELKOR_MODELS_DIR, else ../shared/models); their rows are
#                       skipped without
#   --work DIR          where commits are built (default: build-compare)
#   --build-jobs N      parallel jobs of such a build (default 4)
#   --peak-runs N       native runs of each row for the peak (default 3)
#   --in-process ROUNDS instead of the table: each build's bench_compile run in turn, ROUNDS times
#                       round the builds, and each model's compile / floor ratio (the median of
#                       a run) given as the median over the rounds with its range, beside the
#                       compile's and the floor's CPU ms
#   --bench-args ARGS   bench_compile's arguments for --in-process (default: -n 9 --kws S,M,L)
set -euo pipefail
cd "$(dirname "$0")/.."
export LC_ALL=C

all_rows=(help dnn_s cnn_s ds_cnn_s dnn_l lstm_l v100_layer quant_dnn_l relu_chain save_hist encrypted)
declare -A title=(
  [help]="velkor --help"
  [dnn_s]="DNN_S v180"
  [cnn_s]="CNN_S v180"
  [ds_cnn_s]="DS_CNN_S v150 (cut at conv_ds_4)"
  [dnn_l]="DNN_L v180"
  [lstm_l]="LSTM_L v100"
  [v100_layer]="v100, one 8-channel layer"
  [quant_dnn_l]="quant DNN_L, 20 samples"
  [relu_chain]="100,000 Relu ops, v180"
  [save_hist]="SAVE_HIST DNN_L (4 histograms)"
  [encrypted]="encrypted DNN_S v150"
)
real_rows=" dnn_s cnn_s ds_cnn_s dnn_l lstm_l quant_dnn_l save_hist encrypted "

usage() { sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2; exit 2; }

rows=("${all_rows[@]}") jobs=4 keep="" models="" work_root=build-compare build_jobs=4 rounds=0 peak_runs=3
bench_args="-n 9 --kws S,M,L"
specs=()
while [ $# -gt 0 ]; do
  case $1 in
    --rows) IFS=, read -ra rows <<<"$2"; shift 2 ;;
    -j) jobs=$2; shift 2 ;;
    --keep) keep=$2; shift 2 ;;
    --models) models=$2; shift 2 ;;
    --work) work_root=$2; shift 2 ;;
    --build-jobs) build_jobs=$2; shift 2 ;;
    --peak-runs) peak_runs=$2; shift 2 ;;
    --in-process) rounds=$2; shift 2 ;;
    --bench-args) bench_args=$2; shift 2 ;;
    --list) for r in "${all_rows[@]}"; do printf '%-12s %s\n' "$r" "${title[$r]}"; done; exit 0 ;;
    -h | --help) usage ;;
    -*) echo "[ERROR] unknown option $1" >&2; usage ;;
    *) specs+=("$1"); shift ;;
  esac
done
[ ${#specs[@]} -ge 1 ] || usage
[[ $peak_runs =~ ^[1-9][0-9]*$ ]] || { echo "[ERROR] --peak-runs takes a count of runs, not $peak_runs" >&2; exit 2; }
[ ${#specs[@]} -ge 2 ] || specs+=(build)
for r in "${rows[@]}"; do
  [ -n "${title[$r]:-}" ] || { echo "[ERROR] no row $r (--list names them)" >&2; exit 2; }
done
command -v valgrind >/dev/null || { echo "[ERROR] tools/compare_builds.sh needs valgrind (apt-get install valgrind)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "[ERROR] tools/compare_builds.sh needs /usr/bin/time (apt-get install time)" >&2; exit 1; }

cache_value() { sed -n "s/^$2:[A-Z]*=//p" "$1/CMakeCache.txt" 2>/dev/null | head -1; }

# The last folder given: its generators make the inputs, its flags build the commits.
flags_build=""
for spec in "${specs[@]}"; do
  what=${spec#*=}
  [ -x "$what/bin/velkor" ] && flags_build=$what
done

# Builds commit `rev` under $work_root unless it is built there already; prints the folder.
build_commit() {
  local rev=$1 hash dir
  hash=$(git rev-parse --verify --quiet "$rev^{commit}") || { echo "[ERROR] $rev is neither a build folder nor a commit" >&2; exit 1; }
  dir=$work_root/${hash:0:12}
  if [ ! -x "$dir/build/bin/velkor" ]; then
    [ -n "$flags_build" ] && [ -f "$flags_build/CMakeCache.txt" ] ||
      { echo "[ERROR] building $rev takes the flags of a build folder with a CMakeCache.txt: give one" >&2; exit 1; }
    local type
    type=$(cache_value "$flags_build" CMAKE_BUILD_TYPE)
    local -a flags=(-DCMAKE_BUILD_TYPE="$type" -DBUILD_TESTING=OFF
      -DCMAKE_C_COMPILER="$(cache_value "$flags_build" CMAKE_C_COMPILER)"
      -DCMAKE_CXX_COMPILER="$(cache_value "$flags_build" CMAKE_CXX_COMPILER)")
    local upper=${type^^}
    [ -n "$type" ] && flags+=(-DCMAKE_CXX_FLAGS_"$upper"="$(cache_value "$flags_build" "CMAKE_CXX_FLAGS_$upper")"
      -DCMAKE_C_FLAGS_"$upper"="$(cache_value "$flags_build" "CMAKE_C_FLAGS_$upper")")
    flags+=(-DCMAKE_CXX_FLAGS="$(cache_value "$flags_build" CMAKE_CXX_FLAGS)")
    while IFS= read -r option; do flags+=("-D$option"); done < <(sed -n 's/^\(VELKOR_[A-Z_]*\):[A-Z]*=\(.*\)$/\1=\2/p' "$flags_build/CMakeCache.txt")
    echo "building ${hash:0:12} in $dir" >&2
    rm -rf "$dir"
    mkdir -p "$dir/src"
    git archive "$hash" | tar -x -C "$dir/src"
    cmake -S "$dir/src" -B "$dir/build" -G Ninja "${flags[@]}" >"$dir/configure.log" 2>&1 ||
      { echo "[ERROR] configuring ${hash:0:12} failed: $dir/configure.log" >&2; exit 1; }
    cmake --build "$dir/build" -j "$build_jobs" >"$dir/build.log" 2>&1 ||
      { echo "[ERROR] building ${hash:0:12} failed: $dir/build.log" >&2; exit 1; }
  fi
  echo "$dir/build"
}

# A folder's commit: its source tree's, from the cache of a build tree.
folder_label() {
  local source
  source=$(cache_value "$1" CMAKE_HOME_DIRECTORY)
  if [ -n "$source" ] && git -C "$source" rev-parse --short=7 HEAD >/dev/null 2>&1; then
    local label
    label=$(git -C "$source" rev-parse --short=7 HEAD)
    git -C "$source" diff --quiet HEAD -- 2>/dev/null || label+="+"
    echo "$label"
  else
    basename "$(cd "$1" && pwd)"
  fi
}

names=() dirs=()
for spec in "${specs[@]}"; do
  name="" what=$spec
  [[ $spec == *=* ]] && name=${spec%%=*} what=${spec#*=}
  if [ -x "$what/bin/velkor" ]; then
    dir=$what
    [ -n "$name" ] || name=$(folder_label "$dir")
  else
    dir=$(build_commit "$what")
    [ -n "$name" ] || name=$(git rev-parse --short=7 "$what^{commit}")
  fi
  names+=("$name")
  dirs+=("$(cd "$dir" && pwd)")
done
last=$((${#dirs[@]} - 1))
tools=${dirs[$last]}/bin
[ -n "$flags_build" ] || flags_build=${dirs[$last]}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Runs at most $jobs of the queued commands at once.
pool() {
  local command
  while IFS= read -r command; do
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
    bash -c "$command" </dev/null &
  done
  wait
}

if [ "$rounds" -gt 0 ]; then
  for dir in "${dirs[@]}"; do
    [ -x "$dir/bin/bench_compile" ] || { echo "[ERROR] $dir/bin/bench_compile is not built" >&2; exit 1; }
  done
  read -ra args <<<"$bench_args"
  for ((r = 1; r <= rounds; r++)); do
    for i in "${!dirs[@]}"; do
      echo "round $r of $rounds: ${names[$i]}" >&2
      (cd "$work" && "${dirs[$i]}/bin/bench_compile" "${args[@]}") >"$work/bench.$i.$r" 2>&1 ||
        { echo "[ERROR] ${names[$i]}'s bench_compile failed:" >&2; tail -5 "$work/bench.$i.$r" >&2; exit 1; }
    done
  done
  # The compile table's rows: the label in 20 columns, then weights, nodes, the compile's CPU, the
  # wall time and the floor's CPU, each "median [min-max]", the floor's parts, and the ratio.
  for i in "${!dirs[@]}"; do
    for ((r = 1; r <= rounds; r++)); do
      awk -v build="$i" '/^model +weights/ { table = 1; next } table && /^$/ { exit }
        table && NF >= 12 { label = substr($0, 1, 20); sub(/ +$/, "", label); n = split(substr($0, 21), f, " ")
                            if (f[n] ~ /^\[/) print label "\t" build "\t" f[3] "\t" f[7] "\t" f[n - 1] }' "$work/bench.$i.$r"
    done
  done >"$work/ratios"
  echo "in-process compiles, ${bench_args}: each build's bench_compile run in turn, $rounds rounds;"
  echo "per build: the compile / floor ratio (the median of a run) as its median [min-max] over the rounds,"
  echo "and the medians over the rounds of the compile's and the floor's process CPU ms"
  awk -F '\t' -v builds="${#dirs[@]}" -v names="${names[*]}" '
    function median(list, n,   i, j, t, v) {
      split(list, v, " "); n = length(v)
      for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (v[j] < v[i]) { t = v[i]; v[i] = v[j]; v[j] = t }
      lo = v[1]; hi = v[n]
      return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
    }
    { if (!($1 in seen)) { seen[$1] = 1; order[++count] = $1 }
      ratio[$1, $2] = ratio[$1, $2] " " $5; cpu[$1, $2] = cpu[$1, $2] " " $3; floor_ms[$1, $2] = floor_ms[$1, $2] " " $4 }
    END {
      split(names, name, " ")
      printf "%-20s", "model"
      for (b = 0; b < builds; b++) printf "  %-36s", name[b + 1] ": ratio, compile / floor ms"
      printf "\n"
      for (k = 1; k <= count; k++) {
        m = order[k]; printf "%-20s", m
        for (b = 0; b < builds; b++) {
          if (!((m, b) in ratio)) { printf "  %-36s", "-"; continue }
          r = median(ratio[m, b]); rl = lo; rh = hi
          cell = sprintf("%.2f [%.2f-%.2f], %.2f / %.2f", r, rl, rh, median(cpu[m, b]), median(floor_ms[m, b]))
          printf "  %-36s", cell
        }
        printf "\n"
      }
    }' "$work/ratios"
  exit 0
fi

# The inputs, made once.
in=$work/in
mkdir -p "$in"
if [ -z "$models" ]; then
  models=$(cache_value "$flags_build" VELKOR_MODELS_DIR)
  [ -n "$models" ] && [ -d "$models" ] || models=../shared/models
fi
# The graphs found as the tests and the benches find them.
. tools/shared_models/model_file.sh
have_models=0
[ -d "$models" ] && models=$(cd "$models" && pwd) && [ -f "$(shared_model_file "$models" DNN_S)" ] && have_models=1
wanted() { [[ " ${rows[*]} " == *" $1 "* ]]; }
# Stand-in features, as the README makes them: 20 samples of `width` values.
features() {
  awk -v width="$1" 'BEGIN { srand(1); for (s = 0; s < 20; s++) { for (i = 0; i < width; i++)
             printf "%s%.3f", (i ? "," : ""), rand() * 40 - 20; print "" } }' >"$in/feats_$1.csv"
}
# real_config NAME MODEL GENERATION INPUT SHAPE OUTPUT WIDTH: the cut of a real graph, calibrated
# from stand-in features of WIDTH values on the roads that read scales.
real_config() {
  local name=$1 model=$2 generation=$3 input=$4 shape=$5 output=$6 width=$7
  printf 'GENERATION: %s\nMODEL_FILE: %s\nINPUT_OPS: {%s: %s}\nOUTPUT_OPS: [%s]\n' \
    "$generation" "$(shared_model_file "$models" "$model")" "$input" "$shape" "$output" >"$in/$name.yaml"
  # v100 reads no scales.
  [ "$generation" = v100 ] && return
  [ -f "$in/feats_$width.csv" ] || features "$width"
  printf 'IN_FEATS_FILE: feats_%s.csv\nSCALE_FILE: %s_scales.json\n' "$width" "$name" >>"$in/$name.yaml"
  "$tools/velkor" quant -c "$in/$name.yaml" >"$work/prepare.log" 2>&1 ||
    { echo "[ERROR] calibrating $name failed:" >&2; cat "$work/prepare.log" >&2; exit 1; }
}
selected=()
for r in "${rows[@]}"; do
  if [[ $real_rows == *" $r "* ]] && [ $have_models = 0 ]; then
    echo "skipping $r: no real models in $models" >&2
    continue
  fi
  selected+=("$r")
done
[ ${#selected[@]} -gt 0 ] || { echo "[ERROR] no row left to run" >&2; exit 1; }
if [ $have_models = 1 ]; then
  wanted dnn_s && real_config dnn_s DNN_S v180 Reshape "[1, 250]" add 250
  wanted cnn_s && real_config cnn_s CNN_S v180 Reshape_1 "[1, 49, 10, 1]" add_4 490
  wanted ds_cnn_s && real_config ds_cnn_s DS_CNN_S v150 Reshape_1 "[1, 49, 10, 1]" MobileNet/conv_ds_4/pw_batch_norm/Relu 490
  { wanted dnn_l || wanted quant_dnn_l || wanted save_hist; } && real_config dnn_l DNN_L v180 Reshape "[1, 250]" add 250
  wanted lstm_l && real_config lstm_l LSTM_L v100 Reshape_1 "[1, 49, 10]" Output-Layer/add 490
  if wanted encrypted; then
    command -v openssl >/dev/null || { echo "[ERROR] the encrypted row needs the openssl command" >&2; exit 1; }
    # Calibrated on the plain graph, then compiled from its encryption by the README's recipe.
    real_config encrypted DNN_S v150 Reshape "[1, 250]" add 250
    (cd "$in" && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out private.pem 2>/dev/null &&
      openssl pkey -in private.pem -pubout -out public.pem && openssl rand -out aes.key 32 && openssl rand -out counter.bin 16 &&
      openssl pkeyutl -encrypt -pubin -inkey public.pem -in aes.key -out wrapped.key -pkeyopt rsa_padding_mode:oaep \
        -pkeyopt rsa_oaep_md:sha256 -pkeyopt rsa_mgf1_md:sha256 &&
      openssl enc -aes-256-ctr -K "$(od -An -v -tx1 aes.key | tr -d ' \n')" -iv "$(od -An -v -tx1 counter.bin | tr -d ' \n')" \
        -in "$(shared_model_file "$models" DNN_S)" -out body.bin && cat wrapped.key counter.bin body.bin >dnn_s.enc) ||
      { echo "[ERROR] encrypting DNN_S failed" >&2; exit 1; }
    sed -i 's|^MODEL_FILE: .*|MODEL_FILE: dnn_s.enc|' "$in/encrypted.yaml"
    printf 'MODEL_ENCRYPTED: true\nMODEL_DECRYPT_KEY: private.pem\n' >>"$in/encrypted.yaml"
  fi
fi
wanted v100_layer && "$tools/make_chain_model" "$in/v100" 1 --generation v100 --channels 8 >/dev/null
wanted relu_chain && "$tools/make_chain_model" "$in/relu" 100000 --kind relu >/dev/null

# The velkor arguments of row $1 writing into folder $2, and the folder it runs in.
row_command() {
  local out=$2
  case $1 in
    dnn_s | cnn_s | ds_cnn_s | dnn_l | lstm_l | encrypted) echo "$in|run -c $1.yaml --set OUTPUT_FILE=$out/out.c" ;;
    help) echo "$in|--help" ;;
    v100_layer) echo "$in/v100|run -c chain_v100_1.yaml --set OUTPUT_FILE=$out/out.c" ;;
    quant_dnn_l) echo "$in|quant -c dnn_l.yaml --set SCALE_FILE=$out/scales.json" ;;
    relu_chain) echo "$in/relu|run -c relu_chain_100000.yaml --set OUTPUT_FILE=$out/out.c" ;;
    save_hist) echo "$in|run -c dnn_l.yaml --set SAVE_HIST=true --set SAVE_HIST_DIR=$out/hist --set OUTPUT_FILE=$out/out.c" ;;
  esac
}

# One build's row: under callgrind, then natively for the peak. Each run starts from an empty output
# folder, so that every build writes the same way. The program's cached pages are dropped before the
# native runs: how much of its code a run maps depends on how its file came into the page cache (a
# program just linked, or copied, holds the pages its writer left, which a fault maps in larger
# pieces than those read in by a run), so that every build's are read in the same way.
cat >"$work/run_row" <<'EOF'
#!/usr/bin/env bash
set -uo pipefail
velkor=$1 place=$2 out=$3 result=$4 runs=$5
shift 5
fresh() { rm -rf "$out" && mkdir -p "$out/hist"; }
fresh
cd "$place" || exit 1
if ! valgrind --tool=callgrind --callgrind-out-file="$result.cg" "$velkor" "$@" >"$result.log" 2>&1; then
  echo failed >"$result.ir"
  exit 0
fi
sed -n 's/^\(summary\|totals\): *\([0-9]*\).*/\2/p' "$result.cg" | head -1 >"$result.ir"
dd if="$velkor" iflag=nocache count=0 2>/dev/null
for ((n = 1; n <= runs; n++)); do
  fresh
  /usr/bin/time -f %M -o "$result.peak.$n" "$velkor" "$@" >/dev/null 2>&1 || echo failed >"$result.peak.$n"
done
EOF
chmod +x "$work/run_row"

# The longest rows first, so that the pool ends together.
for r in relu_chain save_hist quant_dnn_l lstm_l dnn_l cnn_s ds_cnn_s encrypted dnn_s v100_layer help; do
  [[ " ${selected[*]} " == *" $r "* ]] || continue
  for i in "${!dirs[@]}"; do
    IFS='|' read -r place command <<<"$(row_command "$r" "$work/out/b$i/$r")"
    printf '%q %q %q %q %q %q %s\n' "$work/run_row" "${dirs[$i]}/bin/velkor" "$place" "$work/out/b$i/$r" "$work/res.$i.$r" "$peak_runs" "$command"
  done
done | pool

if [ -n "$keep" ]; then
  mkdir -p "$keep"
  for i in "${!dirs[@]}"; do
    for r in "${selected[@]}"; do
      [ -f "$work/res.$i.$r.cg" ] && cp "$work/res.$i.$r.cg" "$keep/${names[$i]}.$r"
    done
  done
fi

ir_of() { cat "$work/res.$1.$2.ir" 2>/dev/null || echo failed; }
peak_of() {
  local values
  values=$(cat "$work/res.$1.$2.peak."* 2>/dev/null | grep -v failed | sort -n | tr '\n' ' ')
  read -ra v <<<"$values"
  [ ${#v[@]} -eq "$peak_runs" ] && echo "${v[$((peak_runs / 2))]}" || echo failed
}
table() {
  local what=$1 unit=$2 scale=$3 format=$4 figure=$5
  printf '\n%s\n%-34s' "$what" "row"
  for name in "${names[@]}"; do printf ' %14s' "$name"; done
  for ((i = 1; i <= last; i++)); do printf ' %14s' "${names[$i]} / ${names[0]}"; done
  printf '\n'
  for r in "${selected[@]}"; do
    printf '%-34s' "${title[$r]}"
    local -a values=()
    for i in "${!dirs[@]}"; do values+=("$($figure "$i" "$r")"); done
    for v in "${values[@]}"; do
      if [ "$v" = failed ]; then printf ' %14s' failed; else printf " %14s" "$(awk -v v="$v" -v s="$scale" -v f="$format" 'BEGIN { printf f, v / s }') $unit"; fi
    done
    for ((i = 1; i <= last; i++)); do
      if [ "${values[0]}" = failed ] || [ "${values[$i]}" = failed ]; then printf ' %14s' -
      else printf ' %14s' "$(awk -v a="${values[0]}" -v b="${values[$i]}" 'BEGIN { printf "%.3f", b / a }')"; fi
    done
    printf '\n'
  done
}
table "instructions, whole process (callgrind)" M 1e6 "%.2f" ir_of
table "peak resident memory, median of $peak_runs runs" MiB 1024 "%.1f" peak_of
for i in "${!dirs[@]}"; do
  for r in "${selected[@]}"; do
    if [ "$(ir_of "$i" "$r")" = failed ]; then
      echo "${names[$i]} failed $r:" >&2
      tail -3 "$work/res.$i.$r.log" >&2
    fi
  done
done
printf '\nbuilds:'
for i in "${!dirs[@]}"; do printf ' %s=%s' "${names[$i]}" "${dirs[$i]}"; done
printf '\n'
