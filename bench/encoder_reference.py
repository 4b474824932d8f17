#!/usr/bin/python3
"""NumPy float32 reference of the sentence encoder, for the encoder benchmark.

Encodes the benchmark's 1000 short sentences with the weights of a fixture
model, batched as the C++ runtime batches them (sorted by length, longest
first, 32 per batch, padded, padding masked out of attention), mean pooling
and unit length. GELU uses a vectorised erf (Abramowitz-Stegun 7.1.26,
absolute error below 1.5e-7), the form a NumPy user would write; a per-element
math.erf would make the reference needlessly slow. Tokenizing is done once
beforehand and not timed.

Usage: encoder_reference.py SNAPSHOT_DIR SOURCE_DIR [ROUNDS [VECTORS_OUT]]
Prints: sentences_per_s=<median over ROUNDS (default 3) timed encodes>
With VECTORS_OUT, also writes the 1000 vectors there, in input order, as
raw little-endian float32 rows.
"""

import json
import math
import os
import struct
import sys
import time

import numpy as np


def short_sentences(n):
    subjects = ["the cat", "a user", "my team", "the server", "this note"]
    verbs = ["remembers", "prefers", "asked about", "fixed", "scheduled"]
    objects = ["the meeting on friday", "dark mode", "a bug in the parser", "lunch with sam",
               "the quarterly report"]
    return ["%s %s %s (%d)" % (subjects[i % 5], verbs[(i // 5) % 5], objects[(i // 25) % 5], i) for i in range(n)]


def read_safetensors(path):
    with open(path, "rb") as f:
        data = f.read()
    (size,) = struct.unpack("<Q", data[:8])
    header = json.loads(data[8:8 + size])
    base = 8 + size
    out = {}
    for name, info in header.items():
        if name == "__metadata__":
            continue
        start, end = info["data_offsets"]
        assert info["dtype"] == "F32"
        out[name] = np.frombuffer(data[base + start:base + end], dtype=np.float32).reshape(info["shape"])
    return out


def erf(x):
    a1, a2, a3, a4, a5, p = 0.254829592, -0.284496736, 1.421413741, -1.453152027, 1.061405429, 0.3275911
    s = np.sign(x)
    ax = np.abs(x)
    t = np.float32(1.0) / (np.float32(1.0) + np.float32(p) * ax)
    y = np.float32(1.0) - (((((a5 * t + a4) * t) + a3) * t + a2) * t + a1) * t * np.exp(-ax * ax)
    return s * y


def layer_norm(x, g, b, eps):
    mean = x.mean(axis=-1, keepdims=True)
    d = x - mean
    var = (d * d).mean(axis=-1, keepdims=True)
    return d / np.sqrt(var + eps) * g + b


def main():
    snapshot, source = sys.argv[1], sys.argv[2]
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    sys.path.insert(0, os.path.join(source, "src/vorna/embeddings/testdata"))
    from make_fixture import Tokenizer  # the fixture's plain WordPiece tokenizer

    cfg = json.load(open(os.path.join(snapshot, "config.json")))
    vocab = [line.rstrip("\r\n") for line in open(os.path.join(snapshot, "vocab.txt"), encoding="utf-8")]
    W = read_safetensors(os.path.join(snapshot, "model.safetensors"))
    prefix = "bert." if "bert.embeddings.word_embeddings.weight" in W else ""
    H, heads, I = cfg["hidden_size"], cfg["num_attention_heads"], cfg["intermediate_size"]
    d = H // heads
    eps = np.float32(cfg.get("layer_norm_eps", 1e-12))
    layers = []
    for n in range(cfg["num_hidden_layers"]):
        p = prefix + "encoder.layer.%d." % n
        layers.append({
            "qkv_w": np.ascontiguousarray(np.concatenate([W[p + "attention.self.%s.weight" % k] for k in ("query", "key", "value")]).T),
            "qkv_b": np.concatenate([W[p + "attention.self.%s.bias" % k] for k in ("query", "key", "value")]),
            "ao_w": np.ascontiguousarray(W[p + "attention.output.dense.weight"].T), "ao_b": W[p + "attention.output.dense.bias"],
            "aln_w": W[p + "attention.output.LayerNorm.weight"], "aln_b": W[p + "attention.output.LayerNorm.bias"],
            "i_w": np.ascontiguousarray(W[p + "intermediate.dense.weight"].T), "i_b": W[p + "intermediate.dense.bias"],
            "o_w": np.ascontiguousarray(W[p + "output.dense.weight"].T), "o_b": W[p + "output.dense.bias"],
            "oln_w": W[p + "output.LayerNorm.weight"], "oln_b": W[p + "output.LayerNorm.bias"],
        })
    word = W[prefix + "embeddings.word_embeddings.weight"]
    pos = W[prefix + "embeddings.position_embeddings.weight"]
    typ = W[prefix + "embeddings.token_type_embeddings.weight"]
    eln_w, eln_b = W[prefix + "embeddings.LayerNorm.weight"], W[prefix + "embeddings.LayerNorm.bias"]

    tok_cfg_path = os.path.join(snapshot, "tokenizer_config.json")
    lower = json.load(open(tok_cfg_path)).get("do_lower_case", True) if os.path.exists(tok_cfg_path) else True
    tokenizer = Tokenizer(vocab, do_lower_case=lower)
    texts = short_sentences(1000)
    seqs = [tokenizer.encode(t, 256)[0] for t in texts]
    order = sorted(range(len(seqs)), key=lambda i: -len(seqs[i]))
    batches = []
    for start in range(0, len(order), 32):
        idx = order[start:start + 32]
        L = max(len(seqs[i]) for i in idx)
        ids = np.zeros((len(idx), L), dtype=np.int64)
        mask = np.zeros((len(idx), L), dtype=np.float32)
        for b, i in enumerate(idx):
            ids[b, :len(seqs[i])] = seqs[i]
            mask[b, :len(seqs[i])] = 1.0
        batches.append((idx, ids, mask))
    scale = np.float32(1.0 / math.sqrt(d))

    def encode():
        out = [None] * len(texts)
        for idx, ids, mask in batches:
            B, L = ids.shape
            x = word[ids] + pos[:L][None, :, :] + typ[0][None, None, :]
            x = layer_norm(x, eln_w, eln_b, eps).reshape(B * L, H)
            bias = ((mask - np.float32(1.0)) * np.float32(1e9))[:, None, None, :]
            for w in layers:
                qkv = (x @ w["qkv_w"] + w["qkv_b"]).reshape(B, L, 3, heads, d)
                q = qkv[:, :, 0].transpose(0, 2, 1, 3)
                k = qkv[:, :, 1].transpose(0, 2, 3, 1)
                v = qkv[:, :, 2].transpose(0, 2, 1, 3)
                s = (q @ k) * scale + bias
                s = np.exp(s - s.max(axis=-1, keepdims=True))
                s /= s.sum(axis=-1, keepdims=True)
                ctx = (s @ v).transpose(0, 2, 1, 3).reshape(B * L, H)
                x = layer_norm(ctx @ w["ao_w"] + w["ao_b"] + x, w["aln_w"], w["aln_b"], eps)
                h = x @ w["i_w"] + w["i_b"]
                h = np.float32(0.5) * h * (np.float32(1.0) + erf(h * np.float32(1.0 / math.sqrt(2.0))))
                x = layer_norm(h @ w["o_w"] + w["o_b"] + x, w["oln_w"], w["oln_b"], eps)
            x3 = x.reshape(B, L, H) * mask[:, :, None]
            pooled = x3.sum(axis=1) / mask.sum(axis=1, keepdims=True)
            pooled /= np.maximum(np.linalg.norm(pooled, axis=1, keepdims=True), np.float32(1e-12))
            for b, i in enumerate(idx):
                out[i] = pooled[b]
        return out

    vectors = encode()  # warm-up
    if len(sys.argv) > 4:
        with open(sys.argv[4], "wb") as f:
            f.write(np.ascontiguousarray(np.stack(vectors), dtype="<f4").tobytes())
    times = []
    for _ in range(rounds):
        t0 = time.perf_counter()
        encode()
        times.append(time.perf_counter() - t0)
    times.sort()
    print("sentences_per_s=%.3f" % (len(texts) / times[len(times) // 2]))


if __name__ == "__main__":
    main()
