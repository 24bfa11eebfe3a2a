/*
 * Exercises the way from a request for a download to a registered entry whose run has started. The
 * fixture's add() calls add_download, remembers the id and looks up the entry; the tests then
 * compare its address, name, path, counts and limiter with what was asked for. The requests point
 * at a port where nothing listens, so the results come from the adding step and not from a
 * transfer. A name can be taken by a file on disk or by a claim in the manager's reserved paths,
 * and the tests set up both.
 */
#include "downloader/manager/add_download.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "core/json_reader.h"
#include "downloader/manager/new_download_meta.h"
#include "downloader/transfer/speed_limiter.h"
#include "support/http/fault_server.h"
#include "support/manager_fixture.h"

namespace fs = std::filesystem;

namespace tdm {
namespace {

using test::read_file;
using test::write_file;

// Nothing listens on port 1: these runs fail at once and touch no file.
const std::string kNowhere = "http://127.0.0.1:1/";

class AddDownloadTest : public test::ManagerTest {
 protected:
  // Returns null after recording a failure, because the fatal gtest assertions work only in
  // functions returning void. Callers therefore assert the pointer before they use it.
  std::shared_ptr<DownloadEntry> add(NewDownloadMeta meta) {
    Result<std::string> id = add_download(manager, meta, sink);
    if (!id) {
      ADD_FAILURE() << "add_download failed: " << id.error();
      return nullptr;
    }
    {
      // Some tests add from several threads at once.
      std::lock_guard guard(ids_mutex);
      ids.push_back(*id);
    }
    return entry(*id);
  }
  NewDownloadMeta meta(const std::string& url) {
    NewDownloadMeta m;
    m.url = url;
    return m;
  }
  // Every successful add() starts a run, so each id is checked here even when the test body looked
  // only at the entry's fields.
  void TearDown() override {
    for (const std::string& id : ids) expect_idle(id);
  }
  std::mutex ids_mutex;
  std::vector<std::string> ids;
};

TEST(FileNameFromUrl, TakesTheLastDecodedPiece) {
  struct Case {
    std::string url;
    std::string name;
  };
  // The query and the fragment go before the last piece is taken, so x?y/z gives x and not z.
  // Decoding comes after the split: a%2Fb stays one piece, and its decoded slash then becomes an
  // underscore. %FF does not decode to UTF-8, so the name falls back to download.
  const Case cases[] = {
      {"https://host/file.zip", "file.zip"},
      {"https://host/dir/", "dir"},
      {"https://host/a%20b.txt?x=1#y", "a b.txt"},
      {"https://host/%FF", "download"},
      {"https://host/", "host"},
      {"https://host/a%2Fb", "a_b"},
      {"https://host/x?y/z", "x"},
  };
  for (const Case& c : cases) EXPECT_EQ(file_name_from_url(c.url), c.name) << c.url;
}

TEST(SanitizeFileName, ReplacesSeparatorsAndControlCharacters) {
  EXPECT_EQ(sanitize_file_name("a/b:c.txt"), "a_b_c.txt");
  // Trimming leaves "..", which names the parent folder and cannot be a file name, so the fallback
  // is used.
  EXPECT_EQ(sanitize_file_name(" .. "), "download");
  EXPECT_EQ(sanitize_file_name("."), "download");
  EXPECT_EQ(sanitize_file_name("x\x01y\x7fz\\"), "x_y_z_");
  EXPECT_EQ(sanitize_file_name("  café.txt "), "café.txt");
}

TEST(NewDownloadMetaDecoding, DefaultsAndRefusals) {
  auto plain = read_json_text<NewDownloadMeta>(R"({"url":"x","connections":null,"extra":1})");
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->segments, 8u);
  EXPECT_TRUE(plain->interfaces.empty());
  EXPECT_FALSE(plain->connections);
  // A default for a missing member does not make null acceptable: segments falls back to 8 when
  // absent but refuses null, while connections is optional and takes it.
  EXPECT_FALSE(read_json_text<NewDownloadMeta>(R"({"url":"x","segments":null})"));
  EXPECT_FALSE(read_json_text<NewDownloadMeta>(R"({"url":"x","interfaces":null})"));
  EXPECT_FALSE(read_json_text<NewDownloadMeta>(R"({"url":"x","segments":-1})"));
  EXPECT_FALSE(read_json_text<NewDownloadMeta>(R"({"url":"x","segments":1.5})"));
  EXPECT_FALSE(read_json_text<NewDownloadMeta>(R"({"filename":"x"})"));
}

TEST_F(AddDownloadTest, UrlWithoutSchemeGetsHttpsAndKnownSchemesKeepTheirCase) {
  auto bare = add(meta("  127.0.0.1:1/file.zip "));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->url, "https://127.0.0.1:1/file.zip");
  EXPECT_EQ(bare->filename, "file.zip");
  EXPECT_EQ(bare->dest_path, downloads_dir() / "file.zip");
  auto upper = add(meta("HTTP://127.0.0.1:1/A.ZIP"));
  ASSERT_TRUE(upper);
  EXPECT_EQ(upper->url, "HTTP://127.0.0.1:1/A.ZIP");
  EXPECT_EQ(upper->filename, "A.ZIP");
}

