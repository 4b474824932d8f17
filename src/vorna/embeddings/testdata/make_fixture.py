#!/usr/bin/python3
"""Builds small BERT models with random weights for the encoder's tests.

The model is written in the model hub's cache layout (blobs named by their
SHA-256, snapshot files as relative symbolic links, refs/main), with the
tensor names of real checkpoints and a vocabulary whose special tokens sit
at unusual ids. For the texts given in a JSON file it writes reference
outputs computed independently of the C++ runtime: a plain Python WordPiece
tokenizer and a float64 NumPy forward pass, one text at a time, unpadded.

Usage:
  make_fixture.py --out DIR --kind sentence|cross|minilm|minilm-cross [--texts FILE]
                  [--seed N] [--repo ORG/NAME] [--revision SHA]

Writes DIR/hub/models--ORG--NAME/... and, when texts are given,
DIR/reference.json.
"""

import argparse
import hashlib
import json
import math
import os
import struct
import sys
import unicodedata

import numpy as np

# ---------------------------------------------------------------- vocabulary

SPECIAL_IDS = {"[PAD]": 5, "[SEP]": 9, "[UNK]": 17, "[CLS]": 23, "[MASK]": 31}

WORDS = [
    "the", "quick", "brown", "fox", "jumps", "over", "lazy", "dog", "hello",
    "world", "un", "##want", "##ed", "runn", "##ing", "cafe", "naive", "ca",
    "va", "istanbul", "resume", "zero", "width", "nul", "byte", "tab", "and",
    "new", "##line", "a", "b", "is", "it", "this", "query", "document",
    "about", "cats", "rain", "##y", "day", "日", "本", "語", "中", "文", "の",
    "##テ", "##キ", "##ス", "##ト", "テ", "¿", "。", "、", "「", "」", "—",
]

# Whole words of the benchmark's sentences, so that they tokenize as a real
# vocabulary would split them (about one piece per word).
BENCH_WORDS = [
    "cat", "user", "my", "team", "server", "note", "remembers", "prefers",
    "asked", "fixed", "scheduled", "meeting", "on", "friday", "dark", "mode",
    "bug", "in", "parser", "lunch", "with", "sam", "quarterly", "report",
]


def build_vocab(size):
    letters = [chr(c) for c in range(ord("a"), ord("z") + 1)]
    digits = [str(d) for d in range(10)]
    punct = [chr(c) for c in range(33, 127) if not chr(c).isalnum()]
    pieces = WORDS + letters + ["##" + c for c in letters] + digits + ["##" + d for d in digits] + punct
    vocab = [None] * max(size, len(pieces) + len(SPECIAL_IDS) + 40)
    for token, idx in SPECIAL_IDS.items():
        vocab[idx] = token
    it = iter(dict.fromkeys(pieces))
    filler = 0
    for i in range(len(vocab)):
        if vocab[i] is not None:
            continue
        token = next(it, None)
        if token is None:
            token = "[unused%d]" % filler
            filler += 1
        vocab[i] = token
    return vocab


