// Writes the small hand-designed tokenizer.json fixtures of libs/tokenizer's
// tests (CLIP-style BPE, T5-style Unigram, WordPiece, added-token flags, and
// one file per normalizer / pre-tokenizer behaviour), in the published format.
//
//   node tools/tokenizer-golden/fixtures.js && node tools/tokenizer-golden/generate.js
"use strict";
const fs = require("fs");
const path = require("path");

const outDir = path.resolve(__dirname, "../../libs/tokenizer/tests/data/fixtures");

// The GPT-2 byte -> printable character table.
function byteChars() {
  const bs = [];
  for (let b = 33; b <= 126; b++) bs.push(b);
  for (let b = 161; b <= 172; b++) bs.push(b);
  for (let b = 174; b <= 255; b++) bs.push(b);
  const cs = bs.slice();
  let n = 0;
  for (let b = 0; b < 256; b++) {
    if (!bs.includes(b)) {
      bs.push(b);
      cs.push(256 + n++);
    }
  }
  const table = new Array(256);
  bs.forEach((b, i) => (table[b] = String.fromCodePoint(cs[i])));
  return table;
}
const BYTES = byteChars();
const toByteLevel = (s) => Array.from(Buffer.from(s, "utf8")).map((b) => BYTES[b]).join("");

const added = (id, content, o = {}) => ({
  id,
  content,
  single_word: !!o.single_word,
  lstrip: !!o.lstrip,
  rstrip: !!o.rstrip,
  normalized: o.normalized === undefined ? !o.special : o.normalized,
  special: !!o.special,
});

function write(name, obj) {
  fs.writeFileSync(path.join(outDir, `${name}.json`), JSON.stringify({ version: "1.0", truncation: null, padding: null, ...obj }, null, 1) + "\n");
}

// Merges that build each word left to right; the vocabulary grows with them.
function addWordMerges(vocab, merges, words, suffix = "") {
  for (const w of words) {
    const chars = Array.from(w);
    if (suffix) chars[chars.length - 1] += suffix;
    let cur = chars[0];
    for (let k = 1; k < chars.length; k++) {
      const next = cur + chars[k];
      if (!(next in vocab)) {
        vocab[next] = Object.keys(vocab).length;
        merges.push(`${cur} ${chars[k]}`);
      }
      cur = next;
    }
  }
}

// CLIP-style: lowercase, "</w>" suffix, Removed+invert split, Roberta wrap.
{
  const vocab = {};
  BYTES.forEach((c) => (vocab[c] = Object.keys(vocab).length));
  BYTES.forEach((c) => (vocab[c + "</w>"] = Object.keys(vocab).length));
  const merges = [];
  addWordMerges(vocab, merges, ["a", "photo", "of", "cat", "dog", "highly", "detailed", "don", "'t", "stop", "!!!", ","].map(toByteLevel), "</w>");
  addWordMerges(vocab, merges, ["pho", "ca", "de"].map(toByteLevel));
  const sot = Object.keys(vocab).length;
  vocab["<|startoftext|>"] = sot;
  vocab["<|endoftext|>"] = sot + 1;
  write("clip", {
    added_tokens: [added(sot, "<|startoftext|>", { special: true, normalized: true }), added(sot + 1, "<|endoftext|>", { special: true, normalized: true })],
    normalizer: { type: "Sequence", normalizers: [{ type: "NFC" }, { type: "Replace", pattern: { Regex: "\\s+" }, content: " " }, { type: "Lowercase" }] },
    pre_tokenizer: {
      type: "Sequence",
      pretokenizers: [
        { type: "Split", pattern: { Regex: "<\\|startoftext\\|>|<\\|endoftext\\|>|'s|'t|'re|'ve|'m|'ll|'d|[\\p{L}]+|[\\p{N}]|[^\\s\\p{L}\\p{N}]+" }, behavior: "Removed", invert: true },
        { type: "ByteLevel", add_prefix_space: false, trim_offsets: true },
      ],
    },
    post_processor: { type: "RobertaProcessing", sep: ["<|endoftext|>", sot + 1], cls: ["<|startoftext|>", sot], trim_offsets: false, add_prefix_space: false },
    decoder: { type: "ByteLevel", add_prefix_space: true, trim_offsets: true },
    model: { type: "BPE", dropout: null, unk_token: "<|endoftext|>", continuing_subword_prefix: "", end_of_word_suffix: "</w>", fuse_unk: false, vocab, merges },
  });
}

