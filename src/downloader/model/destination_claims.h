// The destinations that listed downloads own: the taken names of each real folder, and where each
// download's files really are. A search for a free name costs a lookup per candidate, and a
// clean-up finds the files a download wrote even after a link on its path was re-pointed. No
// folder is held open here: each step on a download's files opens its folder for its own
// duration, so idle downloads keep no file system busy.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace tdm {

class DestinationClaims {
 public:
  // Name -> id of the download that owns it, within one folder.
  using Names = std::unordered_map<std::string, std::string>;

  // What one download claimed: its key, and its destination with the folder resolved as it was
  // then (where its files are; each step on them opens that folder).
  struct Claimed {
    std::string key;
    std::filesystem::path real;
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

  // Gives `key` to `id`, whose files lie at `real`; false, and nothing changed, when another
  // download owns it. Claiming its own key again changes nothing; a download holds one claim, so
  // claiming another key frees the one it held.
  bool claim(const std::string& key, const std::string& id, std::filesystem::path real) {
    auto [folder, name] = split(key);
    auto [it, inserted] = folders_[folder].try_emplace(std::move(name), id);
    if (!inserted) return it->second == id;
    if (const Claimed* held = claimed_by(id); held && held->key != key) {
      auto [held_folder, held_name] = split(held->key);
      erase_name(held_folder, held_name, id);
    }
    by_id_.insert_or_assign(id, Claimed{key, std::move(real)});
    return true;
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
