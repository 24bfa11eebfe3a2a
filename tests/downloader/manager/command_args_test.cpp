/*
 * Pins how a command's arguments are read from JSON text, down to the exact error wording. Each
 * test builds a `CommandArgs` from a command name and raw JSON, then asks for one key as a given
 * type and checks the `Result`, which holds either the value or an error text. Error texts open
 * with the key and the command, and the reason follows, so a change to either half fails here.
 */
#include "downloader/manager/command_args.h"

#include <gtest/gtest.h>

#include "downloader/manager/new_download_meta.h"
#include "downloader/manager/settings_commands.h"
#include "downloader/records/app_settings.h"

namespace tdm {
namespace {

TEST(CommandArgs, MissingKeyGivesTheMissingKeyTextInsideTheInvalidArgsText) {
  CommandArgs args("start_download", "{}");
  Result<NewDownloadMeta> meta = args.required<NewDownloadMeta>("meta");
  ASSERT_FALSE(meta);
  EXPECT_EQ(meta.error(),
            "invalid args `meta` for command `start_download`: command start_download missing "
            "required key meta");
}

TEST(CommandArgs, ReaderDescriptionsNameTheKeyAndTheCommand) {
  struct Case {
    const char* args;
    const char* expected;
  };
  // The reason names a field only when the fault lies inside the value; for `"meta":"x"` the value
  // itself has the wrong type. An explicit null is an error for `segments` and `interfaces`, and
  // -1 and 1.5 fail like null because u64 takes only whole numbers from zero up.
  const Case cases[] = {
      {R"({"meta":{}})", "invalid args `meta` for command `start_download`: missing field `url`"},
      {R"({"meta":{"url":"x","segments":null}})",
       "invalid args `meta` for command `start_download`: field `segments`: invalid type: "
       "expected u64"},
      {R"({"meta":{"url":"x","segments":-1}})",
       "invalid args `meta` for command `start_download`: field `segments`: invalid type: "
       "expected u64"},
      {R"({"meta":{"url":"x","segments":1.5}})",
       "invalid args `meta` for command `start_download`: field `segments`: invalid type: "
       "expected u64"},
      {R"({"meta":{"url":"x","interfaces":null}})",
       "invalid args `meta` for command `start_download`: field `interfaces`: invalid type: "
       "expected a sequence"},
      {R"({"meta":"x"})",
       "invalid args `meta` for command `start_download`: invalid type: expected a map"},
  };
  for (const Case& c : cases) {
    CommandArgs args("start_download", c.args);
    Result<NewDownloadMeta> meta = args.required<NewDownloadMeta>("meta");
    ASSERT_FALSE(meta) << c.args;
    EXPECT_EQ(meta.error(), c.expected) << c.args;
  }
}

TEST(CommandArgs, ReadsValuesAndKeepsTheLastOfARepeatedKey) {
  CommandArgs args("redownload", R"({"id":"first","id":"second","other":1})");
  Result<std::string> id = args.required<std::string>("id");
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(*id, "second");

  CommandArgs meta_args("start_download", R"({"meta":{"url":"h/f","segments":3,"unknown":[1,2]}})");
  Result<NewDownloadMeta> meta = meta_args.required<NewDownloadMeta>("meta");
  ASSERT_TRUE(meta) << meta.error();
  EXPECT_EQ(meta->url, "h/f");
  EXPECT_EQ(meta->segments, 3u);
  // A field left out reads as empty, and the unknown key above is skipped without an error.
  EXPECT_FALSE(meta->connections);
}

TEST(CommandArgs, OptionalKeyReadsMissingAndNullAsNone) {
  for (const char* text : {"{}", R"({"config":null})"}) {
    CommandArgs args("set_proxy", text);
    Result<std::optional<ProxyConfigArg>> config = args.optional<ProxyConfigArg>("config");
    ASSERT_TRUE(config) << config.error();
    // `config` being true means the read succeeded; `*config` is the optional inside it, which
    // must be empty.
    EXPECT_FALSE(*config) << text;
  }
  // Only a missing or null key counts as none: an object that is present must still be complete.
  CommandArgs wrong("set_proxy", R"({"config":{"enabled":true}})");
  Result<std::optional<ProxyConfigArg>> config = wrong.optional<ProxyConfigArg>("config");
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error(),
            "invalid args `config` for command `set_proxy`: missing field `scheme`");
}

TEST(CommandArgs, ArgumentsThatAreNoObjectHoldNoKey) {
  CommandArgs not_object("remove_download", "[1,2]");
  EXPECT_EQ(not_object.required<std::string>("id").error(),
            "invalid args `id` for command `remove_download`: command remove_download missing "
            "required key id");
  CommandArgs broken("remove_download", "{\"id\":");
  Result<std::string> id = broken.required<std::string>("id");
  ASSERT_FALSE(id);
  // `rfind` from position 0 returns 0 only if the text starts with this prefix; the reason after
  // it is left unchecked.
  EXPECT_EQ(id.error().rfind("invalid args `id` for command `remove_download`: ", 0), 0u)
      << id.error();
}

}  // namespace
}  // namespace tdm
