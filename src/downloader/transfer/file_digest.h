// SHA-256 of a file on disk.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/result.h"

namespace tdm {

// 64 lower-case hexadecimal characters. Only a regular file is read; anything else (a folder, a
// FIFO, a device) is refused at once. Errors: "no se pudo leer el archivo en disco (¿fue movido
// o eliminado?)", "lo que hay en disco no es un archivo".
Result<std::string> sha256_of_file(const std::filesystem::path& path);

// The same for one of a download's own files, opened as `open_own_file` opens it (never through
// a link).
Result<std::string> sha256_of_own_file(const std::filesystem::path& path);

// The digest of the regular file open at `fd`, read from its current offset to its end. The
// caller that needs the size of what was hashed takes it on the same descriptor afterwards.
// Error: as above.
Result<std::string> sha256_of_fd(int fd);

// The same digest, or none when the file cannot be hashed.
std::optional<std::string> sha256_file(const std::filesystem::path& path);

}  // namespace tdm
