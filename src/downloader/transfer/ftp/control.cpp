/*
 * Frames commands and replies on top of a byte stream. Received bytes sit in `buffer_` between
 * `begin_` and `end_`; lines are cut from there, and the stream is read only once that range is
 * used up. Whatever follows a reply's last line therefore stays buffered for the next read_reply
 * call.
 */
#include "downloader/transfer/ftp/control.h"

#include <cctype>
#include <cstring>

namespace tdm {
namespace {

// A hostile server must not make us hold an endless reply.
constexpr std::size_t kMaxReplyBytes = 64 * 1024;

bool starts_with_code(std::string_view line) {
  return line.size() >= 3 && std::isdigit(static_cast<unsigned char>(line[0])) &&
         std::isdigit(static_cast<unsigned char>(line[1])) &&
         std::isdigit(static_cast<unsigned char>(line[2]));
}

// Only the reply's own code is cut off: with code 230, "230-Welcome" gives "Welcome", while an
// inner line "211 files" keeps its number.
std::string_view line_text(std::string_view line, int code) {
  if (starts_with_code(line) && std::stoi(std::string(line.substr(0, 3))) == code) {
    line.remove_prefix(line.size() > 3 ? 4 : 3);
  }
  while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
  return line;
}

}  // namespace

std::string FtpReply::text() const {
  std::string out;
  for (const auto& line : lines) {
    std::string_view part = line_text(line, code);
    if (part.empty()) continue;
    if (!out.empty()) out += ' ';
    out += part;
  }
  return out;
}

std::string FtpReply::describe() const {
  std::string body = text();
  return body.empty() ? std::to_string(code) : std::to_string(code) + " " + body;
}

Status FtpControl::send(std::string_view command, const IoWait& wait) {
  if (command.find_first_of("\r\n") != std::string_view::npos) {
    return make_error("la orden FTP contiene un salto de línea");
  }
  std::string line(command);
  line += "\r\n";
  IoResult written = stream_->write_all(line, wait);
  if (written.status != IoStatus::Ok) return make_error(io_failure_text(written));
  return ok_status();
}

Result<std::string> FtpControl::read_line(const IoWait& wait, std::size_t budget) {
  std::string line;
  for (;;) {
    const char* start = buffer_.data() + begin_;
    // A line may span several reads: "220 He" without a line end is taken whole, the buffer
    // refilled, and "llo\r\n" completes it. With an empty buffer the first pass takes nothing and
    // goes straight to the read.
    const void* found = std::memchr(start, '\n', end_ - begin_);
    const std::size_t take =
        found ? static_cast<std::size_t>(static_cast<const char*>(found) - start) + 1
              : end_ - begin_;
    // Checked before the append, with the line end counted, so `line` never grows past `budget`.
    if (line.size() + take > budget) return make_error("respuesta FTP demasiado larga");
    line.append(start, take);
    begin_ += take;
    if (found) break;
    begin_ = end_ = 0;
    IoResult got = stream_->read_some(buffer_.data(), buffer_.size(), wait);
    if (got.status != IoStatus::Ok) return make_error(io_failure_text(got));
    end_ = got.bytes;
  }
  line.pop_back();  // '\n'
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

Result<FtpReply> FtpControl::read_reply(const IoWait& wait) {
  FtpReply reply;
  std::size_t budget = kMaxReplyBytes;
  auto first = read_line(wait, budget);
  if (!first) return make_error(first.error());
  if (!starts_with_code(*first) ||
      (first->size() > 3 && (*first)[3] != ' ' && (*first)[3] != '-')) {
    return make_error("respuesta FTP no válida: " + *first);
  }
  // starts_with_code has verified three digits, so stoi cannot throw here.
  reply.code = std::stoi(first->substr(0, 3));
  const bool multi_line = first->size() > 3 && (*first)[3] == '-';
  budget -= first->size();
  reply.lines.push_back(std::move(*first));
  if (!multi_line) return reply;
  // A multi-line reply ends at the first line that starts with the same code and a space.
  const std::string end_marker = reply.lines.front().substr(0, 3) + " ";
  for (;;) {
    auto line = read_line(wait, budget);
    if (!line) return make_error(line.error());
    budget -= line->size();
    // In a 230 reply, "230-More" and "231 x" continue it, while "230 Done" or a bare "230" ends
    // it. This is decided before the line is moved away.
    const bool last = line->compare(0, 4, end_marker) == 0 || *line == end_marker.substr(0, 3);
    reply.lines.push_back(std::move(*line));
    if (last) return reply;
  }
}

}  // namespace tdm
