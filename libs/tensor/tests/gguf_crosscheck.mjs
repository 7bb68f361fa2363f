// Prints, as JSON, what @huggingface/gguf (a GGUF parser independent of ours,
// pinned in tests/data/npm) reads from a file: the header counts, metadata in
// file order with type ids, the data section's offset and the tensor infos.
// 64-bit integers are printed as decimal strings: JSON numbers cannot hold them.
//
//   node libs/tensor/tests/gguf_crosscheck.mjs FILE
import { createRequire } from "node:module";
import path from "node:path";

const require = createRequire(new URL("../../../tests/data/npm/package.json", import.meta.url));
const { gguf } = require("@huggingface/gguf");

if (process.argv.length !== 3) {
  console.error("usage: node gguf_crosscheck.mjs FILE");
  process.exit(2);
}
// A path that looks like a URL would be fetched instead of read.
const file = path.resolve(process.argv[2]);
const parsed = await gguf(file, { allowLocalFile: true, typedMetadata: true });

// typedMetadata also holds the header fields under these names.
const header = new Set(["version", "tensor_count", "kv_count"]);
const out = {
  version: parsed.metadata.version,
  tensor_count: parsed.metadata.tensor_count,
  kv_count: parsed.metadata.kv_count,
  metadata: Object.entries(parsed.typedMetadata)
    .filter(([key]) => !header.has(key))
    .map(([key, e]) => ({ key, type: e.type, sub_type: e.subType ?? null, value: e.value })),
  tensor_data_offset: parsed.tensorDataOffset,
  tensors: parsed.tensorInfos.map((t) => ({ name: t.name, shape: t.shape, type: t.dtype, offset: t.offset })),
};
process.stdout.write(JSON.stringify(out, (_, v) => (typeof v === "bigint" ? v.toString() : v)) + "\n");
