/*
 * Pins down how a download record is written as JSON and what the reader accepts. full_record
 * gives each key a value, so the writer test and the round trip cover the whole layout, while a
 * second record leaves the optional values unset. The reader tests then show which keys may be
 * absent and which input is refused outright, with an error instead of a partly filled record.
 * That strictness matters because fields read from disk become paths and loop counts.
 */
#include "downloader/records/persisted_download.h"

#include <gtest/gtest.h>

namespace tdm {
namespace {

// Letters outside ASCII, the spaces around ABC and the quotes in the etag expose a writer or
// reader that trims text or escapes it differently.
PersistedDownload full_record() {
  PersistedDownload r;
  r.id = "7f9c1f1e-3b1a-4c53-9a64-2d8f1f0c5e11";
  r.url = "https://example.test/ñ/a b.iso";
  r.filename = "año.iso";
  r.dest_path = "/home/u/Downloads/año.iso";
  r.segments = 2;
  r.max_connections = 8;
  r.max_speed_kbps = 500;
  r.interface = "eth0";
  r.bound_iface = "eth0";
  r.interfaces = {"eth0", "wlan0"};
  r.total = 10485760;
  r.created_at = 1700000000;
  r.state = "paused";
  r.completed_at = 1700000100;
  r.sha256 = std::string(64, 'a');
  r.expected_sha256 = " ABC ";
  r.hash_valid = false;
  r.src_ips = {"10.0.0.2"};
  r.seg_progress = {5242880, 17};
  r.iface_avg_speeds = {{"eth0", 1234}};
  r.range_fallback = true;
  r.etag = "\"5f-1\"";
  r.last_modified = "Tue, 01 Dec 2026 10:00:00 GMT";
  r.ftp_size = 10485760;
  r.ftp_mdtm = "20261201100000";
  return r;
}

TEST(PersistedDownloadWriter, FullRecordIsPrettyJsonByteForByte) {
  const std::string expected = R"({
  "id": "7f9c1f1e-3b1a-4c53-9a64-2d8f1f0c5e11",
  "url": "https://example.test/ñ/a b.iso",
  "filename": "año.iso",
  "dest_path": "/home/u/Downloads/año.iso",
  "segments": 2,
  "max_connections": 8,
  "max_speed_kbps": 500,
  "interface": "eth0",
  "bound_iface": "eth0",
  "interfaces": [
    "eth0",
    "wlan0"
  ],
  "total": 10485760,
  "created_at": 1700000000,
  "state": "paused",
  "completed_at": 1700000100,
  "sha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
  "expected_sha256": " ABC ",
  "hash_valid": false,
  "src_ips": [
    "10.0.0.2"
  ],
  "seg_progress": [
    5242880,
    17
  ],
  "iface_avg_speeds": [
    {
      "name": "eth0",
      "speed_bps": 1234
    }
  ],
  "range_fallback": true,
  "etag": "\"5f-1\"",
  "last_modified": "Tue, 01 Dec 2026 10:00:00 GMT",
  "ftp_size": 10485760,
  "ftp_mdtm": "20261201100000"
})";
  EXPECT_EQ(persisted_download_to_json(full_record()), expected);
}

TEST(PersistedDownloadWriter, AbsentValuesAreNullAndEmptyListsBrackets) {
  PersistedDownload r;
  r.id = "i";
  r.url = "u";
  r.filename = "f";
  r.dest_path = "d\t\x1f";
  r.state = "queued";
  // Absent values keep their key, so this record has the same keys in the same order as the full
  // one.
  const std::string expected = R"({
  "id": "i",
  "url": "u",
  "filename": "f",
  "dest_path": "d\t\u001f",
  "segments": 0,
  "max_connections": null,
  "max_speed_kbps": null,
  "interface": null,
  "bound_iface": null,
  "interfaces": [],
  "total": null,
  "created_at": 0,
  "state": "queued",
  "completed_at": null,
  "sha256": null,
  "expected_sha256": null,
  "hash_valid": null,
  "src_ips": [],
  "seg_progress": [],
  "iface_avg_speeds": [],
  "range_fallback": false,
  "etag": null,
  "last_modified": null,
  "ftp_size": null,
  "ftp_mdtm": null
})";
  EXPECT_EQ(persisted_download_to_json(r), expected);
}

TEST(PersistedDownloadReader, RoundTripKeepsEveryValue) {
  auto back = persisted_download_from_json(persisted_download_to_json(full_record()));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, full_record());
}