TEST_F(AddDownloadTest, TakenNamesGetTheFirstFreeNumber) {
  struct Case {
    std::vector<std::string> on_disk;
    std::vector<std::string> reserved;
    std::string requested;
    std::string chosen;
  };
  // The number goes before the last extension only, hence archive.tar (1).gz, and the leading dot
  // of .bashrc starts no extension. In the second row file (1).zip is not on disk but claimed by
  // another download, so the search moves on to 2.
  const Case cases[] = {
      {{"file.zip"}, {}, "file.zip", "file (1).zip"},
      {{"file.zip"}, {"file (1).zip"}, "file.zip", "file (2).zip"},
      {{"archive.tar.gz"}, {}, "archive.tar.gz", "archive.tar (1).gz"},
      {{"data"}, {}, "data", "data (1)"},
      {{".bashrc"}, {}, ".bashrc", ".bashrc (1)"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case has a folder of its own, so the files and claims of one cannot change the names
    // chosen in the next.
    fs::path folder = home / ("case" + std::to_string(n++));
    fs::create_directories(folder);
    for (const std::string& name : c.on_disk) write_file(folder / name, "old");
    for (const std::string& name : c.reserved) {
      // The claim is made under another owner's id and leaves no file behind, so the claim alone
      // has to make add() pass over the name.
      claim_destination(*manager->reserved_paths.lock(), folder / name, "other-" + name);
    }
    NewDownloadMeta m = meta(kNowhere + "x");
    m.filename = c.requested;
    m.dest_dir = folder.string();
    auto e = add(m);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->dest_path, folder / c.chosen) << c.requested;
    EXPECT_EQ(e->filename, c.chosen);
    for (const std::string& name : c.on_disk) EXPECT_EQ(read_file(folder / name), "old");
  }
}

TEST_F(AddDownloadTest, NeverTakesAPathThatExistsEvenAfterAThousandNames) {
  fs::path folder = home / "full";
  fs::create_directories(folder);
  write_file(folder / "file.zip", "0");
  // Together with file.zip this takes the plain name and every number from 1 to 999, so the next
  // choice is the fallback name, which has no extension.
  for (int i = 1; i <= 999; ++i) write_file(folder / ("file (" + std::to_string(i) + ").zip"), "n");

  NewDownloadMeta m = meta(kNowhere + "file.zip");
  m.dest_dir = folder.string();
  auto first = add(m);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->filename, "file (nuevo)");

  // "file (nuevo)" is now reserved and then also on disk: the search goes on.
  write_file(folder / "file (nuevo)", "keep me");
  auto second = add(m);
  ASSERT_TRUE(second);
  // With the fallback name taken as well, counting resumes at 1000, not at 1.
  EXPECT_EQ(second->filename, "file (1000).zip");
  EXPECT_EQ(read_file(folder / "file (nuevo)"), "keep me");
  EXPECT_EQ(read_file(folder / "file (999).zip"), "n");
}

