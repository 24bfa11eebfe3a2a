/*
 * Turns the state of a download's folder into the Spanish sentence the user reads.
 * moved_folder_text and folder_gone_text work from paths, and ownership.cpp returns them as the
 * error of a step that could not reach the files. folder_left_text works from the folder a run
 * holds open, and run_failure_text asks it first before blaming anything else. The disk is looked
 * at when the text is built, so a text tells what is there at that moment, which may be later than
 * the check that led to it.
 */
#include "downloader/manager/folder_messages.h"

#include <system_error>

#include "core/file_util.h"
#include "core/utf8.h"
#include "downloader/records/persistence.h"

namespace fs = std::filesystem;

namespace tdm {
namespace {

// The download's folder as the user chose it.
std::string users_folder(const DownloadEntry& entry) {
  return path_text(entry.dest_path.parent_path());
}

// Where a link at `path` leads, when it is a link that leads nowhere.
std::optional<fs::path> dangling_target(const fs::path& path) {
  // symlink_status looks at the link itself while exists follows it, so both together pick out a
  // link whose target is missing. A relative target counts from the link's own folder:
  // "/home/a/dl" pointing to "../b/x" gives "/home/b/x". An absolute target replaces the parent in
  // the join.
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(path, ec)) || fs::exists(path, ec)) return std::nullopt;
  fs::path target = fs::read_symlink(path, ec);
  if (ec) return std::nullopt;
  return (path.parent_path() / target).lexically_normal();
}

// The folder as the path spells it, made absolute and tidied by text alone, with no link followed:
// "/d/a/../b/f.zip" gives "/d/b". Compared with a resolved folder, it shows whether a link leads
// the path elsewhere.
fs::path written_folder(const DownloadEntry& entry) {
  std::error_code ec;
  fs::path absolute = fs::absolute(entry.dest_path, ec);
  return (ec ? entry.dest_path : absolute).lexically_normal().parent_path();
}

}  // namespace

std::string moved_folder_text(const DownloadEntry& entry, const fs::path& now,
                              const fs::path& claimed) {
  // The cases below are tried in order, and the first that fits gives the wording. A path that
  // resolves away from its spelling goes first; after that, the path leads to itself and the
  // question is what stands there.
  const fs::path written = written_folder(entry);
  const fs::path files_folder = claimed.parent_path();
  const bool finished = has_finished_file(entry);
  std::string what;
  if (now.parent_path() != written) {
    // Writing there would write over whatever lies at that name (another download's file or
    // one of the user's), and the bytes already downloaded are not there.
    what = "ahora lleva a otro lugar (" + path_text(now.parent_path()) + ")";
  } else if (std::optional<fs::path> target = dangling_target(written)) {
    // A link with a missing target cannot be resolved further, so it gets past the comparison
    // above under its own name. Asking here, before plain absence, lets the message name the lost
    // target.
    what = "lleva a " + path_text(*target) + ", que ya no existe";
  } else if (!something_at(written)) {
    what = "ya no existe";
  } else {
    // Something is there and the path leads to it, yet the files were claimed elsewhere. For
    // example, "/home/dl" was a link to "/mnt/a" and is now a folder of its own.
    what = "ya no es la carpeta donde están sus archivos";
  }
  std::string text = "la carpeta de destino " + users_folder(entry) + " " + what;
  if (finished) {
    // Nothing is written or resumed for a finished download: only where its file is matters.
    text += "; el archivo de la descarga no está allí. ";
    // Only the folder of the claimed file is looked for, not the file in it.
    if (something_at(files_folder)) {
      return text + "Sigue en " + path_text(files_folder) +
             ": haz que la carpeta de destino vuelva a llevar a ese lugar, o elimina la descarga";
    }
    return text + "La carpeta donde estaba, " + path_text(files_folder) +
           ", ya no existe: elimina la descarga";
  }
  text += "; la descarga no escribe allí para no sobrescribir archivos que no son suyos. ";
  // With the old folder still there the advice is to resume; without it the parts are out of
  // reach, so the advice is to start again.
  if (something_at(files_folder)) {
    return text + "Sus archivos siguen en " + path_text(files_folder) +
           ": devuelve la carpeta a ese lugar para reanudarla, o elimina la descarga";
  }
  return text + "La carpeta donde estaban sus archivos, " + path_text(files_folder) +
         ", ya no existe: vuelve a crearla para descargarla de nuevo, o elimina la descarga";
}

