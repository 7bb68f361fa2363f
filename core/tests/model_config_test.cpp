/*
 * Feeds TOML text to parse_and_validate and checks either the struct that comes back or the error.
 * Most documents start as a valid ConfigDoc, which a test then bends by setting or erasing single
 * keys, so that the change under test decides the outcome. Errors come in three shapes: one fixed
 * message for bytes that are not UTF-8, a two-link chain for TOML faults, and one exact message
 * for values that parse but break a rule. The last test runs the same function over the
 * configuration files in the source tree and adds demands that the parser itself does not make.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <fstream>
#include <set>
#include <sstream>

#include "base/stack.h"
#include "core/model_config.h"
#include "support/config_doc.h"

namespace fw {
namespace {

namespace fs = std::filesystem;
using model_config::parse_and_validate;
using testing::ConfigDoc;

// The id holds a digit, '.', '_' and '-' at once, so it also covers the characters allowed besides
// lowercase letters.
TEST(ModelConfigParse, ValidDocumentMapsEveryField) {
  auto f = parse_and_validate(ConfigDoc("llama3.1_sdxl-2").text());
  // ASSERT stops the test here on failure, because the lines below read through `f`, which holds a
  // value only on success. full() prints the whole error chain.
  ASSERT_TRUE(f.ok()) << f.error().full();
  EXPECT_EQ(f->schema, 1u);
  EXPECT_EQ(f->id, "llama3.1_sdxl-2");
  EXPECT_EQ(f->name, "Test configuration");
  EXPECT_EQ(f->author, "Tests");
  EXPECT_EQ(f->description, "A configuration for tests");
  EXPECT_EQ(f->prompts.chat_system, "prompt chat_system");
  EXPECT_EQ(f->prompts.portrait_suffix, "prompt portrait_suffix");
  EXPECT_EQ(f->llm.name, "Test LLM");
  EXPECT_EQ(f->llm.repo, "org/llm-GGUF");
  EXPECT_EQ(f->llm.file, "llm-Q4_K_M.gguf");
  EXPECT_EQ(f->llm.tokenizer_repo, "org/llm");
  EXPECT_EQ(f->llm.arch, LlmArch::Llama3);
  EXPECT_EQ(f->llm.chat_template, ChatTemplateKind::Llama3);
  EXPECT_EQ(f->image.name, "Test image");
  EXPECT_EQ(f->image.arch, ImageArch::Sdxl);
  EXPECT_EQ(f->image.default_steps, 30u);
  EXPECT_DOUBLE_EQ(f->image.guidance_scale, 7.5);
  // Width and height differ, so a mapping that swapped the two would show up here and on the next
  // line.
  EXPECT_EQ(f->image.width, 1024u);
  EXPECT_EQ(f->image.height, 768u);
  EXPECT_EQ(f->image.prompt_prefix, "masterpiece, ");
  EXPECT_EQ(f->image.negative_prompt, "blurry");
  // The source is a variant, so this one comparison checks both which alternative was chosen and
  // the repository stored in it.
  EXPECT_EQ(f->image.source, catalog::ImageSource(catalog::DiffusersRepo{"org/sdxl"}));
}

TEST(ModelConfigParse, DefaultsAndLenientValues) {
  ConfigDoc d("a");  // one-character id
  // These keys and the two erased from [image] below are optional. An absent schema is read as 1
  // and absent texts become empty strings, whereas an absent id or name is an error (see
  // TomlErrors).
  d.erase("", "schema").erase("", "author").erase("", "description");
  d.erase("image", "prompt_prefix").erase("image", "negative_prompt");
  // The third argument is raw TOML, so a string brings its own quotes. The outer spaces must
  // survive: a name is refused when it is blank, but it is not trimmed.
  d.set("", "name", "\"  Spaced name  \"");
  // The two prefixes and the suffix may be blank, unlike the other five prompts, which
  // ValidationMessages shows being refused. They must still be present: leaving out `scene_prefix`
  // is a TOML-layer error.
  d.set("prompts", "scene_prefix", "\"\"").set("prompts", "portrait_prefix", "\"\"");
  d.set("prompts", "portrait_suffix", "\"   \"");
  d.set("image", "guidance_scale", "5");  // an integer is read as a float
  // The image arch becomes flux while the source is still the default Diffusers repository, and
  // the document loads. The parser therefore does not tie `arch` to the source `kind`.
  d.set("llm", "arch", "\"mistral\"").set("llm", "chat_template", "\"mistral\"").set("image", "arch", "\"flux\"");
  d.set("llm", "file", "\"Q4_K_M/model.gguf\"");  // a sub-folder inside the repository
  // Unknown keys are ignored everywhere, nested tables included.
  d.set("", "homepage", "\"x\"").set("llm", "quantizer", "\"y\"").set("image.source", "revision", "\"main\"");
  d.set("prompts", "extra", "{ a = 1 }");
  auto f = parse_and_validate(d.text());
  ASSERT_TRUE(f.ok()) << f.error().full();
  EXPECT_EQ(f->schema, 1u);
  EXPECT_EQ(f->name, "  Spaced name  ");
  EXPECT_EQ(f->author, "");
  EXPECT_EQ(f->description, "");
  EXPECT_EQ(f->prompts.portrait_suffix, "   ");
  EXPECT_EQ(f->image.prompt_prefix, "");
  // Exact comparison is fine for this double, as 5 has an exact binary form.
  EXPECT_EQ(f->image.guidance_scale, 5.0);
  EXPECT_EQ(f->llm.arch, LlmArch::Mistral);
  EXPECT_EQ(f->llm.chat_template, ChatTemplateKind::Mistral);
  EXPECT_EQ(f->image.arch, ImageArch::Flux);
  EXPECT_EQ(f->llm.file, "Q4_K_M/model.gguf");
}

// Each `kind` fills its own alternative of the variant. An absent optional key, such as `notes`,
// leaves an empty string, and a key the kind does not know is ignored.
TEST(ModelConfigParse, SourceVariantChosenByKind) {
  struct Case {
    // Pairs of key and raw TOML value that become the [image.source] table, hence the inner quotes
    // around strings and the bare 1.
    std::vector<std::pair<std::string, std::string>> keys;
    catalog::ImageSource expected;
  };
  const Case cases[] = {
      {{{"kind", "\"convert_required\""}, {"dir", "\"my-sdxl\""}}, catalog::ConvertRequired{"my-sdxl", ""}},
      {{{"kind", "\"convert_required\""}, {"dir", "\"d\""}, {"notes", "\"put it here\""}},
       catalog::ConvertRequired{"d", "put it here"}},
      // Without transformer_repo the user supplies the weights; the value stays empty.
      {{{"kind", "\"flux_convert\""}, {"transformer_file", "\"t.safetensors\""}, {"quant", "\"q4_0\""}},
       catalog::FluxConvert{"", "t.safetensors", "q4_0", ""}},
      {{{"kind", "\"flux_convert\""}, {"transformer_repo", "\"bfl/flux\""}, {"transformer_file", "\"f.safetensors\""},
        {"quant", "\"q8_0\""}, {"notes", "\"n\""}, {"unknown", "1"}},
       catalog::FluxConvert{"bfl/flux", "f.safetensors", "q8_0", "n"}},
  };
  for (const auto& c : cases) {
    auto f = parse_and_validate(ConfigDoc().source(c.keys).text());
    ASSERT_TRUE(f.ok()) << f.error().full();
    // Compares alternative and contents together, so the right texts under the wrong kind would
    // still fail.
    EXPECT_EQ(f->image.source, c.expected);
  }
}

// Faults found after parsing: one message each, exactly, and nothing below it.
TEST(ModelConfigParse, ValidationMessages) {
  struct Case {
    const char* what;
    // Edits a fresh valid document. Apart from the cases that set two faults to show which is
    // reported first, the edit brings in one fault only.
    std::function<void(ConfigDoc&)> change;
    // Compared with the full error text, so a changed word, or an extra layer of context around
    // the message, fails the case.
    std::string message;
  };
  // Put after the quoted id in every id case. The offending id itself is part of the message, even
  // when it is empty.
  const std::string id_msg = "must be non-empty and use only lowercase letters, digits, '.', '_' or '-'";
  const std::string file_msg =
      "[llm] `file` must be a relative path inside the repository, without empty, '.' or '..' parts";
  // The text names the owner/name form, yet a bare name such as `gpt2` passes too, as
  // HubIdFormsThatPass shows.
  const std::string hub_msg = "must be a Hub repository id: owner/name of letters, digits, '.', '_' or '-'";
  // Builds a change for a flux source with a given repository and file. The quant is a valid one,
  // so only those two values can fail. The inner lambda copies the pointers, as it outlives this
  // call and references to the parameters would dangle.
  auto flux_from = [](const char* repo, const char* file) {
    return [repo, file](ConfigDoc& d) {
      d.source({{"kind", "\"flux_convert\""}, {"transformer_repo", repo}, {"transformer_file", file},
                {"quant", "\"q8_0\""}});
    };
  };
  // Leaves out `transformer_repo`, which is allowed, and uses a good file name, so the quant alone
  // decides the result.
  auto flux = [](const char* quant) {
    return [quant](ConfigDoc& d) {
      d.source({{"kind", "\"flux_convert\""}, {"transformer_file", "\"t.safetensors\""}, {"quant", quant}});
    };
  };
  // Only the first fault is reported, so the order of the checks is part of what is tested. A
  // blank value gets the "must not be empty" message and not the one about its form, and a blank
  // `transformer_file` is reported ahead of a bad `quant`. Blank includes Unicode spaces: U+3000,
  // a tab, U+00A0 and a newline together still count as an empty name. In file names a NUL gets
  // the relative-path message, while a newline, a tab or a backslash gets the one about control
  // characters.
  const Case cases[] = {
      {"schema 2", [](ConfigDoc& d) { d.set("", "schema", "2"); }, "unsupported schema version 2 (this build supports 1)"},
      {"schema 0", [](ConfigDoc& d) { d.set("", "schema", "0"); }, "unsupported schema version 0 (this build supports 1)"},
      {"empty id", [](ConfigDoc& d) { d.set("", "id", "\"\""); }, "id `` " + id_msg},
      {"upper-case id", [](ConfigDoc& d) { d.set("", "id", "\"Abc\""); }, "id `Abc` " + id_msg},
      {"non-ASCII id", [](ConfigDoc& d) { d.set("", "id", "\"caf\u00e9\""); }, "id `caf\u00e9` " + id_msg},
      {"id with a space", [](ConfigDoc& d) { d.set("", "id", "\"a b\""); }, "id `a b` " + id_msg},
      {"id with a slash", [](ConfigDoc& d) { d.set("", "id", "\"a/b\""); }, "id `a/b` " + id_msg},
      // The id check runs before the blank checks.
      {"bad id and blank name", [](ConfigDoc& d) { d.set("", "id", "\"X\"").set("", "name", "\"\""); }, "id `X` " + id_msg},
      {"blank name", [](ConfigDoc& d) { d.set("", "name", "\"   \""); }, "`name` must not be empty"},
      {"name of Unicode spaces", [](ConfigDoc& d) { d.set("", "name", "\"\\u3000\\t\\u00a0\\n\""); }, "`name` must not be empty"},
      {"blank chat_system", [](ConfigDoc& d) { d.set("prompts", "chat_system", "\"\""); }, "[prompts] `chat_system` must not be empty"},
      {"blank character_designer", [](ConfigDoc& d) { d.set("prompts", "character_designer", "\" \""); }, "[prompts] `character_designer` must not be empty"},
      {"blank scene_tagger", [](ConfigDoc& d) { d.set("prompts", "scene_tagger", "\"\""); }, "[prompts] `scene_tagger` must not be empty"},
      {"blank action_tagger", [](ConfigDoc& d) { d.set("prompts", "action_tagger", "\"\""); }, "[prompts] `action_tagger` must not be empty"},
      {"blank scene_namer", [](ConfigDoc& d) { d.set("prompts", "scene_namer", "\"\""); }, "[prompts] `scene_namer` must not be empty"},
      {"blank llm name", [](ConfigDoc& d) { d.set("llm", "name", "\"\""); }, "[llm] `name` must not be empty"},
      {"blank llm repo", [](ConfigDoc& d) { d.set("llm", "repo", "\"\""); }, "[llm] `repo` must not be empty"},
      {"blank llm file", [](ConfigDoc& d) { d.set("llm", "file", "\"\""); }, "[llm] `file` must not be empty"},
      {"blank tokenizer_repo", [](ConfigDoc& d) { d.set("llm", "tokenizer_repo", "\"\""); }, "[llm] `tokenizer_repo` must not be empty"},
      {"blank image name", [](ConfigDoc& d) { d.set("image", "name", "\"\""); }, "[image] `name` must not be empty"},
      // Blank checks run in the listed order: the earlier key wins.
      {"two blanks", [](ConfigDoc& d) { d.set("image", "name", "\"\"").set("prompts", "scene_namer", "\"\""); }, "[prompts] `scene_namer` must not be empty"},
      {"absolute file", [](ConfigDoc& d) { d.set("llm", "file", "\"/etc/model.gguf\""); }, file_msg},
      {"file going up", [](ConfigDoc& d) { d.set("llm", "file", "\"../../settings.json\""); }, file_msg},
      {"file going up inside", [](ConfigDoc& d) { d.set("llm", "file", "\"a/../../x.gguf\""); }, file_msg},
      {"file with dot part", [](ConfigDoc& d) { d.set("llm", "file", "\"./x.gguf\""); }, file_msg},
      {"file with empty part", [](ConfigDoc& d) { d.set("llm", "file", "\"a//x.gguf\""); }, file_msg},
      {"file ending in a slash", [](ConfigDoc& d) { d.set("llm", "file", "\"dir/\""); }, file_msg},
      {"file that is ..", [](ConfigDoc& d) { d.set("llm", "file", "\"..\""); }, file_msg},
      {"file with NUL", [](ConfigDoc& d) { d.set("llm", "file", "\"x\\u0000.gguf\""); }, file_msg},
      // Repository ids and file names become parts of a download address.
      {"repo going up", [](ConfigDoc& d) { d.set("llm", "repo", "\"../../evil\""); }, "[llm] `repo` " + hub_msg},
      {"repo with spaces", [](ConfigDoc& d) { d.set("llm", "repo", "\"some org/my repo\""); }, "[llm] `repo` " + hub_msg},
      {"repo as a URL", [](ConfigDoc& d) { d.set("llm", "repo", "\"https://evil.example/x\""); }, "[llm] `repo` " + hub_msg},
      {"repo of three parts", [](ConfigDoc& d) { d.set("llm", "repo", "\"a/b/c\""); }, "[llm] `repo` " + hub_msg},
      {"repo with an empty owner", [](ConfigDoc& d) { d.set("llm", "repo", "\"/name\""); }, "[llm] `repo` " + hub_msg},
      {"tokenizer_repo ..", [](ConfigDoc& d) { d.set("llm", "tokenizer_repo", "\"..\""); },
       "[llm] `tokenizer_repo` " + hub_msg},
      {"tokenizer_repo with a query", [](ConfigDoc& d) { d.set("llm", "tokenizer_repo", "\"org/x?y=1\""); },
       "[llm] `tokenizer_repo` " + hub_msg},
      {"file with a backslash", [](ConfigDoc& d) { d.set("llm", "file", "'a\\..\\b.gguf'"); },
       "[llm] `file` must not contain control characters or backslashes"},
      {"file with a newline", [](ConfigDoc& d) { d.set("llm", "file", "\"a\\nb.gguf\""); },
       "[llm] `file` must not contain control characters or backslashes"},
      {"source repo going up", [](ConfigDoc& d) { d.set("image.source", "repo", "\"org/..\""); },
       "[image.source] `repo` " + hub_msg},
      {"transformer_repo as a URL", flux_from("\"http://x/y\"", "\"t.sft\""),
       "[image.source] `transformer_repo` " + hub_msg},
      {"transformer_file going up", flux_from("\"org/flux\"", "\"../t.sft\""),
       "[image.source] `transformer_file` must be a relative path inside the repository, without empty, '.' or '..' "
       "parts"},
      {"transformer_file with a tab", flux_from("\"org/flux\"", "\"t\\t.sft\""),
       "[image.source] `transformer_file` must not contain control characters or backslashes"},
      {"zero steps", [](ConfigDoc& d) { d.set("image", "default_steps", "0"); }, "[image] `default_steps` must be > 0"},
      {"zero width", [](ConfigDoc& d) { d.set("image", "width", "0"); }, "[image] `width` and `height` must be > 0"},
      {"zero height", [](ConfigDoc& d) { d.set("image", "height", "0"); }, "[image] `width` and `height` must be > 0"},
      {"blank repo", [](ConfigDoc& d) { d.set("image.source", "repo", "\" \""); }, "[image.source] `repo` must not be empty"},
      {"blank dir", [](ConfigDoc& d) { d.source({{"kind", "\"convert_required\""}, {"dir", "\"\""}}); }, "[image.source] `dir` must not be empty"},
      {"blank transformer_file",
       [](ConfigDoc& d) { d.source({{"kind", "\"flux_convert\""}, {"transformer_file", "\"\""}, {"quant", "\"bad\""}}); },
       "[image.source] `transformer_file` must not be empty"},
      {"quant in capitals", flux("\"Q4_0\""), "[image.source] `quant` must be one of q8_0, q5_0, q4_0"},
      {"quant with a space", flux("\" q4_0\""), "[image.source] `quant` must be one of q8_0, q5_0, q4_0"},
      {"quant k-type", flux("\"q4_k\""), "[image.source] `quant` must be one of q8_0, q5_0, q4_0"},
  };
  for (const auto& c : cases) {
    // A new document for each case, so that one edit does not leak into the next.
    ConfigDoc d;
    c.change(d);
    auto f = parse_and_validate(d.text());
    // Ends the whole test at the first case that loads, because the next line needs an error to
    // read.
    ASSERT_FALSE(f.ok()) << c.what;
    EXPECT_EQ(f.error().full(), c.message) << c.what;
  }
}

// The id forms of the Hub keep passing; odd but harmless file names pass too
// (they are escaped in the download address).
TEST(ModelConfigParse, HubIdFormsThatPass) {
  // Covers a name without an owner, capitals, and a part that merely starts with dots: `...b`
  // passes, while a part that is exactly `..` is refused in ValidationMessages.
  for (const char* repo : {"gpt2", "org/name", "Org-1/Name_2.v3", "stabilityai/stable-diffusion-xl-base-1.0", "a/...b"}) {
    ConfigDoc d;
    // Both fields follow the same id rule, so each form is tried in both at once.
    d.set("llm", "repo", ConfigDoc::quote(repo)).set("llm", "tokenizer_repo", ConfigDoc::quote(repo));
    auto f = parse_and_validate(d.text());
    // The streamed text is evaluated only when the check fails, so error() is not called on a
    // success.
    EXPECT_TRUE(f.ok()) << repo << ": " << f.error().full();
  }
  // `%2e%2e` is taken literally and not decoded to `..`, so it is an ordinary folder name here.
  // Spaces, brackets and non-ASCII letters are fine in file names, though not in repository ids.
  for (const char* file : {"%2e%2e/x.gguf", "dir/My Model (Q4).gguf", "caf\u00e9.gguf"}) {
    auto f = parse_and_validate(ConfigDoc().set("llm", "file", ConfigDoc::quote(file)).text());
    EXPECT_TRUE(f.ok()) << file << ": " << f.error().full();
  }
}

// Faults of the TOML layer: "parsing TOML configuration" over the reader's
// message, which names the key where there is one.
TEST(ModelConfigParse, TomlErrors) {
  struct Case {
    const char* what;
    std::string text;
    // Only a fragment is matched, mostly the key and its table, so the rest of the reader's
    // wording may change without breaking the case.
    std::string cause_part;  // must occur in the cause
  };
  const std::string valid = ConfigDoc().text();
  // Both helpers start from a fresh valid document and return its text. An empty table name means
  // the top level.
  auto without = [](const char* table, const char* key) { return ConfigDoc().erase(table, key).text(); };
  auto with = [](const char* table, const char* key, const char* raw) { return ConfigDoc().set(table, key, raw).text(); };
  // Makes `prompts` a string where a table is expected. All eight keys of the table are erased
  // first, so they do not compete with the string.
  const std::string prompts_as_string = [] {
    ConfigDoc d;
    for (const char* k : {"chat_system", "character_designer", "scene_tagger", "action_tagger", "scene_namer",
                          "scene_prefix", "portrait_prefix", "portrait_suffix"})
      d.erase("prompts", k);
    // Put in front of the document because in TOML a key written after a table header would belong
    // to that table.
    return "prompts = \"none\"\n" + d.text();
  }();
  // A value of the wrong type or range fails here, in the reading step, before any rule is
  // checked: schema -1 and 4294967296, which is one past the largest 32-bit value, end here, while
  // schema 2 is read and refused later. Numbers convert one way only: 512.0 is refused as a width,
  // yet an integer is accepted for `guidance_scale`. Enum names are case-sensitive, so `Llama3` is
  // unknown. The missing-source case cuts the valid text off at the [image.source] header.
  const Case cases[] = {
      {"broken syntax", "id = \"a\"\nname = \n", "line 2"},
      {"missing id", without("", "id"), "`id`"},
      {"missing name", without("", "name"), "`name`"},
      {"missing scene_prefix", without("prompts", "scene_prefix"), "`scene_prefix` in [prompts]"},
      {"missing tokenizer_repo", without("llm", "tokenizer_repo"), "`tokenizer_repo` in [llm]"},
      {"missing guidance", without("image", "guidance_scale"), "`guidance_scale` in [image]"},
      {"missing source", valid.substr(0, valid.find("\n[image.source]")), "`source` in [image]"},
      {"missing kind", without("image.source", "kind"), "`kind` in [image.source]"},
      {"missing source repo", without("image.source", "repo"), "`repo` in [image.source]"},
      {"unknown kind", with("image.source", "kind", "\"zip\""), "`zip`"},
      {"unknown llm arch", with("llm", "arch", "\"Llama3\""), "`Llama3`"},
      {"unknown template", with("llm", "chat_template", "\"chatml\""), "`chat_template`"},
      {"unknown image arch", with("image", "arch", "\"sd15\""), "`arch` in [image]"},
      {"enum not a string", with("image", "arch", "1"), "`arch` in [image]"},
      {"negative width", with("image", "width", "-5"), "`width` in [image]"},
      {"width as float", with("image", "width", "512.0"), "`width` in [image]"},
      {"steps as string", with("image", "default_steps", "\"30\""), "`default_steps` in [image]"},
      {"guidance as string", with("image", "guidance_scale", "\"7\""), "`guidance_scale` in [image]"},
      {"negative schema", with("", "schema", "-1"), "`schema`"},
      {"schema above 32 bits", with("", "schema", "4294967296"), "`schema`"},
      {"enormous number", with("image", "width", "99999999999999999999"), "not representable"},
      {"name not a string", with("", "name", "42"), "`name`"},
      {"prompts not a table", prompts_as_string, "`prompts`"},
      {"duplicate key", valid + "\n[llm]\nname = \"again\"\n", "llm"},
      {"duplicate plain key", "id = \"a\"\nid = \"b\"\n", "id"},
  };
  for (const auto& c : cases) {
    auto f = parse_and_validate(c.text);
    ASSERT_FALSE(f.ok()) << c.what;
    // Exactly two links: the fixed context and the reader's cause. It must be an ASSERT, since the
    // last check of the loop indexes the second link.
    ASSERT_EQ(f.error().chain().size(), 2u) << c.what << ": " << f.error().full();
    EXPECT_EQ(f.error().message(), "parsing TOML configuration") << c.what;
    EXPECT_NE(f.error().chain()[1].find(c.cause_part), std::string::npos) << c.what << ": " << f.error().full();
  }
}

// Joins n copies of `s`; zero or a negative n gives an empty string.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Documents of about 100 KB that nest 50,000 levels: the reader would recurse
// once per level, so they are refused before it reads them. Each runs on a
// stack far smaller than the main thread's; text that only looks nested (in
// strings and comments) still loads.
TEST(ModelConfigParse, NestingIsBoundedBeforeTheReaderRecurses) {
  const std::string valid = ConfigDoc().text();
  // One `a` and 49,999 times `.a` make 50,000 key parts in 99,999 bytes.
  const std::string parts = "a" + repeat(".a", 49999);
  struct Case {
    const char* what;
    std::string text;
    // False where the nesting is real and too deep, true where the brackets and dots are only text
    // or the depth is modest.
    bool loads;
  };
  // Covers each way TOML can nest: headers, dotted keys, arrays and inline tables. The multi-line
  // array never closes its brackets, yet it must be reported as too deep and not as a syntax
  // error, so the depth check cannot wait for a full parse. The string cases contain quotes that
  // do not end the string: a double quote inside a literal string, an escaped one, and runs of
  // two. Their five closing quotes are two of content and three that close. The last case, 60
  // parts under [extra], keeps the limit from being set too low.
  const Case cases[] = {
      {"table header", valid + "[" + parts + "]\n", false},
      {"array-of-tables header", valid + "[[" + parts + "]]\n", false},
      {"quoted header parts", valid + "[\"a\"" + repeat(".'a'", 49999) + "]\n", false},
      {"dotted key", parts + " = 1\n" + valid, false},
      {"dotted key under a table", valid + "[extra]\n" + parts + " = 1\n", false},
      {"dotted key in an inline table", "x = { " + parts + " = 1 }\n" + valid, false},
      {"nested arrays", "x = " + repeat("[", 50000) + repeat("]", 50000) + "\n" + valid, false},
      {"nested inline tables", "x = " + repeat("{a=", 50000) + "1" + repeat("}", 50000) + "\n" + valid, false},
      {"multi-line array of inline tables", "x = [\n" + repeat("{a=[", 20000) + "\n" + valid, false},
      {"dots and brackets in a string", "note = \"" + repeat("[{a.", 25000) + "\"\n" + valid, true},
      {"in a literal string", "note = '" + repeat("[{a.\"", 20000) + "'\n" + valid, true},
      {"in multi-line strings",
       R"(n1 = """)" + repeat(R"([{a.""\"""'
)", 10000) + R"(""""")" + "\n" + R"(n2 = ''')" + repeat(R"([{.''")", 10000) + R"(''''')" + "\n" + valid,
       true},
      {"in a comment", "# " + repeat("[{a.", 25000) + "\n" + valid, true},
      {"unknown keys 60 levels deep", valid + "[extra]\n" + repeat("b.", 59) + "b = 1\n", true},
  };
  for (const auto& c : cases) {
    // Lives outside the callback, so the result is still there once the small stack is gone.
    std::optional<Result<model_config::ModelConfigFile>> f;
    // 256 << 10 is 262,144 bytes, or about 5 bytes for each of 50,000 levels, so one call frame
    // per level could not fit. The callback writes to `f` by reference and `f` is read straight
    // afterwards, so the call must not return before the callback is done.
    base::run_with_stack(256 << 10, [&] { f.emplace(parse_and_validate(c.text)); });
    if (c.loads) {
      EXPECT_TRUE(f->ok()) << c.what << ": " << f->error().full();
      continue;
    }
    ASSERT_FALSE(f->ok()) << c.what;
    EXPECT_EQ(f->error().message(), "parsing TOML configuration") << c.what;
    // Searched in the full text because the phrase sits in the cause; the top message was just
    // checked to be the fixed context.
    EXPECT_NE(f->error().full().find("too deeply nested"), std::string::npos) << c.what << ": " << f->error().full();
  }
}

TEST(ModelConfigParse, BytesThatAreNotUtf8) {
  const std::string valid = ConfigDoc().text();
  // The second text also lacks required keys, and the expected error is still the UTF-8 one, so
  // the byte check comes before the reader. The surrogate is U+D800 written as three bytes, the
  // overlong form is '/' in two bytes, and the last has two bytes of a three-byte character.
  const std::string cases[] = {
      "# caf\xe9 in Latin-1\n" + valid,  // a legacy single-byte encoding, in a comment
      "name = \"\xff\"\n",               // also before any TOML error
      valid + "# \xed\xa0\x80\n",        // an encoded surrogate
      valid + "# \xc0\xaf\n",            // an overlong form
      valid + "# \xe2\x82\n",            // cut short at the end
  };
  for (const auto& text : cases) {
    auto f = parse_and_validate(text);
    ASSERT_FALSE(f.ok());
    // No "parsing TOML configuration" layer here: this error is raised outside the TOML step.
    EXPECT_EQ(f.error().full(), "configuration is not valid UTF-8");
  }
  // Real multi-byte text passes.
  EXPECT_TRUE(parse_and_validate("# caf\u00e9 \U0001F3A8\n" + valid).ok());
}

// Every published configuration is ready to use as it stands.
TEST(PublishedConfigs, EveryFileParsesAndIsComplete) {
  const fs::path dir = fs::path(TEST_SOURCE_DIR) / "configs";
  std::set<std::string> ids;
  int count = 0;
  // Each entry is parsed whatever its extension, so a stray file in this folder fails the test.
  for (const auto& entry : fs::directory_iterator(dir)) {
    // Binary mode hands over the bytes unchanged. A file that cannot be opened gives empty text,
    // which then fails to parse for want of an id.
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream buf;
    buf << in.rdbuf();
    const std::string name = entry.path().filename().string();
    auto f = parse_and_validate(buf.str());
    ASSERT_TRUE(f.ok()) << name << ": " << f.error().full();
    ++count;
    // The file name must follow from the id, as paths::config_file_path builds it: id `abc`
    // belongs in `abc.toml`.
    EXPECT_EQ(name, f->id + ".toml");
    // insert() returns false in `second` when the id is already in the set.
    EXPECT_TRUE(ids.insert(f->id).second) << "duplicate id " << f->id;
    const auto& p = f->prompts;
    // The parser only demands that this prompt is not blank. The placeholders, and the markers
    // checked below, are extra demands on published files.
    for (const char* placeholder : {"{name}", "{core}", "{appearance}"})
      EXPECT_NE(p.chat_system.find(placeholder), std::string::npos) << name << " lacks " << placeholder;
    EXPECT_NE(p.chat_system.find('*'), std::string::npos) << name << ": actions go between asterisks";
    for (const char* marker : {"Name:", "Persona:", "Appearance:"})
      EXPECT_NE(p.character_designer.find(marker), std::string::npos) << name << " lacks " << marker;
    // Author and description are optional to the parser but required for a published file.
    EXPECT_FALSE(f->author.empty()) << name;
    EXPECT_FALSE(f->description.empty()) << name;
  }
  // Without a minimum count, an empty folder would pass with nothing checked.
  EXPECT_GE(count, 3);
}

}  // namespace
}  // namespace fw