TEST(PersistedDownloadReader, MinimalRecordTakesDefaults) {
  // The keys come in another order and future_key is unknown, yet the record is accepted, so a
  // file with extra fields still reads. Keys left out, such as seg_progress, take the empty value.
  auto r = persisted_download_from_json(
      R"({"state":"running","id":"x","url":"u","filename":"f","dest_path":"d","segments":3,
          "created_at":5,"total":null,"future_key":42})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->state, "running");
  EXPECT_FALSE(r->total);
  EXPECT_FALSE(r->bound_iface);
  EXPECT_TRUE(r->seg_progress.empty());
  EXPECT_TRUE(r->iface_avg_speeds.empty());
  EXPECT_FALSE(r->range_fallback);
  EXPECT_FALSE(r->etag);
  // Records written before the FTP server's facts were kept read as if it had told none.
  EXPECT_FALSE(r->ftp_size);
  EXPECT_FALSE(r->ftp_mdtm);
}

TEST(PersistedDownloadReader, Refusals) {
  using namespace std::string_literals;
  // Each refused text built on base departs from a valid record in one respect, so a failure
  // points at one rule. The first case does not use base and lacks state.
  const std::string base = R"("url":"u","created_at":5,"state":"paused")";
  const std::string good =
      "{" + base + R"(,"id":"x","filename":"f","dest_path":"/d/f","segments":1})";
  // A null is refused for a list or a plain bool, though total may be null. A repeated key is
  // refused even when each value is valid alone. 18446744073709551615 is the largest unsigned
  // 64-bit value, so it fits the integer type and has to be caught by the segment limit.
  const std::string cases[] = {
      R"({"id":"x","url":"u","filename":"f","dest_path":"d","created_at":5,"segments":1})",
      "{" + base + R"(,"id":"x","filename":"f","dest_path":"d","segments":"3"})",
      "{" + base + R"(,"id":"x","filename":"f","dest_path":"d","segments":3.5})",
      "{" + base + R"(,"id":"x","filename":"f","dest_path":"d","segments":1,"url":"v"})",
      "{" + base + R"(,"id":"x","filename":"f","dest_path":"d","segments":1,"seg_progress":null})",
      "{" + base + R"(,"id":"x","filename":"f","dest_path":"d","segments":1}{})",
      "{" + base +
          R"(,"id":"x","filename":"f","dest_path":"d","segments":1,"iface_avg_speeds":[{"name":"e"}]})",
      "{" + base +
          R"(,"id":"x","filename":"f","dest_path":"d","segments":1,"range_fallback":null})",
      "{" + base + R"(,"id":"x","filename":"f","dest_path":"d","segments":1,"ftp_size":"5"})",
      "{" + base + R"(,"id":"x","filename":"f","dest_path":"d","segments":1,"ftp_mdtm":5})",
      // Only JSON white space may surround the record: not a NUL byte, not a byte-order mark.
      good + "\0 garbage"s,
      "\xEF\xBB\xBF" + good,
      // Texts that become paths must not hold NUL, which would cut the path short; the id names
      // the record file and must not climb out of the data folder either.
      "{" + base + R"(,"id":"x","filename":"f","dest_path":"/d/file.iso\u0000","segments":1})",
      "{" + base + R"(,"id":"x","filename":"f\u0000.iso","dest_path":"/d/f","segments":1})",
      "{" + base + R"(,"id":"x\u0000","filename":"f","dest_path":"/d/f","segments":1})",
      "{" + base + R"(,"id":"../../x","filename":"f","dest_path":"/d/f","segments":1})",
      // No download has this many segments; measuring their parts would never end.
      "{" + base +
          R"(,"id":"x","filename":"f","dest_path":"/d/f","segments":18446744073709551615})",
      "{" + base + R"(,"id":"x","filename":"f","dest_path":"/d/f","segments":4097})",
  };
  // Without this check, a mistake in good itself would let the two cases built from it pass for
  // the wrong reason.
  ASSERT_TRUE(persisted_download_from_json(good));
  for (const auto& text : cases) EXPECT_FALSE(persisted_download_from_json(text)) << text;

  // The limit is inclusive: 4096 segments are read, while the 4097 above are refused.
  auto most = persisted_download_from_json(
      "{" + base + R"(,"id":"x","filename":"f","dest_path":"/d/f","segments":4096})");
  ASSERT_TRUE(most) << most.error();
  EXPECT_EQ(most->segments, kMaxRecordSegments);
}

TEST(StateToJson, WritesQuotedWords) {
  // The quotes are part of the result, which makes the word a complete JSON value.
  EXPECT_EQ(state_to_json(DownloadState::queued), "\"queued\"");
  EXPECT_EQ(state_to_json(DownloadState::cancelled), "\"cancelled\"");
}

}  // namespace
}  // namespace tdm
