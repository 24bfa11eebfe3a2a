// The control channel's line protocol over a real socket pair, with replies cut into fragments
// the way a slow network delivers them.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "downloader/transfer/ftp/client.h"
#include "downloader/transfer/ftp/control.h"

namespace tdm {
namespace {

// FtpControl owns one end of a connected socket pair, and the test plays the server on the other.
// A thread from feed() uses this object, so it must be joined before the pair is destroyed.
struct ControlPair {
  std::unique_ptr<FtpControl> control;
  UniqueFd server;

  ControlPair() {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    control = std::make_unique<FtpControl>(std::make_unique<PlainStream>(UniqueFd(sv[0])));
    server = UniqueFd(sv[1]);
  }

  // Writes each piece separately, with a pause, so that every piece arrives on its own.
  std::thread feed(std::vector<std::string> pieces) {
    return std::thread([this, pieces = std::move(pieces)] {
      for (const auto& piece : pieces) {
        // The pieces are a few bytes long, so one write is expected to take each whole. A failed
        // ASSERT leaves only this lambda, and the reader then runs into its own time limit.
        ASSERT_EQ(::write(server.get(), piece.data(), piece.size()),
                  static_cast<ssize_t>(piece.size()));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
};

// Generous, and fresh for every read: a hang fails instead of blocking the suite.
IoWait test_wait() {
  return IoWait::within(std::chrono::seconds(5));
}

TEST(FtpControl, ReadsRepliesWhateverTheFragmentation) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::pair<int, std::string>> replies;  // code and describe()
  };
  // A multi-line reply opens with its code and a hyphen and ends only at a line starting with the
  // same code and a space. In the 103 case, " 103 no termina" starts with a blank and "otra" has
  // no code, so both are text. describe() joins the lines with single spaces.
  const std::vector<Case> cases = {
      {"one piece", {"220 listo\r\n"}, {{220, "220 listo"}}},
      {"code split from text", {"22", "0", " lis", "to\r", "\n"}, {{220, "220 listo"}}},
      {"two replies in one write",
       {"331 clave\r\n230 dentro\r\n"},
       {{331, "331 clave"}, {230, "230 dentro"}}},
      {"multi-line",
       {"103-primera\r\n", " 103 no termina\r\n", "otra\r\n", "103 fin\r\n"},
       {{103, "103 primera 103 no termina otra fin"}}},
      {"multi-line in one byte pieces then a second reply",
       {"2", "1", "1", "-", "a", "\r", "\n", "211 b\r\n200 ok\r\n"},
       {{211, "211 a b"}, {200, "200 ok"}}},
      {"bare line feeds", {"220 hola\n", "200 ok\n"}, {{220, "220 hola"}, {200, "200 ok"}}},
      {"code without text", {"200\r\n"}, {{200, "200"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ControlPair pair;
    std::thread writer = pair.feed(c.pieces);
    for (const auto& [code, text] : c.replies) {
      auto reply = pair.control->read_reply(test_wait());
      // EXPECT and break rather than ASSERT: returning here would skip the join, and destroying a
      // joinable thread terminates the process.
      EXPECT_TRUE(reply.ok()) << reply.error();
      if (!reply.ok()) break;
      EXPECT_EQ(reply->code, code);
      EXPECT_EQ(reply->describe(), text);
    }
    writer.join();
    // One read may take in more than one reply, as when two arrive in a single write. After the
    // last expected reply nothing may be left over.
    EXPECT_FALSE(pair.control->has_buffered());
  }
}

TEST(FtpControl, ReportsBrokenReplies) {
  struct Case {
    const char* name;
    std::string bytes;
    bool close_after;
    std::string error;
  };
  // The endless line is 70 * 1024 = 71680 bytes without a line feed on a connection that stays
  // open, so the length limit has to end it. The closed multi-line case has its opening "211-" but
  // never the closing "211 " line.
  const std::vector<Case> cases = {
      {"not a reply", "hola\r\n", false, "respuesta FTP no válida: hola"},
      {"closed mid-line", "22", true, "el servidor cerró la conexión"},
      {"closed inside a multi-line reply", "211-a\r\nb\r\n", true, "el servidor cerró la conexión"},
      {"endless line", std::string(70 * 1024, 'x'), false, "respuesta FTP demasiado larga"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ControlPair pair;
    // Each descriptor is closed by one thread only: the writer ends its side with a shutdown,
    // and the server descriptor is closed when the pair goes, after the join.
    std::thread writer([&] {
      std::size_t at = 0;
      while (at < c.bytes.size()) {
        // One send may take only part of the bytes, so the loop goes on from what was accepted.
        // Once the client end is closed, MSG_NOSIGNAL turns the SIGPIPE that would kill the
        // process into an error return.
        ssize_t n =
            ::send(pair.server.get(), c.bytes.data() + at, c.bytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
      if (c.close_after) ::shutdown(pair.server.get(), SHUT_WR);
    });
    auto reply = pair.control->read_reply(test_wait());
    // Not an ASSERT, because the close and the join below must run even when the reply is
    // unexpectedly good.
    EXPECT_FALSE(reply.ok());
    if (!reply.ok()) {
      EXPECT_EQ(reply.error(), c.error);
    }
    pair.control->stream().close();  // a writer stuck on a full socket fails and ends
    writer.join();
  }
}

TEST(FtpControl, TimesOutOnlyWhenAskedTo) {
  ControlPair pair;
  // The server end stays open and silent, so neither data nor an end of file can finish this read
  // before the 50 ms are over.
  auto reply = pair.control->read_reply(IoWait::within(std::chrono::milliseconds(50)));
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(), "connection timed out");
}

TEST(FtpControl, SendsOneLinePerCommandAndRefusesLineBreaks) {
  ControlPair pair;
  ASSERT_TRUE(pair.control->send("RETR /a b.bin").ok());
  // Sent as it stands, this would reach the server as two commands, the second being DELE /b. A
  // lone line feed is refused too, and the final comparison shows that no part of either was
  // written.
  EXPECT_FALSE(pair.control->send("RETR /a\r\nDELE /b").ok());
  EXPECT_FALSE(pair.control->send("USER a\nb").ok());
  // Gives the read loop below its end of file; without it, read would block after the first
  // command.
  pair.control->stream().close();
  std::string received;
  char buf[256];
  ssize_t n;
  while ((n = ::read(pair.server.get(), buf, sizeof buf)) > 0) received.append(buf, n);
  EXPECT_EQ(received, "RETR /a b.bin\r\n");
}

TEST(FtpReplies, PassiveAndSizeTexts) {
  // The last two of the six numbers are the port's high and low byte: 4 * 256 + 210 = 1234. The
  // address before them is not returned.
  EXPECT_EQ(parse_pasv_port("Entering Passive Mode (127,0,0,1,4,210)."), 4 * 256 + 210);
  EXPECT_EQ(parse_pasv_port("=127,0,0,1,200,1"), 200 * 256 + 1);
  // The 2 in the text ahead of the parenthesis must not be taken for the first of the six numbers.
  EXPECT_EQ(parse_pasv_port("Modo 2 (10,0,0,7,0,21)"), 21);
  // Refused are a number above 255, a list of five numbers, and port 0.
  EXPECT_EQ(parse_pasv_port("(127,0,0,1,300,1)"), std::nullopt);
  EXPECT_EQ(parse_pasv_port("(127,0,0,1,4)"), std::nullopt);
  EXPECT_EQ(parse_pasv_port("(127,0,0,1,0,0)"), std::nullopt);
  // The character after the parenthesis is the delimiter, three times before the port and once
  // after it; it need not be a bar, as the next case shows.
  EXPECT_EQ(parse_epsv_port("Entering Extended Passive Mode (|||6446|)"), 6446);
  EXPECT_EQ(parse_epsv_port("Modo extendido (!!!21!)."), 21);
  // 65536 is one more than a 16-bit port can hold and would wrap to 0.
  EXPECT_EQ(parse_epsv_port("(|||65536|)"), std::nullopt);
  EXPECT_EQ(parse_epsv_port("(|||0|)"), std::nullopt);
  EXPECT_EQ(parse_epsv_port("(||::1|6446|)"), std::nullopt);
  EXPECT_EQ(parse_epsv_port("(|||6446)"), std::nullopt);
  // With the digit 1 as delimiter this would read as port 644, so a digit is not accepted in that
  // role.
  EXPECT_EQ(parse_epsv_port("(1116441)"), std::nullopt);
  EXPECT_EQ(parse_epsv_port("(|||"), std::nullopt);
  EXPECT_EQ(parse_size_reply("3145728"), 3145728u);
  EXPECT_EQ(parse_size_reply("18446744073709551615"), 18446744073709551615ull);
  // One above the largest 64-bit value: it must give no size rather than wrap to 0.
  EXPECT_EQ(parse_size_reply("18446744073709551616"), std::nullopt);
  EXPECT_EQ(parse_size_reply("grande"), std::nullopt);
}

// A time that is not the one form MDTM allows cannot be compared with a later answer.
TEST(FtpReplies, MdtmTimes) {
  // Accepted are fourteen digits, optionally with a point and a fraction, and the text comes back
  // unchanged. The third case has only thirteen digits, and the fourth has a point with nothing
  // after it.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"20261201100000", "20261201100000"},
      {"19980615100045.014", "19980615100045.014"},
      {"2026120110000", std::nullopt},
      {"20261201100000.", std::nullopt},
      {"20261201100000 GMT", std::nullopt},
      {"2026-12-01 10:00", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_mdtm_reply(text), expected) << text;
}

}  // namespace
}  // namespace tdm
