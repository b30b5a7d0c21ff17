"""corvanet.distill: a static embedding model made from a sentence encoder (the teacher, in numpy)."""
