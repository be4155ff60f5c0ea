# Where a real keyword-spotting graph lies in a models folder, for the scripts, as shared_models.h
# finds it for the tests and the benches: flat (DIR/DNN_S.pb), or as the graphs are published, one
# folder per family (DIR/DNN/DNN_S.pb). Sourced, not run.

# The file of graph $2 ("DNN_S") in the models folder $1: at its top, else in the folder of its
# family, the name before its size ("DNN", "DS_CNN", "Basic_LSTM"). Where neither holds it, the
# place at the top, for a message to name.
shared_model_file() {
  if [ ! -f "$1/$2.pb" ] && [ -f "$1/${2%_*}/$2.pb" ]; then echo "$1/${2%_*}/$2.pb"; else echo "$1/$2.pb"; fi
}