// T5-style Unigram: Metaspace, "</s>" appended, fused unknowns.
{
  const pieces = [["<pad>", 0], ["</s>", 0], ["<unk>", 0]];
  const words = { "▁a": -3, "▁photo": -6, "▁of": -3.5, "▁cat": -6.5, "▁c": -7, "at": -5, "▁Hello": -7, "▁hell": -8, "o": -4, ",": -3, "!": -4,
    "▁world": -7, "▁wor": -9, "ld": -6, "▁": -2.5, "▁S": -8, "tra": -9, "ße": -11, "▁caf": -10, "é": -9, "▁1": -7, "/": -6, "2": -6, "▁inside": -8,
    "s": -5, "i": -5, "n": -5, "d": -5, "e": -5, "l": -5, "h": -6, "t": -5, "r": -5, "a": -5, "p": -6, "c": -6, "w": -6, "f": -6, "x": -7, "▁x": -8 };
  for (const [k, v] of Object.entries(words)) pieces.push([k, v]);
  write("t5", {
    added_tokens: [added(0, "<pad>", { special: true }), added(1, "</s>", { special: true }), added(2, "<unk>", { special: true })],
    normalizer: { type: "Sequence", normalizers: [{ type: "NFKC" }, { type: "Replace", pattern: { Regex: " {2,}" }, content: " " }] },
    pre_tokenizer: { type: "Sequence", pretokenizers: [{ type: "WhitespaceSplit" }, { type: "Metaspace", replacement: "▁", prepend_scheme: "always", split: true }] },
    post_processor: { type: "TemplateProcessing", single: [{ Sequence: { id: "A", type_id: 0 } }, { SpecialToken: { id: "</s>", type_id: 0 } }],
      pair: [{ Sequence: { id: "A", type_id: 0 } }, { SpecialToken: { id: "</s>", type_id: 0 } }, { Sequence: { id: "B", type_id: 0 } }, { SpecialToken: { id: "</s>", type_id: 0 } }],
      special_tokens: { "</s>": { id: "</s>", ids: [1], tokens: ["</s>"] } } },
    decoder: { type: "Metaspace", replacement: "▁", prepend_scheme: "always", split: true },
    model: { type: "Unigram", unk_id: 2, vocab: pieces, byte_fallback: false },
  });
}

// Unigram with byte fallback and a SentencePiece-style decoder chain.
{
  const pieces = [["<unk>", 0], ["<s>", 0], ["</s>", 0]];
  for (let b = 0; b < 256; b++) pieces.push([`<0x${b.toString(16).toUpperCase().padStart(2, "0")}>`, 0]);
  const words = { "▁": -2, "▁the": -3, "▁cat": -5, "▁c": -6, "a": -4, "t": -4, "h": -4, "e": -4, "▁sat": -6, "s": -4, "▁on": -5, "o": -4, "n": -4, "▁mat": -6, "m": -5 };
  for (const [k, v] of Object.entries(words)) pieces.push([k, v]);
  write("unigram_fallback", {
    added_tokens: [added(0, "<unk>", { special: true }), added(1, "<s>", { special: true }), added(2, "</s>", { special: true })],
    normalizer: null,
    pre_tokenizer: { type: "Metaspace", replacement: "▁", prepend_scheme: "always", split: false },
    post_processor: { type: "TemplateProcessing", single: [{ SpecialToken: { id: "<s>", type_id: 0 } }, { Sequence: { id: "A", type_id: 0 } }],
      pair: [{ Sequence: { id: "A", type_id: 0 } }, { Sequence: { id: "B", type_id: 1 } }],
      special_tokens: { "<s>": { id: "<s>", ids: [1], tokens: ["<s>"] } } },
    decoder: { type: "Sequence", decoders: [{ type: "Replace", pattern: { String: "▁" }, content: " " }, { type: "ByteFallback" }, { type: "Fuse" }, { type: "Strip", content: " ", start: 1, stop: 0 }] },
    model: { type: "Unigram", unk_id: 0, vocab: pieces, byte_fallback: true },
  });
}

// BERT-style WordPiece.
{
  const vocab = {};
  const add = (t) => { if (!(t in vocab)) vocab[t] = Object.keys(vocab).length; };
  ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"].forEach(add);
  for (const c of "abcdefghijklmnopqrstuvwxyz") { add(c); add("##" + c); }
  ["hello", "world", "don", "'", "t", "stop", ",", "!", ".", "un", "##aff", "##able", "中", "文", "cafe", "token", "##s"].forEach(add);
  write("bert", {
    added_tokens: ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"].map((t) => added(vocab[t], t, { special: true })),
    normalizer: { type: "BertNormalizer", clean_text: true, handle_chinese_chars: true, strip_accents: null, lowercase: true },
    pre_tokenizer: { type: "BertPreTokenizer" },
    post_processor: { type: "BertProcessing", sep: ["[SEP]", vocab["[SEP]"]], cls: ["[CLS]", vocab["[CLS]"]] },
    decoder: { type: "WordPiece", prefix: "##", cleanup: true },
    model: { type: "WordPiece", unk_token: "[UNK]", continuing_subword_prefix: "##", max_input_chars_per_word: 100, vocab },
  });
}