std::string folder_gone_text(const DownloadEntry& entry) {
  // Ends without punctuation because each branch continues the sentence in its own way.
  const std::string head = "la carpeta de destino " + users_folder(entry) +
                           " ya no está en su lugar: se movió, se eliminó o está en un disco que "
                           "no está conectado";
  if (has_finished_file(entry)) {
    return head +
           ", y con ella el archivo descargado. Devuélvela a su lugar o conecta el disco para "
           "volver a usarlo desde aquí, o elimina la descarga";
  }
  // The folder is never made again here: made at the old place, it would have the download start
  // over beside (or, once moved back, around) the files it already has.
  return head +
         ". Devuélvela a su lugar o conecta el disco para reanudar la descarga; vuelve a crearla "
         "para descargarla desde el principio; o elimina la descarga";
}

std::optional<std::string> folder_left_text(const DownloadEntry& entry,
                                            const ClaimedFolder& folder) {
  // Asked once, so that the kind and the path used below come from the same look at the disk.
  const ClaimedFolder::Place place = folder.place_now();
  switch (place.kind) {
    case ClaimedFolder::Place::Kind::in_place:
      return std::nullopt;
    case ClaimedFolder::Place::Kind::moved:
      // Two places are named: where the folder is now, and folder.real(), where it has to return
      // for the run to go on.
      return "la carpeta de destino " + users_folder(entry) + " se movió a " +
             path_text(place.path) +
             " durante la descarga; los archivos de la descarga están allí. Devuelve la carpeta "
             "a " +
             path_text(folder.real()) + " para reanudarla, o elimina la descarga";
    case ClaimedFolder::Place::Kind::deleted:
      return "la carpeta de destino " + users_folder(entry) +
             " se eliminó durante la descarga, y con ella lo descargado; vuelve a crearla para "
             "descargarla desde el principio, o elimina la descarga";
    case ClaimedFolder::Place::Kind::unreachable:
      return "la carpeta de destino " + users_folder(entry) +
             " dejó de estar accesible durante la descarga: el disco donde está se desconectó. "
             "Conéctalo de nuevo para reanudarla, o elimina la descarga";
  }
  // Each kind listed above has already returned; any other value counts as still in place.
  return std::nullopt;
}

std::string run_failure_text(const DownloadEntry& entry, const ClaimedFolder& folder,
                             const std::string& message) {
  // The folder's place is checked before its permissions: advice to allow writing would not help
  // with a folder that was moved or whose disk is out. The engine's own message is left for when
  // neither explains the failure.
  if (std::optional<std::string> left = folder_left_text(entry, folder)) return *left;
  if (std::optional<std::string> refusal = folder.write_refusal()) {
    return "no se puede escribir en la carpeta de destino " + users_folder(entry) + " (" +
           *refusal + "); permite escribir en ella y reanuda la descarga";
  }
  return message;
}

std::string record_kept_text(const DownloadEntry& entry, const std::string& why,
                             const std::optional<std::string>& verdict) {
  // Both openings end in "su" so that the shared rest, " registro no se pudo guardar", completes
  // either one.
  std::string text = verdict ? *verdict + ". Además, su" : "el archivo está completo, pero su";
  return text + " registro no se pudo guardar en la carpeta " + users_folder(entry) + " (" + why +
         "); permite escribir en ella o libera espacio, y se guardará al volver a abrir el "
         "programa o al recalcular el hash. La descarga sigue en la lista como terminada";
}

}  // namespace tdm
