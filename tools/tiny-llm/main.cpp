// fw-tiny-llm: writes a random-weight Llama GGUF model and its tokenizer.json.
//
//   fw-tiny-llm --out DIR [--shape tiny|llama3-1b|llama3-8b] [--dtype Q4_0] [--embd-dtype F16]
//               [--hidden N --layers N --heads N --kv-heads N --ff N --vocab N]
//               [--experts N --experts-used K] [--no-output] [--no-key-length]
//               [--no-freq-base] [--chat-template TEXT] [--seed N]
//               [--favour TOKEN [--successor TOKEN TOKEN]...]
//
// Writes DIR/model.gguf and DIR/tokenizer.json. The real-sized shapes use the
// Llama 3 vocabulary size (128256), larger than the generated tokenizer's:
// drive them with token ids (fw-llm --prompt-ids).
//
// --favour and --successor script what the model writes (see tiny_llm::Spec):
// `--favour '<|eot_id|>' --successor $'\n' '*' --successor '*' ' cat'
// --successor ' cat' '*'` answers "* cat* cat…" to the token cap. Tokens are
// given as text (" cat" with its leading space).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tiny_llm.h"
#include "tool_args.h"

namespace {

constexpr const char* kUsage =
    "usage: fw-tiny-llm --out DIR [--shape tiny|llama3-1b|llama3-8b] [--dtype Q4_0] [--embd-dtype F16]\n"
    "                   [--hidden N --layers N --heads N --kv-heads N --ff N --vocab N]\n"
    "                   [--experts N --experts-used K] [--no-output] [--no-key-length]\n"
    "                   [--no-freq-base] [--chat-template TEXT] [--seed N]\n"
    "                   [--favour TOKEN [--successor TOKEN TOKEN]...]\n";

}  // namespace

int main(int argc, char** argv) {
  tiny_llm::Spec spec;
  std::filesystem::path out;
  const tool_args::Args args(argc, argv, kUsage);
  auto token = [&](int& i) {
    const std::string s = args.value(i);
    auto id = tiny_llm::token_id(s);
    if (!id) args.fail("no token \"" + s + "\" in the tiny tokenizer");
    return *id;
  };
  auto dtype = [&](int& i) {
    const std::string s = args.value(i);
    auto d = tensor::dtype_from_name(s);
    if (!d) args.fail("unknown dtype " + s);
    return *d;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--out") out = args.value(i);
    else if (a == "--shape") {
      const std::string s = args.value(i);
      if (s == "tiny") {
      } else if (s == "llama3-1b") {
        spec.vocab = 128256, spec.hidden = 2048, spec.layers = 16, spec.heads = 32, spec.kv_heads = 8, spec.ff = 8192;
        spec.output_weight = false;
      } else if (s == "llama3-8b") {
        spec.vocab = 128256, spec.hidden = 4096, spec.layers = 32, spec.heads = 32, spec.kv_heads = 8, spec.ff = 14336;
      } else {
        args.fail("unknown shape " + s);
      }
    } else if (a == "--dtype") spec.dtype = dtype(i);
    else if (a == "--embd-dtype") spec.embd_dtype = dtype(i);
    else if (a == "--hidden") spec.hidden = args.integer<uint32_t>(i, 1);
    else if (a == "--layers") spec.layers = args.integer<uint32_t>(i, 1);
    else if (a == "--heads") spec.heads = args.integer<uint32_t>(i, 1);
    else if (a == "--kv-heads") spec.kv_heads = args.integer<uint32_t>(i, 1);
    else if (a == "--ff") spec.ff = args.integer<uint32_t>(i, 1);
    else if (a == "--vocab") spec.vocab = args.integer<uint32_t>(i);
    else if (a == "--experts") spec.experts = args.integer<uint32_t>(i);
    else if (a == "--experts-used") spec.experts_used = args.integer<uint32_t>(i);
    else if (a == "--no-output") spec.output_weight = false;
    else if (a == "--no-key-length") spec.key_length = false;
    else if (a == "--no-freq-base") spec.freq_base = false;
    else if (a == "--chat-template") spec.chat_template = args.value(i);
    else if (a == "--seed") spec.seed = args.integer<uint64_t>(i);
    else if (a == "--favour") spec.favour_token = token(i);
    else if (a == "--successor") {
      const uint32_t first = token(i);
      spec.successors.emplace_back(first, token(i));
    } else args.fail("unknown argument " + a);
  }
  if (out.empty()) args.fail("--out DIR is required");
  std::error_code ec;
  std::filesystem::create_directories(out, ec);
  if (auto r = tiny_llm::write_tokenizer(out / "tokenizer.json"); !r) {
    std::fprintf(stderr, "fw-tiny-llm: %s\n", r.error().full().c_str());
    return 1;
  }
  if (auto r = tiny_llm::write_model(out / "model.gguf", spec); !r) {
    std::fprintf(stderr, "fw-tiny-llm: %s\n", r.error().full().c_str());
    return 1;
  }
  std::printf("wrote %s and %s\n", (out / "model.gguf").c_str(), (out / "tokenizer.json").c_str());
  return 0;
}
