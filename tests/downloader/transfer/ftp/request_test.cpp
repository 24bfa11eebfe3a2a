// Reading an FTP URL into what the engine will ask the server, and every URL it refuses.
#include <gtest/gtest.h>

#include "downloader/transfer/ftp/request.h"

namespace tdm {
namespace {

// Each row goes through parse_ftp_request and is compared field by field. Without a port both
// schemes give 21, so ftps sets the secure flag and does not move to 990. The user info is split
// at its raw colon and at sign before decoding, which is why us%20er%40x:p%3Ass%25 gives the user
// "us er@x" and the password "p:ss%".
TEST(FtpRequest, ReadsTheUrlsComponents) {
  struct Case {
    std::string url;
    std::string host, user, password, path;
    std::uint16_t port;
    bool secure;
  };
  // Decoding has limits the rows pin down: %C3%A9 becomes é, but %FF stays as written because that
  // byte alone is not valid UTF-8. An encoded slash turns into a real separator, and the query and
  // fragment are cut off. An empty user name falls back to anonymous while its password is kept.
  const std::vector<Case> cases = {
      {"ftp://example.org/pub/file.iso", "example.org", "anonymous", "", "/pub/file.iso", 21,
       false},
      {"  FTP://Example.ORG:2121/a.bin \n", "example.org", "anonymous", "", "/a.bin", 2121, false},
      {"ftps://host/a.bin", "host", "anonymous", "", "/a.bin", 21, true},
      {"ftps://host:990/a.bin", "host", "anonymous", "", "/a.bin", 990, true},
      {"ftp://h/dir/", "h", "anonymous", "", "/dir/", 21, false},
      {"ftp://h/my%20file.txt", "h", "anonymous", "", "/my file.txt", 21, false},
      {"ftp://h/caf%C3%A9", "h", "anonymous", "", "/café", 21, false},
      {"ftp://h/bad%FF", "h", "anonymous", "", "/bad%FF", 21, false},
      {"ftp://h/a%2Fb", "h", "anonymous", "", "/a/b", 21, false},
      {"ftp://h/a b?x=1#frag", "h", "anonymous", "", "/a b", 21, false},
      {"ftp://h/a/../b/./c", "h", "anonymous", "", "/b/c", 21, false},
      {"ftp://us%20er%40x:p%3Ass%25@h/f", "h", "us er@x", "p:ss%", "/f", 21, false},
      {"ftp://bob@h/f", "h", "bob", "", "/f", 21, false},
      {"ftp://:secret@h/f", "h", "anonymous", "secret", "/f", 21, false},
      {"ftp://[::1]:2121/f", "[::1]", "anonymous", "", "/f", 2121, false},
      {"ftp://h:21/f", "h", "anonymous", "", "/f", 21, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto request = parse_ftp_request(c.url);
    // A failed parse has no fields to compare, so the test stops here; the trace names the URL
    // that failed.
    ASSERT_TRUE(request.ok()) << request.error();
    EXPECT_EQ(request->host, c.host);
    EXPECT_EQ(request->user, c.user);
    EXPECT_EQ(request->password, c.password);
    EXPECT_EQ(request->path, c.path);
    EXPECT_EQ(request->port, c.port);
    EXPECT_EQ(request->secure, c.secure);
  }
}

// The messages are compared whole, so rewording one in the parser breaks this test.
TEST(FtpRequest, RefusesWithTheUsersMessage) {
  // A path of nothing but slashes names no file, yet a trailing slash after a name, as in /dir/
  // above, is accepted. The port must be all digits and fit 16 bits: 2x fails the first rule and
  // 99999 the second.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"no es una url", "URL FTP inválida: falta el esquema"},
      {"ftp://h:99999/f", "URL FTP inválida: número de puerto no válido"},
      {"ftp://h:2x/f", "URL FTP inválida: número de puerto no válido"},
      {"ftp://:21/f", "URL FTP inválida: host vacío"},
      {"ftp:///f", "la URL FTP no indica un archivo"},  // the host is "f"
      {"ftp://[::zz]/f", "URL FTP inválida: dirección IPv6 no válida"},
      {"http://example.org/f", "esquema no soportado: http"},
      {"HTTPS://example.org/f", "esquema no soportado: https"},
      {"mailto:someone", "esquema no soportado: mailto"},
      {"ftp://h", "la URL FTP no indica un archivo"},
      {"ftp://h/", "la URL FTP no indica un archivo"},
      {"ftp://h//", "la URL FTP no indica un archivo"},
      // Decoded line breaks would smuggle commands onto the control connection.
      {"ftp://h/f.bin%0D%0ADELE%20/x", "URL FTP inválida: la ruta contiene un salto de línea"},
      {"ftp://h/f%0a", "URL FTP inválida: la ruta contiene un salto de línea"},
      {"ftp://a%0D%0ASITE%20x@h/f", "URL FTP inválida: el usuario contiene un salto de línea"},
      {"ftp://a:b%0Ac@h/f", "URL FTP inválida: la contraseña contiene un salto de línea"},
  };
  for (const auto& [url, message] : cases) {
    SCOPED_TRACE(url);
    auto request = parse_ftp_request(url);
    ASSERT_FALSE(request.ok());
    EXPECT_EQ(request.error(), message);
  }
}

// Raw and encoded breaks part ways: a literal CR LF vanishes before parsing, so "f.b\r\nin" reads
// as f.bin, whereas %0D%0A survives until decoding and is refused.
TEST(FtpRequest, RawLineBreaksAreDroppedAsUrlsDropThem) {
  auto request = parse_ftp_request("ftp://h/f.b\r\nin");
  ASSERT_TRUE(request.ok()) << request.error();
  EXPECT_EQ(request->path, "/f.bin");
}

}  // namespace
}  // namespace tdm