// Added-token flags on a WordLevel model (no decoder: ids joined by spaces).
{
  const vocab = {};
  ["[UNK]", "hello", "world", "a", "b", "x", "xx", "wordword", "_word", "word_", "(", ")", "<", ">", "mask"].forEach((t) => (vocab[t] = Object.keys(vocab).length));
  let id = Object.keys(vocab).length;
  write("added_flags", {
    added_tokens: [
      added(id++, "<mask>", { special: true, lstrip: true }),
      added(id++, "<lstrip>", { lstrip: true, normalized: false }),
      added(id++, "<rstrip>", { rstrip: true, normalized: false }),
      added(id++, "word", { single_word: true, normalized: false }),
      added(id++, "norm", { normalized: true }),
      added(id++, "<special>", { special: true, normalized: false }),
    ],
    normalizer: { type: "Lowercase" },
    pre_tokenizer: { type: "Whitespace" },
    post_processor: null,
    decoder: null,
    model: { type: "WordLevel", vocab, unk_token: "[UNK]" },
  });
}

// Metaspace "first" prepend scheme with a SentencePiece-style BPE.
{
  const vocab = { "<unk>": 0, "<s>": 1, "</s>": 2 };
  for (let b = 0; b < 256; b++) vocab[`<0x${b.toString(16).toUpperCase().padStart(2, "0")}>`] = Object.keys(vocab).length;
  for (const c of "▁abcdehlorwgnist") vocab[c] = Object.keys(vocab).length;
  const merges = [];
  addWordMerges(vocab, merges, ["▁hello", "▁world", "hello", "▁lead", "ing"]);
  write("metaspace_first", {
    added_tokens: [added(0, "<unk>", { special: true }), added(1, "<s>", { special: true }), added(2, "</s>", { special: true })],
    normalizer: null,
    pre_tokenizer: { type: "Metaspace", replacement: "▁", prepend_scheme: "first", split: false },
    post_processor: null,
    decoder: { type: "Metaspace", replacement: "▁", prepend_scheme: "first", split: false },
    model: { type: "BPE", dropout: null, unk_token: "<unk>", continuing_subword_prefix: null, end_of_word_suffix: null, fuse_unk: true, byte_fallback: true, vocab, merges },
  });
}