TEST_F(AddDownloadTest, TwoAdditionsOfOneUrlAtOnceGetTwoPaths) {
  // Sized beforehand so that each thread writes only its own element; both are read after the
  // joins and need no lock.
  std::vector<std::shared_ptr<DownloadEntry>> added(2);
  std::thread a([&] { added[0] = add(meta(kNowhere + "same.bin")); });
  std::thread b([&] { added[1] = add(meta(kNowhere + "same.bin")); });
  a.join();
  b.join();
  ASSERT_TRUE(added[0] && added[1]);
  // Which thread gets the plain name depends on timing, so only the difference is checked.
  EXPECT_NE(added[0]->dest_path, added[1]->dest_path);
}

TEST_F(AddDownloadTest, SegmentsAndConnectionsAreClamped) {
  manager->settings.write()->max_connections = 6;
  struct Case {
    std::uint64_t segments;
    std::optional<std::uint64_t> connections;
    std::uint64_t want_segments;
    std::uint64_t want_connections;
    std::optional<std::uint64_t> want_override;
  };
  // Segments are held between 1 and 16. Connections start from the request's own number or, when
  // that is missing or 0, from the setting of 6, and never exceed the segments: 40 segments become
  // 16 with 6 connections, while 4 segments with 12 requested give 4. The override keeps the
  // number as requested, here 12, even though fewer are used.
  const Case cases[] = {
      {0, std::nullopt, 1, 1, std::nullopt},
      {40, std::nullopt, 16, 6, std::nullopt},
      {4, 12, 4, 4, 12},
      {8, 0, 8, 6, std::nullopt},
      {8, 40, 8, 8, 40},
  };
  for (const Case& c : cases) {
    NewDownloadMeta m = meta(kNowhere + "c.bin");
    m.segments = c.segments;
    m.connections = c.connections;
    auto e = add(m);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->segments, c.want_segments) << c.segments;
    EXPECT_EQ(e->connections, c.want_connections) << c.segments;
    EXPECT_EQ(e->max_connections, c.want_override) << c.segments;
  }
}

TEST_F(AddDownloadTest, FtpHasOneSegmentOneConnectionAndNoOverride) {
  NewDownloadMeta m = meta("ftp://127.0.0.1:1/f.bin");
  m.segments = 8;
  m.connections = 4;
  auto e = add(m);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->segments, 1u);
  EXPECT_EQ(e->connections, 1u);
  // Unlike the HTTP cases above, where a request for 12 is remembered, the 4 asked for here is
  // dropped altogether.
  EXPECT_FALSE(e->max_connections);
}

TEST_F(AddDownloadTest, InterfacesCanRaiseTheSegmentCount) {
  NewDownloadMeta m = meta(kNowhere + "i.bin");
  m.segments = 4;
  // Twenty names against 4 requested segments give 20, one for each interface, which is more than
  // the 16 that a request alone can reach.
  for (int i = 0; i < 20; ++i) m.interfaces.push_back("tdmnone" + std::to_string(i));
  auto e = add(m);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->segments, 20u);

  NewDownloadMeta single = meta(kNowhere + "j.bin");
  // A single interface is trimmed and also becomes the only member of the list.
  single.interface = " tdmnone ";
  auto s = add(single);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->interface, "tdmnone");
  EXPECT_EQ(s->interfaces, std::vector<std::string>{"tdmnone"});
}

