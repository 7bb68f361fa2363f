/*
 * Checks how a prompt becomes a list of ids of fixed length, and which id CLIP pads with. A small
 * word-level tokenizer is built from JSON, so each expected list can be worked out by hand from
 * its six or seven ids.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "models/tokens.h"

using models::ClipTextConfig;

namespace {

// Whole words, wrapped in start and end tokens like CLIP's.
tokenizer::Tokenizer words(bool with_eot) {
  nlohmann::json vocab = {{"<|startoftext|>", 0}, {"!", 1}, {"a", 2}, {"red", 3}, {"cat", 4}, {"?", 5}};
  if (with_eot) vocab["<|endoftext|>"] = 6;
  // Without an end-of-text token the template closes with "?", an ordinary vocabulary word, so the
  // encoded text still ends in an extra id but not in a special one.
  const std::string end = with_eot ? "<|endoftext|>" : "?";
  nlohmann::json j = {{"model", {{"type", "WordLevel"}, {"unk_token", "?"}, {"vocab", vocab}}},
                      {"pre_tokenizer", {{"type", "Whitespace"}}}};
  j["added_tokens"] = nlohmann::json::array();
  for (const std::string special : {"<|startoftext|>", "<|endoftext|>"})
    if (vocab.contains(special))
      j["added_tokens"].push_back({{"id", vocab[special]}, {"content", special}, {"special", true}});
  j["post_processor"] = {
      {"type", "TemplateProcessing"},
      {"single", {{{"SpecialToken", {{"id", "<|startoftext|>"}, {"type_id", 0}}}},
                  {{"Sequence", {{"id", "A"}, {"type_id", 0}}}},
                  {{"SpecialToken", {{"id", end}, {"type_id", 0}}}}}},
      {"special_tokens",
       {{"<|startoftext|>", {{"id", "<|startoftext|>"}, {"ids", {0}}, {"tokens", {"<|startoftext|>"}}}},
        {end, {{"id", end}, {"ids", {vocab[end]}}, {"tokens", {end}}}}}}};
  auto t = tokenizer::Tokenizer::from_json(j.dump());
  EXPECT_TRUE(t.ok()) << t.error().full();
  return *t;
}

}  // namespace

TEST(Tokens, PadsCutsAndPicksThePadId) {
  const auto tok = words(true);
  const uint32_t eot = *models::clip_pad_id(tok, ClipTextConfig::vit_l14());
  EXPECT_EQ(eot, 6u);
  EXPECT_EQ(*models::clip_pad_id(tok, ClipTextConfig::vit_bigg14()), 1u);  // "!"
  // The template gives 0 2 3 4 6, five ids, and two pads of 6 fill the length of 7.
  EXPECT_EQ(*models::pad_tokens(tok, "a red cat", 7, eot), (std::vector<uint32_t>{0, 2, 3, 4, 6, 6, 6}));
  // Longer than the length: cut, the end-of-text token kept last.
  EXPECT_EQ(*models::pad_tokens(tok, "a red cat cat", 4, eot), (std::vector<uint32_t>{0, 2, 3, 6}));
  EXPECT_EQ(*models::pad_tokens(tok, "a red cat cat", 5, eot), (std::vector<uint32_t>{0, 2, 3, 4, 6}));
  EXPECT_EQ(*models::pad_tokens(tok, "a red cat cat", 6, eot), (std::vector<uint32_t>{0, 2, 3, 4, 4, 6}));
  // Empty text still gets its start and end tokens; only the third place is padding.
  EXPECT_EQ(*models::pad_tokens(tok, "", 3, 1), (std::vector<uint32_t>{0, 6, 1}));

  // Uncut, the text below encodes to 0 2 3 4 4 5; the first four ids stay and the closing 5 is
  // lost.
  const auto no_eot = words(false);
  // An ordinary last token is cut like any other.
  EXPECT_EQ(*models::pad_tokens(no_eot, "a red cat cat", 4, 5), (std::vector<uint32_t>{0, 2, 3, 4}));
  auto missing = models::clip_pad_id(no_eot, ClipTextConfig::vit_l14());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "<|endoftext|> not in CLIP vocab");
  auto cfg = ClipTextConfig::vit_bigg14();
  // A pad token outside the vocabulary must be reported by name, not replaced by some other id.
  cfg.pad_token = "<pad>";
  auto bad = models::clip_pad_id(tok, cfg);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "pad token <pad> not in CLIP vocab");
}
