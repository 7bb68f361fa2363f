/*
 * Turns text into token ids of bounded or fixed length, cutting before padding, and looks up the
 * id used to pad CLIP input.
 */
#include "models/tokens.h"

namespace models {

Result<std::vector<uint32_t>> cut_tokens(const tokenizer::Tokenizer& tok, std::string_view text, size_t length) {
  std::vector<uint32_t> ids = TRY(tok.encode(text, /*add_special_tokens=*/true));
  if (ids.size() <= length) return ids;
  // The closing special token stays last, as the published tokenizers
  // truncate before adding it: CLIP pools at its end-of-text token.
  const bool keep_end = length > 0 && tok.is_special(ids.back());
  const uint32_t end = ids.back();
  // With length 3, [start, a, b, c, end] becomes [start, a, end]. end was read beforehand because
  // the resize drops it.
  ids.resize(length);
  if (keep_end) ids.back() = end;
  return ids;
}

Result<std::vector<uint32_t>> pad_tokens(const tokenizer::Tokenizer& tok, std::string_view text, size_t length,
                                         uint32_t pad_id) {
  std::vector<uint32_t> ids = TRY(cut_tokens(tok, text, length));
  ids.resize(length, pad_id);
  return ids;
}

Result<uint32_t> clip_pad_id(const tokenizer::Tokenizer& tok, const ClipTextConfig& config) {
  if (config.pad_token) {
    // A pad token named in the config must be in the vocabulary; if it is not, the call fails
    // without trying <|endoftext|>.
    auto id = tok.token_to_id(*config.pad_token);
    if (!id) return base::Error(fmt::format("pad token {} not in CLIP vocab", *config.pad_token));
    return *id;
  }
  auto id = tok.token_to_id("<|endoftext|>");
  if (!id) return base::Error("<|endoftext|> not in CLIP vocab");
  return *id;
}

}  // namespace models
