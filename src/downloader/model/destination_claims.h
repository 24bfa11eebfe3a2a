// The destinations that listed downloads own: the taken names of each real folder, and where each
// download's files really are. A search for a free name costs a lookup per candidate, and a
// clean-up finds the files a download wrote even after a link on its path was re-pointed.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/claimed_folder.h"

namespace tdm {

class DestinationClaims {
 public:
  // Name -> id of the download that owns it, within one folder.
  using Names = std::unordered_map<std::string, std::string>;

  // What one download claimed: its key, its destination with the folder resolved as it was then
  // (where its files are), and that folder held open once it exists (every step on the files
  // goes through it; null until the folder has been opened).
  struct Claimed {
    std::string key;
    std::filesystem::path real;
    std::shared_ptr<ClaimedFolder> folder;
  };

  // A key split where the search looks it up: its folder's text and its name.
  static std::pair<std::string, std::string> split(std::string_view key) {
    const std::size_t slash = key.rfind('/');
    if (slash == std::string_view::npos) return {std::string(), std::string(key)};
    std::string folder(key.substr(0, slash == 0 ? 1 : slash));
    return {std::move(folder), std::string(key.substr(slash + 1))};
  }

  // The owner of a key, or null.
  const std::string* owner(std::string_view key) const {
    auto [folder, name] = split(key);
    return owner_in(folder, name);
  }

  const std::string* owner_in(const std::string& folder, const std::string& name) const {
    auto names = folders_.find(folder);
    if (names == folders_.end()) return nullptr;
    auto it = names->second.find(name);
    return it == names->second.end() ? nullptr : &it->second;
  }

  std::size_t count(std::string_view key) const { return owner(key) ? 1 : 0; }

  // The names taken in a folder (its text as keys have it), or null when none is.
  const Names* names_in(const std::string& folder) const {
    auto it = folders_.find(folder);
    return it == folders_.end() ? nullptr : &it->second;
  }

  // Gives `key` to `id`, whose files lie at `real` (in the folder `opened`, when given); false, and
  // nothing changed, when another download owns it. Claiming its own key again changes nothing; a
  // download holds one claim, so claiming another key frees the one it held.
  bool claim(const std::string& key, const std::string& id, std::filesystem::path real,
             std::shared_ptr<ClaimedFolder> opened = nullptr) {
    auto [folder, name] = split(key);
    auto [it, inserted] = folders_[folder].try_emplace(std::move(name), id);
    if (!inserted) return it->second == id;
    if (const Claimed* held = claimed_by(id); held && held->key != key) {
      auto [held_folder, held_name] = split(held->key);
      erase_name(held_folder, held_name, id);
    }
    by_id_.insert_or_assign(id, Claimed{key, std::move(real), std::move(opened)});
    return true;
  }

  // Gives the claim of `id` under `key` its folder, opened after the claim; nothing when the
  // download holds no such claim any more.
  void hold_folder(const std::string& id, const std::string& key,
                   std::shared_ptr<ClaimedFolder> folder) {
    auto it = by_id_.find(id);
    if (it != by_id_.end() && it->second.key == key) it->second.folder = std::move(folder);
  }

  // What `id` claimed, or null.
  const Claimed* claimed_by(const std::string& id) const {
    auto it = by_id_.find(id);
    return it == by_id_.end() ? nullptr : &it->second;
  }

  // Frees the key `id` claimed.
  void release(const std::string& id) {
    auto it = by_id_.find(id);
    if (it == by_id_.end()) return;
    auto [folder, name] = split(it->second.key);
    erase_name(folder, name, id);
    by_id_.erase(it);
  }

  bool empty() const { return by_id_.empty(); }

  void clear() {
    folders_.clear();
    by_id_.clear();
  }

 private:
  void erase_name(const std::string& folder, const std::string& name, const std::string& id) {
    auto names = folders_.find(folder);
    if (names == folders_.end()) return;
    auto owned = names->second.find(name);
    if (owned != names->second.end() && owned->second == id) names->second.erase(owned);
    if (names->second.empty()) folders_.erase(names);
  }

  std::unordered_map<std::string, Names> folders_;
  std::unordered_map<std::string, Claimed> by_id_;
};

}  // namespace tdm
