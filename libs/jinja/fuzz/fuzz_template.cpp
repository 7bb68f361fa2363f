// libFuzzer target: any text given as a chat template compiles or fails,
// renders with a conversation or fails, and is freed, all on bounded stack.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "jinja/jinja.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const nlohmann::ordered_json vars = nlohmann::ordered_json::parse(R"({
    "messages": [{"role": "system", "content": "You are Ann."}, {"role": "user", "content": "Hi *waves*"},
                 {"role": "assistant", "content": "Hello."}, {"role": "user", "content": "Tea?"}],
    "add_generation_prompt": true, "bos_token": "<s>", "eos_token": "</s>"})");
  // The default depth limit; less work and output than the defaults keep each
  // run short (the same code runs, only sooner).
  jinja::Limits limits;
  limits.max_steps = 200'000;
  limits.max_output = size_t{1} << 20;
  limits.max_items = size_t{1} << 16;
  jinja::Environment env(limits);
  env.add_function("raise_exception", [](const jinja::CallArgs& a) -> base::Result<jinja::Value> {
    return base::Error(a.positional.empty() ? std::string() : jinja::to_str(a.positional[0]));
  });
  if (env.add_template("chat", std::string_view(reinterpret_cast<const char*>(data), size)))
    (void)env.render("chat", vars);
  return 0;
}
