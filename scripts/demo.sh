#!/usr/bin/env bash
# The main job: builds the module into a virtual environment, distils a real
# sentence model (sentence-transformers/all-MiniLM-L6-v2, downloaded by name
# from the Hugging Face hub) into a static model once (corvanet distill, no
# corpus: under a minute on four cores), embeds sample sentences with it,
# printing their cosine similarities and the call times, and searches
# Python's help texts with it. The download goes to HF_HOME when it is set,
# else to build/hf-cache; the HF_HUB_* variables (HF_HUB_OFFLINE and the
# rest) apply as they are.
set -eu
cd "$(dirname "$0")/.."
export HF_HOME="${HF_HOME:-$(pwd)/build/hf-cache}"
teacher=sentence-transformers/all-MiniLM-L6-v2
py=$(scripts/find-python.sh)
v=$("$py" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
echo "demo: preparing .venv/py$v and building the module with Python $v (the first run installs its packages into it: half a minute or more)"
venv=$(scripts/venv.sh "$py" examples)
"$venv/bin/python" -m pip install --no-build-isolation -q .
model=build/distilled-minilm
if [ ! -f "$model/config.json" ]; then
  echo "demo: distilling $teacher into $model (once; the teacher's token vectors are cached in $model.cache)"
  # Four threads for the teacher: the machine may be shared.
  "$venv/bin/corvanet" distill "$teacher" "$model" --threads 4
fi
echo
"$venv/bin/python" examples/embed_text.py "$model"
echo
"$venv/bin/python" examples/search.py "$model"
echo
echo "Try it: $venv/bin/python -c 'import corvanet; print(corvanet.TextModel(\"$(pwd)/$model\").encode(\"hello world\")[:4])'"
