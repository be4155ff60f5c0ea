#!/usr/bin/env bash
# Remakes loops.json (the outputs of the loops of ../flow_graphs.h) and lstm_s.json (LSTM_S cut at
# Reshape_1, on a normal input of deviation 15), computed by TensorFlow.js, each with the input
# it was given. Its graph executor runs loops only asynchronously: the reference runner is copied
# here with executeAsync in place of execute. Needs a built tree (BUILD, default build/), the
# shared models (MODELS, flat or in a folder per family, as the tests take them) and the reference
# runner set up in TFJS (default /tmp/tfjs) as /work/shared/tools/tfjs-reference/README.md
# describes. The tests only read the JSON files.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../../../.." && pwd)"
build="${BUILD:-$root/build}"
tools="${TFJS_TOOLS:-/work/shared/tools/tfjs-reference}"
tfjs="${TFJS:-/tmp/tfjs}"
models="${MODELS:-$root/../shared/models}"
. "$root/tools/shared_models/model_file.sh"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

sed 's/= gm\.execute(/= await gm.executeAsync(/' "$tools/run.js" > "$work/run.js"
grep -q executeAsync "$work/run.js"
c++ -std=c++20 -O1 -I"$root/src" -I"$root/tests" -I"$build/gen" -isystem /usr/include/eigen3 "$here/write_graphs.cpp" \
    "$root/tests/support/v100_graphs.cpp" "$build/libvelkor.a" -lprotobuf -lyaml-cpp -lcrypto -lfmt -o "$work/write_graphs"
"$work/write_graphs" "$work" > "$work/cases.txt"

# name model input-node shape fetches input-file
run() {
    PYTHONPATH="$tfjs" /usr/bin/python3 "$tools/to_tfjs.py" "$2" "$3" "$4" "$5" "$work/$1"
    (cd "$tfjs" && node "$work/run.js" "$work/$1" "$6" "$5" 2>/dev/null) > "$work/$1.json"
}
while read -r name shape fetches; do
    run "$name" "$work/$name.pb" x "$shape" "$fetches" "$work/$name.input.json"
done < "$work/cases.txt"
run lstm_s "$(shared_model_file "$models" LSTM_S)" Reshape_1 1,25,10 labels_softmax,Output-Layer/add,LSTM-Layer/lstm/rnn/while/Exit_3 \
    "$work/lstm_s.input.json"

/usr/bin/python3 - "$work" "$here" <<'PY'
import json, sys
work, here = sys.argv[1:]
# One line per tensor keeps the files readable in a diff.
def tensor(name, value):
    return f'  "{name}": {json.dumps(value, separators=(",", ":"))}'
def case(name, shape, extra={}):
    data = json.load(open(f"{work}/{name}.json"))
    given = dict(extra, shape=shape, values=json.load(open(f"{work}/{name}.input.json")))
    return [tensor("input", given)] + [tensor(f, data[f]) for f in sorted(data)]
loops = []
for line in open(f"{work}/cases.txt"):
    name, shape, _ = line.split()
    loops.append(f' "{name}": {{\n' + ',\n'.join(case(name, [int(d) for d in shape.split(",")])) + '\n }')
open(f"{here}/loops.json", "w").write('{\n' + ',\n'.join(loops) + '\n}\n')
lstm = case("lstm_s", [1, 25, 10], {"seed": 42, "deviation": 15})
open(f"{here}/lstm_s.json", "w").write('{\n' + ',\n'.join(l[1:] for l in lstm) + '\n}\n')
PY
