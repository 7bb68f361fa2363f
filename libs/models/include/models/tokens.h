// Token sequences for the text encoders.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "models/clip.h"
#include "tokenizer/tokenizer.h"

namespace models {

// The text encoded with special tokens, at most `length` ids: a cut text
// keeps its closing special token (CLIP's end-of-text, T5's </s>) in the
// last place. Tokenizer errors are passed up unchanged.
Result<std::vector<uint32_t>> cut_tokens(const tokenizer::Tokenizer& tok, std::string_view text, size_t length);
// The same, filled up to `length` with `pad_id`.
Result<std::vector<uint32_t>> pad_tokens(const tokenizer::Tokenizer& tok, std::string_view text, size_t length,
                                         uint32_t pad_id);

// The id a CLIP encoder's prompts are padded with: the config's pad token, or
// "<|endoftext|>" when it names none. Errors: "pad token {} not in CLIP vocab",
// "<|endoftext|> not in CLIP vocab".
Result<uint32_t> clip_pad_id(const tokenizer::Tokenizer& tok, const ClipTextConfig& config);

}  // namespace models
