// libFuzzer target: any bytes given as tokenizer.json load or fail, and a
// loaded tokenizer encodes and decodes in bounded time and memory.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "tokenizer/tokenizer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto t = tokenizer::Tokenizer::from_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!t) return 0;
  for (std::string_view text : {"Hello, world! <s>[INST] caf\u00e9 \u4f60\u597d 123 \U0001F600</s>", " \t\n", ""}) {
    auto ids = t->encode(text, true);
    if (ids) (void)t->decode(*ids, false);
  }
  std::vector<uint32_t> ids;
  for (uint32_t id = 0; id < 64; ++id) ids.push_back(id);
  (void)t->decode(ids, true);
  (void)t->token_to_id("<s>");
  return 0;
}