def build_synthetic_vocab(size):
    """A vocabulary of real-model size for benchmarks: specials at the usual
    ids, single characters, then made-up word pieces."""
    base = ["[PAD]"] + ["[unused%d]" % i for i in range(99)] + ["[UNK]", "[CLS]", "[SEP]", "[MASK]"]
    letters = [chr(c) for c in range(ord("a"), ord("z") + 1)]
    chars = [chr(c) for c in range(33, 127) if not chr(c).isupper()]
    vocab = base + chars + ["##" + c for c in letters] + WORDS + BENCH_WORDS
    vocab = list(dict.fromkeys(vocab))
    syllables = [a + b for a in "bcdfghjklmnprstvwz" for b in "aeiou"]
    i = 0
    while len(vocab) < size:
        s = syllables[i % len(syllables)] + syllables[(i // len(syllables)) % len(syllables)]
        vocab.append(s if i % 2 == 0 else "##" + s)
        i += 1
    return list(dict.fromkeys(vocab))[:size]


# ----------------------------------------------------------------- tokenizer

def is_control(ch):
    if ch in "\t\n\r":
        return False
    return unicodedata.category(ch).startswith("C")


def is_whitespace(ch):
    if ch in " \t\n\r":
        return True
    return unicodedata.category(ch) in ("Zs", "Zl", "Zp")


def is_punctuation(ch):
    cp = ord(ch)
    if 33 <= cp <= 47 or 58 <= cp <= 64 or 91 <= cp <= 96 or 123 <= cp <= 126:
        return True
    return unicodedata.category(ch).startswith("P")


def is_cjk(cp):
    return (0x4E00 <= cp <= 0x9FFF or 0x3400 <= cp <= 0x4DBF or 0x20000 <= cp <= 0x2A6DF
            or 0x2A700 <= cp <= 0x2B73F or 0x2B740 <= cp <= 0x2B81F or 0x2B820 <= cp <= 0x2CEAF
            or 0xF900 <= cp <= 0xFAFF or 0x2F800 <= cp <= 0x2FA1F)


class Tokenizer:
    def __init__(self, vocab, do_lower_case=True):
        self.vocab = {tok: i for i, tok in enumerate(vocab)}
        self.do_lower_case = do_lower_case

    def basic(self, text):
        out = []
        for ch in text:
            cp = ord(ch)
            if cp == 0 or cp == 0xFFFD or is_control(ch):
                continue
            if is_whitespace(ch):
                out.append(" ")
            elif is_cjk(cp):
                out.append(" " + ch + " ")
            else:
                out.append(ch)
        words = []
        for word in "".join(out).split(" "):
            if not word:
                continue
            if self.do_lower_case:
                word = word.lower()
                word = "".join(c for c in unicodedata.normalize("NFD", word)
                               if unicodedata.category(c) != "Mn")
            current = ""
            for ch in word:
                if is_punctuation(ch):
                    if current:
                        words.append(current)
                    current = ""
                    words.append(ch)
                else:
                    current += ch
            if current:
                words.append(current)
        return words

    def wordpiece(self, word):
        if len(word) > 100:
            return ["[UNK]"]
        pieces = []
        start = 0
        while start < len(word):
            end = len(word)
            found = None
            while start < end:
                sub = word[start:end]
                if start > 0:
                    sub = "##" + sub
                if sub in self.vocab:
                    found = sub
                    break
                end -= 1
            if found is None:
                return ["[UNK]"]
            pieces.append(found)
            start = end
        return pieces

    def tokenize(self, text):
        return [p for w in self.basic(text) for p in self.wordpiece(w)]

    def ids(self, tokens):
        return [self.vocab[t] for t in tokens]

    def encode(self, text, max_length):
        toks = self.tokenize(text)[: max(max_length - 2, 0)]
        ids = [self.vocab["[CLS]"]] + self.ids(toks) + [self.vocab["[SEP]"]]
        return ids, [0] * len(ids)

    def encode_pair(self, a, b, max_length):
        ta, tb = self.tokenize(a), self.tokenize(b)
        room = max(max_length - 3, 0)
        while len(ta) + len(tb) > room:
            if len(ta) > len(tb):
                ta.pop()
            else:
                tb.pop()
        cls, sep = self.vocab["[CLS]"], self.vocab["[SEP]"]
        ids = [cls] + self.ids(ta) + [sep] + self.ids(tb) + [sep]
        types = [0] * (len(ta) + 2) + [1] * (len(tb) + 1)
        return ids, types


# ---------------------------------------------------------------- the model

def make_weights(cfg, rng, prefix, head):
    H, I = cfg["hidden_size"], cfg["intermediate_size"]
    std = 0.02 if H >= 256 else 0.2
    w = {}

    def mat(*shape):
        return (rng.standard_normal(shape) * std).astype(np.float32)

    def gain(n):
        return (1.0 + rng.standard_normal(n) * 0.1).astype(np.float32)

    def bias(n):
        return (rng.standard_normal(n) * 0.1).astype(np.float32)

    w[prefix + "embeddings.word_embeddings.weight"] = (rng.standard_normal((cfg["vocab_size"], H)) * 0.5).astype(np.float32)
    w[prefix + "embeddings.position_embeddings.weight"] = (rng.standard_normal((cfg["max_position_embeddings"], H)) * 0.5).astype(np.float32)
    w[prefix + "embeddings.token_type_embeddings.weight"] = (rng.standard_normal((cfg["type_vocab_size"], H)) * 0.5).astype(np.float32)
    w[prefix + "embeddings.LayerNorm.weight"] = gain(H)
    w[prefix + "embeddings.LayerNorm.bias"] = bias(H)
    for n in range(cfg["num_hidden_layers"]):
        p = prefix + "encoder.layer.%d." % n
        for part in ("query", "key", "value"):
            w[p + "attention.self.%s.weight" % part] = mat(H, H)
            w[p + "attention.self.%s.bias" % part] = bias(H)
        w[p + "attention.output.dense.weight"] = mat(H, H)
        w[p + "attention.output.dense.bias"] = bias(H)
        w[p + "attention.output.LayerNorm.weight"] = gain(H)
        w[p + "attention.output.LayerNorm.bias"] = bias(H)
        w[p + "intermediate.dense.weight"] = mat(I, H)
        w[p + "intermediate.dense.bias"] = bias(I)
        w[p + "output.dense.weight"] = mat(H, I)
        w[p + "output.dense.bias"] = bias(H)
        w[p + "output.LayerNorm.weight"] = gain(H)
        w[p + "output.LayerNorm.bias"] = bias(H)
    w[prefix + "pooler.dense.weight"] = mat(H, H)
    w[prefix + "pooler.dense.bias"] = bias(H)
    if head:
        w["classifier.weight"] = mat(1, H)
        w["classifier.bias"] = bias(1)
    return w


_erf = np.vectorize(math.erf)


def layer_norm(x, g, b, eps):
    mean = x.mean(axis=-1, keepdims=True)
    var = ((x - mean) ** 2).mean(axis=-1, keepdims=True)
    return (x - mean) / np.sqrt(var + eps) * g + b


def forward(cfg, w, prefix, ids, types):
    W = {k: v.astype(np.float64) for k, v in w.items()}
    H, heads = cfg["hidden_size"], cfg["num_attention_heads"]
    d = H // heads
    eps = cfg["layer_norm_eps"]
    L = len(ids)
    x = (W[prefix + "embeddings.word_embeddings.weight"][ids]
         + W[prefix + "embeddings.position_embeddings.weight"][:L]
         + W[prefix + "embeddings.token_type_embeddings.weight"][types])
    x = layer_norm(x, W[prefix + "embeddings.LayerNorm.weight"], W[prefix + "embeddings.LayerNorm.bias"], eps)
    for n in range(cfg["num_hidden_layers"]):
        p = prefix + "encoder.layer.%d." % n

        def lin(name, v):
            return v @ W[p + name + ".weight"].T + W[p + name + ".bias"]

        q = lin("attention.self.query", x).reshape(L, heads, d).transpose(1, 0, 2)
        k = lin("attention.self.key", x).reshape(L, heads, d).transpose(1, 0, 2)
        v = lin("attention.self.value", x).reshape(L, heads, d).transpose(1, 0, 2)
        s = q @ k.transpose(0, 2, 1) / math.sqrt(d)
        s = np.exp(s - s.max(axis=-1, keepdims=True))
        s = s / s.sum(axis=-1, keepdims=True)
        ctx = (s @ v).transpose(1, 0, 2).reshape(L, H)
        x = layer_norm(lin("attention.output.dense", ctx) + x,
                       W[p + "attention.output.LayerNorm.weight"], W[p + "attention.output.LayerNorm.bias"], eps)
        h = lin("intermediate.dense", x)
        h = 0.5 * h * (1.0 + _erf(h / math.sqrt(2.0)))
        x = layer_norm(lin("output.dense", h) + x,
                       W[p + "output.LayerNorm.weight"], W[p + "output.LayerNorm.bias"], eps)
    return x, W


# ------------------------------------------------------------ file writing

def safetensors_bytes(tensors):
    header, blobs, offset = {}, [], 0
    for name, arr in tensors.items():
        raw = np.ascontiguousarray(arr, dtype="<f4").tobytes()
        header[name] = {"dtype": "F32", "shape": list(arr.shape), "data_offsets": [offset, offset + len(raw)]}
        blobs.append(raw)
        offset += len(raw)
    header["__metadata__"] = {"format": "pt"}
    text = json.dumps(header, separators=(",", ":")).encode()
    text += b" " * ((8 - len(text) % 8) % 8)
    return struct.pack("<Q", len(text)) + text + b"".join(blobs)


def write_snapshot(root, repo, revision, files):
    repo_dir = os.path.join(root, "models--" + repo.replace("/", "--"))
    blobs = os.path.join(repo_dir, "blobs")
    snap = os.path.join(repo_dir, "snapshots", revision)
    os.makedirs(blobs, exist_ok=True)
    os.makedirs(os.path.join(repo_dir, "refs"), exist_ok=True)
    for name, data in files.items():
        if isinstance(data, str):
            data = data.encode()
        digest = hashlib.sha256(data).hexdigest()
        with open(os.path.join(blobs, digest), "wb") as f:
            f.write(data)
        link = os.path.join(snap, name)
        os.makedirs(os.path.dirname(link), exist_ok=True)
        depth = name.count("/")
        os.symlink("../" * depth + "../../blobs/" + digest, link)
    with open(os.path.join(repo_dir, "refs", "main"), "w") as f:
        f.write(revision)
    return snap


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    ap.add_argument("--kind", choices=["sentence", "cross", "minilm", "minilm-cross"], required=True)
    ap.add_argument("--texts")
    ap.add_argument("--seed", type=int, default=1234)
    ap.add_argument("--repo")
    ap.add_argument("--revision", default="0123456789abcdef0123456789abcdef01234567")
    args = ap.parse_args()
    rng = np.random.default_rng(args.seed)

    if args.kind in ("minilm", "minilm-cross"):
        vocab = build_synthetic_vocab(30522)
        cfg = dict(vocab_size=30522, hidden_size=384, num_hidden_layers=6, num_attention_heads=12,
                   intermediate_size=1536, max_position_embeddings=512, type_vocab_size=2)
        if args.kind == "minilm":
            max_seq, repo = 256, args.repo or "sentence-transformers/all-MiniLM-L6-v2"
        else:
            max_seq, repo = 512, args.repo or "cross-encoder/ms-marco-MiniLM-L-6-v2"
    elif args.kind == "sentence":
        vocab = build_vocab(160)
        cfg = dict(vocab_size=len(vocab) + 8, hidden_size=32, num_hidden_layers=2, num_attention_heads=4,
                   intermediate_size=64, max_position_embeddings=40, type_vocab_size=2)
        max_seq, repo = 24, args.repo or "sentence-transformers/tiny-fixture"
    else:
        vocab = build_vocab(160)
        cfg = dict(vocab_size=len(vocab), hidden_size=32, num_hidden_layers=2, num_attention_heads=4,
                   intermediate_size=64, max_position_embeddings=40, type_vocab_size=2)
        max_seq, repo = 20, args.repo or "cross-encoder/tiny-fixture"
    cfg.update(model_type="bert", hidden_act="gelu", layer_norm_eps=1e-12, position_embedding_type="absolute")
    head = args.kind in ("cross", "minilm-cross")
    prefix = "bert." if head else ""
    weights = make_weights(cfg, rng, prefix, head)

    config = dict(cfg, architectures=["BertForSequenceClassification" if head else "BertModel"])
    tok_config = {"do_lower_case": True, "unk_token": "[UNK]", "sep_token": "[SEP]", "pad_token": "[PAD]",
                  "cls_token": "[CLS]", "mask_token": "[MASK]", "tokenize_chinese_chars": True,
                  "strip_accents": None, "model_max_length": max_seq if head else 512}
    files = {
        "config.json": json.dumps(config, indent=2),
        "tokenizer_config.json": json.dumps(tok_config, indent=2),
        "special_tokens_map.json": json.dumps({
            "unk_token": "[UNK]", "sep_token": "[SEP]", "pad_token": "[PAD]", "cls_token": "[CLS]",
            "mask_token": "[MASK]"}),
        "vocab.txt": "\n".join(vocab) + "\n",
        "model.safetensors": safetensors_bytes(weights),
    }
    if not head:
        files["modules.json"] = json.dumps([
            {"idx": 0, "name": "0", "path": "", "type": "sentence_transformers.models.Transformer"},
            {"idx": 1, "name": "1", "path": "1_Pooling", "type": "sentence_transformers.models.Pooling"},
        ])
        files["sentence_bert_config.json"] = json.dumps({"max_seq_length": max_seq, "do_lower_case": False})
        files["1_Pooling/config.json"] = json.dumps({
            "word_embedding_dimension": cfg["hidden_size"], "pooling_mode_cls_token": False,
            "pooling_mode_mean_tokens": True, "pooling_mode_max_tokens": False,
            "pooling_mode_mean_sqrt_len_tokens": False})
    snap = write_snapshot(os.path.join(args.out, "hub"), repo, args.revision, files)

    if args.texts:
        with open(args.texts, encoding="utf-8") as f:
            inputs = json.load(f)
        tok = Tokenizer(vocab)
        ref = {"snapshot": snap, "max_seq_length": max_seq, "items": []}
        for item in inputs:
            if head:
                ids, types = tok.encode_pair(item[0], item[1], max_seq)
                x, W = forward(cfg, weights, prefix, ids, types)
                pooled = np.tanh(W["bert.pooler.dense.weight"] @ x[0] + W["bert.pooler.dense.bias"])
                logits = W["classifier.weight"] @ pooled + W["classifier.bias"]
                ref["items"].append({"ids": ids, "types": types, "logits": logits.tolist()})
            else:
                ids, types = tok.encode(item, max_seq)
                x, _ = forward(cfg, weights, prefix, ids, types)
                ref["items"].append({"tokens": tok.tokenize(item), "ids": ids,
                                     "embedding": x.mean(axis=0).tolist()})
        with open(os.path.join(args.out, "reference.json"), "w", encoding="utf-8") as f:
            json.dump(ref, f)
    print(snap)


if __name__ == "__main__":
    sys.exit(main())