TEST_F(AddDownloadTest, OwnSpeedLimitOnlyWhenAboveZero) {
  NewDownloadMeta zero = meta(kNowhere + "z.bin");
  zero.max_speed_kbps = 0;
  auto shared = add(zero);
  ASSERT_TRUE(shared);
  // Compares the pointers: without a limit of its own the entry uses the very limiter object of
  // the manager. A limit of 0 counts as none and is not stored.
  EXPECT_EQ(shared->limiter, manager->limiter);
  EXPECT_FALSE(shared->max_speed_kbps);

  NewDownloadMeta limited = meta(kNowhere + "l.bin");
  limited.max_speed_kbps = 500;
  auto own = add(limited);
  ASSERT_TRUE(own);
  EXPECT_NE(own->limiter, manager->limiter);
  // One kbps counts as 1000 here, so 500 becomes 500,000.
  EXPECT_EQ(own->limiter->rate_bps.load(), 500000u);
}

TEST_F(AddDownloadTest, RefusalsRegisterAndReserveNothing) {
  write_file(home / "plain-file", "x");
  struct Case {
    NewDownloadMeta meta;
    std::string error_start;
  };
  NewDownloadMeta blank;
  blank.url = " \t ";
  NewDownloadMeta nul_folder;
  nul_folder.url = kNowhere + "a";
  // The explicit length keeps the NUL and the four letters after it; from the literal alone the
  // appended part would be empty.
  nul_folder.dest_dir = (home / "ok").string() + std::string("\0evil", 5);
  NewDownloadMeta nul_name;
  nul_name.url = kNowhere + "a";
  nul_name.filename = std::string("a\0b", 3);
  NewDownloadMeta under_file;
  under_file.url = kNowhere + "a";
  // This folder would have to lie beneath a regular file, so creating it fails. The next request
  // names the file itself as the folder and is refused with a different message.
  under_file.dest_dir = (home / "plain-file" / "sub").string();
  NewDownloadMeta file_as_folder;
  file_as_folder.url = kNowhere + "a";
  file_as_folder.dest_dir = (home / "plain-file").string();
  const Case cases[] = {
      {blank, "la URL está vacía"},
      {nul_folder, "la carpeta de destino contiene un carácter nulo"},
      {nul_name, "el nombre de archivo contiene un carácter nulo"},
      {under_file, "no se pudo crear la carpeta: "},
      {file_as_folder, "no se pudo crear la carpeta de descarga: "},
  };
  for (const Case& c : cases) {
    Result<std::string> id = add_download(manager, c.meta, sink);
    ASSERT_FALSE(id) << c.error_start;
    // Only the start is compared, because some of these messages end in a colon with further text
    // after it.
    EXPECT_TRUE(id.error().starts_with(c.error_start)) << id.error();
  }
  EXPECT_TRUE(manager->downloads.lock()->empty());
  EXPECT_TRUE(manager->reserved_paths.lock()->empty());
  // The folder text up to its NUL names home/ok, so that folder would exist now if the text had
  // been cut there and used.
  EXPECT_FALSE(fs::exists(home / "ok"));
}

TEST_F(AddDownloadTest, RegistersRecordsInTheHistoryAndStartsTheRun) {
  auto e = add(meta(kNowhere + "h.bin"));
  ASSERT_TRUE(e);
  // The id has the form of a UUID: 36 characters with hyphens, where index 14, right after the
  // second hyphen, is the version digit. A 4 marks a random one.
  EXPECT_EQ(e->id.size(), 36u);
  EXPECT_EQ(e->id[14], '4');
  EXPECT_EQ(e->record_path, manager->data_dir / (e->id + ".json"));
  {
    // The block gives the history lock back before the run is followed to its end below.
    auto history = manager->history.lock();
    ASSERT_EQ(history->size(), 1u);
    EXPECT_EQ(history->front().id, e->id);
  }
  // Nothing listens there, so the run it started ends failed; listed, it keeps its path.
  expect_state(e->id, "failed");
  expect_idle(e->id);
  EXPECT_TRUE(reserved(e->dest_path));
  // Even a run that fails at once reports running first, so a listener sees it start before it
  // sees it fail.
  EXPECT_EQ(sink->updates_of(e->id).front()["state"], "running");
}

}  // namespace
}  // namespace tdm
