#!/usr/bin/env bash
# Remakes kernels.json (the outputs of every case of ../golden_cases.h) and models.json (outputs
# of the shared real models on input seed 42), computed by TensorFlow.js.
# Needs a built tree (BUILD, default build/) and the reference runner set up in /tmp/tfjs as
# /work/shared/tools/tfjs-reference/README.md describes. The tests only read kernels.json.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../../.." && pwd)"
build="${BUILD:-$root/build}"
tools="${TFJS_TOOLS:-/work/shared/tools/tfjs-reference}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# The libraries the build links: fmt's compiled part is the build's own where it made one.
fmt_lib="$build/libvelkor_fmt.a"
[ -f "$fmt_lib" ] || fmt_lib=-lfmt
c++ -std=c++20 -O1 -I"$root/src" -I"$build/gen" -isystem /usr/include/eigen3 "$here/write_graphs.cpp" \
    "$build/libvelkor.a" -lprotobuf-lite -lcrypto -lyaml-cpp "$fmt_lib" -ldl -o "$work/write_graphs"
"$work/write_graphs" "$work" > "$work/cases.txt"
while read -r name shape fetches; do
    PYTHONPATH=/tmp/tfjs /usr/bin/python3 "$tools/to_tfjs.py" "$work/$name.pb" x "$shape" "$fetches" "$work/$name"
    (cd /tmp/tfjs && node "$tools/run.js" "$work/$name" 7 "$fetches" 2>/dev/null) > "$work/$name.json"
done < "$work/cases.txt"
/usr/bin/python3 - "$work" > "$here/kernels.json" <<'PY'
import json, sys
work = sys.argv[1]
out = {}
for line in open(f"{work}/cases.txt"):
    name = line.split()[0]
    out[name] = json.load(open(f"{work}/{name}.json"))
# One line per fetched tensor keeps the file readable in a diff.
cases = []
for name in sorted(out):
    fetches = [f'  "{f}": {json.dumps(out[name][f], separators=(",", ":"))}' for f in sorted(out[name])]
    cases.append(f' "{name}": {{\n' + ',\n'.join(fetches) + '\n }')
print('{\n' + ',\n'.join(cases) + '\n}')
PY

# The real models, cut at the input node their README names, found in MODELS flat or in a folder
# per family, as the tests find them.
models="${MODELS:-$root/../shared/models}"
. "$root/tools/shared_models/model_file.sh"
if [ -d "$models" ]; then
    {
        echo "DS_CNN_S Reshape_1 1,49,10,1 labels_softmax,MobileNet/fc1/BiasAdd"
        echo "CNN_S Reshape_1 1,49,10,1 labels_softmax,add_4"
        echo "DNN_S Reshape 1,250 labels_softmax,add"
    } > "$work/models.txt"
    while read -r name input shape fetches; do
        PYTHONPATH=/tmp/tfjs /usr/bin/python3 "$tools/to_tfjs.py" "$(shared_model_file "$models" "$name")" "$input" "$shape" "$fetches" "$work/$name"
        (cd /tmp/tfjs && node "$tools/run.js" "$work/$name" 42 "$fetches" 2>/dev/null) > "$work/$name.json"
    done < "$work/models.txt"
    cp "$work/models.txt" "$work/cases.txt"
    /usr/bin/python3 - "$work" > "$here/models.json" <<'PY'
import json, sys
work = sys.argv[1]
lines = []
for line in open(f"{work}/cases.txt"):
    name = line.split()[0]
    data = json.load(open(f"{work}/{name}.json"))
    fetches = [f'  "{f}": {json.dumps(data[f], separators=(",", ":"))}' for f in sorted(data)]
    lines.append(f' "{name}": {{\n' + ',\n'.join(fetches) + '\n }')
print('{\n' + ',\n'.join(lines) + '\n}')
PY
fi
