/*
 * Checks how JSON text from the page is decoded into typed messages and window command arguments,
 * and how results are written back as JSON. Decoding happens in two stages: the message yields a
 * command name and its arguments still as JSON text, and a separate decoder per window command
 * then reads that text.
 */
#include "app/bridge_message.h"

#include <gtest/gtest.h>

namespace tdm {
namespace {

TEST(BridgeMessage, DecodesCommandCalls) {
  // The arguments stay raw JSON, so the test compares text and not parsed fields.
  Result<BridgeMessage> call =
      decode_bridge_message(R"({"invoke":"pause_download","args":{"id":"a1"}})");
  ASSERT_TRUE(call.ok()) << call.error();
  const auto& invoke = std::get<InvokeMessage>(*call);
  EXPECT_EQ(invoke.command, "pause_download");
  EXPECT_EQ(invoke.args_json, R"({"id":"a1"})");

  // A call without `args` decodes as one with an empty object, so the argument decoders get valid
  // JSON either way.
  Result<BridgeMessage> bare = decode_bridge_message(R"({"invoke":"get_state"})");
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(std::get<InvokeMessage>(*bare).args_json, "{}");
}

TEST(BridgeMessage, DecodesProgressFromZeroToHundredOrNone) {
  // `percent` is empty in two different ways here: null is a valid message carrying no percentage,
  // while in the rows with `ok` false it is just a filler that is not compared.
  struct Case {
    const char* text;
    bool ok;
    std::optional<int> percent;
  } cases[] = {
      {R"({"progress":0})", true, 0},     {R"({"progress":100})", true, 100},
      {R"({"progress":null})", true, {}}, {R"({"progress":101})", false, {}},
      {R"({"progress":-1})", false, {}},  {R"({"progress":12.5})", false, {}},
      {R"({"progress":"5"})", false, {}},
  };
  for (const Case& c : cases) {
    Result<BridgeMessage> m = decode_bridge_message(c.text);
    ASSERT_EQ(m.ok(), c.ok) << c.text;
    // A refused message holds no value to read.
    if (c.ok) {
      EXPECT_EQ(std::get<ProgressMessage>(*m).percent, c.percent) << c.text;
    }
  }
}

TEST(BridgeMessage, RefusesMalformedMessages) {
  // Covers empty text, a wrong top-level type, no known key, a wrong value type, a repeated key
  // and cut-off JSON.
  for (const char* text :
       {"", "[]", "{}", R"({"invoke":5})", R"({"invoke":"a","invoke":"b"})", "{\"invoke\":"}) {
    EXPECT_FALSE(decode_bridge_message(text).ok()) << text;
  }
}

TEST(BridgeMessage, WindowCommandArgumentsAreCheckedKeyByKey) {
  Result<ClipboardWriteArgs> write = decode_clipboard_write_args(R"({"text":"¡hola!"})");
  ASSERT_TRUE(write.ok());
  EXPECT_EQ(write->text, "¡hola!");
  EXPECT_EQ(decode_clipboard_write_args("{}").error(),
            "invalid args `text` for command `clipboard_write_text`: command "
            "clipboard_write_text missing required key text");

  Result<DialogOpenArgs> dialog = decode_dialog_open_args(
      R"({"directory":true,"title":"Carpeta","defaultPath":"/tmp","canCreateDirectories":true})");
  ASSERT_TRUE(dialog.ok()) << dialog.error();
  EXPECT_TRUE(dialog->directory);
  EXPECT_EQ(dialog->title, "Carpeta");
  EXPECT_EQ(dialog->default_path, "/tmp");
  EXPECT_TRUE(dialog->can_create_directories);

  Result<DialogOpenArgs> bad = decode_dialog_open_args(R"({"directory":"yes","title":"x"})");
  ASSERT_FALSE(bad.ok());
  // Searching with `rfind` from position 0 can match only at the start, so this pins the prefix
  // and leaves the reason after it free.
  EXPECT_EQ(bad.error().rfind("invalid args `directory` for command `dialog_open`: ", 0), 0u)
      << bad.error();
}

TEST(BridgeMessage, ResultsAreJsonTexts) {
  EXPECT_EQ(json_string_or_null(std::nullopt), "null");
  EXPECT_EQ(json_string_or_null(std::string("a\"b\n")), R"("a\"b\n")");
}

}  // namespace
}  // namespace tdm