// One file per normalizer / pre-tokenizer: a byte-level model without
// merges, and a final ByteLevel step whose prefix space marks every piece.
{
  const vocab = {};
  BYTES.forEach((c) => (vocab[c] = Object.keys(vocab).length));
  const mark = { type: "ByteLevel", add_prefix_space: true, use_regex: false, trim_offsets: false };
  const cases = {
    pre_split_removed: { type: "Split", pattern: { String: "-" }, behavior: "Removed", invert: false },
    pre_split_isolated: { type: "Split", pattern: { String: "-" }, behavior: "Isolated", invert: false },
    pre_split_prev: { type: "Split", pattern: { String: "-" }, behavior: "MergedWithPrevious", invert: false },
    pre_split_next: { type: "Split", pattern: { String: "-" }, behavior: "MergedWithNext", invert: false },
    pre_split_contiguous: { type: "Split", pattern: { Regex: "[-_]" }, behavior: "Contiguous", invert: false },
    pre_split_invert: { type: "Split", pattern: { Regex: "\\d+" }, behavior: "Removed", invert: true },
    pre_split_empty_match: { type: "Split", pattern: { Regex: "x*" }, behavior: "Isolated", invert: false },
    pre_punctuation: { type: "Punctuation", behavior: "Contiguous" },
    pre_digits: { type: "Digits", individual_digits: true },
    pre_digits_grouped: { type: "Digits", individual_digits: false },
    pre_whitespace: { type: "Whitespace" },
    pre_whitespace_split: { type: "WhitespaceSplit" },
    pre_bert: { type: "BertPreTokenizer" },
    pre_bytelevel_regex: { type: "ByteLevel", add_prefix_space: true, use_regex: true, trim_offsets: true },
    pre_char_delimiter: { type: "CharDelimiterSplit", delimiter: "o" },
  };
  for (const [name, pre] of Object.entries(cases)) {
    write(name, {
      added_tokens: [],
      normalizer: null,
      pre_tokenizer: { type: "Sequence", pretokenizers: [pre, mark] },
      post_processor: null,
      decoder: { type: "ByteLevel", add_prefix_space: true, trim_offsets: true, use_regex: true },
      model: { type: "BPE", dropout: null, unk_token: null, continuing_subword_prefix: null, end_of_word_suffix: null, fuse_unk: false, vocab, merges: [] },
    });
  }
  const norms = {
    norm_nfkc_lower_strip: { type: "Sequence", normalizers: [{ type: "NFKC" }, { type: "Lowercase" }, { type: "Strip", strip_left: true, strip_right: true }] },
    norm_nfd_strip_accents: { type: "Sequence", normalizers: [{ type: "NFD" }, { type: "StripAccents" }] },
    norm_nfkd: { type: "NFKD" },
    norm_replace_prepend: { type: "Sequence", normalizers: [{ type: "Replace", pattern: { Regex: "[0-9]+" }, content: "#" }, { type: "Prepend", prepend: ">>" }] },
    norm_bert: { type: "BertNormalizer", clean_text: true, handle_chinese_chars: true, strip_accents: true, lowercase: false },
  };
  for (const [name, normalizer] of Object.entries(norms)) {
    write(name, {
      added_tokens: [],
      normalizer,
      pre_tokenizer: { type: "ByteLevel", add_prefix_space: false, use_regex: false, trim_offsets: false },
      post_processor: null,
      decoder: { type: "ByteLevel", add_prefix_space: true, trim_offsets: true, use_regex: true },
      model: { type: "BPE", dropout: null, unk_token: null, continuing_subword_prefix: null, end_of_word_suffix: null, fuse_unk: false, vocab, merges: [] },
    });
  }
}
// SentencePiece "Precompiled" normalizer: a darts-clone double array
// (children of a node at base ^ byte, its value unit at base) over the rule
// keys, then the NUL-terminated replacements; base64 in the file.
function precompiledCharsmap(rules) {
  const nodes = [{ kids: new Map(), value: -1 }];
  let normalized = Buffer.alloc(0);
  for (const [from, to] of rules) {
    let n = 0;
    for (const c of Buffer.from(from, "utf8")) {
      if (!nodes[n].kids.has(c)) {
        nodes[n].kids.set(c, nodes.length);
        nodes.push({ kids: new Map(), value: -1 });
      }
      n = nodes[n].kids.get(c);
    }
    nodes[n].value = normalized.length;
    normalized = Buffer.concat([normalized, Buffer.from(to, "utf8"), Buffer.from([0])]);
  }
  const size = 8192;
  const units = new Array(size).fill(0);
  const used = new Array(size).fill(false);
  used[0] = true;
  const place = (n, pos) => {
    const fits = (b) => (nodes[n].value < 0 || !used[b]) && [...nodes[n].kids.keys()].every((c) => !used[b ^ c]);
    let b = 1;
    while (!fits(b)) b++;
    units[pos] = (units[pos] | ((pos ^ b) << 10)) >>> 0;
    if (nodes[n].value >= 0) {
      used[b] = true;
      units[b] = (0x80000000 | nodes[n].value) >>> 0;
      if (pos !== 0) units[pos] = (units[pos] | (1 << 8)) >>> 0;
    }
    for (const c of nodes[n].kids.keys()) {
      used[b ^ c] = true;
      units[b ^ c] = c;
    }
    for (const [c, k] of nodes[n].kids) place(k, b ^ c);
  };
  place(0, 0);
  const blob = Buffer.alloc(4 + size * 4);
  blob.writeUInt32LE(size * 4, 0);
  units.forEach((u, i) => blob.writeUInt32LE(u >>> 0, 4 + 4 * i));
  return Buffer.concat([blob, normalized]).toString("base64");
}
{
  const vocab = {};
  BYTES.forEach((c) => (vocab[c] = Object.keys(vocab).length));
  const rules = [["\ufb01", "fi"], ["\u2013", "-"], ["e\u0301", "E"], ["\u2460", "1"], ["\uff21", "A"], ["\u200b", ""],
    ["\u00a0", " "], ["\u3000", " "], ["\u00bd", "1/2"], ["ab", "X"], ["a", "@"]];
  write("norm_precompiled", {
    added_tokens: [],
    normalizer: { type: "Sequence", normalizers: [{ type: "Precompiled", precompiled_charsmap: precompiledCharsmap(rules) }, { type: "Replace", pattern: { Regex: " {2,}" }, content: " " }] },
    pre_tokenizer: { type: "ByteLevel", add_prefix_space: false, use_regex: false, trim_offsets: false },
    post_processor: null,
    decoder: { type: "ByteLevel", add_prefix_space: true, trim_offsets: true, use_regex: true },
    model: { type: "BPE", dropout: null, unk_token: null, continuing_subword_prefix: null, end_of_word_suffix: null, fuse_unk: false, vocab, merges: [] },
  });
}
console.log("fixtures written to", path.relative(process.cwd(), outDir));
